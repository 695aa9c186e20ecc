// The KCP tunnel connection and the game's KCP tunnel manager against a
// scripted relay socket on loopback, in virtual time: what goes to KCP and
// what stays plain, the pool's spare and retirement steps, connections the
// relay closes or that refuse a packet, and the stream bindings.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/scramblePayload.h"
#include "engine/kcp/ikcpExt.h"
#include "engine/kcp/kcpUdpClient.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/multiLinkUdpSocket.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelKcpConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "proto/dataChannel.pb.h"
#include "tests/support/ioPump.h"

using namespace hxproxy;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the relay's answer as a hop frame holding a DataAck with the given error code. A nonzero
// `padTo` zero-fills the frame up to exactly that many bytes, so one answer can be made 23 or 24
// bytes long and land on either side of the connection's KCP size threshold.
BufferPtr kcpAnswer(DataChannelProtocol::ServerErrorCode code, size_t padTo = 0) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error_message()->set_code(code);
    BufferPtr frame = HopFrame::build(ack.SerializeAsString(), HopFrame::kTypeScrambled);
    // A frame already at least `padTo` long comes back unchanged; the default 0 never pads.
    if (frame->size() >= padTo) return frame;
    BufferPtr padded = newBuffer(uint32_t(padTo));
    padded->write(frame->c_data(), frame->size());
    const Bytes zeros(padTo - frame->size(), 0);
    padded->write(zeros.data(), zeros.size());
    return padded;
}

BufferPtr bytesOf(const Bytes& bytes) {
    BufferPtr b = newBuffer(uint32_t(bytes.size()));
    b->write(bytes.data(), bytes.size());
    return b;
}

// A multi-link datagram of `size` bytes to 127.0.0.1:7300.
BufferPtr multiLinkFrame(size_t size) {
    // Every byte starts as 0x5A and the first 11 are then overwritten with the header, so `size`
    // must be at least 11. Every caller here passes 40 or more.
    Bytes b(size, 0x5A);
    const uint8_t head[] = {0xC0, 0, 0, 0, 1, 0x1C, 0x84, 127, 0, 0, 1};
    std::memcpy(b.data(), head, sizeof(head));
    return bytesOf(b);
}

// The relay's far end as a script: answers connect requests (or not), echoes
// pings with a round trip chosen per client port (or answers them with a
// junk datagram), and records the KCP segments' stream ids per client port.
struct ScriptedRelay {
    // Port 0 lets the system choose a free port. An explicit port rebinds a port the relay held
    // before, which the port-unreachable test needs. Receiving starts at once, so no datagram sent
    // after construction is missed.
    explicit ScriptedRelay(asio::io_context& io, uint16_t port = 0)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        receive();
    }
    // Connections and managers are pointed at this port.
    uint16_t port() const { return socket.local_endpoint().port(); }
    // Each completion handles one datagram and re-arms. Any error ends the chain, including the
    // abort when the socket closes as the relay is destroyed.
    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [this](const boost::system::error_code& ec, size_t n) {
                                      if (ec) return;
                                      // Only the first n bytes of the shared buffer belong to this
                                      // datagram.
                                      onDatagram(Bytes(buffer.begin(), buffer.begin() + long(n)), sender);
                                      receive();
                                  });
    }
    void onDatagram(Bytes d, const udp::endpoint& from) {
        // Seven-byte datagrams with this first byte are handled as pings and counted per client
        // port, whether or not they are echoed.
        if (d.size() == 7 && d[0] == 0x8C) {
            ++pings[from.port()];
            if (junkForPings) {
                // The three-byte reply is neither an echo nor a connect answer. The client hears
                // from the relay but gets no round-trip sample, so its averages stay unmeasured.
                reply(Bytes{1, 2, 3}, from);
                return;
            }
            auto it = rtt.find(from.port());
            // Bytes 3 to 6 hold a big-endian 32-bit value. The scripted round trip for that port,
            // or `defaultRtt`, is subtracted from it before the datagram goes back. For example,
            // 1000 with the default 20 is echoed as 980, which lets the tests make one port look
            // slower than the others.
            uint32_t t = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
            t -= it == rtt.end() ? defaultRtt : it->second;
            d[3] = uint8_t(t >> 24), d[4] = uint8_t(t >> 16), d[5] = uint8_t(t >> 8), d[6] = uint8_t(t);
            reply(d, from);
            return;
        }
        // Connect requests start with these three bytes. A copy is unscrambled in place, and the
        // option is parsed from offset 6 onward.
        if (d.size() > 6 && d[0] == 0 && d[1] == 0xAE && d[2] == 0xDB) {
            std::vector<uint8_t> frame = d;
            scramblePayload(std::span<uint8_t>(frame));
            DataChannelProtocol::DataOption option;
            option.ParseFromArray(frame.data() + 6, int(frame.size() - 6));
            connects.push_back(option);
            // `clients[i]` is the sender of `connects[i]`. Tests use these endpoints to set
            // per-port round trips and to send to one particular connection.
            clients.push_back(from);
            // A deaf relay records the request but never answers, so no connection becomes
            // established.
            if (!deaf) send(kcpAnswer(DataChannelProtocol::SEC_SUCCESS), from);
            return;
        }
        // Every other datagram of 24 bytes or more is counted as a KCP segment. The stream id is
        // read little-endian from bytes 4 and 5: 0x2C and 0x01 give 300.
        if (d.size() >= 24) {
            streams[from.port()].insert(uint16_t(d[4] | d[5] << 8));
            ++segments[from.port()];
            // The largest size seen lets a test check that a segment reached exactly 1400 bytes
            // and that nothing longer ever went out.
            largestSegment = std::max(largestSegment, d.size());
        }
    }
    // Send errors are ignored, so replying to a client that has gone away does nothing.
    void reply(const Bytes& d, const udp::endpoint& to) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(d), to, 0, ignored);
    }
    void send(const BufferPtr& b, const udp::endpoint& to) {
        reply(Bytes(b->c_data(), b->c_data() + b->size()), to);
    }
    // Sums the segments over all client ports. A test compares this total before and after a send
    // to see that something new went out.
    int allSegments() const {
        int n = 0;
        for (const auto& [port, count] : segments) n += count;
        return n;
    }

    udp::socket socket;
    udp::endpoint sender;
    // 65536 bytes holds any UDP datagram whole.
    std::array<uint8_t, 65536> buffer{};
    bool deaf = false;
    bool junkForPings = false;
    // Used for every client port that has no entry in `rtt`.
    uint32_t defaultRtt = 20;
    std::map<uint16_t, uint32_t> rtt;
    std::map<uint16_t, int> pings, segments;
    size_t largestSegment = 0;
    std::map<uint16_t, std::set<uint16_t>> streams;
    std::vector<DataChannelProtocol::DataOption> connects;
    std::vector<udp::endpoint> clients;
};

class KcpTunnelTest : public ::testing::Test {
protected:
    // The clock is put in manual mode before anything is created, so every timer and timestamp
    // from then on follows `AsioClock::advance` and not wall time.
    void SetUp() override {
        AsioClock::setManual(true);
        AsioClock::advance(TimeType(100 * 1024));  // clear of the clock's start
        m_io = std::make_shared<asio::io_context>();
        m_relay = std::make_unique<ScriptedRelay>(*m_io);
    }
    // The manager stops and the connections close first. `settle` then runs their aborted handlers
    // while the relay and the io_context still exist. Only after that are the relay and the
    // context destroyed, and the clock set back to real time.
    void TearDown() override {
        if (m_mgr) m_mgr->stop();
        m_mgr.reset();
        for (auto& c : m_connections) c->close();
        m_connections.clear();
        settle();
        m_relay.reset();
        m_io.reset();
        AsioClock::setManual(false);
    }

    // Real time for loopback datagrams, with the virtual clock standing still.
    void settle() { hxtest::runIoFor(*m_io, 10ms); }
    // Polls `done` every 2 ms of real time for up to 20 s and returns whether it became true.
    bool settleUntil(const std::function<bool()>& done) { return hxtest::runIoUntil(*m_io, done, 20s, 2ms); }

    // Virtual time until the manager's counter shows `tick` (the timer re-arms
    // from the step that ran it, so whole seconds drift a little).
    void advanceToTick(int tick) {
        // Compares the tick together with the completed cycles (`kCycle` ticks each), so a target
        // beyond one cycle, such as 35, is still reached. At most 20000 steps of 64 units are
        // taken.
        for (int i = 0; i < 20000 && m_mgr->getTick() + kCycle * m_mgr->getCycle() < tick; ++i) {
            AsioClock::advance(TimeType(64));
            // `restart` is needed because an io_context that ran out of work stays stopped until
            // it is restarted.
            m_io->restart();
            m_io->poll();
            // One real millisecond lets loopback datagrams from this step arrive before the clock
            // moves on.
            m_io->run_for(1ms);
        }
        settle();
    }
    static constexpr int kCycle = KcpTunnelMgr::kCycleTicks;

    // Each connection gets its own socket connected to the relay, which gives it its own client
    // port in the relay's per-port maps. When `received` is given, every packet the connection
    // delivers is recorded with its stream id. Keeping the connection in `m_connections` lets
    // TearDown close it.
    std::shared_ptr<UdpTunnelKcpConnection> connection(
        std::vector<std::pair<Bytes, uint16_t>>* received = nullptr) {
        auto socket = std::make_shared<udp::socket>(*m_io);
        socket->open(udp::v4());
        socket->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), m_relay->port()));
        auto c = std::make_shared<UdpTunnelKcpConnection>([received](BufferPtr packet, uint16_t id) {
            if (received)
                received->emplace_back(Bytes(packet->c_data(), packet->c_data() + packet->size()), id);
        });
        PbOptionInfo option;
        option.setConnectId("guid-1");
        // The 1 passed here is the connection type that `getType` later reports.
        EXPECT_TRUE(c->init(1, 1400, "guid-1", option, "127.0.0.1", m_relay->port(), socket, m_io));
        m_connections.push_back(c);
        return c;
    }

    // The manager is only built here; each test calls `run` itself, and `target` is the pool size
    // it asks for.
    std::shared_ptr<KcpTunnelMgr> manager(uint32_t target) {
        PbOptionInfo option;
        option.setConnectId("guid-1");
        option.setMtu(1400);
        m_mgr = std::make_shared<KcpTunnelMgr>(1, nullptr, "guid-1", 1400, option, "127.0.0.1",
                                               m_relay->port(), target);
        return m_mgr;
    }
    uint32_t established() const { return m_mgr->aliveCount(); }

    std::shared_ptr<asio::io_context> m_io;
    std::unique_ptr<ScriptedRelay> m_relay;
    std::shared_ptr<KcpTunnelMgr> m_mgr;
    std::vector<std::shared_ptr<UdpTunnelKcpConnection>> m_connections;
};

}  // namespace

TEST_F(KcpTunnelTest, ConnectRequestAnnouncesTheConversationAndTheAnswerEstablishes) {
    // Construction sends the first connect request; the relay's answer is what establishes the
    // connection.
    auto c = connection();
    EXPECT_EQ(c->getType(), 1u);
    ASSERT_TRUE(settleUntil([&] { return c->isEstablished(); }));
    ASSERT_EQ(m_relay->connects.size(), 1u);
    EXPECT_TRUE(m_relay->connects[0].kcp_tunnel_on());
    EXPECT_EQ(m_relay->connects[0].kcp_conv(), c->getConversationId());
    // Resent requests carry the same conversation, at most three times.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->sendConnectMsg());
    EXPECT_FALSE(c->sendConnectMsg());
    settleUntil([&] { return m_relay->connects.size() == 4; });
    ASSERT_EQ(m_relay->connects.size(), 4u);
    EXPECT_EQ(m_relay->connects[3].kcp_conv(), c->getConversationId());
}

TEST_F(KcpTunnelTest, DatagramsOf24BytesOrMoreGoToKcpShorterOnesArePlain) {
    auto c = connection();
    ASSERT_TRUE(settleUntil([&] { return c->isEstablished(); }));
    // A close request of 24 bytes is a KCP segment to the connection (KCP drops it).
    EXPECT_TRUE(c->readMessageCallBack(kcpAnswer(DataChannelProtocol::SEC_CLOSE, 24)));
    EXPECT_TRUE(c->isEstablished());
    // A ping echo updates the round trip.
    BufferPtr echo = udpTunnelUtils::buildPingPacket();
    // The ping was built at the current virtual time and is read 31 units later, which yields a
    // measured round trip.
    AsioClock::advance(TimeType(31));
    c->readMessageCallBack(echo);
    EXPECT_NE(c->getRtt(), UdpTunnelConnection::kUnmeasured);
    EXPECT_LT(c->getRtt(), 999u);
    // At 23 bytes it is a plain close request.
    EXPECT_TRUE(c->readMessageCallBack(kcpAnswer(DataChannelProtocol::SEC_CLOSE, 23)));
    EXPECT_EQ(c->getState(), UdpTunnelConnection::kShutdown);
}

TEST_F(KcpTunnelTest, KcpMessagesReachTheCallbackWithTheirStreamId) {
    std::vector<std::pair<Bytes, uint16_t>> received;
    auto c = connection(&received);
    ASSERT_TRUE(settleUntil([&] { return c->isEstablished(); }));
    // A control packet: the bare hop frame, without its 9-byte header.
    BufferPtr hop = kcpAnswer(DataChannelProtocol::SEC_SUCCESS);
    const Bytes hopBytes(hop->c_data(), hop->c_data() + hop->size());
    // `setID` tags the hop frame with stream 7. The callback must receive the id separately and
    // the untagged frame byte for byte.
    BufferPtr control = udpTunnelUtils::setID(hop, 7);
    ASSERT_TRUE(control);
    c->onKcpMessage(control);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second, 7);
    EXPECT_EQ(received[0].first, hopBytes);
    // A multi-link datagram keeps its id inside.
    BufferPtr data = multiLinkFrame(40);
    BufferPtr tagged = udpTunnelUtils::setID(data, 300);
    c->onKcpMessage(tagged);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].second, 300);
    // Neither tunnel packet nor close: dropped. A close request: shut down.
    c->onKcpMessage(bytesOf({0x12, 0x34, 0x56}));
    EXPECT_EQ(received.size(), 2u);
    EXPECT_TRUE(c->isEstablished());
    c->onKcpMessage(kcpAnswer(DataChannelProtocol::SEC_CLOSE));
    EXPECT_EQ(c->getState(), UdpTunnelConnection::kShutdown);
}

TEST_F(KcpTunnelTest, AnOverLongMessageIsLostAloneAndSendsAnswerFalseAfterClose) {
    auto c = connection();
    ASSERT_TRUE(settleUntil([&] { return c->isEstablished(); }));
    // `sendStreamMsg` uses stream 5 and `sendMsg` uses stream 0. The relay's set for this client
    // port must end up holding exactly these two ids.
    EXPECT_TRUE(c->sendStreamMsg(multiLinkFrame(100), 5));
    EXPECT_TRUE(c->sendMsg(multiLinkFrame(100)));
    ASSERT_TRUE(settleUntil([&] {
        return m_relay->streams.begin() != m_relay->streams.end() &&
               m_relay->streams.begin()->second.size() == 2;
    }));
    EXPECT_EQ(m_relay->streams.begin()->second, (std::set<uint16_t>{0, 5}));
    // Too long for one KCP message: lost, and the connection is still good.
    EXPECT_TRUE(c->sendStreamMsg(multiLinkFrame(4000), 5));
    EXPECT_TRUE(c->sendMsg(multiLinkFrame(4000)));

    c->tunningMtu(1400);
    EXPECT_EQ(c->getMtu(), 1400);
    c->tunningMtu(1200);
    EXPECT_EQ(c->getMtu(), 1200);

    // Once closed, the KCP client is gone, sends and reads report false, and `tunningMtu` no
    // longer changes the MTU: it stays at 1200, not 1000.
    c->close();
    EXPECT_FALSE(c->getKcpClient());
    EXPECT_FALSE(c->sendMsg(multiLinkFrame(100)));
    EXPECT_FALSE(c->sendStreamMsg(multiLinkFrame(100), 5));
    c->tunningMtu(1000);
    EXPECT_EQ(c->getMtu(), 1200);
    EXPECT_FALSE(c->readMessageCallBack(kcpAnswer(DataChannelProtocol::SEC_SUCCESS)));
}

TEST_F(KcpTunnelTest, AnEstablishedConnectionKeepsReadingAfterAPortUnreachable) {
    auto c = connection();
    ASSERT_TRUE(settleUntil([&] { return c->isEstablished(); }));
    ASSERT_EQ(m_relay->clients.size(), 1u);
    // The client's endpoint is saved before the relay is destroyed, so the rebuilt relay can send
    // back to the same client port.
    const udp::endpoint client = m_relay->clients[0];
    const uint16_t port = m_relay->port();
    // The relay's port closes for a moment: the next datagram comes back as
    // an ICMP port unreachable, which the pending receive reports.
    m_relay.reset();
    // With nothing bound on the relay port, this ping triggers the port-unreachable error on the
    // connection's pending receive.
    ASSERT_TRUE(c->sendRawUdpMsg(udpTunnelUtils::buildPingPacket()));
    settle();
    m_relay = std::make_unique<ScriptedRelay>(*m_io, port);
    m_relay->send(udpTunnelUtils::buildPingPacket(), client);
    // The round trip can only become measured if the connection re-armed its receive after that
    // error.
    EXPECT_TRUE(settleUntil([&] { return c->getRtt() < UdpTunnelConnection::kUnmeasured; }))
        << "the echo sent after the relay came back was never read";
    EXPECT_TRUE(c->isEstablished());
}

TEST_F(KcpTunnelTest, StopOnANeverRunManagerOnlyLogs) {
    auto mgr = manager(2);
    mgr->stop();
    EXPECT_FALSE(mgr->isRunning());
    EXPECT_TRUE(mgr->connections().empty());
    EXPECT_FALSE(mgr->isKcpTunnelAvailable());
    // A socket the manager never bound reports `kUnknownStream`.
    EXPECT_EQ(mgr->getSessionId(std::make_shared<MultiLinkUdpSocket>()), KcpTunnelMgr::kUnknownStream);
}

TEST_F(KcpTunnelTest, FirstTickAddsASpareAndTheEleventhRetiresTheSlowest) {
    auto mgr = manager(2);
    // `run` opens `target` connections at once, two here, before any tick.
    mgr->run(m_io);
    settle();
    ASSERT_EQ(mgr->connections().size(), 2u);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    advanceToTick(1);
    // With both connections established at tick 1, the pool adds one spare, making three.
    ASSERT_EQ(mgr->connections().size(), 3u) << "both established at the first tick: a spare";
    ASSERT_TRUE(settleUntil([&] { return established() == 3; }));
    ASSERT_EQ(m_relay->clients.size(), 3u);
    // Client order at the relay is taken to match the pool's connection order, so
    // `connections()[1]` is the connection whose port is given 200, the slowest.
    m_relay->rtt[m_relay->clients[0].port()] = 20;
    m_relay->rtt[m_relay->clients[1].port()] = 200;
    m_relay->rtt[m_relay->clients[2].port()] = 30;
    const auto slowest = mgr->connections()[1];
    advanceToTick(10);
    EXPECT_EQ(mgr->connections().size(), 3u);
    EXPECT_TRUE(mgr->retired().empty());
    // Ticks 2 to 10 gave every connection measured averages, yet nothing retires before tick 11.
    for (const auto& c : mgr->connections()) EXPECT_NE(c->getAvgRtt(), UdpTunnelConnection::kUnmeasured);
    advanceToTick(11);
    ASSERT_EQ(mgr->retired().size(), 1u);
    EXPECT_EQ(mgr->retired()[0], slowest);
    EXPECT_EQ(mgr->connections().size(), 2u);
}

TEST_F(KcpTunnelTest, NothingRetiresWhileEveryAverageIsUnmeasured) {
    // With every ping answered by junk, no average is ever measured.
    m_relay->junkForPings = true;  // answers keep the connections alive, but give no samples
    auto mgr = manager(2);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    advanceToTick(1);
    ASSERT_TRUE(settleUntil([&] { return established() == 3; }));
    advanceToTick(11);
    // Tick 11 finds no measured average to compare, so all three connections stay.
    EXPECT_EQ(mgr->connections().size(), 3u);
    EXPECT_TRUE(mgr->retired().empty());
}

TEST_F(KcpTunnelTest, FirstTickWithoutEstablishedConnectionsMakesTargetPlusOne) {
    // Nothing establishes. At tick 1 the pool adds target + 1, so 2 + 3 = 5 connections.
    m_relay->deaf = true;
    auto mgr = manager(2);
    mgr->run(m_io);
    settle();
    advanceToTick(1);
    EXPECT_EQ(mgr->connections().size(), 5u);
    EXPECT_FALSE(mgr->isKcpTunnelAvailable());
}

TEST_F(KcpTunnelTest, AConnectionTheRelayClosesIsPassedOverAndLeavesAsAZombie) {
    auto mgr = manager(2);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    auto link = std::make_shared<MultiLinkUdpSocket>();
    const auto closed = mgr->connections()[0];
    // Only the first client's connection receives the close answer.
    m_relay->send(kcpAnswer(DataChannelProtocol::SEC_CLOSE), m_relay->clients[0]);
    ASSERT_TRUE(settleUntil([&] { return closed->getState() == UdpTunnelConnection::kShutdown; }));
    BufferPtr frame = multiLinkFrame(64);
    // Both sends skip the shut-down connection: the second client gets the segments and the first
    // gets none.
    EXPECT_EQ(mgr->sendMsgOnNewStream(frame, link), 64u);
    EXPECT_EQ(mgr->sendMsg(frame, link), 64u);
    ASSERT_TRUE(settleUntil([&] { return m_relay->segments[m_relay->clients[1].port()] >= 2; }));
    EXPECT_EQ(m_relay->segments[m_relay->clients[0].port()], 0);
    // Silent for 30 s, the zombie check at tick 34 takes it out.
    advanceToTick(35);
    for (const auto& c : mgr->connections())
        EXPECT_NE(c, closed) << "tick " << mgr->getTick() << " cycle " << mgr->getCycle() << " silent "
                             << closed->get_connection_last() << " pings sent " << closed->getPingsSent();
    EXPECT_EQ(closed->getState(), UdpTunnelConnection::kClosed);
    EXPECT_TRUE(mgr->isKcpTunnelAvailable());
}

TEST_F(KcpTunnelTest, WhenAllRefuseOneNewConnectionAndNoneMoreWithin1001Ms) {
    auto mgr = manager(2);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    auto link = std::make_shared<MultiLinkUdpSocket>();
    EXPECT_EQ(mgr->sendMsgOnNewStream(multiLinkFrame(64), link), 64u);
    const auto before = mgr->connections();
    // Established, but their KCP clients are gone: every connection refuses.
    for (const auto& c : before) c->getKcpClient()->close();
    // When every connection refuses, the send returns 0, all of them are retired, and exactly one
    // new connection is opened.
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), link), 0u);
    EXPECT_EQ(mgr->retired(), before);
    ASSERT_EQ(mgr->connections().size(), 1u);
    // After 1000 units the new connection is still unanswered. The pool must not open another,
    // because fewer than 1001 units have passed.
    AsioClock::advance(TimeType(1000));
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), link), 0u) << "the new connection is not established yet";
    EXPECT_EQ(mgr->connections().size(), 1u);
    // At 1100 units the 1001 mark is passed, so a second new connection is opened.
    AsioClock::advance(TimeType(100));
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), link), 0u);
    EXPECT_EQ(mgr->connections().size(), 2u) << "1001 ms later, another";
}

// A frame too long for one KCP message is lost on its own: the connections
// that refused it stay in the pool and carry the next frame.
TEST_F(KcpTunnelTest, AFrameOverTheLimitCostsOnlyItself) {
    auto mgr = manager(2);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    auto link = std::make_shared<MultiLinkUdpSocket>();
    ASSERT_EQ(mgr->sendMsgOnNewStream(multiLinkFrame(64), link), 64u);
    const auto pool = mgr->connections();
    // One segment of the 1400-byte MTU, less the 2-byte id put into the frame.
    const size_t limit = 1400 - kcpext::IKCP_OVERHEAD - 2;
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(limit), link), limit);
    ASSERT_TRUE(settleUntil([&] { return m_relay->largestSegment == 1400; })) << m_relay->largestSegment;

    // One byte more cannot fit. The send is refused, but no connection is retired, and the pool
    // compares equal to the copy taken before.
    mgr->sendMsg(multiLinkFrame(limit + 1), link);
    EXPECT_TRUE(mgr->connections() == pool) << mgr->retired().size() << " retired";
    EXPECT_TRUE(mgr->retired().empty());
    const int before = m_relay->allSegments();
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), link), 64u);
    EXPECT_TRUE(settleUntil([&] { return m_relay->allSegments() > before; }));
    EXPECT_EQ(m_relay->largestSegment, 1400u) << "nothing of the long frame went out";
}

TEST_F(KcpTunnelTest, StreamBindingsCapAvailabilityAndUnbindReleasesOnlyItsOwn) {
    auto mgr = manager(2);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 2; }));
    std::vector<std::shared_ptr<MultiLinkUdpSocket>> links;
    std::set<uint32_t> ids;
    BufferPtr hop = kcpAnswer(DataChannelProtocol::SEC_SUCCESS);
    // Each of 999 links gets a distinct nonzero stream id, and the tunnel stays available with 999
    // bound.
    for (int i = 0; i < 999; ++i) {
        links.push_back(std::make_shared<MultiLinkUdpSocket>());
        mgr->sendMsgOnNewStream(hop, links.back());
        ids.insert(mgr->getSessionId(links.back()));
    }
    EXPECT_EQ(ids.size(), 999u);
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_TRUE(mgr->isKcpTunnelAvailable());
    links.push_back(std::make_shared<MultiLinkUdpSocket>());
    // The thousandth binding makes the tunnel unavailable.
    mgr->sendMsgOnNewStream(hop, links.back());
    EXPECT_FALSE(mgr->isKcpTunnelAvailable());

    const uint32_t kept = mgr->getSessionId(links[6]);
    // Unbinding one link frees only its own id. The count falls back to 999, availability returns,
    // and `links[6]` keeps its id and can still send.
    mgr->unbindClient(links[5]);
    EXPECT_EQ(mgr->boundStreams(), 999u);
    EXPECT_EQ(mgr->getSessionId(links[5]), KcpTunnelMgr::kUnknownStream);
    EXPECT_EQ(mgr->getSessionId(links[6]), kept);
    EXPECT_TRUE(mgr->isKcpTunnelAvailable());
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), links[6]), 64u);
}

TEST_F(KcpTunnelTest, NewStreamsSkipZeroAndIdsStillBound) {
    auto mgr = manager(1);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 1; }));
    // Stream ids come from the shared counter of the `UdpTunnel` instance, so winding it here
    // changes the ids the manager is handed next.
    auto tunnel = UdpTunnel::getInstance();
    auto first = std::make_shared<MultiLinkUdpSocket>();
    mgr->sendMsgOnNewStream(multiLinkFrame(64), first);
    const uint32_t taken = mgr->getSessionId(first);
    ASSERT_NE(taken, 0u);
    // Wind the shared counter so that its next ids are 0, then `taken`.
    while (tunnel->generateSessionId() != 0xFFFF) {
    }
    while (tunnel->generateSessionId() != uint16_t(taken - 1)) {
    }
    auto second = std::make_shared<MultiLinkUdpSocket>();
    mgr->sendMsgOnNewStream(multiLinkFrame(64), second);
    // The new stream must have skipped the ids it was handed that were 0 or `taken`.
    const uint32_t next = mgr->getSessionId(second);
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, taken);
    // An unbound socket's frames go on stream 0.
    EXPECT_EQ(mgr->sendMsg(multiLinkFrame(64), std::make_shared<MultiLinkUdpSocket>()), 64u);
    ASSERT_TRUE(settleUntil([&] { return m_relay->streams[m_relay->clients[0].port()].count(0) == 1; }));
}

TEST_F(KcpTunnelTest, RepliesReachTheBoundLinkOthersAreDropped) {
    auto mgr = manager(1);
    mgr->run(m_io);
    ASSERT_TRUE(settleUntil([&] { return established() == 1; }));
    auto link = std::make_shared<MultiLinkUdpSocket>();
    mgr->sendMsgOnNewStream(kcpAnswer(DataChannelProtocol::SEC_SUCCESS), link);
    const uint16_t id = uint16_t(mgr->getSessionId(link));
    // A reply on an id no link holds does not reach the link, and the 200-byte junk on that id is
    // dropped as well.
    mgr->onKcpTunnelResPacket(kcpAnswer(DataChannelProtocol::SEC_SUCCESS), uint16_t(id + 1));
    EXPECT_FALSE(link->isConnected());
    mgr->onKcpTunnelResPacket(bytesOf(Bytes(200, 0xEE)), uint16_t(id + 1));
    // Only a reply on the bound id connects the link.
    mgr->onKcpTunnelResPacket(kcpAnswer(DataChannelProtocol::SEC_SUCCESS), id);
    EXPECT_TRUE(link->isConnected());
}
