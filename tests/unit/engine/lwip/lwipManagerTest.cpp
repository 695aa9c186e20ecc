// The lwIP manager on hand-built tun packets: the interface "ho0" answering
// for any destination, the catch-all pcbs refusing every flow for now, the
// interface output to the device, the timers in virtual time, a failed start
// that undoes itself and a teardown that leaves lwIP empty for the next user.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/exceptionBase.h"
#include "engine/common/tickTock.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "tests/unit/engine/config/logCapture.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipManager;

constexpr uint32_t kGameId = 7;

// The device side of the run: keeps what the stack writes to it.
class RecordingHub : public hxproxy::IntermediaryBase {
public:
    struct Message {
        hxproxy::TunMessageType type;
        Bytes packet;
        uint32_t gameId;
    };
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        messages.push_back({type, buffer ? Bytes(buffer->c_data(), buffer->c_data_end()) : Bytes(), gameId});
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                hxproxy::EndPointAdapter local,
                                                                uint32_t gameId) override {
        asked.push_back({remote, local, gameId});
        return {};
    }
    struct Ask {
        hxproxy::EndPointAdapter remote;
        hxproxy::EndPointAdapter local;
        uint32_t gameId;
    };
    std::vector<Message> messages;
    std::vector<Ask> asked;
};

hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

std::string addressAt(const Bytes& p, size_t at) {
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." + std::to_string(p[at + 2]) + "." +
           std::to_string(p[at + 3]);
}

struct TcpSeen {
    std::string src, dst;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
};

uint32_t get32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

bool parseTcp(const Bytes& p, TcpSeen& out) {
    if (p.size() < 40 || p[9] != kTcp) return false;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    out = {addressAt(p, 12),   addressAt(p, 16),   get16(&p[ihl]), get16(&p[ihl + 2]),
           get32(&p[ihl + 4]), get32(&p[ihl + 8]), p[ihl + 13]};
    return true;
}

size_t listLength(const struct tcp_pcb* pcb) {
    size_t n = 0;
    for (; pcb; pcb = pcb->next) ++n;
    return n;
}

class LwipManagerTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        hub = std::make_shared<RecordingHub>();
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
    }
    void TearDown() override {
        // Whatever a test left up goes down, so that the next finds lwIP empty.
        for (auto& m : managers) m->deInitial();
        // A refused connection's input lets go of itself on the loop.
        drain();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::AsioClock::setManual(false);
        EXPECT_EQ(netif_default, nullptr);
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        EXPECT_EQ(tcp_active_pcbs, nullptr);
        EXPECT_EQ(udp_pcbs, nullptr);
        EXPECT_EQ(raw_pcbs, nullptr);
        LogCapture::TearDown();
    }

    std::shared_ptr<LwipManager> makeManager() {
        auto m = std::make_shared<LwipManager>(io);
        m->setIntermediary(hub);
        managers.push_back(m);
        return m;
    }
    std::shared_ptr<LwipManager> startManager() {
        auto m = makeManager();
        m->initial(kGameId);
        return m;
    }
    // Virtual time since the timers were armed. Stops at every expiry of
    // `periods` and runs exactly the waits due there, so that each re-arms at
    // its own expiry however slowly the machine runs the loop.
    void advanceTo(int64_t target) {
        for (int64_t t = position + 1; t <= target; ++t) {
            int due = 0;
            for (int64_t p : periods) due += t % p == 0 ? 1 : 0;
            if (!due) continue;
            hxproxy::AsioClock::advance(hxproxy::TimeType(t - position));
            position = t;
            for (int i = 0; i < due; ++i) {
                io->restart();
                ASSERT_EQ(io->run_one_for(std::chrono::seconds(10)), 1u) << "no timer fired at " << t;
            }
        }
        hxproxy::AsioClock::advance(hxproxy::TimeType(target - position));
        position = target;
    }
    // Runs the cancelled waits of stopped timers.
    void drain() {
        io->restart();
        io->poll();
    }
    std::vector<TcpSeen> tcpSent() const {
        std::vector<TcpSeen> out;
        for (const auto& m : hub->messages) {
            TcpSeen seen;
            if (parseTcp(m.packet, seen)) out.push_back(seen);
        }
        return out;
    }
    // A SYN from the application, then its ACK of the stack's SYN|ACK.
    TcpSeen handshake(LwipManager& m, const char* dst, uint16_t dport) {
        m.recvFromTun(bufferOf(tcp("10.10.10.2", 40000, dst, dport, kSyn, 1000)));
        auto sent = tcpSent();
        if (sent.empty()) return {};
        const TcpSeen synAck = sent.back();
        m.recvFromTun(bufferOf(tcp("10.10.10.2", 40000, dst, dport, kAck, 1001, synAck.seq + 1)));
        return synAck;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<RecordingHub> hub;
    std::vector<std::shared_ptr<LwipManager>> managers;
    std::vector<int64_t> periods{255, 1024};
    int64_t position = 0;
};

TEST_F(LwipManagerTest, TcpToAnyAddressIsAnsweredAsThatAddressThenTheAcceptResets) {
    auto m = startManager();
    ASSERT_TRUE(m->isInitialized());
    ASSERT_NE(netif_find("ho0"), nullptr);

    const TcpSeen synAck = handshake(*m, "198.51.100.7", 443);
    EXPECT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(synAck.src, "198.51.100.7");
    EXPECT_EQ(synAck.sport, 443);
    EXPECT_EQ(synAck.dst, "10.10.10.2");
    EXPECT_EQ(synAck.dport, 40000);
    EXPECT_EQ(synAck.ack, 1001u);

    const auto sent = tcpSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].flags & kRst);
    EXPECT_EQ(sent[1].src, "198.51.100.7");
    for (const auto& message : hub->messages) {
        EXPECT_EQ(message.type, hxproxy::TunMessageType::kPacketToDevice);
        EXPECT_EQ(message.gameId, kGameId);
    }
    // The refused connection is gone from lwIP.
    EXPECT_EQ(tcp_active_pcbs, nullptr);
}

TEST_F(LwipManagerTest, OtherFlowsAreRefusedSilently) {
    auto m = startManager();
    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"udp datagram", udp("10.10.10.2", 5353, "203.0.113.5", 53, "query"), nullptr},
        {"echo request", echo("10.10.10.2", "203.0.113.5", 0x4242), nullptr},
        {"other protocol", ipv4("10.10.10.2", "203.0.113.5", kGre, Bytes(8, 0)), nullptr},
        {"ipv6", ipv6Packet(), "tun read: input failed"},
    };
    for (const auto& c : cases) {
        const size_t before = c.logged ? count(c.logged) : 0;
        m->recvFromTun(bufferOf(c.packet));
        EXPECT_TRUE(hub->messages.empty()) << c.name;
        if (c.logged) {
            EXPECT_EQ(count(c.logged), before + 1) << c.name;
        }
    }
    EXPECT_EQ(udp_hashed_pcbs, nullptr);
}

TEST_F(LwipManagerTest, PacketsOutsideTheRunAreDropped) {
    auto m = makeManager();
    m->recvFromTun(bufferOf(tcp("10.10.10.2", 40000, "198.51.100.7", 443, kSyn, 1)));
    EXPECT_EQ(count("lwip manager has not been initial while receiving data!"), 1u);
    m->initial(kGameId);
    m->deInitial();
    m->recvFromTun(bufferOf(tcp("10.10.10.2", 40000, "198.51.100.7", 443, kSyn, 1)));
    EXPECT_EQ(count("lwip manager has not been initial while receiving data!"), 2u);
    EXPECT_TRUE(hub->messages.empty());
}

TEST_F(LwipManagerTest, OutputWithoutTheDeviceIsLost) {
    auto m = startManager();
    m->setIntermediary(nullptr);
    m->recvFromTun(bufferOf(tcp("10.10.10.2", 40000, "198.51.100.7", 443, kSyn, 1)));
    EXPECT_EQ(count("contruct buffer from pbuf failed"), 1u);
    EXPECT_TRUE(hub->messages.empty());
}

TEST_F(LwipManagerTest, StartsAgainInOneProcess) {
    auto first = startManager();
    first->deInitial();
    first->deInitial();
    EXPECT_EQ(count("lwip manager deinitial"), 2u);
    EXPECT_EQ(netif_find("ho0"), nullptr);

    // A new manager, as the next run makes one, and the same one again (the
    // teardown let go of the device, as at the end of a run).
    for (auto m : {makeManager(), first}) {
        hub->messages.clear();
        m->setIntermediary(hub);
        ASSERT_NO_THROW(m->initial(kGameId));
        EXPECT_NE(netif_find("ho0"), nullptr);
        EXPECT_EQ(handshake(*m, "198.51.100.7", 443).flags, kSyn | kAck);
        m->deInitial();
    }
}

TEST_F(LwipManagerTest, SharedStackHoldsTheInterfaceUntilItGoesDown) {
    auto* stack = hxproxy::LwipStack::instance();
    stack->netifInitialize(io, addr("10.20.0.2"), addr("10.20.0.1"), addr("255.255.255.0"), nullptr);
    ASSERT_TRUE(stack->isInitialized());

    auto m = makeManager();
    try {
        m->initial(kGameId);
        FAIL() << "initial succeeded beside the shared stack";
    } catch (const hxproxy::ExceptionBase& e) {
        EXPECT_EQ(e.code(), 201004);
        EXPECT_STREQ(e.what(), "netif init failed");
    }
    EXPECT_EQ(count("netif_add failed"), 1u);
    EXPECT_FALSE(m->isInitialized());
    // The stack's interface and its pcbs are not the manager's to undo.
    EXPECT_NE(netif_find("ho1"), nullptr);
    struct tcp_pcb* theirs = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(tcp_bind_to_netif(theirs, "ho1"), ERR_OK);
    m->deInitial();
    EXPECT_EQ(count("lwip manager deinitial"), 1u);
    EXPECT_NE(netif_find("ho1"), nullptr);
    EXPECT_EQ(tcp_bound_pcbs, theirs);
    tcp_close(theirs);

    stack->netifDeinitialize();
    ASSERT_NO_THROW(m->initial(kGameId));
    EXPECT_NE(netif_find("ho0"), nullptr);
}

TEST_F(LwipManagerTest, FailedStartUndoesWhatItSetUp) {
    // Another listener holds the catch-all name: the TCP set-up fails after
    // the interface came up.
    struct tcp_pcb* squatter = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(tcp_bind_to_netif(squatter, "ho0"), ERR_OK);
    squatter = tcp_listen(squatter);
    ASSERT_NE(squatter, nullptr);

    auto m = makeManager();
    try {
        m->initial(kGameId);
        FAIL() << "initial succeeded";
    } catch (const hxproxy::ExceptionBase& e) {
        EXPECT_EQ(e.code(), 201004);
        EXPECT_STREQ(e.what(), "tcp init failed");
    }
    EXPECT_EQ(count("tcp_bind_to_netif failed"), 1u);
    EXPECT_EQ(netif_default, nullptr);
    EXPECT_EQ(udp_pcbs, nullptr);
    EXPECT_EQ(raw_pcbs, nullptr);
    EXPECT_EQ(tcp_bound_pcbs, nullptr);
    EXPECT_EQ(listLength(reinterpret_cast<struct tcp_pcb*>(tcp_listen_pcbs.listen_pcbs)), 1u);
    m->deInitial();
    tcp_close(squatter);

    ASSERT_NO_THROW(m->initial(kGameId));
    EXPECT_EQ(handshake(*m, "198.51.100.7", 443).flags, kSyn | kAck);
}

TEST_F(LwipManagerTest, TeardownLeavesNoPcbBehind) {
    auto m = startManager();
    // A half-open connection whose final ACK never came, its argument the manager.
    m->recvFromTun(bufferOf(tcp("10.10.10.2", 40001, "198.51.100.7", 443, kSyn, 1)));
    ASSERT_EQ(listLength(tcp_active_pcbs), 1u);
    EXPECT_EQ(tcp_active_pcbs->callback_arg, m.get());
    // Per-flow pcbs that refused flows would leave.
    struct udp_pcb* hashed = udp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(udp_bind_netif_flags(hashed, netif_default, 1), ERR_OK);
    const ip_addr_t app = ipAddr("10.10.10.2");
    ASSERT_EQ(udp_connect(hashed, &app, 5353), ERR_OK);
    struct raw_pcb* icmp = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    ASSERT_EQ(raw_bind_netif_flags(icmp, netif_default, 1, 0), ERR_OK);
    struct tcp_pcb* bound = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(tcp_bind(bound, IP4_ADDR_ANY, 8080), ERR_OK);
    ASSERT_NE(udp_hashed_pcbs, nullptr);

    m->deInitial();
    EXPECT_EQ(tcp_active_pcbs, nullptr);
    EXPECT_EQ(tcp_tw_pcbs, nullptr);
    EXPECT_EQ(tcp_bound_pcbs, nullptr);
    EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
    EXPECT_EQ(udp_pcbs, nullptr);
    EXPECT_EQ(udp_hashed_pcbs, nullptr);
    EXPECT_EQ(raw_pcbs, nullptr);
    EXPECT_EQ(netif_default, nullptr);
    // The resets of the aborted connection had nowhere to go.
    EXPECT_EQ(count("contruct buffer from pbuf failed"), 0u);
}

TEST_F(LwipManagerTest, TimersRunInVirtualTime) {
    auto m = startManager();
    const uint64_t seconds = hxproxy::tickTockCounts;
    advanceTo(254);
    EXPECT_EQ(m->getLwipTicks(), 0u);
    advanceTo(255);
    EXPECT_EQ(m->getLwipTicks(), 1u);
    advanceTo(1023);
    EXPECT_EQ(hxproxy::tickTockCounts, seconds);
    EXPECT_EQ(m->getLwipTicks(), 4u);
    advanceTo(1024);
    EXPECT_EQ(hxproxy::tickTockCounts, seconds + 1);
    advanceTo(4 * 1024);
    EXPECT_EQ(hxproxy::tickTockCounts, seconds + 4);
    EXPECT_EQ(m->getLwipTicks(), 16u);

    // The timers end with the run, and the ticks start again with the next.
    m->deInitial();
    drain();
    hxproxy::AsioClock::advance(hxproxy::TimeType(2048));
    io->restart();
    io->run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hxproxy::tickTockCounts, seconds + 4);
    m->initial(kGameId);
    position = 0;
    EXPECT_EQ(m->getLwipTicks(), 0u);
    advanceTo(255);
    EXPECT_EQ(m->getLwipTicks(), 1u);
}

// A first fragment that never completes expires on the 16th reassembly tick
// (an ICMP time-exceeded to its sender): with every fourth lwIP tick and the
// one-second timer both driving reassembly, that is the 8th of each, at 8192.
TEST_F(LwipManagerTest, ReassemblyRunsOnEveryFourthTickAndEverySecond) {
    auto m = startManager();
    Bytes fragment = udp("10.10.10.2", 5353, "203.0.113.5", 53, std::string(64, 'f'));
    fragment[6] = 0x20;  // more fragments, offset 0
    fragment[10] = fragment[11] = 0;
    put16(&fragment[10], fold(sum16(fragment.data(), 20)));
    m->recvFromTun(bufferOf(fragment));
    advanceTo(8191);
    EXPECT_TRUE(hub->messages.empty());
    advanceTo(8192);
    ASSERT_EQ(hub->messages.size(), 1u);
    const Bytes& icmp = hub->messages[0].packet;
    EXPECT_EQ(icmp[9], kIcmp);
    EXPECT_EQ(icmp[20], 11);  // time exceeded
    EXPECT_EQ(addressAt(icmp, 16), "10.10.10.2");
}

// A session's further destination is asked of the run's hub from an
// unspecified local side, in the flow's protocol and tag, for the run's game.
TEST_F(LwipManagerTest, OutputCreatorAsksTheHubForTheRunsGame) {
    auto m = startManager();
    auto remote = std::make_shared<hxproxy::EndPointAdapter>(
        boost::asio::ip::make_address_v4("198.51.100.7"), 3074,
        hxproxy::EndPointAdapter::kProtocolUdp, "tunnel", true, false);
    EXPECT_FALSE(m->createOutputTransport(remote));
    ASSERT_EQ(hub->asked.size(), 1u);
    const auto& ask = hub->asked[0];
    EXPECT_EQ(ask.gameId, kGameId);
    EXPECT_EQ(ask.remote.toString(), "198.51.100.7:3074");
    EXPECT_EQ(ask.remote.getGameId(), kGameId);
    EXPECT_EQ(remote->getGameId(), kGameId);
    EXPECT_EQ(ask.local.getAddressString(), "0.0.0.0");
    EXPECT_EQ(ask.local.getPort(), 0);
    EXPECT_EQ(ask.local.getProtocol(), hxproxy::EndPointAdapter::kProtocolUdp);
    EXPECT_EQ(ask.local.getEndPointType(), "tunnel");
    EXPECT_FALSE(ask.local.getIs4g());
}

TEST_F(LwipManagerTest, TimersNeedASharedOwner) {
    LwipManager unowned(io);
    EXPECT_THROW(unowned.initial(kGameId), std::bad_weak_ptr);
    EXPECT_FALSE(unowned.isInitialized());
    EXPECT_EQ(netif_default, nullptr);
    EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
}

}  // namespace

namespace {

// A TCP port nobody listens on, for a service of the test to take.
uint16_t freeTcpPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

bool tcpListening(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

bool udpBound(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    boost::system::error_code error;
    socket.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return error == boost::asio::error::address_in_use;
}

}  // namespace

TEST_F(LwipManagerTest, TheRedirectServiceRunsWithTheRunWhenAnAddressAndPortAreConfigured) {
    auto* settings = hxproxy::ClientConfigure::instance();
    const uint16_t port = freeTcpPort();
    settings->m_redirectAddress = "127.0.0.1";
    settings->m_redirectPort = port;
    auto m = startManager();
    EXPECT_TRUE(tcpListening(port));
    EXPECT_TRUE(udpBound(port));
    // The one-second timer sweeps it with the stack's own sessions.
    advanceTo(2 * 1024);
    m->deInitial();
    EXPECT_FALSE(tcpListening(port));
    EXPECT_FALSE(udpBound(port));

    // Up again with the next run; without the setting nothing listens.
    m->initial(kGameId);
    EXPECT_TRUE(tcpListening(port));
    m->deInitial();
    settings->m_redirectAddress.clear();
    settings->m_redirectPort = 0;
    auto plain = startManager();
    EXPECT_FALSE(tcpListening(port));
    EXPECT_FALSE(udpBound(port));
}
