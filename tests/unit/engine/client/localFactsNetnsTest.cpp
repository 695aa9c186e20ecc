// The machine's network facts, read inside namespaces of the test's own.
#include <gtest/gtest.h>

#include "clientTestSupport.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "tests/support/netns.h"

namespace {

class LocalFactsNetnsTest : public hxtest::NetnsTest {};

TEST_F(LocalFactsNetnsTest, DefaultRouteInterfaceAddressWinsOverTheDocument) {
    auto& host = addNamespace();
    auto& gateway = addNamespace();
    auto pair = link(host, gateway);
    host.exec({"ip", "route", "add", "default", "via", pair.addrB});
    hxproxy::ClientConfigure::instance()->reset();
    host.run([&] {
        hxtest::EventRecorder recorder;
        hxproxy::socks5Client client(recorder.callback());
        client.getLocalDivertInfo(hxtest::clientStartDocument());
    });
    auto* settings = hxproxy::ClientConfigure::instance();
    EXPECT_EQ(settings->m_localAddress, pair.addrA);
    EXPECT_EQ(settings->m_bestIfName, pair.nameA);
    EXPECT_EQ(settings->m_localDnsServers, std::vector<std::string>{"192.168.1.1"});
    settings->reset();
}

TEST_F(LocalFactsNetnsTest, GatewayOutsideTheInterfaceSubnetKeepsTheDocumentAddress) {
    auto& host = addNamespace();
    auto& peer = addNamespace();
    auto pair = link(host, peer);
    host.exec({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", pair.nameA, "onlink"});
    hxproxy::ClientConfigure::instance()->reset();
    host.run([&] {
        hxtest::EventRecorder recorder;
        hxproxy::socks5Client client(recorder.callback());
        client.getLocalDivertInfo(hxtest::clientStartDocument());
    });
    EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_localAddress, "192.168.1.5");
    hxproxy::ClientConfigure::instance()->reset();
}

}  // namespace
