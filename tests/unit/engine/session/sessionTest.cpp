// The session: deadlines in engine ticks, the two data paths, statistics and
// the three ways a flow ends, with recording transports.
#include <gtest/gtest.h>

#include "engine/session/session.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using hxproxy::Session;
using hxtest::bytesBuffer;
using hxtest::endpointOf;

// IP protocol numbers.
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

class SessionTest : public hxtest::SessionFixture {};

TEST_F(SessionTest, DeadlinesFollowTheFlowsProtocolAndGameSettings) {
    // The game's values are used by the TCP case only. The UDP case keeps 185 ticks after
    // refreshing too.
    configureGame(41, 300, true);
    struct Case {
        uint8_t protocol;
        uint64_t afterRefresh;
    };
    // Construction always uses 185; the first refresh uses the game's TCP
    // time-out only for TCP flows.
    for (const Case& c : {Case{kUdp, 185}, Case{kTcp, 300}}) {
        SCOPED_TRACE(int(c.protocol));
        setTick(kStart);
        auto remote = endpointOf("198.51.100.7", 443, c.protocol, "tunnel");
        remote.setGameId(41);
        // makeFlow at kStart gives deadline kStart+185: tick 185 is still alive and 186 times out.
        auto flow = makeFlow(remote);
        EXPECT_FALSE(flow.session->isTimeout(kStart + 185));
        EXPECT_TRUE(flow.session->isTimeout(kStart + 186));
        setTick(kStart + 50);
        // The send at kStart+50 refreshes the deadline. For UDP it becomes 50+185 = 235 ticks
        // after kStart, and for TCP it becomes 50+300 = 350.
        EXPECT_EQ(flow.session->sendToOutput(bytesBuffer("hello"), {}), 5u);
        EXPECT_FALSE(flow.session->isTimeout(kStart + 50 + c.afterRefresh));
        EXPECT_TRUE(flow.session->isTimeout(kStart + 51 + c.afterRefresh));
    }
}

TEST_F(SessionTest, TcpFlowWithoutTheTimeoutSwitchLastsUntilStopped) {
    // With the switch off, the TCP flow gets no deadline at all, even with a 30-tick setting.
    configureGame(42, 30, false);
    auto remote = endpointOf("198.51.100.7", 443, kTcp, "tunnel");
    remote.setGameId(42);
    auto flow = makeFlow(remote);
    EXPECT_FALSE(flow.session->isTimeout(kStart + 100000));
    // stop returns false on the first call. Here it also makes the endless flow time out at once,
    // even at kStart itself.
    EXPECT_FALSE(flow.session->stop());
    EXPECT_TRUE(flow.session->isTimeout(kStart));
}

TEST_F(SessionTest, GameWithoutSessionSettingsUsesTheDefaultTimeout) {
    // No game configured: a TCP flow has no settings, so no time-out switch.
    auto tcp = makeFlow(endpointOf("198.51.100.7", 443, kTcp, "tunnel"));
    // The refresh after a send still leaves no deadline, because an unconfigured TCP flow has no
    // time-out switch.
    EXPECT_EQ(tcp.session->sendToOutput(bytesBuffer("x"), {}), 1u);
    EXPECT_FALSE(tcp.session->isTimeout(kStart + 100000));
    auto udp = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    setTick(kStart + 10);
    EXPECT_EQ(udp.session->sendToOutput(bytesBuffer("x"), {}), 1u);
    EXPECT_FALSE(udp.session->isTimeout(kStart + 10 + 185));
    EXPECT_TRUE(udp.session->isTimeout(kStart + 11 + 185));
}

TEST_F(SessionTest, RefreshRules) {
    // An ICMP flow is kept alive by replies only; a send the output refused
    // refreshes nothing; a reply refreshes even when the input takes nothing.
    auto icmp = makeFlow(endpointOf("198.51.100.7", 0, kIcmp, "tunnel"));
    setTick(kStart + 100);
    EXPECT_EQ(icmp.session->sendToOutput(bytesBuffer("ping"), {}), 4u);
    // The send at kStart+100 did not move the construction deadline of kStart+185.
    EXPECT_TRUE(icmp.session->isTimeout(kStart + 186));
    EXPECT_EQ(icmp.output->deliver("pong"), 4u);
    // The pong moves it to kStart+285.
    EXPECT_FALSE(icmp.session->isTimeout(kStart + 100 + 185));

    setTick(kStart);
    auto udp = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    // With the output taking no bytes, the send reports 0 and counts as refused.
    udp.output->takeAtMost = 0;
    setTick(kStart + 100);
    EXPECT_EQ(udp.session->sendToOutput(bytesBuffer("lost"), {}), 0u);
    EXPECT_TRUE(udp.session->isTimeout(kStart + 186));
    udp.input->accept = false;
    // The input takes nothing, so the delivery reports 0, yet the reply still refreshes the
    // deadline.
    EXPECT_EQ(udp.output->deliver("back"), 0u);
    EXPECT_FALSE(udp.session->isTimeout(kStart + 100 + 185));
}

TEST_F(SessionTest, StopKeepsTransportsAndItsFirstDeadline) {
    auto flow = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    setTick(kStart + 20);
    // The first stop, at kStart+20, sets the deadline to kStart+30 and returns false.
    EXPECT_FALSE(flow.session->stop());
    setTick(kStart + 25);
    // A second stop returns true and leaves the first deadline alone.
    EXPECT_TRUE(flow.session->stop());
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_EQ(flow.output->cancels, 1);
    EXPECT_EQ(flow.input->shutdowns, 1);
    // Stop cancels the output and shuts the input down, but closes neither.
    EXPECT_EQ(flow.output->closes, 0);
    EXPECT_FALSE(flow.session->isTimeout(kStart + 29));
    EXPECT_TRUE(flow.session->isTimeout(kStart + 30));
    // Stopped, not closed: the transports are still there and still tried.
    EXPECT_EQ(flow.session->getInput(), flow.input);
    EXPECT_EQ(flow.session->sendToOutput(bytesBuffer("late"), {}), 4u);
    EXPECT_EQ(flow.output->sent.size(), 1u);
    // Nothing refreshes a stopped session's deadline.
    EXPECT_TRUE(flow.session->isTimeout(kStart + 30));
    // After a stop, the connected notice no longer reaches the input.
    flow.session->notifyOutputConnected();
    EXPECT_EQ(flow.input->connected, 0);
}

TEST_F(SessionTest, CloseDropsTransportsAndReleaseFinishesTheStoppedOnes) {
    auto closing = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    EXPECT_FALSE(closing.session->close());
    // The second close returns true, and each transport is still closed only once.
    EXPECT_TRUE(closing.session->close());
    EXPECT_EQ(closing.input->closes, 1);
    EXPECT_EQ(closing.output->closes, 1);
    EXPECT_FALSE(closing.session->getInput());
    EXPECT_EQ(closing.output->deliver("late"), 0u);
    EXPECT_TRUE(logged("input client is nullptr, can not send to input object"));
    EXPECT_EQ(closing.session->sendToOutput(bytesBuffer("late"), {}), 0u);
    EXPECT_TRUE(logged("output client is nullptr, can not send"));
    // Without an output the session times out exactly when it is closed.
    EXPECT_TRUE(closing.session->isTimeout(0));
    // The endpoint stays readable for the owner's bookkeeping.
    EXPECT_EQ(closing.session->getRemoteEndpoint().toString(), "198.51.100.7:4000");

    auto stopped = makeFlow(endpointOf("198.51.100.8", 4000, kUdp, "tunnel"));
    stopped.session->stop();
    EXPECT_TRUE(stopped.session->release());
    // One shutdown came from stop and the second from release. The output, only cancelled by stop,
    // is closed now.
    EXPECT_EQ(stopped.input->shutdowns, 2);
    EXPECT_EQ(stopped.output->closes, 1);
    EXPECT_FALSE(stopped.session->getInput());
    EXPECT_FALSE(stopped.session->getOutput());
}

TEST_F(SessionTest, ReleaseKeepsWhatFailedToClose) {
    class ThrowingInput : public hxtest::FakeInput {
    public:
        void shutdown() override { throw std::runtime_error("bad descriptor"); }
    };
    auto input = std::make_shared<ThrowingInput>();
    auto output = std::make_shared<hxtest::FakeOutput>(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    auto session = std::make_shared<Session>(m_io, input, output);
    // The input's shutdown throws, so release returns false and keeps that input. The output is
    // still closed and dropped.
    EXPECT_FALSE(session->release());
    EXPECT_TRUE(logged("Session input close failed:bad descriptor"));
    EXPECT_EQ(session->getInput(), input);
    EXPECT_FALSE(session->getOutput());
    EXPECT_EQ(output->closes, 1);
}

TEST_F(SessionTest, ReceivedCountersCountBeforeTheInputsResult) {
    auto flow = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    flow.input->accept = false;
    // The delivered bytes are counted even though the input took none of them.
    EXPECT_EQ(flow.output->deliver("12345"), 0u);
    EXPECT_EQ(flow.session->getRecvBytes(), 5u);
    flow.input->accept = true;
    // The count is cumulative: 5 + 3 = 8.
    EXPECT_EQ(flow.output->deliver("678"), 3u);
    EXPECT_EQ(flow.session->getRecvBytes(), 8u);
}

TEST_F(SessionTest, OutputThatThrowsStopsTheSession) {
    auto flow = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    flow.output->throwOnSend = true;
    // The exception is caught and logged once, and the send reports 0. The session is then stopped
    // as if by stop(): output cancelled, input shut down.
    EXPECT_EQ(flow.session->sendToOutput(bytesBuffer("boom"), {}), 0u);
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_EQ(flow.output->cancels, 1);
    EXPECT_EQ(flow.input->shutdowns, 1);
    EXPECT_EQ(countExact("Session:7 send message failed:socket gone"), 1u);
    // Stop cancels but keeps the output: the next send tries it again.
    flow.output->throwOnSend = false;
    EXPECT_EQ(flow.session->sendToOutput(bytesBuffer("again"), {}), 5u);
    EXPECT_EQ(flow.output->sent.size(), 1u);

    auto back = makeFlow(endpointOf("198.51.100.8", 4000, kUdp, "tunnel"));
    back.input->throwOnSend = true;
    // A throwing input stops the flow the same way when a reply is delivered.
    EXPECT_EQ(back.output->deliver("boom"), 0u);
    EXPECT_TRUE(back.session->isClosed());
    EXPECT_EQ(countExact("Session:7 send message failed:input broke"), 1u);
}

TEST_F(SessionTest, NotificationsReachTheOtherSide) {
    auto flow = makeFlow(endpointOf("198.51.100.7", 443, kTcp, "tunnel"));
    flow.session->notifyOutputConnected();
    // Both output-side notices are forwarded to the input.
    flow.session->notifyOutputSent(0, {});
    EXPECT_EQ(flow.input->connected, 1);
    ASSERT_EQ(flow.input->sentReports.size(), 1u);
    auto buffer = bytesBuffer("read again");
    flow.session->notifyInputSent(10, buffer);
    // An empty buffer is still forwarded, so it shows up as the second, null read buffer.
    flow.session->sendOutputData({});
    flow.session->switchBasicFlow(true);
    ASSERT_EQ(flow.output->readBuffers.size(), 2u);
    EXPECT_EQ(flow.output->readBuffers[0], buffer);
    EXPECT_FALSE(flow.output->readBuffers[1]);
    EXPECT_EQ(flow.output->inputSent, std::vector<size_t>{10});
    EXPECT_EQ(flow.output->basicFlow, std::vector<bool>{true});
}

TEST_F(SessionTest, BaseBehaviourOfTheOptionalSlots) {
    hxtest::BareInput input;
    // The base input has no handle (-1) and accepts no upload, so it returns 0.
    EXPECT_EQ(input.getNativeHandle(), -1);
    EXPECT_EQ(input.uploadUdpMessage(bytesBuffer("x"), hxtest::sharedEndpoint("198.51.100.7", 53)), 0u);
    input.close();
    input.cancel();
    input.onOutputConnected();
    input.onOutputSent(0, {});
    // close and cancel leave the base input open; only shutdown marks it closed.
    EXPECT_FALSE(input.isClosed());
    input.shutdown();
    EXPECT_TRUE(input.isClosed());
}

TEST_F(SessionTest, SpeedCountersSkipLocalFlowsButByteCountersDoNot) {
    auto* stats = hxproxy::SessionInfoManager::instance();
    const std::string idle = stats->buildSpeedReport();
    auto local = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "local"));
    const std::string big(4096, 'a');
    EXPECT_EQ(local.session->sendToOutput(bytesBuffer(big), {}), big.size());
    // A local flow's bytes leave the speed report as it was, but the session's own received count
    // still has all 4096.
    EXPECT_EQ(local.output->deliver(big), big.size());
    EXPECT_EQ(local.session->getRecvBytes(), big.size());
    EXPECT_EQ(stats->buildSpeedReport(), idle);

    auto tunnel = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    EXPECT_EQ(tunnel.session->sendToOutput(bytesBuffer(big), {}), big.size());
    // The same traffic on a tunnel flow changes the report.
    EXPECT_NE(stats->buildSpeedReport(), idle);
}

TEST_F(SessionTest, StatisticsRecordFollowsTheSessionSize) {
    auto* stats = hxproxy::SessionInfoManager::instance();
    // Size 0: no record; only flows recognised as BitTorrent reach the totals.
    auto plain = makeFlow(endpointOf("198.51.100.7", 4000, kUdp, "tunnel"));
    EXPECT_TRUE(stats->getSessions().empty());
    plain.session->sendToOutput(bytesBuffer("abc"), {});
    plain.session->stop();
    // A flow not marked as BitTorrent adds nothing to the totals.
    EXPECT_TRUE(stats->buildTotalReport().empty());
    auto remote = endpointOf("198.51.100.9", 6881, kUdp, "local");
    // The "BT" domain is what puts this flow's bytes and packets into the totals below.
    remote.setDomain("BT");
    auto bt = makeFlow(remote);
    bt.session->sendToOutput(bytesBuffer("abcd"), {});
    bt.output->deliver("xy");
    bt.session->stop();
    EXPECT_EQ(stats->buildTotalReport(),
              R"({"recvBytesCount":2,"sendBytesCount":4,"recvPkgCount":1,"sendPkgCount":1})");

    // Size 1: one record per flow, filled once when the flow stops.
    stats->reset();
    hxproxy::ClientConfigure::instance()->m_sessionSize = 1;
    auto counted = makeFlow(endpointOf("198.51.100.7", 443, kTcp, "tunnel"));
    // The record exists from construction. Its area is the flow's out tag, and its address and
    // port come from the remote endpoint.
    ASSERT_EQ(stats->getSessions().size(), 1u);
    auto record = stats->getSessions().front();
    EXPECT_EQ(record->getArea(), "tunnel");
    EXPECT_EQ(record->getRemoteAddress(), "198.51.100.7");
    EXPECT_EQ(record->getRemotePort(), 443);
    counted.session->sendToOutput(bytesBuffer("12345"), {});
    counted.output->deliver("123");
    // Repeating stop and then closing fills the record only once, so the counts stay at 5/3/1/1.
    counted.session->stop();
    counted.session->stop();
    counted.session->close();
    EXPECT_EQ(record->getSendBytes(), 5u);
    EXPECT_EQ(record->getRecvBytes(), 3u);
    EXPECT_EQ(record->getSendCount(), 1u);
    EXPECT_EQ(record->getRecvCount(), 1u);
    EXPECT_TRUE(logged("setSessionInfo:"));
    // The per-flow record does not feed the totals, which stay empty for a non-BitTorrent flow.
    EXPECT_TRUE(stats->buildTotalReport().empty());
}

TEST_F(SessionTest, SessionWithoutOutput) {
    auto input = std::make_shared<hxtest::FakeInput>();
    hxproxy::ClientConfigure::instance()->m_sessionSize = 3;
    auto session = std::make_shared<Session>(m_io, input, nullptr);
    // No record is made even though the size is 3, because the session has no output.
    EXPECT_TRUE(hxproxy::SessionInfoManager::instance()->getSessions().empty());
    EXPECT_EQ(session->sendToOutput(bytesBuffer("x"), {}), 0u);
    EXPECT_FALSE(session->isTimeout(kStart + 100000));
    EXPECT_THROW(session->getRemoteEndpoint(), std::logic_error);
    // The out tag defaults to "tunnel" when there is no output.
    EXPECT_EQ(session->getOutTag(), "tunnel");
    session->printStats();
    EXPECT_FALSE(session->stop());
    // Once stopped, a session without an output times out at any tick.
    EXPECT_TRUE(session->isTimeout(0));
}

}  // namespace
