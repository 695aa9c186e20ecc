// The KCP client on a real connected UDP socket pair on loopback, with the
// far side played by a bare engine of the matching kind on the other socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/config_manager_agg.h"
#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/kcp/kcpTestUtil.h"

using namespace hxproxy;
namespace plain = hxproxy::kcpplain;
namespace ext = hxproxy::kcpext;
using boost::asio::ip::udp;

namespace {

using Bytes = std::vector<uint8_t>;

// The same conversation id is used by the client and by whichever far engine a test builds.
constexpr uint32_t kConv = 0x5151;

BufferPtr bufferOf(const Bytes& bytes) {
    BufferPtr b = newBuffer(static_cast<uint32_t>(bytes.size()));
    b->write(bytes.data(), bytes.size());
    return b;
}

// Byte i is (seed * 131 + i * 7) mod 256, so different seeds or lengths give different contents.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 131u + i * 7u);
    return b;
}

uint32_t nowMs() {
    return udpTunnelUtils::nowMs();
}

// A tunnel packet of the short form carrying `id`, as a stream's owner frames it.
BufferPtr tagged(uint16_t id, const Bytes& payload) {
    Bytes raw = {0x04, 0x20};
    raw.insert(raw.end(), payload.begin(), payload.end());
    BufferPtr packet = bufferOf(raw);
    return udpTunnelUtils::setID(packet, id);
}

class KcpUdpClientTest : public ::testing::Test {
protected:
    // Both sockets bind ephemeral loopback ports and connect to each other. The far socket is
    // non-blocking, so drain returns once it is empty.
    void SetUp() override {
        const udp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
        m_near = std::make_shared<udp::socket>(m_io, loopback);
        m_far.open(udp::v4());
        m_far.bind(loopback);
        m_near->connect(m_far.local_endpoint());
        m_far.connect(m_near->local_endpoint());
        m_far.non_blocking(true);
    }

    // The client is closed before the far engines are released. Manual time is switched off so
    // later tests run on the real clock.
    void TearDown() override {
        if (m_client) m_client->close();
        m_client.reset();
        if (m_farPlain) plain::ikcp_release(m_farPlain);
        if (m_farProxy) ext::ikcp_release_proxy(m_farProxy);
        AsioClock::setManual(false);
    }

    std::shared_ptr<KcpUdpClient> makeClient(bool proxy, uint32_t mtu, uint32_t gameId = 0) {
        m_client = std::make_shared<KcpUdpClient>();
        m_client->setProxyMode(proxy);
        // In plain mode the callback also checks that every delivered buffer has exactly the
        // message's size as capacity.
        EXPECT_TRUE(m_client->create(kConv, gameId, m_near, mtu, [this, proxy](BufferPtr message) {
            // Plain mode knows each message's size before it takes it.
            if (!proxy) {
                EXPECT_EQ(message->max_size(), message->size()) << "sized to the message";
            }
            m_received.push_back(message);
        }));
        return m_client;
    }

    void makeFarPlain() {
        // `this` is the engine's user pointer, which routes its output through farOutput. The
        // first update starts the engine's clock.
        m_farPlain = plain::ikcp_create(kConv, this);
        plain::ikcp_setoutput(m_farPlain, [](const char* data, int len, plain::ikcpcb*, void* user) {
            static_cast<KcpUdpClientTest*>(user)->farOutput(data, len);
            return 0;
        });
        plain::ikcp_nodelay(m_farPlain, 1, 3, 1, 1);
        plain::ikcp_update(m_farPlain, nowMs());
    }

    void makeFarProxy(uint32_t mtu) {
        m_farProxy = ext::ikcp_create_proxy(kConv, this);
        ext::ikcp_setoutput_proxy(m_farProxy, [](const char* data, int len, uint32_t, void* user) {
            static_cast<KcpUdpClientTest*>(user)->farOutput(data, len);
            return 0;
        });
        // Sets the window sizes and the MTU to match the client, so full-size segments agree on
        // both sides.
        ext::ikcp_wndsize_proxy(m_farProxy, 512, 1024);
        ext::ikcp_setmtu_proxy(m_farProxy, static_cast<int>(mtu));
        ext::ikcp_nodelay_proxy(m_farProxy, 1, 1, 2, 1);
        ext::ikcp_update_proxy(m_farProxy, nowMs());
    }

    void farOutput(const char* data, int len) {
        // While capturing, datagrams are kept instead of sent, so a test can hand them straight to
        // the client's input.
        if (m_capture) {
            m_captured.emplace_back(data, data + len);
            return;
        }
        boost::system::error_code ec;
        m_far.send(boost::asio::buffer(data, static_cast<size_t>(len)), 0, ec);
    }

    // Datagrams waiting on a socket.
    std::vector<Bytes> drain(udp::socket& socket) {
        std::vector<Bytes> out;
        Bytes buf(65536);
        for (;;) {
            boost::system::error_code ec;
            const size_t n = socket.receive(boost::asio::buffer(buf), 0, ec);
            if (ec) break;
            out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
        }
        return out;
    }

    // One turn of both sides: the client's timer, datagrams each way, the far
    // engine's clock. Messages the far side completes go to m_farReceived.
    void turn() {
        // restart is needed because run_for returns at once after an earlier stop. One millisecond
        // lets the client's timer handlers run.
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(1));
        // drain relies on a non-blocking socket, or the loop would wait forever once the socket is
        // empty.
        m_near->non_blocking(true);
        if (m_client) {
            for (const Bytes& d : drain(*m_near)) m_client->input(bufferOf(d));
        }
        for (const Bytes& d : drain(m_far)) {
            if (m_farPlain)
                plain::ikcp_input(m_farPlain, reinterpret_cast<const char*>(d.data()), long(d.size()));
            if (m_farProxy)
                ext::ikcp_input_proxy(m_farProxy, reinterpret_cast<const char*>(d.data()), long(d.size()));
        }
        Bytes buf(4096);
        if (m_farPlain) {
            plain::ikcp_update(m_farPlain, nowMs());
            // ikcp_recv returns a negative value once no complete message is left, which ends the
            // loop. Messages must fit in 4096 bytes.
            for (int n; (n = plain::ikcp_recv(m_farPlain, reinterpret_cast<char*>(buf.data()), 4096)) >= 0;)
                m_farReceived.emplace_back(buf.begin(), buf.begin() + n);
        }
        if (m_farProxy) {
            ext::ikcp_update_proxy(m_farProxy, nowMs());
            for (int n;
                 (n = ext::ikcp_recv_proxy(m_farProxy, reinterpret_cast<char*>(buf.data()), 4096, 0)) >= 0;)
                m_farReceived.emplace_back(buf.begin(), buf.begin() + n);
        }
    }

    // Turns until `done` holds, for at most 20 s of real time.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is real time. It is checked before each turn, so a condition that already
        // holds returns true without turning.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        return true;
    }

    boost::asio::io_context m_io;
    std::shared_ptr<udp::socket> m_near;
    udp::socket m_far{m_io};
    std::shared_ptr<KcpUdpClient> m_client;
    std::vector<BufferPtr> m_received;
    plain::ikcpcb* m_farPlain = nullptr;
    ext::ikcp_proxy* m_farProxy = nullptr;
    std::vector<Bytes> m_farReceived;
    bool m_capture = false;
    std::vector<Bytes> m_captured;
};

Bytes bytesOf(const BufferPtr& b) {
    return Bytes(b->c_data(), b->c_data() + b->size());
}

// A datagram of one far segment on stream `sid` carrying payload[from, to).
Bytes segment(uint16_t sid, uint8_t frg, uint32_t sn, const Bytes& payload, size_t from, size_t to) {
    // Other fields keep ExtSeg's defaults. frg counts the fragments still to come, so a two-part
    // message uses 1 and then 0.
    kcptest::ExtSeg seg;
    seg.conv = kConv;
    seg.sid = sid;
    seg.frg = frg;
    seg.sn = sn;
    seg.payload.assign(payload.begin() + long(from), payload.begin() + long(to));
    const std::string bytes = seg.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// The engine's log lines while it lives.
struct LogLines {
    LogLines() {
        // Shuts down any earlier sink before installing this one. The destructor shuts down again,
        // so nothing is logged into `lines` after it is gone.
        Singleton<NuvixLog>::instance()->shutdown();
        Singleton<NuvixLog>::instance()->init([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogLines() { Singleton<NuvixLog>::instance()->shutdown(); }
    size_t count(const std::string& level, const std::string& text) const {
        // A line counts only if it contains both strings. An empty `level` matches any line.
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(level) != std::string::npos && line.find(text) != std::string::npos;
        }));
    }
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(KcpUdpClientTest, PlainDatagramWithThreeMessagesGivesThreeExactBuffers) {
    makeClient(false, 1400);
    makeFarPlain();
    const std::vector<Bytes> messages = {pattern(10, 1), pattern(700, 2), pattern(33, 3)};
    // Capturing keeps the far engine's flush off the socket, so the single datagram can be fed to
    // input directly.
    m_capture = true;
    for (const Bytes& m : messages)
        ASSERT_EQ(plain::ikcp_send(m_farPlain, reinterpret_cast<const char*>(m.data()), int(m.size())), 0);
    plain::ikcp_flush(m_farPlain);
    m_capture = false;
    ASSERT_EQ(m_captured.size(), 1u) << "the far side packs all three into one datagram";

    // Input delivers synchronously: all three messages are already received, in send order, when
    // input returns.
    m_client->input(bufferOf(m_captured[0]));
    ASSERT_EQ(m_received.size(), 3u);
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(bytesOf(m_received[i]), messages[i]) << i;
}

TEST_F(KcpUdpClientTest, PlainRoundTripOverTheSocket) {
    makeClient(false, 1400);
    makeFarPlain();
    // Fifty messages go each way, 100 to 1080 bytes, all sent before any turn runs.
    for (uint32_t i = 0; i < 50; ++i) {
        const Bytes m = pattern(100 + i * 20, i);
        ASSERT_EQ(m_client->send(bufferOf(m), 0), m.size());
        ASSERT_EQ(plain::ikcp_send(m_farPlain, reinterpret_cast<const char*>(m.data()), int(m.size())), 0);
    }
    ASSERT_TRUE(runUntil([&] { return m_farReceived.size() == 50 && m_received.size() == 50; }))
        << m_farReceived.size() << " " << m_received.size();
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(m_farReceived[i], pattern(100 + i * 20, i)) << i;
        EXPECT_EQ(bytesOf(m_received[i]), pattern(100 + i * 20, i)) << i;
    }
}

TEST_F(KcpUdpClientTest, PlainDuplicateLevel) {
    makeClient(false, 1400);
    EXPECT_EQ(m_client->getDup(), 1u);
    // Per these cases, only the low byte counts, 0 becomes 1, and values above 5 become 5. For
    // example, 0x103 gives 3 and 0x100 gives 1.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {3, 3}, {9, 5}, {0x103, 3}, {0x100, 1}};
    for (const auto& [level, expected] : cases) {
        m_client->setDup(level);
        EXPECT_EQ(m_client->getDup(), expected) << level;
    }
    // Once closed, the level reads 0 and setDup no longer changes it.
    m_client->close();
    EXPECT_EQ(m_client->getDup(), 0u);
    m_client->setDup(3);
    EXPECT_EQ(m_client->getDup(), 0u);
}

TEST_F(KcpUdpClientTest, PlainDuplicateLevelFollowsTheGame) {
    hxtest::StartDocument document;
    document.gameId = 4711;
    // The game's fixedDup of 2 is applied at create and again on each send, overriding setDup.
    document.gameConfig = R"({"enableKcp": true, "kcpDupRulers": {"fixedDup": 2}})";
    auto* registry = ConfigManagerAgg::instance();
    ASSERT_TRUE(registry->parse(document.text()));
    makeClient(false, 1400, 4711);
    EXPECT_EQ(m_client->getDup(), 2u);
    m_client->setDup(4);
    ASSERT_EQ(m_client->send(bufferOf(pattern(50, 1)), 0), 50u);
    EXPECT_EQ(m_client->getDup(), 2u) << "every send takes the game's level again";
    // Removes the game so later tests see no game configuration.
    registry->clearGames();
}

TEST_F(KcpUdpClientTest, ProxyStreamsKeepTheirIdsBothWays) {
    makeClient(true, 1400);
    makeFarProxy(1400);
    constexpr uint32_t kEach = 40;
    for (uint32_t i = 0; i < kEach; ++i) {
        // Streams 5 and 9 interleave in both directions, 40 messages each.
        for (uint16_t id : {5, 9}) {
            const Bytes m = pattern(60 + i * 9, i * 16 + id);
            ASSERT_EQ(m_client->send(tagged(id, m), id), m.size() + 4);
            BufferPtr back = tagged(id, m);
            ASSERT_EQ(ext::ikcp_send_proxy(m_farProxy, reinterpret_cast<const char*>(back->c_data()),
                                           int(back->size()), id),
                      0);
        }
    }
    ASSERT_TRUE(runUntil([&] { return m_farReceived.size() == 2 * kEach && m_received.size() == 2 * kEach; }))
        << m_farReceived.size() << " " << m_received.size();

    // Counts the messages of each stream in arrival order and checks the i-th against pattern i.
    // This proves order is kept per stream, not across streams.
    auto check = [&](const std::vector<BufferPtr>& got, const char* side) {
        std::map<uint16_t, uint32_t> next;
        for (BufferPtr message : got) {
            uint16_t id = 0;
            bool control = false;
            BufferPtr packet = udpTunnelUtils::getID(message, id, control);
            ASSERT_TRUE(packet) << side;
            ASSERT_TRUE(id == 5 || id == 9) << side << " id " << id;
            const uint32_t i = next[id]++;
            const Bytes payload(packet->c_data() + 4, packet->c_data() + packet->size());
            EXPECT_EQ(payload, pattern(60 + i * 9, i * 16 + id)) << side << " stream " << id << " #" << i;
        }
        EXPECT_EQ(next[5], kEach) << side;
        EXPECT_EQ(next[9], kEach) << side;
    };
    check(m_received, "near");
    std::vector<BufferPtr> far;
    for (const Bytes& b : m_farReceived) far.push_back(bufferOf(b));
    check(far, "far");
}

TEST_F(KcpUdpClientTest, ProxyMessageAsLargeAsTheMtuAllows) {
    makeClient(true, 1700);
    makeFarProxy(1700);
    // 1674 is 1700 minus the 26-byte header, the largest payload one segment holds at this MTU.
    const Bytes big = pattern(1674, 7);
    ASSERT_EQ(ext::ikcp_send_proxy(m_farProxy, reinterpret_cast<const char*>(big.data()), int(big.size()), 3),
              0);
    ASSERT_EQ(m_client->send(bufferOf(big), 3), big.size());
    ASSERT_TRUE(runUntil([&] { return m_received.size() == 1 && m_farReceived.size() == 1; }));
    EXPECT_EQ(bytesOf(m_received[0]), big);
    EXPECT_EQ(m_farReceived[0], big);
    // Longer than one segment: refused and lost alone, the stream goes on.
    EXPECT_EQ(m_client->send(bufferOf(pattern(1675, 1)), 3), 1675u);
    const Bytes after = pattern(30, 2);
    ASSERT_EQ(m_client->send(bufferOf(after), 3), after.size());
    ASSERT_TRUE(runUntil([&] { return m_farReceived.size() == 2; }));
    EXPECT_EQ(m_farReceived[1], after);
}

TEST_F(KcpUdpClientTest, ProxyMessageLongerThanTheReceiveRoomStillArrives) {
    // The far side's MTU is larger than ours: its full-size message is taken
    // on a second try rather than stalling the stream.
    makeClient(true, 1000);
    // The client's MTU is 1000 and the far side's is 1700, so the 1500-byte message exceeds the
    // client's room for one receive.
    makeFarProxy(1700);
    const Bytes big = pattern(1500, 9);
    ASSERT_EQ(ext::ikcp_send_proxy(m_farProxy, reinterpret_cast<const char*>(big.data()), int(big.size()), 4),
              0);
    const Bytes small = pattern(20, 1);
    ASSERT_EQ(
        ext::ikcp_send_proxy(m_farProxy, reinterpret_cast<const char*>(small.data()), int(small.size()), 4),
        0);
    ASSERT_TRUE(runUntil([&] { return m_received.size() == 2; }));
    EXPECT_EQ(bytesOf(m_received[0]), big);
    EXPECT_EQ(bytesOf(m_received[1]), small);
}

// A peer's message fragmented past what one receive can take (2400 bytes)
// is dropped: the reader still gets the next message of that stream and the
// data of a second stream.
TEST_F(KcpUdpClientTest, ProxyMessageNoReceiveCanTakeStallsNoStream) {
    makeClient(true, 1400);
    // No far engine exists: segments are fed straight to input. Stream 3 uses sn 0 and 1 for the
    // two fragments, then 2 for `after`.
    const Bytes big = pattern(2400, 5);
    const Bytes other = pattern(300, 6);
    const Bytes after = pattern(40, 7);
    for (const Bytes& d :
         {segment(3, 1, 0, big, 0, 1200), segment(3, 0, 1, big, 1200, big.size()),
          segment(4, 0, 0, other, 0, other.size()), segment(3, 0, 2, after, 0, after.size())})
        m_client->input(bufferOf(d));
    ASSERT_TRUE(runUntil([&] { return m_received.size() >= 2; }))
        << "a stream stalled behind the long message";
    std::vector<Bytes> got;
    for (const BufferPtr& m : m_received) got.push_back(bytesOf(m));
    std::vector<Bytes> expected = {after, other};
    // Sorted, because the order between streams 3 and 4 is not fixed.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "the long message, whole or cut, must not arrive";
}

// A peer's message in two fragments, each in a datagram of its own, is joined
// in the first fragment's block behind that datagram's header: it reaches the
// owner whole, or is dropped with a warning, never cut to what the block held.
TEST_F(KcpUdpClientTest, ProxyFragmentedMessageArrivesWholeOrIsDroppedWithAWarning) {
    LogLines log;
    makeClient(true, 1400);
    enum class Outcome { whole, dropped, either };
    struct Case {
        size_t size;
        Outcome outcome;
    };
    // Up to 1915 bytes the block holds the whole message; above 1942 no block can.
    const Case cases[] = {{1900, Outcome::whole},  {1915, Outcome::whole},  {1916, Outcome::either},
                          {1930, Outcome::either}, {1942, Outcome::either}, {1943, Outcome::dropped},
                          {2400, Outcome::dropped}};
    // Every first fragment carries 1200 bytes. The second carries the rest, size minus 1200.
    constexpr size_t kFirst = 1200;
    uint16_t sid = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh stream id for each case keeps one case's leftovers from affecting the next.
        ++sid;
        const Bytes message = pattern(c.size, uint32_t(c.size));
        const Bytes next = pattern(40, sid);
        m_received.clear();
        log.lines.clear();
        m_client->input(bufferOf(segment(sid, 1, 0, message, 0, kFirst)));
        m_client->input(bufferOf(segment(sid, 0, 1, message, kFirst, c.size)));
        m_client->input(bufferOf(segment(sid, 0, 2, next, 0, next.size())));
        ASSERT_FALSE(m_received.empty());
        EXPECT_EQ(bytesOf(m_received.back()), next) << "the stream goes on";
        const std::string dropped = "dropped a message of " + std::to_string(c.size) + " bytes";
        // Two messages mean the long one was delivered. It must then be byte-for-byte whole, with
        // no drop warning.
        if (m_received.size() == 2) {
            EXPECT_NE(c.outcome, Outcome::dropped);
            EXPECT_TRUE(bytesOf(m_received[0]) == message) << "cut to " << m_received[0]->size();
            EXPECT_EQ(log.count("", dropped), 0u);
            continue;
        }
        // Otherwise only `next` arrived, so the long one was dropped and exactly one warning must
        // name its size.
        ASSERT_EQ(m_received.size(), 1u);
        EXPECT_NE(c.outcome, Outcome::whole);
        EXPECT_EQ(log.count("[warning]", dropped), 1u) << "dropped without a warning";
    }
}

TEST_F(KcpUdpClientTest, ProxyFullQueueKeepsTheNewestMessages) {
    makeClient(true, 1400);
    // Nobody acknowledges yet: the first messages fill the flight window, the
    // next 512 the queue, and each later one pushes the oldest queued out.
    constexpr uint32_t kSent = 800;
    constexpr uint32_t kQueue = 512;
    auto numbered = [](uint32_t seq) {
        Bytes m = pattern(100, seq);
        std::memcpy(m.data(), &seq, 4);
        return m;
    };
    // No far engine answers yet, so nothing is acknowledged and every message stays queued or in
    // flight.
    for (uint32_t seq = 0; seq < kSent; ++seq) ASSERT_EQ(m_client->send(bufferOf(numbered(seq)), 3), 100u);
    // Refused for its length alone: lost, and no queued message is given up for it.
    EXPECT_EQ(m_client->send(bufferOf(pattern(1500, 1)), 3), 1500u);
    // Discards the first transmissions. The far engine created next sees only retransmissions and
    // later sends.
    drain(m_far);

    makeFarProxy(1400);
    auto lastSeq = [&] {
        uint32_t seq = 0;
        if (!m_farReceived.empty()) std::memcpy(&seq, m_farReceived.back().data(), 4);
        return seq;
    };
    ASSERT_TRUE(runUntil([&] { return !m_farReceived.empty() && lastSeq() == kSent - 1; }));
    std::vector<uint32_t> seqs;
    for (const Bytes& m : m_farReceived) {
        uint32_t seq = 0;
        std::memcpy(&seq, m.data(), 4);
        ASSERT_EQ(m, numbered(seq));
        seqs.push_back(seq);
    }
    // head counts the leading run 0, 1, 2 and so on, which are the messages already in flight.
    // After the gap, the rest must run from 800 - 512 = 288 to 799.
    size_t head = 0;
    while (head < seqs.size() && seqs[head] == head) ++head;
    ASSERT_GT(head, 0u);
    ASSERT_LT(head, seqs.size()) << "some messages were dropped";
    EXPECT_EQ(seqs[head], kSent - kQueue) << "the queue kept exactly the newest " << kQueue;
    for (size_t i = head; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], kSent - kQueue + (i - head));
}

TEST_F(KcpUdpClientTest, ProxyDeadStreamStopsEverySendUntilReleased) {
    // The clock is manual: each step jumps 2048 units and runs at most one handler, so
    // retransmissions time out quickly.
    AsioClock::setManual(true);
    makeClient(true, 1400);
    // Nobody answers: stream 5 retransmits until the engine gives it up.
    const BufferPtr probe = bufferOf(pattern(40, 1));
    ASSERT_EQ(m_client->send(probe, 9), 40u);
    ASSERT_EQ(m_client->send(probe, 5), 40u);
    bool dead = false;
    for (int i = 0; i < 20000 && !dead; ++i) {
        AsioClock::advance(TimeType(2048));
        m_io.restart();
        m_io.run_one_for(std::chrono::seconds(5));
        drain(m_far);
        // A send of 0 bytes means the engine refuses: the stream is taken as dead.
        dead = m_client->send(probe, 5) == 0;
    }
    ASSERT_TRUE(dead) << "the stream never died";
    // While a dead stream is held, even stream 12, never used before, is refused.
    EXPECT_EQ(m_client->send(probe, 9), 0u);
    EXPECT_EQ(m_client->send(probe, 12), 0u);
    // Stream 9 died alongside (nobody answered it either); release both.
    m_client->releaseStream(5);
    m_client->releaseStream(9);
    // Once both dead streams are released, sends are accepted again.
    EXPECT_EQ(m_client->send(probe, 12), 40u);
}

// A late segment for a stream its link released makes the stream again; with
// no link bound to it, the client's clock forgets it after the time-out. An
// idle stream its link still holds stays however long it is quiet.
TEST_F(KcpUdpClientTest, ProxyStreamsWithoutABoundLinkExpire) {
    AsioClock::setManual(true);
    makeClient(true, 1400);
    const BufferPtr probe = bufferOf(pattern(40, 1));
    ASSERT_EQ(m_client->send(probe, 5), 40u);
    ASSERT_EQ(m_client->send(probe, 7), 40u);
    // Releasing stream 7 unbinds it, while stream 5 stays bound.
    m_client->releaseStream(7);
    ASSERT_FALSE(m_client->hasStream(7));

    kcptest::ExtSeg late;
    late.conv = kConv;
    late.sid = 7;
    late.payload = "late";
    const std::string bytes = late.bytes();
    m_client->input(bufferOf(Bytes(bytes.begin(), bytes.end())));
    ASSERT_TRUE(m_client->hasStream(7)) << "the late segment made the stream again";

    const auto runSeconds = [&](uint32_t seconds) {
        for (uint32_t i = 0; i < seconds; ++i) {
            // The test treats 1024 clock units as one second and runs one handler per step.
            AsioClock::advance(TimeType(1024));
            m_io.restart();
            m_io.run_one_for(std::chrono::seconds(5));
            drain(m_far);
        }
    };
    constexpr uint32_t kTimeoutSeconds = KcpUdpClient::kUnboundStreamTimeoutMs / 1000;
    // Reaching timeout - 2 seconds keeps the stream. Four more seconds, timeout + 2 in all, must
    // remove it.
    runSeconds(kTimeoutSeconds - 2);
    EXPECT_TRUE(m_client->hasStream(7)) << "gone before its time-out";
    runSeconds(4);
    EXPECT_FALSE(m_client->hasStream(7)) << "a stream without a link outlived its time-out";
    // Stream 5 is still bound, so twice the timeout passes without removing it.
    runSeconds(2 * kTimeoutSeconds);
    EXPECT_TRUE(m_client->hasStream(5)) << "a bound stream expired";
}

TEST_F(KcpUdpClientTest, CloseEndsSendsInputAndTheTimer) {
    std::weak_ptr<KcpUdpClient> weak;
    {
        makeClient(false, 1400);
        makeFarPlain();
        weak = m_client;
        // Runs the timer so a wait is pending when close comes.
        turn();  // the timer is armed again and again
        m_capture = true;
        const Bytes m = pattern(30, 1);
        plain::ikcp_send(m_farPlain, reinterpret_cast<const char*>(m.data()), int(m.size()));
        plain::ikcp_flush(m_farPlain);
        m_capture = false;
        ASSERT_EQ(m_captured.size(), 1u);

        // A wait that is already due when close runs.
        AsioClock::setManual(true);
        AsioClock::advance(TimeType(100));
        boost::asio::post(m_io, [this] { m_client->close(); });
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(m_client->isClosed());
        // After close, send takes nothing and input delivers nothing, even for a valid datagram.
        EXPECT_EQ(m_client->send(bufferOf(m), 0), 0u);
        m_client->input(bufferOf(m_captured[0]));
        EXPECT_TRUE(m_received.empty());
        m_client->close();  // twice is harmless
        m_client->stop();
        m_client.reset();
    }
    // Runs the loop until the last reference is gone, showing that no pending wait still holds the
    // client.
    EXPECT_TRUE(hxtest::runIoUntilGone(m_io, weak)) << "no timer wait holds the client any more";
}

TEST_F(KcpUdpClientTest, StopEndsTheTimerOnly) {
    makeClient(false, 1400);
    makeFarPlain();
    std::weak_ptr<KcpUdpClient> weak = m_client;
    // stop ends only the timer: the client stays open and still accepts sends.
    m_client->stop();
    m_io.restart();
    m_io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(m_client->isClosed());
    // Without updates nothing is flushed by the clock, but sending still works.
    const Bytes m = pattern(64, 4);
    EXPECT_EQ(m_client->send(bufferOf(m), 0), m.size());
    m_client->close();
    m_client.reset();
    // The weak pointer expires as soon as reset runs, so no handler was left holding the client.
    EXPECT_TRUE(weak.expired());
}

TEST(KcpUdpClient, WithoutSocketOrBeforeCreate) {
    // Before create, every call is inert: sends take nothing and the level reads 0.
    auto client = std::make_shared<KcpUdpClient>();
    EXPECT_TRUE(client->isClosed());
    EXPECT_EQ(client->send(bufferOf({1, 2, 3}), 0), 0u);
    client->input(bufferOf({1, 2, 3}));
    EXPECT_EQ(client->getDup(), 0u);
    client->resetMtu(1000);
    client->releaseStream(0);
    client->close();

    // No socket: the engine exists, but no timer clocks it.
    auto bare = std::make_shared<KcpUdpClient>();
    std::vector<BufferPtr> got;
    // Create works with a null socket: the engine accepts sends, but nothing clocks it.
    ASSERT_TRUE(bare->create(1, 0, nullptr, 1400, [&](BufferPtr b) { got.push_back(b); }));
    EXPECT_FALSE(bare->isClosed());
    EXPECT_EQ(bare->send(bufferOf({1, 2, 3}), 0), 3u);
    // A second create fails while open, and again after close.
    EXPECT_FALSE(bare->create(2, 0, nullptr, 1400, [](BufferPtr) {})) << "one conversation per client";
    bare->close();
    EXPECT_EQ(bare->send(bufferOf({1, 2, 3}), 0), 0u);
    EXPECT_FALSE(bare->create(3, 0, nullptr, 1400, [](BufferPtr) {})) << "closed for good";
    EXPECT_TRUE(bare->isClosed());
}
