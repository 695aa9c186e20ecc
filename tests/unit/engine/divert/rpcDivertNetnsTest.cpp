// The divert RPC receiver acts only on requests from its own host.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "engine/divert/routeManager.h"
#include "engine/divert/rpcDivertManager.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/divert/logLines.h"
#include "tests/unit/engine/divert/rpcTestSupport.h"

namespace {

using hxproxy::RouteManager;
using hxproxy::RpcDivertManager;

// The base fixture supplies addNamespace and link, which the test uses to build two network
// namespaces joined by a veth pair.
class RpcDivertNetnsTest : public hxtest::NetnsTest {};

TEST_F(RpcDivertNetnsTest, RequestsFromAPeerHostChangeNothing) {
    hxtest::LogLines log;
    hxtest::NetNamespace& host = addNamespace();
    hxtest::NetNamespace& peer = addNamespace();
    // addrA sits on the host side and addrB on the peer side, as the bind and the drop log below
    // show.
    const hxtest::VethPair link = this->link(host, peer);

    auto io = boost::make_shared<boost::asio::io_context>();
    auto* rpc = RpcDivertManager::instance();
    rpc->setIoContext(io);
    RouteManager routes;
    routes.setDefaultAction("tunnel");
    uint16_t port = 0;
    {
        // The socket is bound while inside host's namespace and stays there after the scope ends.
        hxtest::NetNamespace::Enter inside(host);
        port = hxtest::freeUdpPort(link.addrA);
        // The receiver listens on the veth address rather than loopback, so a peer can reach it at
        // all.
        routes.startDivertRpc(link.addrA, port);
    }
    ASSERT_TRUE(rpc->isRunning());

    std::string file;
    auto argv = hxtest::socatSend({0x05, 0, 0, 0, 0x0A, 0x09, 0x09, 0x09}, link.addrA, port, file);
    // socat runs inside the peer namespace, so the datagram's source is addrB.
    peer.exec(argv);
    std::remove(file.c_str());
    // A source other than the receiver's own host is logged as dropped and not parsed into a
    // route.
    EXPECT_TRUE(hxtest::pumpUntil(
        *io, [&] { return log.has("divert rpc datagram from " + link.addrB + " dropped"); }));

    // From the host itself the source is the receiver's own address.
    argv = hxtest::socatSend({0x05, 0, 0, 0, 0x0A, 0x01, 0x02, 0x03}, link.addrA, port, file);
    host.exec(argv);
    std::remove(file.c_str());
    EXPECT_TRUE(hxtest::pumpUntil(*io, [&] { return log.has("add black route:10.1.2.3"); }));

    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "local");
    EXPECT_EQ(routes.lookUpIpRoute("10.9.9.9"), "tunnel");
    EXPECT_FALSE(log.has("add black route:10.9.9.9"));

    // The loop is local to this test, so it is stopped and drained here before it goes out of
    // scope.
    rpc->stop();
    io->restart();
    io->poll();
}

}  // namespace
