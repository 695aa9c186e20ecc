// The UDP tunnel connection's bookkeeping (round-trip window, ping pacing,
// zombie rule, connect attempts, answers by state) in virtual time, and the
// service's id registry and its refusals when it is not running.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "engine/udptunnel/udpTunnelConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "proto/dataChannel.pb.h"

using namespace hxproxy;
using namespace std::chrono_literals;

namespace {

BufferPtr serviceAnswer(DataChannelProtocol::ServerErrorCode code) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error_message()->set_code(code);
    return HopFrame::build(ack.SerializeAsString(), HopFrame::kTypeScrambled);
}

void advanceMs(uint32_t ms) {
    AsioClock::advance(std::chrono::duration_cast<AsioClock::duration>(std::chrono::milliseconds(ms)));
}

class VirtualTime : public ::testing::Test {
protected:
    void SetUp() override {
        AsioClock::setManual(true);
        advanceMs(100000);  // well clear of the clock's start, so that now - 40 does not wrap
    }
    void TearDown() override { AsioClock::setManual(false); }
};

using UdpTunnelConnectionTest = VirtualTime;

std::shared_ptr<UdpTunnelConnection> established() {
    auto c = std::make_shared<UdpTunnelConnection>();
    c->readMessageCallBack(serviceAnswer(DataChannelProtocol::SEC_SUCCESS));
    return c;
}

}  // namespace

TEST_F(UdpTunnelConnectionTest, AverageAppearsAtTheTenthEchoAndFollowsTheWindow) {
    auto c = std::make_shared<UdpTunnelConnection>();
    EXPECT_EQ(c->getRtt(), UdpTunnelConnection::kUnmeasured);
    EXPECT_EQ(c->getAvgRtt(), UdpTunnelConnection::kUnmeasured);
    for (int i = 0; i < 9; ++i) c->onPingEcho(udpTunnelUtils::nowMs() - 20);
    EXPECT_EQ(c->getRtt(), 20u);
    EXPECT_EQ(c->getAvgRtt(), UdpTunnelConnection::kUnmeasured);
    c->onPingEcho(udpTunnelUtils::nowMs() - 20);
    EXPECT_EQ(c->getAvgRtt(), 20u);
    // Ten newer samples of 40 push the old ones out one by one.
    for (int i = 0; i < 5; ++i) c->onPingEcho(udpTunnelUtils::nowMs() - 40);
    EXPECT_EQ(c->getAvgRtt(), 30u);
    for (int i = 0; i < 5; ++i) c->onPingEcho(udpTunnelUtils::nowMs() - 40);
    EXPECT_EQ(c->getAvgRtt(), 40u);
    // An echo stamped now or later counts 999.
    c->onPingEcho(udpTunnelUtils::nowMs());
    EXPECT_EQ(c->getRtt(), 999u);
    c->onPingEcho(udpTunnelUtils::nowMs() + 5);
    EXPECT_EQ(c->getRtt(), 999u);
    EXPECT_EQ(c->getLostPings(), uint32_t(-22));  // echoes without pings
}

TEST_F(UdpTunnelConnectionTest, PingsRaiseTheRoundTripAndSlowDownAfterTwenty) {
    auto c = established();
    ASSERT_TRUE(c->isEstablished());
    const uint32_t before = c->getRtt();
    for (int i = 0; i < 3; ++i) c->sendPing(false);
    EXPECT_EQ(c->getRtt(), before + 6);
    EXPECT_EQ(c->getPingsSent(), 3);
    EXPECT_EQ(c->getLostPings(), 3u);
    for (int i = 3; i < 20; ++i) c->sendPing(false);
    EXPECT_EQ(c->getPingsSent(), 20);
    advanceMs(3000);
    c->sendPing(false);
    EXPECT_EQ(c->getPingsSent(), 20);
    advanceMs(2010);  // clock ticks are 1/1024 s: clear of 5001 ms whatever the rounding
    c->sendPing(false);
    EXPECT_EQ(c->getPingsSent(), 21);
    c->resetPingCounters();
    EXPECT_EQ(c->getPingsSent(), 0);

    // Not established: only forced pings go.
    auto negotiating = std::make_shared<UdpTunnelConnection>();
    negotiating->sendPing(false);
    EXPECT_EQ(negotiating->getPingsSent(), 0);
    negotiating->sendPing(true);
    EXPECT_EQ(negotiating->getPingsSent(), 1);
}

TEST_F(UdpTunnelConnectionTest, ZombieRules) {
    auto c = established();
    for (int i = 0; i < 20; ++i) c->sendPing(false);
    EXPECT_FALSE(c->checkZombie());  // established: unanswered pings alone are not enough
    advanceMs(30000);
    EXPECT_FALSE(c->checkZombie());
    advanceMs(2);  // at least one millisecond more, in 1/1024 s ticks
    EXPECT_TRUE(c->checkZombie());
    c->updateRecvTime();
    EXPECT_FALSE(c->checkZombie());

    auto refused = std::make_shared<UdpTunnelConnection>();
    refused->readMessageCallBack(serviceAnswer(DataChannelProtocol::SEC_SERVER_DENY));
    EXPECT_EQ(refused->getState(), UdpTunnelConnection::kShutdown);
    // In state 2 every receive forces a ping, up to the twentieth.
    for (int i = 0; i < 25; ++i) refused->updateRecvTime();
    EXPECT_EQ(refused->getPingsSent(), 20);
    EXPECT_TRUE(refused->checkZombie());
}

TEST_F(UdpTunnelConnectionTest, AnswersByState) {
    auto c = established();
    // A tunnel packet for no registered client is dropped and reading goes on.
    BufferPtr data = newBuffer(12);
    const uint8_t bytes[] = {0x81, 0, 0, 0, 0, 0, 0, 0, 7, 'h', 'i', '!'};
    data->write(bytes, sizeof bytes);
    EXPECT_TRUE(c->readMessageCallBack(data));
    EXPECT_TRUE(c->readMessageCallBack(newBuffer(4)));  // empty: logged
    EXPECT_TRUE(c->readMessageCallBack(serviceAnswer(DataChannelProtocol::SEC_CLOSE)));
    EXPECT_EQ(c->getState(), UdpTunnelConnection::kShutdown);
    c->close();
    EXPECT_EQ(c->getState(), UdpTunnelConnection::kClosed);
    EXPECT_FALSE(c->readMessageCallBack(serviceAnswer(DataChannelProtocol::SEC_SUCCESS)));
    const uint32_t stamp = udpTunnelUtils::nowMs();
    advanceMs(50000);
    c->updateRecvTime();  // closed: nothing changes
    EXPECT_GE(c->get_connection_last(), 50000u);
    (void)stamp;
}

TEST_F(UdpTunnelConnectionTest, ConnectMessagesStopAfterThree) {
    auto c = std::make_shared<UdpTunnelConnection>();
    EXPECT_TRUE(c->sendConnectMsg());
    EXPECT_TRUE(c->sendConnectMsg());
    EXPECT_TRUE(c->sendConnectMsg());
    EXPECT_FALSE(c->sendConnectMsg());
    c->setConnectAttempts(0);
    EXPECT_TRUE(c->sendConnectMsg());
    EXPECT_EQ(c->toString().rfind("udp tunnel  id : [", 0), 0u) << c->toString();
    EXPECT_NE(c->toString().find("  bind client : 0"), std::string::npos) << c->toString();
    EXPECT_EQ(c->getRandomId().size(), 32u);
    EXPECT_NE(c->getRandomId(), std::make_shared<UdpTunnelConnection>()->getRandomId());
}

TEST(UdpTunnelIdsTest, NothingIsPostedToAMissingLoop) {
    auto tunnel = UdpTunnel::getInstance();
    ASSERT_EQ(tunnel->getIoContext(), nullptr);
    auto client = std::make_shared<UdpTunnelClient>("c", "10.0.0.1", 7000, nullptr, [](BufferPtr) {});
    client->allocateTunnelId();
    EXPECT_EQ(client->getTunnelId(), 0);
    BufferPtr datagram = newBuffer(16);
    const uint8_t bytes[] = {0xC0, 0, 0, 0, 1, 0x1B, 0x58, 127, 0, 0, 1, 'x'};
    datagram->write(bytes, sizeof bytes);
    EXPECT_EQ(client->sendMsg(datagram), 0u);  // no id: nothing goes
    EXPECT_FALSE(tunnel->sendMsgAndWait("c", "10.0.0.1"));
    tunnel->removeConnection("c");
    tunnel->clear();
    tunnel->stop();
    client->freeTunnelId();
}

TEST(UdpTunnelIdsTest, IdsAreUniqueNonZeroAndRunOutAfterEveryOneIsTaken) {
    auto tunnel = UdpTunnel::getInstance();
    tunnel->init();
    tunnel->clear();
    auto io = tunnel->getIoContext();
    ASSERT_NE(io, nullptr);
    {
        std::promise<void> cleared;
        boost::asio::post(*io, [&] { cleared.set_value(); });
        cleared.get_future().wait();
    }
    std::vector<std::shared_ptr<UdpTunnelClient>> clients;
    clients.reserve(65535);
    for (uint32_t i = 0; i < 65535; ++i) {
        auto client = std::make_shared<UdpTunnelClient>("c", "10.0.0.1", 7000, nullptr, nullptr);
        client->allocateTunnelId();
        ASSERT_EQ(client->getTunnelId(), uint16_t(i + 1));
        clients.push_back(std::move(client));
    }
    // A different relay address has ids of its own.
    auto other = std::make_shared<UdpTunnelClient>("c", "10.0.0.2", 7000, nullptr, nullptr);
    other->allocateTunnelId();
    EXPECT_NE(other->getTunnelId(), 0);
    auto late = std::make_shared<UdpTunnelClient>("c", "10.0.0.1", 7000, nullptr, nullptr);
    late->allocateTunnelId();
    EXPECT_EQ(late->getTunnelId(), 0);
    // One freed id is found again, and only that one.
    clients[99]->freeTunnelId();
    {
        std::promise<void> freed;
        boost::asio::post(*io, [&] { freed.set_value(); });
        freed.get_future().wait();
    }
    late->allocateTunnelId();
    EXPECT_EQ(late->getTunnelId(), 100);

    // On the tunnel thread the answer needs no wait.
    std::promise<bool> inline_;
    boost::asio::post(*io, [&] { inline_.set_value(tunnel->sendMsgAndWait("c", "10.0.0.1")); });
    EXPECT_FALSE(inline_.get_future().get());

    tunnel->clear();
    tunnel->stop();
    // The session ids share the counter and may be 0 after a wrap.
    const uint16_t first = tunnel->generateSessionId();
    bool sawZero = first == 0;
    for (int i = 0; i < 65536 && !sawZero; ++i) sawZero = tunnel->generateSessionId() == 0;
    EXPECT_TRUE(sawZero);
}
