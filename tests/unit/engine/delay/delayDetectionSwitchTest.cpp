// The triggers the sessions ask before an area switch or a game-server
// detection, the refusal of an IPv6 game server, and the Riot delay choice.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "engine/flow/endPointAdapter.h"
#include "engine/delay/delayDetectionManager.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace {

using hxproxy::DelayDetectionManager;
using hxproxy::EndPointAdapter;

// Builds an endpoint for area "hk" from either an IPv4 or an IPv6 address, on port 3074 unless
// another port is given.
std::shared_ptr<EndPointAdapter> server(const std::string& address, uint16_t port = 3074) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v6()) return std::make_shared<EndPointAdapter>(ip.to_v6(), port, 17, "hk", false, false);
    return std::make_shared<EndPointAdapter>(ip.to_v4(), port, 17, "hk", false, false);
}

class DelayDetectionSwitchTest : public ::testing::Test {
protected:
    // The manager is a shared instance, so it is reset both before and after each test to keep
    // state from leaking between tests.
    void SetUp() override { manager()->reset(); }
    void TearDown() override { manager()->reset(); }
    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }
};

TEST_F(DelayDetectionSwitchTest, AreaSwitchAskedOnlyWhenReadyForAnotherArea) {
    hxtest::LogCapture logs;
    // An empty area is rejected, with its own log line, before readiness is even checked.
    EXPECT_FALSE(manager()->needSwitchArea(""));
    EXPECT_TRUE(logs.has("check area failed,\"area\" is empty"));
    EXPECT_FALSE(manager()->needSwitchArea("jp"));
    EXPECT_TRUE(logs.has("delay detection env not ready"));
    manager()->setReadyArea("hk");
    logs.clear();
    // Asking about the area already marked ready is not a switch, and nothing is logged.
    EXPECT_FALSE(manager()->needSwitchArea("hk"));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(manager()->needSwitchArea("jp"));
    EXPECT_TRUE(logs.has("need now switch to jp area"));
}

TEST_F(DelayDetectionSwitchTest, GameServerChangeAskedForANewServerOfTheCurrentArea) {
    hxtest::LogCapture logs;
    // Until an area is ready, every game-server check is false.
    EXPECT_FALSE(manager()->isGameServerChanged("hk", server("198.51.100.7")));
    EXPECT_TRUE(logs.has("check game server env not ready"));
    manager()->setReadyArea("hk");
    // Only the ready area "hk" counts; another area or an empty one gives false.
    EXPECT_FALSE(manager()->isGameServerChanged("jp", server("198.51.100.7")));
    EXPECT_FALSE(manager()->isGameServerChanged("", server("198.51.100.7")));
    EXPECT_TRUE(manager()->isGameServerChanged("hk", server("198.51.100.7")));
}

TEST_F(DelayDetectionSwitchTest, AnIpv6GameServerIsRefusedAndDetectionGoesOn) {
    hxtest::LogCapture logs;
    manager()->setReadyArea("hk");
    manager()->setDetecting(true);
    // Refusing the IPv6 server also clears the detecting flag.
    manager()->detectGameServer("hk", server("2001:db8::7"));
    EXPECT_TRUE(logs.has("game server ip is ipv6, not support"));
    EXPECT_FALSE(manager()->isDetecting());
    // Nothing runs before a start: the trigger is recorded and let go.
    manager()->setDetecting(true);
    manager()->switchDetectionArea("jp", server("198.51.100.7"), false);
    EXPECT_FALSE(manager()->isDetecting());
    // Both triggers were recorded as starts, and the second one is the area switch.
    ASSERT_EQ(manager()->getStarts().size(), 2u);
    EXPECT_EQ(manager()->getStarts()[1].operation, "switchDetectionArea");
}

TEST(RiotDelayChoiceTest, TheTunnelKeepsTheGameUnlessTheDirectPathIsMeasuredAndFaster) {
    struct Case {
        uint32_t tunnel, direct;
        bool tunnelChosen;
    } cases[] = {
        {40, 25, false},  // direct faster
        {40, 40, true},   // a tie keeps the tunnel
        {40, 41, true},
        {40, 0, true},    // no direct answer
        {0, 0, true},
        {0, 30, false},   // no tunnel answer
        {1, 1, true},
    };
    // The direct path wins only when its delay is non-zero and either the tunnel delay is zero or
    // the direct delay is strictly lower. For example, 40 against 25 picks direct, 40 against 40
    // keeps the tunnel, and 0 against 30 picks direct.
    for (const auto& c : cases) {
        EXPECT_EQ(DelayDetectionManager::preferRiotTunnel(c.tunnel, c.direct), c.tunnelChosen)
            << c.tunnel << " " << c.direct;
    }
}

}  // namespace
