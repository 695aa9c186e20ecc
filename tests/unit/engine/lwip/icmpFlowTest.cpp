// The two transports of an ICMP flow through the stack: the locally
// answered echo (its checksum update and its one re-armed timer, in manual
// time) and the stack's ICMP input (its per-flow pcb, its cache of five).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/icmpDelay.h"
#include "engine/lwip/lwipIcmp.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/client/clientTestSupport.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using hxproxy::IcmpDelay;
using hxproxy::LwipIcmp;
using namespace std::chrono_literals;
namespace lw = hxtest::lwip;

// The game id SetUp installs the camouflage ruler under; destination() gives every endpoint this
// id.
constexpr uint32_t kGame = 31;

// Copies the bytes into a buffer of exactly their size.
hxproxy::BufferPtr bufferOf(const std::vector<uint8_t>& bytes) {
    auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

// An echo request message (no IP header).
std::vector<uint8_t> echoMessage(uint16_t id, uint16_t seq, uint8_t type = 8) {
    // An 8-byte header (type, code, checksum, identifier, sequence) followed by a 4-byte payload.
    std::vector<uint8_t> m = {type, 0, 0, 0, 0, 0, 0, 0, 'c', 'a', 'm', 'o'};
    lw::put16(&m[4], id);
    lw::put16(&m[6], seq);
    // Computed while the checksum field is still zero, so the finished message sums to zero, as a
    // valid ICMP message does.
    lw::put16(&m[2], hxproxy::internetChecksum(m.data(), m.size()));
    return m;
}

class IcmpFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init(hxtest::ProcessLogCapture::instance().callback());
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ProtocolFilter::instance()->initial(
            kGame,
            R"({"divert":{"protocol":{"icmp":[{"rulerName":"delayCamouflage","rulers":[
                {"delay":"120","ip":["10.1.0.0/16"]}]}]}}})",
            io);
    }
    void TearDown() override {
        hxproxy::ProtocolFilter::instance()->clear();
        // Puts the real clock back for tests that switched to manual time.
        hxproxy::AsioClock::setManual(false);
    }
    std::shared_ptr<hxproxy::EndPointAdapter> destination(const std::string& address) {
        // Port 0 and protocol 1, typed tunnel.
        auto endpoint = hxtest::sharedEndpoint(address, 0, 1, "tunnel");
        endpoint->setGameId(kGame);
        return endpoint;
    }
    // Moves manual time forward, then runs the loop for 15 ms of real time so timers that became
    // due can fire.
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        hxtest::runIoFor(*io, 15ms);
    }


    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
};

// Turning type 8 into 0 adds 0x0800 to the checksum with end-around carry. So 0xF900 becomes
// 0x10100, folding to 0x0101; 0xFFFF becomes 0x0800; 0xF800 becomes 0x0001, not 0x0000.
TEST_F(IcmpFlowTest, EchoReplyChecksumTakesTheEndAroundCarry) {
    struct Case {
        uint8_t before[2];
        uint8_t after[2];
    };
    for (const Case& c : {Case{{0xF9, 0x00}, {0x01, 0x01}}, Case{{0xFF, 0xFF}, {0x08, 0x00}},
                          Case{{0x12, 0x34}, {0x1A, 0x34}}, Case{{0xF8, 0x00}, {0x00, 0x01}}}) {
        // A header with no payload is enough for makeEchoReply to accept it.
        uint8_t m[8] = {8, 0, c.before[0], c.before[1], 0, 7, 0, 3};
        ASSERT_TRUE(IcmpDelay::makeEchoReply(m, sizeof m));
        EXPECT_EQ(m[0], 0);
        EXPECT_EQ(m[2], c.after[0]) << int(c.before[0]) << " " << int(c.before[1]);
        EXPECT_EQ(m[3], c.after[1]);
    }
    // A real request's reply verifies.
    auto request = echoMessage(7, 3);
    ASSERT_TRUE(IcmpDelay::makeEchoReply(request.data(), request.size()));
    // The reply's checksum is valid: the whole message sums to zero.
    EXPECT_EQ(hxproxy::internetChecksum(request.data(), request.size()), 0);
    // Anything but an echo request of at least 8 bytes is left alone.
    for (uint8_t type : {0, 3, 13, 255}) {
        // Same message with another type: refused, and compared with its copy to show no byte
        // changed.
        auto other = echoMessage(7, 3, type);
        const auto copy = other;
        EXPECT_FALSE(IcmpDelay::makeEchoReply(other.data(), other.size())) << int(type);
        EXPECT_EQ(other, copy);
    }
    // Seven bytes, one short of a header: refused, and the type is left at 8.
    uint8_t shortRequest[7] = {8, 0, 0xF9, 0, 0, 7, 0};
    EXPECT_FALSE(IcmpDelay::makeEchoReply(shortRequest, sizeof shortRequest));
    EXPECT_EQ(shortRequest[0], 8);
}

// On the real clock, which reads whole ticks: however late in a tick the
// request comes, its reply never comes before the delay.
TEST_F(IcmpFlowTest, ARealClockNeverAnswersBeforeTheDelay) {
    // On the real clock, each reply's arrival at the input is compared with its request's send
    // time and must be at least the 120 ms delay.
    auto dst = destination("10.1.2.3");
    auto output = std::make_shared<IcmpDelay>(io, destination("10.1.2.3"), dst);
    // Stamps each reply as it comes.
    struct StampingInput : hxtest::FakeInput {
        // Stamps the time the reply reaches the input, then delivers it as usual.
        size_t send(const hxproxy::BufferPtr& buffer,
                    const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
            answered = std::chrono::steady_clock::now();
            return FakeInput::send(buffer, peer);
        }
        std::chrono::steady_clock::time_point answered;
    };
    auto input = std::make_shared<StampingInput>();
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    output->setSession(session);
    input->setSession(session);
    // A busy loop: it looks at its timers often, as with traffic, and a
    // timer then fires as soon as the clock's whole ticks say it is due.
    boost::asio::steady_timer busy(*io);
    bool running = true;
    // Re-arms itself every 100 µs while running is true. It captures rearm and busy by reference,
    // so both must outlive the loop runs below.
    std::function<void()> rearm = [&] {
        busy.expires_after(100us);
        busy.async_wait([&](const boost::system::error_code& error) {
            if (!error && running) rearm();
        });
    };
    rearm();
    for (uint16_t seq = 1; seq <= 10; ++seq) {
        SCOPED_TRACE(seq);
        const size_t before = input->delivered.size();
        const auto sent = std::chrono::steady_clock::now();
        output->send(bufferOf(echoMessage(7, seq)), nullptr);
        ASSERT_TRUE(hxtest::runIoUntil(
            *io, [&] { return input->delivered.size() > before; }, 5s));
        // At least the full 120 ms, even though the clock reads whole ticks.
        EXPECT_GE(input->answered - sent, 120ms);
    }
    // Stops the busy timer and lets its cancelled wait complete before busy and rearm go out of
    // scope.
    running = false;
    busy.cancel();
    hxtest::runIoFor(*io, 5ms);
}

TEST_F(IcmpFlowTest, OnlyARequestFollowedByTheDelayIsAnswered) {
    // Manual time: only advance() moves the clock.
    hxproxy::AsioClock::setManual(true);
    auto dst = destination("10.1.2.3");
    auto src = destination("10.1.2.3");
    auto output = std::make_shared<IcmpDelay>(io, src, dst);
    auto input = std::make_shared<hxtest::FakeInput>();
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    output->setSession(session);
    input->setSession(session);
    EXPECT_EQ(output->getNativeHandle(), 0x0A010203);
    EXPECT_EQ(output->toString(), "icmp:10.1.2.3|10.1.2.3");

    const auto first = echoMessage(7, 1);
    // An accepted echo request is reported as fully sent.
    EXPECT_EQ(output->send(bufferOf(first), nullptr), first.size());
    advance(51);  // 50 ms
    const auto second = echoMessage(7, 2);
    // Sent 51 ticks after the first, this request re-arms the single timer, so the first request
    // is never answered and the reply is due 124 ticks after this one.
    EXPECT_EQ(output->send(bufferOf(second), nullptr), second.size());
    // At 123 ticks after the second request, nothing has come yet.
    advance(123);
    EXPECT_TRUE(input->delivered.empty());
    advance(1);  // 120 ms are 123 ticks, and one for the clock's reading
    ASSERT_EQ(input->delivered.size(), 1u);
    // The reply is the second request turned around: type 0, identifier 7, sequence 2, and a valid
    // checksum.
    const std::string& reply = input->delivered[0].bytes;
    ASSERT_EQ(reply.size(), second.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(lw::get16(bytes + 4), 7);
    EXPECT_EQ(lw::get16(bytes + 6), 2);
    EXPECT_EQ(hxproxy::internetChecksum(bytes, reply.size()), 0);
    // Nothing more later: the first request's reply was dropped for good.
    advance(500);
    EXPECT_EQ(input->delivered.size(), 1u);

    // No reply for anything else than an echo request.
    EXPECT_EQ(output->send(bufferOf(echoMessage(7, 4, 13)), nullptr), 0u);
    // Stopped for good: the request is taken, nothing comes back.
    output->cancel();
    // After cancel the request is still taken with its full size, but no reply is scheduled.
    EXPECT_EQ(output->send(bufferOf(echoMessage(7, 5)), nullptr), second.size());
    advance(500);
    EXPECT_EQ(input->delivered.size(), 1u);
    session->close();
}

TEST_F(IcmpFlowTest, NoDelayNoReply) {
    hxproxy::AsioClock::setManual(true);
    auto input = std::make_shared<hxtest::FakeInput>();
    for (const char* address : {"10.2.0.1", "192.0.2.1"}) {
        auto output = std::make_shared<IcmpDelay>(io, destination(address), destination(address));
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        output->setSession(session);
        EXPECT_EQ(output->send(bufferOf(echoMessage(9, 1)), nullptr), 0u) << address;
        session->close();
    }
    // A closed output's waiting reply never arrives.
    auto output = std::make_shared<IcmpDelay>(io, destination("10.1.0.9"), destination("10.1.0.9"));
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    output->setSession(session);
    input->setSession(session);
    EXPECT_GT(output->send(bufferOf(echoMessage(9, 2)), nullptr), 0u);
    // Closing before the delay runs out drops the waiting reply.
    output->close();
    advance(500);
    EXPECT_TRUE(input->delivered.empty());
}

// The stack's ICMP input over a pcb bound as the manager binds a flow's.
class LwipIcmpTest : public IcmpFlowTest {
protected:
    void SetUp() override {
        IcmpFlowTest::SetUp();
        // Pcbs need a running lwIP stack with the test netif.
        ASSERT_TRUE(stack.up());
    }
    void TearDown() override {
        while (raw_pcbs) raw_remove(raw_pcbs);
        stack.down();
        IcmpFlowTest::TearDown();
    }
    // A raw ICMP pcb set up like a flow's: tied to the test netif, with the identifier passed in
    // network byte order. It is bound to the pinged address and connected to the application, so
    // it takes only that app's echoes to that address, and its sends leave from the pinged
    // address.
    struct raw_pcb* flowPcb(const char* destination, const char* application, uint16_t id) {
        struct raw_pcb* pcb = raw_new(IP_PROTO_ICMP);
        const uint16_t asStored = htons(id);
        raw_bind_netif_flags(pcb, &stack.nif, 0, asStored);
        const ip_addr_t local = lw::ipAddr(destination), remote = lw::ipAddr(application);
        EXPECT_EQ(raw_bind(pcb, &local), ERR_OK);
        EXPECT_EQ(raw_connect(pcb, &remote), ERR_OK);
        return pcb;
    }

    lw::TestStack stack;
};

TEST_F(LwipIcmpTest, TheSixthWaitingMessageIsDropped) {
    // With no pcb, uploads are still cached while the output takes nothing: each returns 0 and
    // waits. The cache holds five, so m6 is dropped.
    auto input = std::make_shared<LwipIcmp>(nullptr, "tunnel", io);
    auto output = std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf("10.1.2.3", 0, 1, "tunnel"));
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    input->setSession(session);
    output->setSession(session);
    output->takeAtMost = 0;
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(input->uploadTcpMessage(hxtest::bytesBuffer("m" + std::to_string(i))), 0u);
    }
    EXPECT_EQ(input->cachedCount(), 5u);
    // Lets the output take everything again; notifyOutputConnected then flushes the cache in
    // order, m1 to m5.
    output->takeAtMost = static_cast<size_t>(-1);
    output->sent.clear();
    session->notifyOutputConnected();
    EXPECT_EQ(input->cachedCount(), 0u);
    std::vector<std::string> sent;
    for (const auto& s : output->sent) sent.push_back(s.bytes);
    EXPECT_EQ(sent, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    // With the cache empty a message goes straight through.
    EXPECT_EQ(input->uploadTcpMessage(hxtest::bytesBuffer("m7")), 2u);
    EXPECT_EQ(output->sent.back().bytes, "m7");
    session->close();
    // Without its session a message is dropped.
    EXPECT_EQ(input->uploadTcpMessage(hxtest::bytesBuffer("m8")), 0u);
}

// Only echoes matching the pcb's identifier, source and destination reach the output.
TEST_F(LwipIcmpTest, MessagesOfItsIdentifierComeInAndRepliesLeaveFromThePingedAddress) {
    auto& logs = hxtest::ProcessLogCapture::instance();
    struct raw_pcb* pcb = flowPcb("10.1.2.3", "10.10.10.5", 0x4242);
    auto input = std::make_shared<LwipIcmp>(pcb, "tunnel", io);
    auto output = std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf("10.1.2.3", 0, 1, "tunnel"));
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    input->setSession(session);
    output->setSession(session);

    EXPECT_EQ(stack.inject(lw::echo("10.10.10.5", "10.1.2.3", 0x4242, 1)), ERR_OK);
    // Other identifiers, destinations and sources are not this flow's.
    stack.inject(lw::echo("10.10.10.5", "10.1.2.3", 0x4243, 1));
    stack.inject(lw::echo("10.10.10.5", "10.1.2.4", 0x4242, 1));
    stack.inject(lw::echo("10.10.10.6", "10.1.2.3", 0x4242, 1));
    ASSERT_EQ(output->sent.size(), 1u);
    const std::string& message = output->sent[0].bytes;
    // The output gets the message without its IP header: 12 bytes, type 8, payload "ping".
    ASSERT_EQ(message.size(), 12u);
    EXPECT_EQ(message[0], 8);
    EXPECT_EQ(message.substr(8), "ping");

    auto reply = echoMessage(0x4242, 1, 0);
    stack.sent.clear();
    EXPECT_EQ(input->send(bufferOf(reply), nullptr), reply.size());
    ASSERT_EQ(stack.sent.size(), 1u);
    const lw::Bytes& packet = stack.sent[0];
    ASSERT_EQ(packet.size(), 20 + reply.size());
    EXPECT_EQ(packet[9], 1);
    EXPECT_EQ(lw::Bytes(packet.begin() + 12, packet.begin() + 20), (lw::Bytes{10, 1, 2, 3, 10, 10, 10, 5}));
    EXPECT_EQ(lw::Bytes(packet.begin() + 20, packet.end()), lw::Bytes(reply.begin(), reply.end()));

    // Shut down: no more sending, but the pcb still takes its messages.
    input->shutdown();
    // Counted first, so the check below sees exactly one new log line from the refused send.
    const size_t closedLogs = logs.count("send message lwip udp failed, lwip udp is close");
    EXPECT_EQ(input->send(bufferOf(reply), nullptr), 0u);
    EXPECT_EQ(logs.count("send message lwip udp failed, lwip udp is close"), closedLogs + 1);
    // Shutdown keeps the pcb, so the inbound echo below still reaches the output.
    EXPECT_EQ(input->pcb(), pcb);
    stack.inject(lw::echo("10.10.10.5", "10.1.2.3", 0x4242, 2));
    EXPECT_EQ(output->sent.size(), 2u);

    session->close();
}

// The output drops the test's last reference to the input while lwIP is delivering to its pcb. The
// pcb must stay listed until the loop runs, and be gone after.
TEST_F(LwipIcmpTest, ReleasedWhileLwipDeliversItGoesAfterwards) {
    struct raw_pcb* pcb = flowPcb("10.1.2.3", "10.10.10.5", 0x5151);
    auto input = std::make_shared<LwipIcmp>(pcb, "tunnel", io);
    // An output that ends the flow as the first message arrives.
    struct ClosingOutput : hxtest::FakeOutput {
        using FakeOutput::FakeOutput;
        // Points at the test's handle; resetting it from send destroys the input's last owner
        // inside the delivery.
        std::shared_ptr<LwipIcmp>* owner = nullptr;
        size_t send(const hxproxy::BufferPtr& buffer,
                    const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
            if (owner) owner->reset();
            return buffer->size();
        }
    };
    auto output = std::make_shared<ClosingOutput>(hxtest::endpointOf("10.1.2.3", 0, 1, "tunnel"));
    output->owner = &input;
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    input->setSession(session);
    output->setSession(session);
    session->releaseInput();  // the test's handle is the only one left

    EXPECT_EQ(stack.inject(lw::echo("10.10.10.5", "10.1.2.3", 0x5151, 1)), ERR_OK);
    // The output already reset the test's handle during the delivery.
    EXPECT_FALSE(input);
    // Still listed while the release waits on the loop; gone after it.
    bool listed = false;
    for (struct raw_pcb* p = raw_pcbs; p; p = p->next) listed = listed || p == pcb;
    EXPECT_TRUE(listed);
    io->restart();
    // Running the posted work completes the release and takes the pcb out of lwIP.
    io->poll();
    listed = false;
    for (struct raw_pcb* p = raw_pcbs; p; p = p->next) listed = listed || p == pcb;
    EXPECT_FALSE(listed);
    session->close();
}

}  // namespace

namespace {

// A transport destroyed after its pcb has already left lwIP must not touch lwIP: the newer pcb,
// possibly at the old one's address, stays the list's only member.
TEST_F(LwipIcmpTest, ATransportOutlivingTheTeardownLeavesLwipAlone) {
    auto input = std::make_shared<LwipIcmp>(flowPcb("10.1.2.3", "10.10.10.5", 0x6161), "tunnel", io);
    // The manager's teardown empties lwIP's list; a new pcb may take the
    // freed one's memory.
    while (raw_pcbs) raw_remove(raw_pcbs);
    struct raw_pcb* next = flowPcb("10.1.2.4", "10.10.10.5", 0x6262);
    input.reset();
    ASSERT_EQ(raw_pcbs, next);
    EXPECT_EQ(next->next, nullptr);
}

}  // namespace
