// Deep check of datagram flows in virtual time: a scripted dispatcher answers
// each datagram number, and the session passes, ends or answers the datagram
// after the reply's delay.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "engine/common/asioTimer.h"
#include "engine/dispatcher/dispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using dispatcher::OutboundContext;
using hxtest::bytesBuffer;
using hxtest::endpointOf;
using hxtest::sharedEndpoint;
using hxtest::textOf;

constexpr const char* kServer = "198.51.100.7";
constexpr uint16_t kPort = 3074;

// Answers by datagram number; numbers without an answer get nothing.
class ScriptedDispatcher : public dispatcher::Dispatcher {
public:
    // `flags` is ORed into the outbound's nextStep; `delay` is in the clock's 1/1024 s ticks,
    // going by the fixture's advance.
    struct Answer {
        uint32_t flags = 0;
        int32_t delay = 0;
        std::string reply;        // replaces the datagram when not empty
        bool dropBuffer = false;  // the outbound carries no buffer
    };

    void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>& routing,
                  const std::shared_ptr<OutboundContext>& outbound) override {
        // Every call is recorded before answering, so numbers() lists unanswered looks as well.
        seen.push_back(*routing);
        auto it = answers.find(routing->packetCount);
        // Without an answer, the outbound is left as the session built it.
        if (it == answers.end()) return;
        const Answer& answer = it->second;
        outbound->nextStep |= answer.flags;
        outbound->delay = answer.delay;
        if (!answer.reply.empty()) outbound->packet = bytesBuffer(answer.reply);
        // Applied after the reply, so dropBuffer wins even when a reply is set.
        if (answer.dropBuffer) outbound->packet = nullptr;
    }

    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (const auto& context : seen) out.push_back(context.packetCount);
        return out;
    }

    std::map<int32_t, Answer> answers;
    std::vector<dispatcher::RoutingContext> seen;
};

class SessionDeepCheckTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // The clock is made manual before the flow exists, so every timer the session arms runs on
        // virtual time.
        hxproxy::AsioClock::setManual(true);
        // Emptied so that the routing domain stays empty unless a test teaches a name.
        hxproxy::DnsResIpToDomain::instance()->clear();
        m_flow = makeFlow(endpointOf(kServer, kPort, 17, "tunnel"));
        m_dispatcher = std::make_shared<ScriptedDispatcher>();
        m_flow.session->setDispatcher(m_dispatcher);
    }
    void TearDown() override {
        // Released while the clock is still manual and before the base fixture tears down.
        m_flow.session->release();
        hxproxy::DnsResIpToDomain::instance()->clear();
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    size_t sendDatagram(const std::string& bytes) {
        // Returns the bytes taken: the datagram's length when it is sent on, 0 when it is dropped
        // or answered.
        return m_flow.session->sendUdpToOutput(bytesBuffer(bytes), sharedEndpoint(kServer, kPort));
    }
    void answer(int32_t number, uint32_t flags, int32_t delay = 0, const std::string& reply = {}) {
        m_dispatcher->answers[number] = {flags, delay, reply, false};
    }

    // Moves virtual time on (in 1/1024 s) and runs whatever became due.
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        // The loop stops once it runs out of work, and restart lets it run again; run_for bounds
        // the wait at 5 ms of real time.
        m_io->restart();
        m_io->run_for(5ms);
    }
    // Moves time on and waits, boundedly, for `count` deliveries in all.
    bool advanceUntilDelivered(int64_t ticks, size_t count) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        hxtest::runIoUntil(*m_io, [&] { return m_flow.input->delivered.size() >= count; }, 10s, 25ms);
        // Exactly `count` is required, so an extra delivery fails the check as well.
        return m_flow.input->delivered.size() == count;

    }
    // True once nothing of the session waits on the loop (what is due runs).
    bool idle() {
        for (int i = 0; i < 200; ++i) {
            m_io->restart();
            m_io->run_one_for(25ms);
            // stopped() is true only once no handler or timer is left, meaning no reply timer is
            // armed.
            if (m_io->stopped()) return true;
        }
        return false;
    }
    bool waiting() {
        m_io->restart();
        m_io->poll();
        // poll runs only handlers that are ready; a loop that is not stopped still has something
        // pending, such as an armed timer.
        return !m_io->stopped();
    }
    std::vector<std::string> delivered() const {
        std::vector<std::string> out;
        for (const auto& d : m_flow.input->delivered) out.push_back(d.bytes);
        return out;
    }

    Flow m_flow;
    std::shared_ptr<ScriptedDispatcher> m_dispatcher;
};

// Each datagram is looked at twice: "first" takes numbers 1 and 2 and "second" takes 3 and 4, so
// seen[2] is the first look at "second".
TEST_F(SessionDeepCheckTest, EveryDatagramIsDispatchedTwiceWithConsecutiveNumbersAndTheLearnedName) {
    hxproxy::DnsResIpToDomain::instance()->update(kServer, "eu.game.example");
    // Returns the length of "first".
    EXPECT_EQ(sendDatagram("first"), 5u);
    EXPECT_EQ(sendDatagram("second"), 6u);

    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1, 2, 3, 4}));
    ASSERT_EQ(m_flow.output->sent.size(), 2u);
    EXPECT_EQ(m_flow.output->sent[1].bytes, "second");
    const dispatcher::RoutingContext& context = m_dispatcher->seen[2];
    EXPECT_EQ(context.isDatagram, 1);
    EXPECT_EQ(context.dstAddr, kServer);
    EXPECT_EQ(context.dstPort, kPort);
    EXPECT_EQ(context.domain, "eu.game.example");
    EXPECT_EQ(context.payload, "second");
    EXPECT_EQ(context.protocol, 0u);
}

TEST_F(SessionDeepCheckTest, PassThenEndOnTheNextNumberDropsTheDatagram) {
    answer(1, OutboundContext::kPass);
    answer(2, OutboundContext::kEnd);
    // Ending the check drops the datagram: nothing is sent and nothing is uploaded.
    EXPECT_EQ(sendDatagram("hello"), 0u);
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(m_flow.output->sent.empty());
    EXPECT_EQ(m_flow.input->uploads, 0);
    EXPECT_TRUE(logged("deep check pass session 198.51.100.7:3074"));
    EXPECT_TRUE(logged("deep check end session 198.51.100.7:3074"));

    // The flow goes on: the next datagram, numbers 3 and 4, passes.
    EXPECT_EQ(sendDatagram("again"), 5u);
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_FALSE(m_flow.session->isClosed());
}

TEST_F(SessionDeepCheckTest, EndOnTheFirstLookDispatchesOnce) {
    // End on the first look stops there, even with pass set, and a second look never happens.
    answer(1, OutboundContext::kEnd | OutboundContext::kPass);
    EXPECT_EQ(sendDatagram("hello"), 0u);
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1}));
    EXPECT_TRUE(m_flow.output->sent.empty());
}

TEST_F(SessionDeepCheckTest, AResponseOfDelayZeroIsDeliveredAfterOneMillisecond) {
    answer(1, OutboundContext::kResponse, 0, "pong");
    EXPECT_EQ(sendDatagram("ping"), 0u);
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1}));
    EXPECT_TRUE(m_flow.output->sent.empty());

    // Delay 0 still needs one tick: no time has passed here, so nothing arrives.
    advance(0);
    EXPECT_TRUE(m_flow.input->delivered.empty());
    ASSERT_TRUE(advanceUntilDelivered(1, 1));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"pong"}));
    // The reply comes from the datagram's destination, as an IPv4 peer.
    EXPECT_EQ(m_flow.input->delivered[0].peer, std::to_string(hxproxy::kBsdAfInet));
    EXPECT_TRUE(logged("deep check response 198.51.100.7:3074, buffer:706f6e67"));
}

// A is queued at t=0 and its timer is due at t=10; B, queued at t=5, rides the same expiry, so
// both arrive at t=10 in queue order.
TEST_F(SessionDeepCheckTest, ResponsesQueuedWithinOnePeriodAreDeliveredTogetherInOrder) {
    answer(1, OutboundContext::kResponse, 10, "A");
    answer(2, OutboundContext::kResponse, 10, "B");
    sendDatagram("a");
    advance(5);
    sendDatagram("b");
    advance(4);  // 9 ticks: not yet
    EXPECT_TRUE(m_flow.input->delivered.empty());
    ASSERT_TRUE(advanceUntilDelivered(1, 2));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SessionDeepCheckTest, LaterRepliesKeepTheFirstPeriodAndTheTimerRestsWhenNothingWaits) {
    answer(1, OutboundContext::kResponse, 10, "A");
    answer(2, OutboundContext::kResponse, 50, "B");
    answer(3, OutboundContext::kResponse, 50, "C");
    sendDatagram("a");
    ASSERT_TRUE(advanceUntilDelivered(10, 1));

    advance(2);  // t = 12: B waits for the timer re-armed at 10, not for 50 ms
    sendDatagram("b");
    advance(7);  // t = 19
    EXPECT_EQ(m_flow.input->delivered.size(), 1u);
    ASSERT_TRUE(advanceUntilDelivered(1, 2));  // t = 20
    EXPECT_EQ(m_flow.input->delivered[1].bytes, "B");

    // The expiry at 30 finds nothing and the timer rests: no wake-ups while
    // the flow has no reply waiting.
    advance(10);
    EXPECT_TRUE(idle());

    // The next reply restarts it with the first delay.
    advance(15);  // t = 45
    sendDatagram("c");
    EXPECT_TRUE(waiting());
    // t = 54: C has been queued since 45 and is not yet delivered.
    advance(9);
    EXPECT_EQ(m_flow.input->delivered.size(), 2u);
    // Delivered 10 ticks after it was queued, not 50: the period is the first delay.
    ASSERT_TRUE(advanceUntilDelivered(1, 3));  // t = 55
    EXPECT_EQ(m_flow.input->delivered[2].bytes, "C");
}

// The area reply (delay 5) arrives at t=5 on its own timer; the plain reply (delay 20) arrives at
// t=20, 15 ticks later.
TEST_F(SessionDeepCheckTest, AreaResponsesRunOnTheirOwnTimer) {
    answer(1, OutboundContext::kResponse, 20, "plain");
    answer(2, OutboundContext::kAreaResponse, 5, "area");
    sendDatagram("a");
    sendDatagram("b");
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(logged("deep check cod area response 198.51.100.7:3074"));
    ASSERT_TRUE(advanceUntilDelivered(5, 1));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"area"}));
    ASSERT_TRUE(advanceUntilDelivered(15, 2));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"area", "plain"}));
}

// With no buffer, the area answer logs an error and the check goes on to number 2; the datagram is
// sent as it was, and no timer is left armed.
TEST_F(SessionDeepCheckTest, AnAreaResponseWithoutBufferFallsThroughToTheSecondDispatch) {
    m_dispatcher->answers[1] = {OutboundContext::kAreaResponse, 5, {}, true};
    EXPECT_EQ(sendDatagram("probe"), 5u);
    EXPECT_EQ(m_dispatcher->numbers(), (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(m_flow.output->sent.size(), 1u);
    EXPECT_EQ(m_flow.output->sent[0].bytes, "probe");
    EXPECT_EQ(errorMessages(), (std::vector<std::string>{"cod area response new buffer error"}));
    EXPECT_TRUE(idle());
}

// A plain answer with no buffer drops the datagram, and nothing is queued for later.
TEST_F(SessionDeepCheckTest, APlainResponseWithoutBufferIsDroppedNotQueued) {
    m_dispatcher->answers[1] = {OutboundContext::kResponse, 5, {}, true};
    EXPECT_EQ(sendDatagram("probe"), 0u);
    EXPECT_TRUE(m_flow.output->sent.empty());
    EXPECT_TRUE(idle());
    advance(20);
    EXPECT_TRUE(m_flow.input->delivered.empty());
}

TEST_F(SessionDeepCheckTest, AnEchoKeepsTheDatagramsBytesWhenTheSenderReusesItsBuffer) {
    // With no reply set, the datagram itself is queued as the answer.
    answer(1, OutboundContext::kResponse, 3);  // answers with the datagram itself
    hxproxy::BufferPtr datagram = bytesBuffer("echo me");
    m_flow.session->sendUdpToOutput(datagram, sharedEndpoint(kServer, kPort));
    (*datagram)[0] = 'X';
    ASSERT_TRUE(advanceUntilDelivered(3, 1));
    // Changing the caller's buffer after the send does not change what is delivered.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"echo me"}));
}

TEST_F(SessionDeepCheckTest, NothingQueuedIsDeliveredAfterRelease) {
    answer(1, OutboundContext::kResponse, 10, "late");
    answer(2, OutboundContext::kAreaResponse, 10, "late area");
    sendDatagram("a");
    sendDatagram("b");
    // Released while both replies are queued; neither is delivered later, and no timer is left.
    m_flow.session->release();
    advance(30);
    EXPECT_TRUE(m_flow.input->delivered.empty());
    EXPECT_TRUE(idle());
    // Released, the session no longer consults the dispatcher.
    EXPECT_EQ(sendDatagram("c"), 0u);
    // Still two looks in total: each response ended its check at the first look, and "c" was never
    // dispatched.
    EXPECT_EQ(m_dispatcher->numbers().size(), 2u);
}

TEST_F(SessionDeepCheckTest, ARepliedPeerIsNotOfferedToTheNatHandOver) {
    int offers = 0;
    // Counts each time the session offers the peer to the NAT hand-over callback.
    m_flow.session->setUpdateSessionCallback([&offers](const auto&, const auto&) {
        ++offers;
        return false;
    });
    answer(1, OutboundContext::kResponse, 2, "pong");
    sendDatagram("ping");
    ASSERT_TRUE(advanceUntilDelivered(2, 1));
    // Delivering the reply never offers the peer.
    EXPECT_EQ(offers, 0);
}

TEST_F(SessionDeepCheckTest, AThrowingDispatcherStopsTheSession) {
    class Broken : public dispatcher::Dispatcher {
        void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>&,
                      const std::shared_ptr<OutboundContext>&) override {
            throw std::runtime_error("rules broke");
        }
    };
    m_flow.session->setDispatcher(std::make_shared<Broken>());
    // An exception from Dispatch returns 0, closes the session and logs its message.
    EXPECT_EQ(sendDatagram("x"), 0u);
    EXPECT_TRUE(m_flow.session->isClosed());
    EXPECT_TRUE(logged("send message failed:rules broke"));
}

TEST(RoutingContextTest, DatagramFormCopiesWhatTheConditionsRead) {
    // A null endpoint yields no context.
    EXPECT_EQ(dispatcher::CreateRoutingContext(nullptr, "x", bytesBuffer("y"), 1), nullptr);
    auto remote = sharedEndpoint("2001:db8::5", 27015);
    remote->setGameId(44);
    auto context = dispatcher::CreateRoutingContext(remote, {}, nullptr, 7);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->isDatagram, 1);
    EXPECT_EQ(context->dstAddr, "2001:db8::5");
    EXPECT_EQ(context->dstPort, 27015);
    // The endpoint's game id of 44 does not reach the context, which stays at 0.
    EXPECT_EQ(context->gameId, 0u);
    EXPECT_EQ(context->packetCount, 7);
    // A null buffer leaves the payload empty, and the empty name leaves the domain empty.
    EXPECT_TRUE(context->payload.empty());
    EXPECT_TRUE(context->domain.empty());
}

}  // namespace
