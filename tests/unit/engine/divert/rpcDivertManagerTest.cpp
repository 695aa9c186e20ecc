/*
 * Drives the process-wide RpcDivertManager receiver, through RouteManager and directly, by sending
 * real UDP datagrams to a loopback port. It checks the outcome in captured log lines and route
 * lookups. Each test gets a fresh io_context and port in SetUp, and the receiver only acts while
 * that loop is pumped, so every wait goes through pumpUntil. The manager is a singleton shared by
 * all tests, so SetUp and TearDown stop it, and TearDown polls the loop once more. A pin request
 * is a 32-bit type followed by four IPv4 address bytes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "engine/divert/routeManager.h"
#include "engine/divert/rpcDivertManager.h"
#include "tests/unit/engine/divert/logLines.h"
#include "tests/unit/engine/divert/rpcTestSupport.h"

namespace {

using hxproxy::RouteManager;
using hxproxy::RpcDivertManager;
using Bytes = std::vector<uint8_t>;

// Bytes 4 to 7 give the address with the first byte highest, as the callback test shows:
// 0x0A010203, logged as 10.1.2.3.
const Bytes kPin10_1_2_3 = {0x05, 0, 0, 0, 0x0A, 0x01, 0x02, 0x03};

class RpcDivertTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The singleton may still be running from an earlier test, so it is stopped before it is
        // given the new loop.
        rpc()->stop();
        io = boost::make_shared<boost::asio::io_context>();
        rpc()->setIoContext(io);
        port = hxtest::freeUdpPort("127.0.0.1");
    }
    void TearDown() override {
        rpc()->stop();
        // restart is needed because an earlier run or run_for may have left the loop stopped, and
        // poll would then do nothing.
        io->restart();
        io->poll();  // lets the aborted receive finish
    }
    // Every RouteManager in a test reaches this same instance, which is why the fixture resets it
    // around each test.
    static RpcDivertManager* rpc() { return RpcDivertManager::instance(); }

    void send(const Bytes& bytes) { hxtest::sendDatagram(bytes, "127.0.0.1", port); }
    // Returns false if the line has not appeared after ten seconds of pumping, so ASSERT_TRUE ends
    // the test instead of hanging.
    bool waitFor(const std::string& line) {
        return hxtest::pumpUntil(*io, [&] { return log.has(line); });
    }

    hxtest::LogLines log;
    boost::shared_ptr<boost::asio::io_context> io;
    uint16_t port = 0;
};

TEST_F(RpcDivertTest, PinsLoopbackRequestsToLocal) {
    RouteManager routes;
    routes.setDefaultAction("tunnel");
    routes.startDivertRpc("127.0.0.1", port);
    ASSERT_TRUE(rpc()->isRunning());
    // A successful start logs its address and port once, and the later tests count this line to
    // detect a second start.
    EXPECT_TRUE(log.has("RpcDivertManager initial:127.0.0.1:" + std::to_string(port)));

    send(kPin10_1_2_3);
    ASSERT_TRUE(waitFor("add black route:10.1.2.3"));
    EXPECT_TRUE(log.has("m_route is nullptr"));
    // Only the exact pinned address becomes local, and its neighbour still gets the default action
    // set above.
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "local");
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.4"), "tunnel");

    // A 12-byte request acts like its first 8 bytes.
    send({0x05, 0, 0, 0, 0x0A, 0x01, 0x02, 0x05, 0xde, 0xad, 0xbe, 0xef});
    ASSERT_TRUE(waitFor("add black route:10.1.2.5"));
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.5"), "local");
}

TEST_F(RpcDivertTest, BadDatagramsAreLoggedAndTheLoopGoesOn) {
    RouteManager routes;
    routes.startDivertRpc("127.0.0.1", port);
    ASSERT_TRUE(rpc()->isRunning());

    // Seven bytes is one short of a request, so the receiver logs the length and changes nothing.
    send({0x05, 0, 0, 0, 0x0A, 0x01, 0x02});
    ASSERT_TRUE(waitFor("divert rpc udp buffer length wrong:7"));
    // The type is read with its first byte lowest, so 0x05 in the fourth byte gives 0x05000000,
    // which is 83886080.
    send({0, 0, 0, 0x05, 0x0A, 0x01, 0x02, 0x03});
    ASSERT_TRUE(waitFor("unknow rpc divert message:83886080"));
    // The type is signed: four 0xff bytes read as -1.
    send({0xff, 0xff, 0xff, 0xff, 0x0A, 0x01, 0x02, 0x03});
    ASSERT_TRUE(waitFor("unknow rpc divert message:-1"));
    // No default action is set in this test, so an empty answer means none of the rejected
    // datagrams added a route.
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "");

    // The loop still receives after three rejected datagrams.
    send(kPin10_1_2_3);
    ASSERT_TRUE(waitFor("add black route:10.1.2.3"));
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "local");
}

TEST_F(RpcDivertTest, StartsOnlyWithAnAddressAPortAndNotTwice) {
    RouteManager first;
    RouteManager second;
    // Port 0 and an empty address are both refused before anything starts.
    first.startDivertRpc("127.0.0.1", 0);
    first.startDivertRpc("", port);
    EXPECT_FALSE(rpc()->isRunning());

    first.startDivertRpc("127.0.0.1", port);
    ASSERT_TRUE(rpc()->isRunning());
    // The receiver is already running, so this start neither rebinds nor logs.
    second.startDivertRpc("127.0.0.1", hxtest::freeUdpPort("127.0.0.1"));  // ignored
    EXPECT_EQ(log.count("RpcDivertManager initial:"), 1u);

    send(kPin10_1_2_3);
    ASSERT_TRUE(waitFor("add black route:10.1.2.3"));
    EXPECT_EQ(first.lookUpIpRoute("10.1.2.3"), "local");
    // Routes go only into the manager that started the receiver.
    EXPECT_EQ(second.lookUpIpRoute("10.1.2.3"), "");
}

TEST_F(RpcDivertTest, BadListeningAddressesLeaveItStopped) {
    RouteManager routes;
    // All three addresses are expected to fail, and each failure logs once and leaves the receiver
    // stopped.
    for (const char* address : {"not-an-address", "::1", "192.0.2.1"}) {
        routes.startDivertRpc(address, port);
        EXPECT_FALSE(rpc()->isRunning()) << address;
    }
    EXPECT_EQ(log.count("initial divert rpc failed , message:"), 3u);
    // A failed start leaves nothing behind that blocks a later successful one.
    routes.startDivertRpc("127.0.0.1", port);  // a later start may succeed
    EXPECT_TRUE(rpc()->isRunning());
}

TEST_F(RpcDivertTest, StopFreesThePortAndAFreshStartServesOnTheNewLoop) {
    RouteManager routes;
    routes.startDivertRpc("127.0.0.1", port);
    ASSERT_TRUE(rpc()->isRunning());
    routes.clear();  // stops the receiver
    EXPECT_FALSE(rpc()->isRunning());
    {
        // Without address reuse, so a receiver still bound would refuse this.
        boost::asio::io_context probe;
        // The probe socket closes at the end of this block, so the datagram below reaches a port
        // with no listener.
        boost::asio::ip::udp::socket s(probe);
        s.open(boost::asio::ip::udp::v4());
        boost::system::error_code ec;
        s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    send(kPin10_1_2_3);
    io->restart();
    // Fifty milliseconds on the old loop is enough to show that no stale handler picks the
    // datagram up.
    io->run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(log.has("add black route:"));

    // The engine's next start brings a new loop; the old one never runs again.
    auto next = boost::make_shared<boost::asio::io_context>();
    // The new loop is set before the start, so the new receive is queued on next and not on io.
    rpc()->setIoContext(next);
    routes.startDivertRpc("127.0.0.1", port);
    ASSERT_TRUE(rpc()->isRunning());
    send(kPin10_1_2_3);
    ASSERT_TRUE(hxtest::pumpUntil(*next, [&] { return log.has("add black route:10.1.2.3"); }));
    EXPECT_EQ(routes.lookUpIpRoute("10.1.2.3"), "local");
    // TearDown only drains io, so the receive queued on next is cancelled and drained here.
    rpc()->stop();
    next->restart();
    next->poll();
}

TEST_F(RpcDivertTest, AStartedManagerTakesTheReceiverDownWithIt) {
    RouteManager other;
    {
        RouteManager routes;
        routes.startDivertRpc("127.0.0.1", port);
        ASSERT_TRUE(rpc()->isRunning());
        // A running receiver makes this start a no-op, so other never owns it.
        other.startDivertRpc("127.0.0.1", port);  // ignored: not the owner
    }
    // Destroying the manager that started the receiver stops it, even though other is still alive.
    EXPECT_FALSE(rpc()->isRunning());
}

TEST_F(RpcDivertTest, ACallbackMayStopTheReceiver) {
    bool called = false;
    // Without a RouteManager, this callback alone gets the parsed address and the action "local".
    rpc()->initial("127.0.0.1", port, [&](uint32_t address, const std::string& action) {
        EXPECT_EQ(address, 0x0A010203u);
        EXPECT_EQ(action, "local");
        // Stopping from inside the callback must not break the handler that is running it. The
        // test only checks that the call returns and the state reads stopped.
        rpc()->stop();
        called = true;
    });
    ASSERT_TRUE(rpc()->isRunning());
    send(kPin10_1_2_3);
    ASSERT_TRUE(hxtest::pumpUntil(*io, [&] { return called; }));
    EXPECT_FALSE(rpc()->isRunning());
    EXPECT_TRUE(log.has("m_route is nullptr"));  // the adapter outlived the stop for this request
}

TEST_F(RpcDivertTest, ProcessActsOnRequestsOnlyWithACallback) {
    // process parses a buffer in place with no socket or loop, so its log lines appear at once
    // without pumping.
    rpc()->process(kPin10_1_2_3.data(), 3);
    EXPECT_TRUE(log.has("divert rpc udp buffer length wrong:3"));
    rpc()->process(kPin10_1_2_3.data(), kPin10_1_2_3.size());
    EXPECT_TRUE(log.has("add black route:10.1.2.3"));
}

}  // namespace
