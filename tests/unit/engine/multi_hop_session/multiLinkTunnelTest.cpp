// The multi-link tunnel and its link sockets against scripted relay sockets
// on loopback: framing and fragments, de-duplication, the session tag, the
// connection check in virtual time, link loss, and the stream link's
// records.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/scramblePayload.h"
#include "engine/kcp/ikcp.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/multiLinkTcpOverUdp.h"
#include "engine/multi_hop_session/multiLinkTunnelIcmp.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/multi_hop_session/multiLinkUdpSocket.h"
#include "proto/dataChannel.pb.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using hxproxy::MultiLinkTunnelUdp;

// Eight bytes used as the session tag. option(true) copies them into a 64-bit value by memcpy, so
// the value's bytes in memory follow this array's order. xored() applies them cyclically to
// predict a scrambled payload.
constexpr uint8_t kTag[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Stands in for the session's input side. It keeps every payload the session delivers, and the
// sender's address as text, in arrival order, so a test can compare the data and the source the
// tunnel reported.
class RecordingInput : public hxtest::FakeInput {
public:
    // Turns the peer into "a.b.c.d:port" or "[v6]:port", reading the port through ntohs. A null
    // peer or any other family becomes "other". It always reports the whole buffer as taken.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet) {
            char text[32];
            // 32 and 64 bytes are above the longest text inet_ntop writes for IPv4 (16) and IPv6
            // (46), so the text is never cut short.
            inet_ntop(AF_INET, peer->in.sin_addr, text, sizeof text);
            sources.push_back(std::string(text) + ":" + std::to_string(ntohs(peer->in.sin_port)));
        } else if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet6) {
            char text[64];
            inet_ntop(AF_INET6, peer->in6.sin6_addr, text, sizeof text);
            sources.push_back("[" + std::string(text) + "]:" + std::to_string(ntohs(peer->in6.sin6_port)));
        } else {
            sources.push_back("other");
        }
        return buffer->size();
    }
    std::vector<Bytes> payloads;
    std::vector<std::string> sources;
};

hxproxy::BufferPtr payloadOf(const Bytes& bytes) {
    // Capacity is size plus 600. With 512 bytes held in front of the data, 88 bytes stay free
    // after it. For 5 bytes: 605 in all, 512 ahead, 5 of data, 88 behind.
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 600, 0);
    buffer->init_headroom(512);
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

Bytes pattern(size_t n, uint8_t seed = 7) {
    Bytes out(n);
    // The bytes are seed + 31·i, wrapped to 8 bits: seed 7 gives 7, 38, 69, … A different seed
    // gives a different payload, so a join that mixes or reorders pieces fails the comparison.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 31);
    return out;
}

Bytes xored(Bytes bytes) {
    // XOR with kTag, repeating every 8 bytes. Doing it twice gives the input back, so the same
    // call predicts what goes out and undoes what comes in.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= kTag[i % 8];
    return bytes;
}

Bytes ackFrame(int code, uint8_t type = 7) {
    DataChannelProtocol::DataAck ack;
    // The code is cast into the protocol's error enum. Tests pass either a named code or plain 0.
    // Type 7 is the default, and the tests pass 1 where a link's reply or connect frame is built.
    ack.mutable_error_message()->set_code(static_cast<DataChannelProtocol::ServerErrorCode>(code));
    const hxproxy::BufferPtr frame = hxproxy::HopFrame::build(ack.SerializeAsString(), type);
    return Bytes(frame->c_data(), frame->c_data() + frame->size());
}

// Frames as a stream link carries them: each behind its 2-byte length.
Bytes records(std::initializer_list<Bytes> frames) {
    // The length goes big-endian in two bytes ahead of each frame. A 3-byte frame becomes 00 03
    // followed by its bytes.
    Bytes out;
    for (const Bytes& frame : frames) {
        out.push_back(uint8_t(frame.size() >> 8));
        out.push_back(uint8_t(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

Bytes record(const Bytes& frame) {
    return records({frame});
}

// A frame as the relay sends it: flags, sequence, source, payload.
Bytes relayFrame(uint8_t flags, uint32_t seq, const Bytes& payload, uint16_t port = 7000,
                 const char* address = "198.51.100.7") {
    // An 11-byte header: flags, a big-endian sequence in bytes 1–4, the port in 5–6 (7000 is 0x1B
    // 0x58), and the IPv4 address in 7–10. The payload follows.
    Bytes out = {flags,
                 uint8_t(seq >> 24),
                 uint8_t(seq >> 16),
                 uint8_t(seq >> 8),
                 uint8_t(seq),
                 uint8_t(port >> 8),
                 uint8_t(port),
                 0,
                 0,
                 0,
                 0};
    inet_pton(AF_INET, address, out.data() + 7);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes relayFragment(uint8_t flags, uint32_t seq, uint8_t id, uint8_t index, const Bytes& payload) {
    // A 13-byte fragment header: flags, sequence, packet id at byte 5, index at byte 6, port 7000
    // as 0x1B 0x58, and the address at 9–12.
    Bytes out = {flags,
                 uint8_t(seq >> 24),
                 uint8_t(seq >> 16),
                 uint8_t(seq >> 8),
                 uint8_t(seq),
                 id,
                 index,
                 0x1B,
                 0x58,
                 0,
                 0,
                 0,
                 0};
    inet_pton(AF_INET, "198.51.100.7", out.data() + 9);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

uint32_t seqOf(const Bytes& frame) {
    // Reads bytes 1–4 big-endian, so the frame needs at least 5 bytes. This is where both header
    // forms keep the sequence.
    return (uint32_t(frame[1]) << 24) | (uint32_t(frame[2]) << 16) | (uint32_t(frame[3]) << 8) | frame[4];
}

// A scripted relay end of one datagram link.
struct FakeRelay {
    // Bound to port 0 on loopback, so the system picks a free port. pathTo reads that port back to
    // aim a link at this relay.
    explicit FakeRelay(asio::io_context& io)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    udp::socket socket;
    // Filled by receive_from in next(). send() answers whoever sent the last datagram read, so a
    // relay must read once before it can reply.
    udp::endpoint client;
    void send(const Bytes& d) { socket.send_to(asio::buffer(d), client); }
};

class MultiLinkTunnelTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // With a manual clock, the tunnel's connection check and link-error timers fire only when
        // advance() moves time, which keeps the check counts exact.
        hxproxy::AsioClock::setManual(true);
    }
    void TearDown() override {
        // The tunnel is closed and the session released while the relays' sockets still exist. The
        // manual clock is turned off before the base fixture tears down.
        if (m_tunnel) m_tunnel->close();
        if (m_session) m_session->release();
        m_tunnel.reset();
        m_session.reset();
        m_relays.clear();
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    FakeRelay& addRelay() {
        // Each relay sits behind a unique_ptr, so the reference handed back stays valid when later
        // relays grow the vector.
        m_relays.push_back(std::make_unique<FakeRelay>(*m_io));
        return *m_relays.back();
    }

    hxproxy::PbOptionInfo option(bool tag = false) {
        hxproxy::PbOptionInfo o;
        o.setConnectId("connect-1");
        o.setFlowSeq(3);
        o.setDestination("198.51.100.7", 7000);
        o.setMtu(1400);
        if (tag) {
            uint64_t value;
            std::memcpy(&value, kTag, 8);
            o.setSessionTag(value);
        }
        return o;
    }

    std::shared_ptr<hxproxy::EndPointAdapter> pathTo(const FakeRelay& relay) {
        // Aims the link at the relay's loopback port. The hop text matches the option's connect
        // id.
        auto path = hxtest::sharedEndpoint("127.0.0.1", relay.socket.local_endpoint().port(), 17, "tunnel");
        path->m_hopText = "connect-1";
        return path;
    }

    template <typename Tunnel = MultiLinkTunnelUdp>
    void open(const MultiLinkTunnelUdp::PathTable& paths, uint16_t mtu = 1400,
              const std::string& flowAddress = "198.51.100.7") {
        // Tunnel must derive from MultiLinkTunnelUdp, since it is stored through that pointer; the
        // ICMP tunnel and OpenTunnel both qualify. Input and tunnel both get the session before
        // connect() starts writing to any link.
        const auto remote = hxtest::endpointOf(flowAddress, 7000, 17, "tunnel");
        m_input = std::make_shared<RecordingInput>();
        m_tunnel = std::make_shared<Tunnel>(remote, mtu);
        m_session = std::make_shared<hxproxy::Session>(m_io, m_input, m_tunnel);
        m_input->setSession(m_session);
        m_tunnel->setSession(m_session);
        m_tunnel->connect(*m_io, paths);
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Polls every 2 ms for up to 20 s of real time. It returns false on timeout, and callers
        // assert on that.
        return hxtest::runIoUntil(*m_io, done, limit, std::chrono::milliseconds(2));
    }
    // 50 ms of real loop time: enough for loopback datagrams already sent to be handled, and used
    // before a check that something did not happen.
    void settle() { hxtest::runIoFor(*m_io, std::chrono::milliseconds(50)); }
    Bytes next(FakeRelay& relay) {
        // A timeout gives an empty vector, which tests read as "nothing was sent".
        if (!runUntil([&] { return relay.socket.available() > 0; })) return {};
        // 70000 bytes is more than any UDP datagram, so receive_from never cuts a frame short.
        Bytes d(70000);
        d.resize(relay.socket.receive_from(asio::buffer(d), relay.client));
        return d;
    }
    bool quiet(FakeRelay& relay) {
        settle();
        // Only meaningful after settle(): a datagram still in flight would otherwise be missed.
        return relay.socket.available() == 0;
    }
    void advance(int64_t ticks) {
        // Moves virtual time, then runs the loop so any timer now due fires before the next
        // assertion.
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        settle();
    }
    size_t sendPayload(const Bytes& payload, std::shared_ptr<hxproxy::EndPointAdapter> to = {}) {
        return m_tunnel->send(payloadOf(payload), to);
    }
    // Connects one link and has the relay accept it.
    void accept(FakeRelay& relay) {
        // A failed ASSERT here only returns from this helper, and the test body goes on. The
        // success reply goes to the address the connect frame came from.
        ASSERT_FALSE(next(relay).empty()) << "no connect frame";
        relay.send(ackFrame(DataChannelProtocol::SEC_SUCCESS));
    }

    std::vector<std::unique_ptr<FakeRelay>> m_relays;
    std::shared_ptr<RecordingInput> m_input;
    std::shared_ptr<MultiLinkTunnelUdp> m_tunnel;
    std::shared_ptr<hxproxy::Session> m_session;
};

TEST_F(MultiLinkTunnelTest, DataRidesBehindTheConnectFrameUntilTheReplyThenGoesAlone) {
    FakeRelay& relay = addRelay();
    const auto opt = option();
    open({{pathTo(relay), opt}});
    const Bytes connect = next(relay);
    // Expected connect frame: 0x00 0xAE 0xDB, type 1, a 2-byte big-endian length, then the
    // serialized option.
    const std::string serialized = opt.serialize();
    Bytes expectedConnect = {
        0x00, 0xAE, 0xDB, 0x01, uint8_t(serialized.size() >> 8), uint8_t(serialized.size())};
    expectedConnect.insert(expectedConnect.end(), serialized.begin(), serialized.end());
    ASSERT_EQ(connect, expectedConnect);
    const uint32_t optionLength = uint32_t(serialized.size());
    // While the connect frame still rides in front of data, the usable budget shrinks by the
    // option's length. An option of N bytes leaves 1400 − N.
    EXPECT_EQ(m_tunnel->getMtuBudget(), 1400 - optionLength);

    EXPECT_EQ(sendPayload(pattern(5)), 5u);
    Bytes both = connect;
    // An 11-byte data header: flags 0xC0, sequence 0, port 7000, address 198.51.100.7. Before the
    // reply, it travels in the same datagram as a repeat of the connect frame.
    const Bytes data = {0xC0, 0, 0, 0, 0, 0x1B, 0x58, 198, 51, 100, 7};
    both.insert(both.end(), data.begin(), data.end());
    const Bytes five = pattern(5);
    both.insert(both.end(), five.begin(), five.end());
    EXPECT_EQ(next(relay), both);

    relay.send(ackFrame(DataChannelProtocol::SEC_SUCCESS));
    // Once the success reply is handled, the full 1400 comes back. The next frame carries sequence
    // 1 with no connect frame in front.
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));
    EXPECT_TRUE(m_session->isRemoteConnected("tunnel"));
    sendPayload(pattern(5));
    Bytes alone = {0xC0, 0, 0, 0, 1, 0x1B, 0x58, 198, 51, 100, 7};
    alone.insert(alone.end(), five.begin(), five.end());
    EXPECT_EQ(next(relay), alone);

    // A second acknowledgement gives nothing back twice.
    relay.send(ackFrame(DataChannelProtocol::SEC_SUCCESS));
    // If the reply were counted again, the budget would move a second time. The test expects it to
    // stay at 1400.
    settle();
    EXPECT_EQ(m_tunnel->getMtuBudget(), 1400u);

    // Every check finds the link settled: the session hears it once.
    advance(MultiLinkTunnelUdp::kConnectCheckTicks);
    // The first check reports the connection. Four more checks must not report it again.
    EXPECT_EQ(m_input->connected, 1);
    advance(4 * MultiLinkTunnelUdp::kConnectCheckTicks);
    EXPECT_EQ(m_input->connected, 1);
}

TEST_F(MultiLinkTunnelTest, LongDatagramsLeaveAsNumberedFragments) {
    FakeRelay& relay = addRelay();
    open({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));

    // 1387 bytes plus the 11-byte header is 1398 and leaves as one whole frame. 1388 bytes is
    // split instead: 1387 + 1, each behind a 13-byte header.
    EXPECT_EQ(sendPayload(pattern(1387)), 1387u);
    const Bytes whole = next(relay);
    ASSERT_EQ(whole.size(), 1398u);
    EXPECT_EQ(whole[0], 0xC0);

    const Bytes payload = pattern(1388, 3);
    EXPECT_EQ(sendPayload(payload), 1388u);
    const Bytes first = next(relay), second = next(relay);
    // Worked split for 1388 bytes: 13 + 1387 = 1400 for the first piece, then 13 + 1 = 14 for the
    // last. The first carries 0xE0 and index 0; the last carries 0xF0 and index 1.
    ASSERT_EQ(first.size(), 13u + 1387u);
    ASSERT_EQ(second.size(), 13u + 1u);
    EXPECT_EQ(first[0], 0xE0);
    EXPECT_EQ(second[0], 0xF0);
    EXPECT_EQ(first[5], second[5]) << "one packet id";
    EXPECT_EQ(first[6], 0);
    EXPECT_EQ(second[6], 1);
    // Fragments take sequences of their own, following on from the whole frame sent just before.
    EXPECT_EQ(seqOf(second), seqOf(first) + 1);
    EXPECT_EQ(seqOf(first), seqOf(whole) + 1);
    Bytes joined(first.begin() + 13, first.end());
    joined.insert(joined.end(), second.begin() + 13, second.end());
    EXPECT_EQ(joined, payload);

    // The next long datagram takes the next packet id.
    sendPayload(pattern(3000));
    // 3000 bytes gives 1387 + 1387 + 226: three fragments. The first is read for its id, and the
    // wait after it only checks that more followed.
    const Bytes again = next(relay);
    EXPECT_EQ(again[5], uint8_t(first[5] + 1));
    EXPECT_TRUE(runUntil([&] { return relay.socket.available() > 0; }));
}

TEST_F(MultiLinkTunnelTest, DnsGoesToTheRelaysResolver) {
    FakeRelay& relay = addRelay();
    open({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));

    auto dns = hxtest::sharedEndpoint("203.0.113.53", 53);
    sendPayload(pattern(4), dns);
    const Bytes frame = next(relay);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 11), (Bytes{0, 53, 127, 0, 0, 1}));
    // The rewrite changes the endpoint object the caller passed in, not only the frame.
    EXPECT_EQ(dns->getAddressString(), "127.0.0.1") << "the caller's endpoint shows the rewrite";
}

TEST_F(MultiLinkTunnelTest, AnIpv6FlowCarriesTheLongHeaderBothWays) {
    FakeRelay& relay = addRelay();
    // Giving the flow an IPv6 destination switches every frame to the 16-byte address form.
    open({{pathTo(relay), option()}}, 1400, "2001:db8::7");
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));

    Bytes flowAddress(16);
    inet_pton(AF_INET6, "2001:db8::7", flowAddress.data());
    sendPayload(pattern(4));
    Bytes frame = next(relay);
    // The IPv6 header is 1 + 4 + 2 + 16 = 23 bytes. Flag bit 1 is set (0xC2) to mark the long
    // address.
    ASSERT_EQ(frame.size(), 23u + 4u);
    EXPECT_EQ(frame[0], 0xC2);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 7), (Bytes{0x1B, 0x58}));
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 23), flowAddress);
    auto dns = hxtest::sharedEndpoint("2001:db8::53", 53);
    sendPayload(pattern(4), dns);
    frame = next(relay);
    // Byte 22 is the last address byte. For ::1 it is 1 and the 15 bytes before it are 0.
    EXPECT_EQ(frame[22], 1) << "::1";
    EXPECT_EQ(dns->getAddressString(), "::1");

    // The relay's answers: whole, and in two fragments; the flow's family
    // reads the address whatever bit 1 says.
    const auto fromRelay = [&](std::initializer_list<uint8_t> head, const Bytes& payload) {
        // Every frame built here carries the 16-byte address, including the 0xC0 one whose bit 1
        // is clear. The test expects it to be read as IPv6 because the flow is IPv6.
        Bytes out(head);
        out.insert(out.end(), {0x1B, 0x58});
        out.insert(out.end(), flowAddress.begin(), flowAddress.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    relay.send(fromRelay({0xC2, 0, 0, 0, 1}, {1, 2, 3}));
    relay.send(fromRelay({0xC0, 0, 0, 0, 2}, {4}));
    const Bytes long1 = pattern(700, 1), long2 = pattern(300, 2);
    // The bytes after the sequence are packet id 9 and index 0 or 1. 700 + 300 bytes must come
    // back joined as one payload.
    relay.send(fromRelay({0xE2, 0, 0, 0, 3, 9, 0}, long1));
    relay.send(fromRelay({0xF2, 0, 0, 0, 4, 9, 1}, long2));
    ASSERT_TRUE(runUntil([&] { return m_input->payloads.size() >= 3; }));
    Bytes joined = long1;
    joined.insert(joined.end(), long2.begin(), long2.end());
    EXPECT_EQ(m_input->payloads, (std::vector<Bytes>{{1, 2, 3}, {4}, joined}));
    EXPECT_EQ(m_input->sources, (std::vector<std::string>(3, "[2001:db8::7]:7000")));
}

TEST_F(MultiLinkTunnelTest, IcmpVirtualAddressBecomesLoopbackAndPort53KeepsItsAddress) {
    FakeRelay& relay = addRelay();
    open<hxproxy::MultiLinkTunnelICMP>({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));
    sendPayload(pattern(4), hxtest::sharedEndpoint("10.10.10.1", 0, 1));
    Bytes frame = next(relay);
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 11), (Bytes{127, 0, 0, 1}));
    sendPayload(pattern(4), hxtest::sharedEndpoint("203.0.113.53", 53, 1));
    frame = next(relay);
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 11), (Bytes{203, 0, 113, 53}));
}

TEST_F(MultiLinkTunnelTest, ReceivedFramesAreCheckedAndDeDuplicatedBySequence) {
    FakeRelay& relay = addRelay();
    open({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));

    struct Case {
        Bytes frame;
        bool delivered;
        const char* what;
    };
    // Each delivered frame's payload is its last byte, which is why the expected list below takes
    // c.frame.end() − 1. 519 − 7 = 512, which is what puts it in the same slot as 7. Frames
    // without the sequence bit (0x80) pass every time, and frames with bit 7 clear are dropped.
    const std::vector<Case> cases = {
        {relayFrame(0xC0, 7, {1}), true, "sequence 7"},
        {relayFrame(0xC0, 7, {2}), false, "7 again, from another link"},
        {relayFrame(0xC0, 519, {3}), true, "519, same slot"},
        {relayFrame(0xC0, 7, {4}), false, "7 after 519"},
        {relayFrame(0x80, 7, {5}), true, "no sequence bit"},
        {relayFrame(0x80, 7, {6}), true, "no sequence bit, again"},
        {Bytes(10, 0xC0), false, "10 bytes"},
        {relayFrame(0x40, 8, {7}), false, "bit 7 clear"},
        {relayFrame(0xC0, 9, {}), false, "header without payload"},
        {relayFrame(0xC1, 10, {}), false, "extra bytes announced, missing"},
        {relayFrame(0xC1, 11, {0xAA, 0xBB, 8}), true, "extra bytes skipped"},
        {Bytes{0xE0, 0, 0, 0, 12, 1, 0, 0, 0, 0, 0, 0}, false, "fragment shorter than its header"},
        // A frame shorter than its header takes no sequence: a whole one with
        // the same still comes through. (An empty payload is whole: 9 stays taken.)
        {relayFrame(0xC0, 9, {10}), false, "9 again, after the empty 9"},
        {relayFrame(0xC0, 10, {11}), true, "10, after the one cut short"},
        {relayFrame(0xC0, 12, {12}), true, "12, after the fragment cut short"},
    };
    std::vector<Bytes> expected;
    // The frames go out back to back. Only the ones marked delivered add to the expected list, in
    // the same order.
    for (const auto& c : cases) {
        relay.send(c.frame);
        if (c.delivered) expected.push_back(Bytes(c.frame.end() - 1, c.frame.end()));
    }
    // A last good frame with a fresh sequence acts as a marker. Once it arrives, every earlier
    // frame has been handled, and settle() then catches any stray extra.
    relay.send(relayFrame(0xC0, 13, {9}));
    expected.push_back({9});
    ASSERT_TRUE(runUntil([&] { return m_input->payloads.size() >= expected.size(); }));
    settle();
    EXPECT_EQ(m_input->payloads, expected);
    EXPECT_EQ(m_input->sources.front(), "198.51.100.7:7000");
}

TEST_F(MultiLinkTunnelTest, FragmentsFromTheRelayAreReassembledInIndexOrder) {
    FakeRelay& relay = addRelay();
    open({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));

    const Bytes payload = pattern(3000, 9);
    // 3000 = 1400 + 1400 + 200, sent as indices 0, 1 and 2 with packet id 4 and sequences 20 to
    // 22.
    const Bytes a(payload.begin(), payload.begin() + 1400), b(payload.begin() + 1400, payload.begin() + 2800),
        c(payload.begin() + 2800, payload.end());
    // Index 1 arrives first, and index 0 arrives twice. The output must still be one payload in
    // index order.
    relay.send(relayFragment(0xE0, 21, 4, 1, b));
    relay.send(relayFragment(0xE0, 20, 4, 0, a));
    relay.send(relayFragment(0xE0, 20, 4, 0, a));  // a copy from another link
    relay.send(relayFragment(0xF0, 22, 4, 2, c));
    ASSERT_TRUE(runUntil([&] { return !m_input->payloads.empty(); }));
    settle();
    ASSERT_EQ(m_input->payloads.size(), 1u);
    EXPECT_EQ(m_input->payloads[0], payload);
    EXPECT_EQ(m_input->sources[0], "198.51.100.7:7000");
}

TEST_F(MultiLinkTunnelTest, SessionTagScramblesTheConnectFrameAndEveryPayload) {
    FakeRelay& relay = addRelay();
    const auto opt = option(true);
    open({{pathTo(relay), opt}});
    Bytes connect = next(relay);
    ASSERT_GE(connect.size(), 6u);
    // With a tag, the connect frame's type byte becomes 7 instead of 1.
    EXPECT_EQ(connect[3], 7);
    // Running scramblePayload over the whole received frame gives back the option from offset 6,
    // the same body the untagged frame carries in the clear.
    hxproxy::scramblePayload(std::span<uint8_t>(connect));
    const std::string body(connect.begin() + 6, connect.end());
    EXPECT_EQ(body, opt.serialize());
    relay.send(ackFrame(DataChannelProtocol::SEC_SUCCESS));
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));
    EXPECT_TRUE(m_tunnel->isScrambled());

    const Bytes payload = pattern(20);
    sendPayload(payload);
    const Bytes frame = next(relay);
    // Only the payload is scrambled, from offset 11. The header stays readable, and incoming
    // payloads are unscrambled with the same tag.
    EXPECT_EQ(Bytes(frame.begin() + 11, frame.end()), xored(payload));
    relay.send(relayFrame(0xC0, 1, xored(payload)));
    ASSERT_TRUE(runUntil([&] { return !m_input->payloads.empty(); }));
    EXPECT_EQ(m_input->payloads[0], payload);
}

TEST_F(MultiLinkTunnelTest, SessionTagOnATlsPathLeavesTheFlowInTheClear) {
    // A TLS link never connects here (nothing listens on 443 of this
    // address): only its connect frame's type and the mode matter.
    auto tlsPath = hxtest::sharedEndpoint("127.0.0.1", 1, 17, "tunnel");
    // With TLS set, the tag turns no scrambling on. The path's port is rewritten to 443 on the
    // endpoint object itself.
    auto opt = option(true);
    opt.setUseTls();
    open({{tlsPath, opt}});
    EXPECT_FALSE(m_tunnel->isScrambled());
    EXPECT_EQ(tlsPath->getPort(), 443);
}

TEST_F(MultiLinkTunnelTest, SilentRelayGetsTheConnectFrameFiveTimesThenTheOutputStops) {
    FakeRelay& relay = addRelay();
    open({{pathTo(relay), option()}});
    // The first connect frame counts as one. Each check that finds no reply can send it again.
    int frames = next(relay).empty() ? 0 : 1;
    for (int check = 0; check < 6; ++check) {
        advance(MultiLinkTunnelUdp::kConnectCheckTicks);
        while (relay.socket.available()) {
            Bytes d(2000);
            relay.socket.receive(asio::buffer(d));
            ++frames;
        }
    }
    // One initial frame and four resends over six checks: after five frames the link stops sending
    // its connect frame.
    EXPECT_EQ(frames, 5);
    // Once the link-error delay runs out, the failed link is removed. With no link left, the
    // session closes.
    advance(MultiLinkTunnelUdp::kLinkErrorTicks);
    EXPECT_EQ(m_tunnel->linkCount(), 0u);
    EXPECT_TRUE(m_session->isClosed());
}

TEST_F(MultiLinkTunnelTest, SecCloseDropsOneLinkAndTheFlowGoesOnUntilTheLast) {
    FakeRelay& first = addRelay();
    FakeRelay& second = addRelay();
    open({{pathTo(first), option()}, {pathTo(second), option()}});
    accept(first);
    accept(second);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));
    settle();
    sendPayload(pattern(8));
    const Bytes a = next(first), b = next(second);
    // Each link gets a copy of the same frame, sequence included.
    EXPECT_EQ(a, b) << "one frame for every link";

    // Replies from both links reach the program once.
    first.send(relayFrame(0xC0, 1, {1}));
    // Sequences 1 and 2 arrive once from each link in crossed order. De-duplication spans links,
    // so each payload is delivered once.
    second.send(relayFrame(0xC0, 1, {1}));
    second.send(relayFrame(0xC0, 2, {2}));
    first.send(relayFrame(0xC0, 2, {2}));
    ASSERT_TRUE(runUntil([&] { return m_input->payloads.size() >= 2; }));
    settle();
    EXPECT_EQ(m_input->payloads, (std::vector<Bytes>{{1}, {2}}));

    first.send(ackFrame(DataChannelProtocol::SEC_CLOSE));
    settle();
    // SEC_CLOSE on one link takes effect after the link-error delay. The session stays open while
    // another link remains.
    advance(MultiLinkTunnelUdp::kLinkErrorTicks);
    ASSERT_EQ(m_tunnel->linkCount(), 1u);
    EXPECT_FALSE(m_session->isClosed());
    sendPayload(pattern(8));
    EXPECT_FALSE(next(second).empty());
    // The removed link must get no copy of the new frame.
    EXPECT_TRUE(quiet(first));

    second.send(ackFrame(DataChannelProtocol::SEC_CLOSE));
    settle();
    // Closing the last link closes the session.
    advance(MultiLinkTunnelUdp::kLinkErrorTicks);
    EXPECT_EQ(m_tunnel->linkCount(), 0u);
    EXPECT_TRUE(m_session->isClosed());
}

// Links that fail before the tunnel gets round to removing the first: each
// goes, and the flow left without a link ends and takes nothing more.
TEST_F(MultiLinkTunnelTest, LinksFailingTogetherAreAllRemovedAndTheOutputStops) {
    const struct {
        const char* what;
        bool tls;
    } cases[] = {
        {"two UDP links giving up at the same check", false},
        {"two TLS links refused at connect", true},
    };
    // Each case builds its own tunnel and session. The close and release at the end of the loop
    // let the next open() replace them cleanly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MultiLinkTunnelUdp::PathTable paths;
        for (const char* address : {"127.77.0.1", "127.77.0.2"}) {
            if (c.tls) {
                // Nothing listens on 443 there: both connects are refused at once.
                auto opt = option();
                opt.setUseTls();
                // Port 1 is rewritten to 443 for TLS, where nothing listens on 127.77.0.x, so both
                // connects fail straight away.
                paths.emplace(hxtest::sharedEndpoint(address, 1, 17, "tunnel"), opt);
            } else {
                paths.emplace(pathTo(addRelay()), option());  // relays that never answer
            }
        }
        open(paths);
        if (c.tls) {
            settle();
        } else {
            // Five checks, the same count after which the silent-relay test sees the connect frame
            // stop.
            for (int check = 0; check < 5; ++check) advance(MultiLinkTunnelUdp::kConnectCheckTicks);
        }
        advance(MultiLinkTunnelUdp::kLinkErrorTicks);
        EXPECT_EQ(m_tunnel->linkCount(), 0u);
        EXPECT_TRUE(m_session->isClosed());
        // With every link gone, the tunnel takes no bytes.
        EXPECT_EQ(sendPayload(pattern(30)), 0u) << "nothing carries the flow";
        m_tunnel->close();
        m_session->release();
    }
}

// The connection check goes on past a link's removal: the links left tell
// the session that the output is connected.
TEST_F(MultiLinkTunnelTest, ALinkLostBetweenChecksLeavesTheOthersToReportTheOutputConnected) {
    const struct {
        const char* what;
        bool tls;
    } cases[] = {
        {"a UDP link the relay closes", false},
        {"a TLS link refused at connect", true},
    };
    // Each case leaves one accepted link and loses the other, either to SEC_CLOSE or to a refused
    // TLS connect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRelay& kept = addRelay();
        MultiLinkTunnelUdp::PathTable paths = {{pathTo(kept), option()}};
        FakeRelay* closing = nullptr;
        if (c.tls) {
            auto opt = option();
            opt.setUseTls();
            paths.emplace(hxtest::sharedEndpoint("127.77.0.1", 1, 17, "tunnel"), opt);
        } else {
            closing = &addRelay();
            paths.emplace(pathTo(*closing), option());
        }
        open(paths);
        accept(kept);
        if (closing) {
            ASSERT_FALSE(next(*closing).empty());
            closing->send(ackFrame(DataChannelProtocol::SEC_CLOSE));
        }
        settle();
        advance(MultiLinkTunnelUdp::kLinkErrorTicks);
        // After the link-error delay only the accepted link remains, and the session is still
        // open.
        ASSERT_EQ(m_tunnel->linkCount(), 1u);
        EXPECT_FALSE(m_session->isClosed());
        // The next check must still run and report the output connected exactly once.
        advance(MultiLinkTunnelUdp::kConnectCheckTicks);
        EXPECT_EQ(m_input->connected, 1);
        m_tunnel->close();
        m_session->release();
    }
}

// A link with a KCP session of its own hears replies through that session
// too: a refusal drops the connect frame, a reply without a result leaves it
// for the next check to send again.
TEST_F(MultiLinkTunnelTest, ReplyWithoutAResultThroughTheLinksKcpKeepsTheConnectFrame) {
    // The tunnel clears the id its option carries: the link's session is 0.
    constexpr uint32_t kConv = 0;
    // A DataAck with no error message set, built as a type-1 frame: a reply that carries no
    // result.
    DataChannelProtocol::DataAck noResult;
    const hxproxy::BufferPtr noResultFrame = hxproxy::HopFrame::build(noResult.SerializeAsString(), 1);
    const struct {
        const char* what;
        Bytes reply;
        bool resent;
    } cases[] = {
        {"no result", Bytes(noResultFrame->c_data(), noResultFrame->c_data() + noResultFrame->size()), true},
        {"refused", ackFrame(DataChannelProtocol::SEC_SERVER_DENY, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The option turns on KCP with id kConv for this link. The relay side below opens a KCP
        // session with the same id so it can answer inside it.
        FakeRelay& relay = addRelay();
        auto opt = option();
        opt.setKcpOnWithId(true, kConv);
        open({{pathTo(relay), opt}});
        const Bytes connect = next(relay);
        ASSERT_FALSE(connect.empty());

        // The relay's end of the link's KCP session answers through it.
        hxproxy::kcpplain::ikcpcb* far = hxproxy::kcpplain::ikcp_create(kConv, &relay);
        // The relay's KCP end writes its segments through the relay socket. The relay itself is
        // the user pointer.
        hxproxy::kcpplain::ikcp_setoutput(
            far, [](const char* data, int len, hxproxy::kcpplain::ikcpcb*, void* user) {
                static_cast<FakeRelay*>(user)->send(Bytes(data, data + len));
                return 0;
            });
        // ikcp_send returns 0 when the reply is queued. update and flush push it out as UDP
        // datagrams before the KCP end is freed.
        ASSERT_EQ(hxproxy::kcpplain::ikcp_send(far, reinterpret_cast<const char*>(c.reply.data()),
                                               int(c.reply.size())),
                  0);
        hxproxy::kcpplain::ikcp_update(far, 0);
        hxproxy::kcpplain::ikcp_flush(far);
        hxproxy::kcpplain::ikcp_release(far);
        settle();

        // One check later, the test counts datagrams byte-for-byte equal to the first connect
        // frame. A reply without a result leaves one resend; a refusal leaves none.
        advance(MultiLinkTunnelUdp::kConnectCheckTicks);
        size_t resent = 0;
        while (relay.socket.available()) {
            Bytes d(2000);
            d.resize(relay.socket.receive(asio::buffer(d)));
            resent += d == connect;
        }
        EXPECT_EQ(resent, c.resent ? 1u : 0u);
        m_tunnel->close();
        m_session->release();
    }
}

TEST_F(MultiLinkTunnelTest, EmptyPathTableConnectsAfterOneCheckAndSendsNothing) {
    open({});
    // With no links there is no handle to report, so −1 is given.
    EXPECT_EQ(m_tunnel->getNativeHandle(), -1);
    EXPECT_EQ(m_input->connected, 0);
    // An empty table counts as connected at the first check.
    advance(MultiLinkTunnelUdp::kConnectCheckTicks);
    EXPECT_EQ(m_input->connected, 1);
    EXPECT_EQ(sendPayload(pattern(30)), 0u) << "no link takes the datagram";
}

// A link that throws on every send, for the tunnel's loop over its links.
class ThrowingLink final : public hxproxy::MultiLinkSocketBase {
public:
    // Every member except send and the handle getter is a no-op or a fixed answer. checkConnect
    // always reports the link as connected.
    void init(asio::io_context&, const std::shared_ptr<hxproxy::EndPointAdapter>&, ReceiveCallback,
              LinkErrorCallback, bool) override {}
    void close() override {}
    void cancel() override {}
    size_t send(const hxproxy::BufferPtr&) override {
        // Each send throws a system_error carrying broken_pipe.
        throw boost::system::system_error(asio::error::broken_pipe, "send");
    }
    size_t sendConnectMsg(const hxproxy::BufferPtr&) override { return 0; }
    bool checkConnect() override { return true; }
    int32_t getNativeHandle() override { return handle; }
    std::string getRemoteAddress() override { return {}; }
    void disable() override {}
    void enable() override {}
    bool isDisabled() override { return false; }
    int32_t handle = -1;
};

class OpenTunnel : public MultiLinkTunnelUdp {
public:
    using MultiLinkTunnelUdp::MultiLinkTunnelUdp;
    // Puts a link straight into the tunnel's own link container, skipping connect().
    void addLink(std::shared_ptr<hxproxy::MultiLinkSocketBase> link) { m_links.insert(std::move(link)); }
};

TEST_F(MultiLinkTunnelTest, EveryLinkGetsTheFrameWhenAnotherThrows) {
    FakeRelay& relay = addRelay();
    open<OpenTunnel>({{pathTo(relay), option()}});
    accept(relay);
    ASSERT_TRUE(runUntil([&] { return m_tunnel->getMtuBudget() == 1400; }));
    // Two throwing links go into the set alongside the real one, and the second gets handle 9.
    auto broken = std::make_shared<ThrowingLink>();
    auto other = std::make_shared<ThrowingLink>();
    other->handle = 9;
    static_cast<OpenTunnel&>(*m_tunnel).addLink(broken);
    static_cast<OpenTunnel&>(*m_tunnel).addLink(other);
    for (int i = 0; i < 3; ++i) sendPayload(pattern(10));
    // Despite the throwing links, each of the three datagrams must still reach the relay's link.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(next(relay).empty()) << "datagram " << i;
    // The first handle above 0 names the tunnel.
    EXPECT_GT(m_tunnel->getNativeHandle(), 0);
}

// The stream link's record reader, fed as reads would arrive.
TEST(MultiLinkStreamRecords, ConnectReplyAndRecordsInOneReadAndSplitOverReads) {
    // No socket is set up. Callbacks are set by hand and bytes go in through feed(), which returns
    // false once reading has ended.
    auto link = std::make_shared<hxproxy::MultiLinkTLSSocket>();
    int connected = 0;
    std::vector<Bytes> received;
    link->setOnConnected([&] { ++connected; });
    link->setOnReceive(
        [&](const hxproxy::BufferPtr& f) { received.emplace_back(f->c_data(), f->c_data() + f->size()); });
    // init is not run: the reader works on what feed hands it.
    const Bytes one = relayFrame(0xC0, 1, {1, 2, 3}), two = relayFrame(0xC0, 2, {4});
    // One read holds a success reply of type 1 and then two data records. The reply marks the link
    // connected once, and only the data frames reach the receive callback.
    const Bytes read = records({ackFrame(DataChannelProtocol::SEC_SUCCESS, 1), one, two});
    EXPECT_TRUE(link->feed(read.data(), read.size()));
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(link->checkConnect());
    EXPECT_EQ(received, (std::vector<Bytes>{one, two}));

    // Two whole records and three bytes of a third; the rest later.
    const Bytes three = relayFrame(0xC0, 3, pattern(100));
    Bytes split = record(one);
    const Bytes r2 = record(two), r3 = record(three);
    split.insert(split.end(), r2.begin(), r2.end());
    split.insert(split.end(), r3.begin(), r3.begin() + 3);
    // After two whole records (received goes from 2 to 4), three bytes of the third are held until
    // the rest arrives. Then it comes out as the fifth frame.
    EXPECT_TRUE(link->feed(split.data(), split.size()));
    EXPECT_EQ(received.size(), 4u);
    EXPECT_TRUE(link->feed(r3.data() + 3, r3.size() - 3));
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received.back(), three);

    // A record that is neither kind ends reading.
    const Bytes bad = record(Bytes{0x10, 1, 2, 3, 4, 5, 6});
    // The record starts with 0x10: it is neither a hop frame nor a data frame. From then on every
    // feed returns false, including good records.
    EXPECT_FALSE(link->feed(bad.data(), bad.size()));
    EXPECT_FALSE(link->feed(r2.data(), r2.size()));
}

// Streams that end reading: nothing after the fault reaches the tunnel, and
// a link that reports a failure is no longer usable.
TEST(MultiLinkStreamRecords, BrokenStreamsStopTheLink) {
    const auto after = [](const Bytes& frame) {
        // A success reply goes first, so the faulty record lands where data is expected.
        return records({ackFrame(DataChannelProtocol::SEC_SUCCESS, 1), frame});
    };
    const struct {
        const char* what;
        Bytes stream;
        bool disabled;
    } cases[] = {
        {"first record not a hop frame", record(relayFrame(0xC0, 1, {1})), true},
        {"reply of 5 bytes", record({0x00, 0xAE, 0xDB, 1, 0}), true},
        {"reply without a result", record({0x00, 0xAE, 0xDB, 1, 0, 0}), false},
        {"refused", record(ackFrame(DataChannelProtocol::SEC_SERVER_DENY, 1)), false},
        {"record of 5 bytes", after({0xC0, 0, 0, 0, 1}), true},
        {"record neither kind", after({0x10, 1, 2, 3, 4, 5, 6}), true},
        {"relay closes the link", after(ackFrame(DataChannelProtocol::SEC_CLOSE, 1)), true},
    };
    for (const auto& c : cases) {
        auto link = std::make_shared<hxproxy::MultiLinkTLSSocket>();
        int received = 0;
        link->setOnReceive([&](const hxproxy::BufferPtr&) { ++received; });
        EXPECT_FALSE(link->feed(c.stream.data(), c.stream.size())) << c.what;
        EXPECT_EQ(link->isDisabled(), c.disabled) << c.what;
        // A good data record fed after the fault must be refused and must not be delivered.
        const Bytes more = record(relayFrame(0xC0, 2, {2}));
        EXPECT_FALSE(link->feed(more.data(), more.size())) << c.what << ": reading stays ended";
        EXPECT_EQ(received, 0) << c.what;
    }
}

// The TCP link against a scripted relay on loopback.
class MultiLinkTcpTest : public hxtest::SessionFixture {};

TEST_F(MultiLinkTcpTest, ConnectFrameGoesBareAndQueuedFramesFollowTheReplyAsRecords) {
    // Port 0 on loopback. The link connects there, and the test accepts it below.
    tcp::acceptor acceptor(*m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto link = std::make_shared<hxproxy::MultiLinkTcpOverUdp>();
    std::vector<Bytes> received;
    int connected = 0, errors = 0;
    link->setOnConnected([&] { ++connected; });
    auto remote = hxtest::sharedEndpoint("127.0.0.1", acceptor.local_endpoint().port(), 6, "tunnel");
    link->init(
        *m_io, remote,
        [&](const hxproxy::BufferPtr& f) { received.emplace_back(f->c_data(), f->c_data() + f->size()); },
        [&](int32_t) { ++errors; }, false);
    // Code 0 and type 1: any hop frame serves as the connect frame here.
    const Bytes connectFrame = ackFrame(0, 1);  // any hop frame will do as the connect frame
    link->sendConnectMsg(payloadOf(connectFrame));
    const Bytes a = relayFrame(0xC0, 1, {1}), b = relayFrame(0xC0, 2, {2, 2});
    // Sends made before the reply report their full size and wait in the queue.
    EXPECT_EQ(link->send(payloadOf(a)), a.size());
    EXPECT_EQ(link->send(payloadOf(b)), b.size());
    EXPECT_EQ(link->queuedFrames(), 2u);

    tcp::socket peer(*m_io);
    acceptor.accept(peer);
    // Reads without blocking inside runIoUntil, so the loop keeps running the link's writes
    // between reads. It returns whatever arrived within 20 s.
    auto readExactly = [&](size_t n) {
        Bytes out(n);
        size_t got = 0;
        peer.non_blocking(true);
        hxtest::runIoUntil(
            *m_io,
            [&] {
                boost::system::error_code ec;
                got += peer.read_some(asio::buffer(out.data() + got, n - got), ec);
                return got >= n;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(2));
        out.resize(got);
        return out;
    };
    // The connect frame is written without a length prefix.
    EXPECT_EQ(readExactly(connectFrame.size()), connectFrame);

    const Bytes back = relayFrame(0xC0, 5, {7, 7});
    // The reply and a data frame are written as two records. The queued frames are then expected
    // as records, in the order they were sent.
    asio::write(peer, asio::buffer(records({ackFrame(DataChannelProtocol::SEC_SUCCESS, 1), back})));

    const Bytes expected = records({a, b});
    EXPECT_EQ(readExactly(expected.size()), expected);
    EXPECT_EQ(connected, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], back);
    EXPECT_EQ(errors, 0);

    // The relay goes away: one link error, and the link is not usable.
    EXPECT_FALSE(link->isDisabled());
    // The relay closing its end must give exactly one link error and leave the link disabled.
    peer.close();
    hxtest::runIoUntil(
        *m_io, [&] { return errors != 0; }, std::chrono::seconds(20), std::chrono::milliseconds(2));
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(link->isDisabled());

    link->close();
    // After close() the link reports −1 as its handle.
    EXPECT_EQ(link->getNativeHandle(), -1);
}

// A record's length has 16 bits: a longer frame is refused whole, neither
// queued nor written bare.
TEST_F(MultiLinkTcpTest, AFrameNoRecordCanCarryIsRefusedBeforeAndAfterTheReply) {
    tcp::acceptor acceptor(*m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto link = std::make_shared<hxproxy::MultiLinkTcpOverUdp>();
    int errors = 0;
    auto remote = hxtest::sharedEndpoint("127.0.0.1", acceptor.local_endpoint().port(), 6, "tunnel");
    link->init(
        *m_io, remote, [](const hxproxy::BufferPtr&) {}, [&](int32_t) { ++errors; }, false);
    const Bytes connectFrame = ackFrame(0, 1);
    link->sendConnectMsg(payloadOf(connectFrame));
    // With an 11-byte header, tooLong is kMaxFrame + 1 bytes and longest is exactly kMaxFrame, the
    // largest a 16-bit record length carries here.
    const Bytes tooLong = relayFrame(0xC0, 1, pattern(hxproxy::StreamRecord::kMaxFrame - 10));
    const Bytes longest = relayFrame(0xC0, 2, pattern(hxproxy::StreamRecord::kMaxFrame - 11));
    ASSERT_EQ(tooLong.size(), hxproxy::StreamRecord::kMaxFrame + 1);
    // A frame too long for a record gets 0 back and is not queued. The longest that fits is queued
    // and counted.
    EXPECT_EQ(link->send(payloadOf(tooLong)), 0u);
    EXPECT_EQ(link->queuedFrames(), 0u);
    EXPECT_EQ(link->send(payloadOf(longest)), longest.size());
    EXPECT_EQ(link->queuedFrames(), 1u);

    tcp::socket peer(*m_io);
    acceptor.accept(peer);
    peer.non_blocking(true);
    auto readExactly = [&](size_t n) {
        Bytes out(n);
        size_t got = 0;
        hxtest::runIoUntil(
            *m_io,
            [&] {
                boost::system::error_code ec;
                got += peer.read_some(asio::buffer(out.data() + got, n - got), ec);
                return got >= n;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(2));
        out.resize(got);
        return out;
    };
    EXPECT_EQ(readExactly(connectFrame.size()), connectFrame);
    asio::write(peer, asio::buffer(record(ackFrame(DataChannelProtocol::SEC_SUCCESS, 1))));
    // After the reply, the queued frame arrives as a record: 2 length bytes, then the frame.
    EXPECT_EQ(readExactly(2 + longest.size()), record(longest));
    hxtest::runIoFor(*m_io, std::chrono::milliseconds(50));

    // Once connected, the too-long frame is still refused, while a small frame goes out right away
    // as a record.
    EXPECT_EQ(link->send(payloadOf(tooLong)), 0u);
    const Bytes small = relayFrame(0xC0, 3, {3});
    EXPECT_EQ(link->send(payloadOf(small)), small.size());
    EXPECT_EQ(readExactly(2 + small.size()), record(small));
    hxtest::runIoFor(*m_io, std::chrono::milliseconds(50));
    boost::system::error_code ec;
    Bytes more(16);
    // would_block with 0 bytes shows nothing more was written, so the refused frame never reached
    // the stream.
    EXPECT_EQ(peer.read_some(asio::buffer(more), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(errors, 0);
    link->close();
    m_io->poll();
}

TEST_F(MultiLinkTcpTest, QueueKeepsTheNewestFramesWhileTheRelayIsSilent) {
    auto link = std::make_shared<hxproxy::MultiLinkTcpOverUdp>();
    tcp::acceptor acceptor(*m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto remote = hxtest::sharedEndpoint("127.0.0.1", acceptor.local_endpoint().port(), 6, "tunnel");
    // Nothing is accepted and nothing replies, so every send waits in the queue.
    link->init(
        *m_io, remote, [](const hxproxy::BufferPtr&) {}, [](int32_t) {}, false);
    for (size_t i = 0; i < hxproxy::MultiLinkTLSSocket::kMaxQueuedFrames + 10; ++i)
        link->send(payloadOf(relayFrame(0xC0, uint32_t(i), {1})));
    // Ten sends beyond the limit: the queue holds kMaxQueuedFrames, and droppedFrames counts the
    // 10 it gave up.
    EXPECT_EQ(link->queuedFrames(), hxproxy::MultiLinkTLSSocket::kMaxQueuedFrames);
    EXPECT_EQ(link->droppedFrames(), 10u);
    link->close();
    m_io->poll();
}

}  // namespace
