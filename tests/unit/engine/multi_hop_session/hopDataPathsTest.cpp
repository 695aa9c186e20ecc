// The hop control session's data side against hx-relay on loopback: the
// flows' data options and outputs, path MTU, the UDP and KCP tunnel set-up,
// and the multi-area and multi-link sessions in virtual time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <deque>
#include <set>

#include "engine/common/bufferManager.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/localControlSession.h"
#include "engine/multi_hop_session/hopTunnelTcp.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/multi_hop_session/multiLinkControlSession.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/ping/mtuDetection.h"
#include "engine/session/localUdp.h"
#include "engine/session/session.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "engine/udptunnel/udpTunnel.h"
#include "tests/unit/engine/multi_hop_session/hopControlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using hxproxy::PbOptionInfo;
using nlohmann::json;
using namespace std::chrono_literals;

// The port the relay echoes UDP datagrams on when started with --echo-ports, and the destination
// of every Flow.
constexpr uint16_t kEchoPort = 7300;

// Game-side input that keeps a copy of each payload the session hands back, so echoes can be
// matched.
class RecordingInput : public FakeInput {
public:
    // Reports the whole buffer as sent; the address argument is ignored.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        return buffer->size();
    }
    std::vector<std::vector<uint8_t>> payloads;
};

class HopDataPathsTest : public HopSessionFixture {
protected:
    // Flows are closed before the sessions they ride are stopped, the extra sessions before the
    // base teardown; the process-wide UdpTunnel is cleared and stopped last, and only in cases
    // that fetched it.
    void TearDown() override {
        closeFlows();
        for (auto& s : m_others) s->stop();
        m_others.clear();
        HopSessionFixture::TearDown();
        if (m_udpTunnel) {
            m_udpTunnel->clear();
            m_udpTunnel->stop();
        }
    }

    // The game's settings replaced: `gameConfig` is the game profile.
    void configure(const std::string& gameConfig) {
        // The game list is cleared first, so only this profile stands for kHopGameId.
        registry()->clearGames();
        StartDocument document;
        document.gameId = kHopGameId;
        document.gameConfig = gameConfig;
        ASSERT_TRUE(registry()->parse(document.text()));
    }

    std::shared_ptr<hxproxy::LinkInfo> entry(std::list<std::shared_ptr<hxproxy::NodeVO>> further = {}) {
        // Entry node on the relay's plain TCP port with no UDP data ports, followed by the given
        // nodes.
        return chain("127.0.0.1", {m_relay->port("tcp")}, {}, std::move(further));
    }

    void logIn(const std::shared_ptr<TestHopSession>& session,
               std::shared_ptr<hxproxy::LinkInfo> link = nullptr) {
        // A null link means the default entry().
        session->start(link ? link : entry());
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    }

    // The relay's UDP data port announced in its answer.
    std::vector<std::string> udpRelay(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--udp", "127.0.0.1:" + std::to_string(m_udpPort), "--ack-udp-ports",
                                         std::to_string(m_udpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A port free now: the cases of this suite run side by side.
    static uint16_t freeUdpPort() {
        // Binds port 0 to get a port from the system; the socket closes on return, leaving the
        // port unbound for the relay.
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        return socket.local_endpoint().port();
    }
    // A UDP flow of `session` to the relay's own echo.
    struct Flow {
        // Keeps what the session hands back to the game side.
        std::shared_ptr<RecordingInput> input;
        std::shared_ptr<hxproxy::MultiLinkTunnelUdp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
        // The relay's echo endpoint, the destination of each datagram sent on the flow.
        std::shared_ptr<hxproxy::EndPointAdapter> destination;
    };
    // The flow is stored in a deque and returned by reference; push_back on a deque keeps earlier
    // references valid, so a case can hold several flows at once.
    Flow& open(const std::shared_ptr<TestHopSession>& session) {
        Flow flow;
        // 17 is UDP; the destination is the relay's echo port on loopback.
        flow.destination = sharedEndpoint("127.0.0.1", kEchoPort, 17, "tunnel");
        flow.tunnel = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(
            session->createUdpTransport(*flow.destination, endpointOf("10.20.0.2", 40000, 17, "tunnel")));
        // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a
        // reference.
        EXPECT_TRUE(flow.tunnel);
        flow.input = std::make_shared<RecordingInput>();
        // Input, session and tunnel are wired both ways before the flow is stored.
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.tunnel);
        flow.input->setSession(flow.session);
        flow.tunnel->setSession(flow.session);
        m_flows.push_back(flow);
        return m_flows.back();
    }
    // The links' connect check runs on the engine clock.
    bool waitConnected(Flow& flow) {
        // Up to 40 steps of one virtual second, each followed by up to 250 ms of real waiting;
        // true only when the input saw exactly one connect.
        for (int i = 0; i < 40 && flow.input->connected == 0; ++i) {
            advance(1s);
            runUntil([&] { return flow.input->connected > 0; }, 250ms);
        }
        return flow.input->connected == 1;
    }
    // Sends datagram `n` and waits for its echo.
    bool echoes(Flow& flow, uint8_t n) {
        auto buffer = hxproxy::newBuffer(64);
        uint8_t* p = buffer->write_alloc(64);
        // Byte i holds n + i, wrapping at 256: n = 2 gives 2, 3, ..., 65. Only the first byte is
        // matched, so an echo of an earlier datagram with another n does not count.
        for (size_t i = 0; i < 64; ++i) p[i] = uint8_t(n + i);
        flow.session->sendToOutput(buffer, flow.destination);
        return runUntil([&] {
            for (const auto& payload : flow.input->payloads)
                if (!payload.empty() && payload[0] == n) return true;
            return false;
        });
    }
    void closeFlows() {
        for (auto& flow : m_flows) {
            // Each tunnel is closed before its session is released.
            flow.tunnel->close();
            flow.session->release();
        }
        m_flows.clear();
    }
    // A new control connection, and the set-up its MTU result brings.
    void setUpAgain(const std::shared_ptr<TestHopSession>& session) {
        // The connect id before the new connection, to tell when the set-up has taken a new one.
        const std::string before = session->getConnectId();
        ASSERT_TRUE(session->resume(""));
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
        // A forced MTU result of 1300 makes the new connection set up again.
        session->onMtuDetection(1300);
        ASSERT_TRUE(runUntil([&] { return session->getConnectId() != before; }));
    }
    std::set<std::string> negotiations() {
        // Compared as a set, so order and repeats do not matter.
        const auto ids = m_udpTunnel->getNegotiationIds();
        return {ids.begin(), ids.end()};
    }

    // Chosen once per case, when the fixture is built.
    const uint16_t m_udpPort = freeUdpPort();
    std::deque<Flow> m_flows;
    // Sessions other than the one under test; TearDown stops each.
    std::vector<std::shared_ptr<HopControlSession>> m_others;
    // Set only by cases that use the UDP tunnel; TearDown stops it only then.
    std::shared_ptr<hxproxy::UdpTunnel> m_udpTunnel;
};

// One row of the data-option table: the destination and source handed to composeDataOption, and
// what must come out of it.
struct OptionCase {
    const char* name;
    const char* address;
    uint16_t port;
    // IP protocol number: 17 UDP, 6 TCP, 1 ICMP.
    uint8_t protocol;
    // Empty means the source endpoint has no address at all.
    const char* source;
    // Expected: the flow's endpoint after the call, the option's destination
    // (empty: none), masquerade port, dst_family.
    const char* endpoint;
    // Empty when the option must carry no destination address.
    const char* dstIp;
    uint32_t dstPort;
    uint16_t masq;
    uint32_t family;
    bool hasSource;
};

TEST_F(HopDataPathsTest, DataOptionsRewriteDnsAndTheVirtualIcmpAddress) {
    // The relay's answer names 5353 as the DNS masquerade port and a1b2 as the data ticket.
    startRelay({"--ack-dns-masq-port", "5353", "--hop-data-ticket", "a1b2"});
    auto session = makeSession();
    logIn(session);

    const OptionCase cases[] = {
        {"udp dns masqueraded", "8.8.8.8", 53, 17, "10.20.0.2", "127.0.0.1:5353", "", 0, 5353, 0, true},
        {"udp dns v6 masqueraded", "2001:db8::53", 53, 17, "", "::1:5353", "", 0, 5353, 2, false},
        {"udp game port", "203.0.113.7", 4000, 17, "10.20.0.2", "203.0.113.7:4000", "", 0, 0, 0, true},
        {"udp v6 game port", "2001:db8::7", 4000, 17, "", "2001:db8::7:4000", "", 0, 0, 2, false},
        {"tcp dns masqueraded", "8.8.8.8", 53, 6, "10.20.0.2", "127.0.0.1:5353", "127.0.0.1", 5353, 5353, 0,
         true},
        {"tcp web", "203.0.113.7", 443, 6, "10.20.0.2", "203.0.113.7:443", "203.0.113.7", 443, 0, 0, true},
        {"icmp virtual", "10.10.10.1", 0, 1, "", "127.0.0.1:0", "127.0.0.1", 0, 0, 0, false},
        {"icmp other", "203.0.113.7", 0, 1, "", "203.0.113.7:0", "203.0.113.7", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dst = sharedEndpoint(c.address, c.port, c.protocol);
        auto src = sharedEndpoint(*c.source ? c.source : "0.0.0.0", 40000, c.protocol);
        if (!*c.source) src->m_addressV4.reset();  // no source address
        PbOptionInfo opt;
        // composeDataOption may rewrite dst in place, which the endpoint check reads.
        session->composeDataOption(opt, dst, src);
        EXPECT_EQ(dst->toString(), c.endpoint);
        EXPECT_EQ(opt.option().dst_ip(), c.dstIp);
        EXPECT_EQ(opt.option().dst_port(), c.dstPort);
        EXPECT_EQ(opt.getDnsMasqPort(), c.masq);
        EXPECT_EQ(opt.option().dst_family(), c.family);
        EXPECT_EQ(!opt.option().src_ip().empty(), c.hasSource);
        // Every option carries the relay's accepted connect id hop-1.
        EXPECT_EQ(opt.getConnectId(), "hop-1");
        // The ticket given as hex text a1b2 arrives as the two raw bytes 0xa1 and 0xb2.
        EXPECT_EQ(opt.option().data_ticket(), std::string("\xa1\xb2", 2));
        // 1380 is the session's MTU after login, as MtuOnlyGoesDown also reads.
        EXPECT_EQ(opt.getMtu(), 1380u);
        EXPECT_FALSE(opt.option().udp_tunnel_on()) << "no tunnel mode configured";
    }
}

TEST_F(HopDataPathsTest, DnsWithoutMasqueradeGoesToTheRelaysLoopbackOnPort53) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    for (const auto& [address, expected] : std::vector<std::pair<std::string, std::string>>{
             {"8.8.8.8", "127.0.0.1"}, {"2001:db8::53", "::1"}}) {
        auto dst = sharedEndpoint(address, 53, 17);
        PbOptionInfo opt;
        session->composeDataOption(opt, dst, sharedEndpoint("10.20.0.2", 40000, 17));
        // Without a masquerade port only the option is redirected; the flow's endpoint keeps its
        // address.
        EXPECT_EQ(dst->getAddressString(), address) << "the flow's endpoint stays";
        EXPECT_EQ(opt.option().dst_ip(), expected);
        EXPECT_EQ(opt.option().dst_port(), 53u);
        EXPECT_TRUE(opt.option().src_ip().empty()) << "DNS carries no source";
    }
}

TEST_F(HopDataPathsTest, TcpFlowGetsAHopTunnelWithARandomTagWhenConfused) {
    // With confuse 1 TCP outputs get a session tag; with confuse 0 further down they do not.
    configure(R"({"mtu": 1380, "confuse": 1, "enableKcp": true, "kcpDupRulers": {"fixedDup": 2}})");
    startRelay();
    auto session = makeSession();
    logIn(session);

    auto dst = endpointOf("203.0.113.7", 443, 6, "tunnel");
    auto src = endpointOf("10.20.0.2", 40000, 6, "tunnel");
    // Two outputs to the same destination from the same source, to show their tags differ.
    auto first = std::dynamic_pointer_cast<hxproxy::HopTunnelTcp>(session->createTcpTransport(dst, src));
    auto second = std::dynamic_pointer_cast<hxproxy::HopTunnelTcp>(session->createTcpTransport(dst, src));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->getOptionInfo().hasSessionTag());
    // The tag is 8 bytes long and drawn anew per output.
    EXPECT_EQ(first->getOptionInfo().getSessionTag().size(), 8u);
    EXPECT_NE(first->getOptionInfo().getSessionTag(), second->getOptionInfo().getSessionTag());
    EXPECT_FALSE(first->getOptionInfo().getKcpOn()) << "KCP is for datagram flows";
    first->close();
    second->close();

    // A UDP flow gets KCP (enabled, not stable, no tunnel mode) and no tag.
    PbOptionInfo opt;
    session->composeDataOption(opt, sharedEndpoint("203.0.113.7", 4000, 17),
                               sharedEndpoint("10.20.0.2", 1, 17));
    EXPECT_TRUE(opt.getKcpOn());
    EXPECT_FALSE(opt.hasSessionTag());

    // The profile changes first, then a new session is made; that session's TCP output carries no
    // tag.
    configure(R"({"mtu": 1380, "confuse": 0})");
    // Kept so that TearDown stops the first session.
    m_others.push_back(session);
    auto plain = makeSession();
    logIn(plain);
    auto untagged = std::dynamic_pointer_cast<hxproxy::HopTunnelTcp>(plain->createTcpTransport(dst, src));
    ASSERT_TRUE(untagged);
    EXPECT_FALSE(untagged->getOptionInfo().hasSessionTag());
    untagged->close();
}

TEST_F(HopDataPathsTest, OutputsOnlyWhenConnectedAndNotForAnUnparsableRelayAddress) {
    startRelay(udpRelay());
    auto session = makeSession();
    auto dst = endpointOf("203.0.113.7", 4000, 17, "tunnel");
    auto src = endpointOf("10.20.0.2", 40000, 17, "tunnel");
    // Before login neither a UDP nor a TCP output can be made.
    EXPECT_FALSE(session->createUdpTransport(dst, src));
    EXPECT_FALSE(session->createTcpTransport(dst, src));
    logIn(session);
    // Each UDP output takes the next flow sequence number, so two of them move it by 2.
    const uint32_t before = session->getFlowSeq();
    auto a = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(session->createUdpTransport(dst, src));
    auto b = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(session->createUdpTransport(dst, src));
    ASSERT_TRUE(a && b);
    // A new UDP output starts with one link.
    EXPECT_EQ(a->linkCount(), 1u);
    EXPECT_EQ(session->getFlowSeq(), before + 2);
    // Besides the MTU probe's, which took the sequence before theirs.
    ASSERT_TRUE(waitRelay("multi_link_connect", 1, {{"flow_seq", before + 1}, {"connect_id", "hop-1"}}));
    ASSERT_TRUE(waitRelay("multi_link_connect", 1, {{"flow_seq", before + 2}, {"connect_id", "hop-1"}}));
    // The relay also saw a multi-link connect under the number just before theirs, the MTU
    // probe's.
    EXPECT_EQ(relayEvents("multi_link_connect", {{"flow_seq", before}}), 1u);
    a->close();
    b->close();

    auto icmp = session->createIcmpTransport(endpointOf("10.10.10.1", 0, 1, "tunnel"), src);
    ASSERT_TRUE(icmp);
    icmp->close();

    // A relay named by host name cannot carry paths: no output, the session
    // keeps running.
    auto named = std::make_shared<hxproxy::LinkInfo>(
        "relay.invalid", std::list{session->getNodeInfo()->getLink(0)->getServerNode()}, nullptr);
    m_others.push_back(session);
    auto other = makeSession();
    other->start(named);
    // Connected state and the multi-link start are forced without a login, so only the address
    // check can refuse the outputs.
    other->setState(HopControlSession::kConnected);
    other->markMultiLinkStarted();
    EXPECT_FALSE(other->createUdpTransport(dst, src));
    EXPECT_FALSE(other->createTcpTransport(endpointOf("203.0.113.7", 80, 6, "tunnel"), src));
    // The UDP refusal logs the host name; the TCP one logs a connect error once.
    EXPECT_EQ(logCount("path server ip is not an ipv4 address:relay.invalid"), 1u);
    EXPECT_EQ(logCount("tcp connnect: code("), 1u);
}

TEST_F(HopDataPathsTest, MtuOnlyGoesDown) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    EXPECT_EQ(session->getMtu(), 1380);
    // Each pair is an offered MTU and the one kept: 1500 and 1350 are above the current value and
    // change nothing, while 1300 and 1200 lower it.
    const std::pair<uint16_t, uint16_t> steps[] = {{1500, 1380}, {1300, 1300}, {1350, 1300}, {1200, 1200}};
    for (const auto& [offered, kept] : steps) {
        session->setMtu(offered);
        EXPECT_EQ(session->getMtu(), kept) << offered;
    }
    EXPECT_EQ(logCount("set mtu from 1380 to 1300"), 1u);
    EXPECT_EQ(logCount("set mtu from 1300 to 1200"), 1u);
    // Two log lines in all: one per decrease and none for a refused rise.
    EXPECT_EQ(logCount("set mtu from"), 2u);
}

TEST_F(HopDataPathsTest, ConnectIdsAreEightFourFourEightLowerCaseHex) {
    // Dashes after 8, 13 and 18 characters; lower-case hex elsewhere.
    auto shaped = [](const std::string& id) {
        for (size_t i = 0; i < id.size(); ++i) {
            const char ch = id[i];
            const bool dash = i == 8 || i == 13 || i == 18;
            if (dash != (ch == '-')) return false;
            if (!dash && !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = HopControlSession::generateGUID();
        ASSERT_EQ(id.size(), 27u) << id;
        ASSERT_TRUE(shaped(id)) << id;
        seen.insert(id);
    }
    // At least 196 distinct ids out of 200.
    EXPECT_GT(seen.size(), 195u);
}

TEST_F(HopDataPathsTest, FirstMtuResultOfAConnectionSetsUpTheUdpTunnelAndKcpManagerOnce) {
    configure(R"({"mtu": 1380, "enableKcp": true, "enableUdpTunnel": true, "tunnelCount": 2,
                 "kcpDupRulers": {"fixedDup": 2}})");
    // The relay announces service ability 2; with ability 1, in the next case, no KCP manager is
    // created.
    startRelay(udpRelay({"--hop-service-ability", "2"}));
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto session = makeSession();
    logIn(session);
    // The probe needs the relay's UDP data port, which udpRelay makes it announce.
    ASSERT_TRUE(session->mtuSession()) << "the probe runs through the relay's UDP data port";
    EXPECT_EQ(logCount("start mtu detection success."), 1u);
    // The flow number before the set-up, to show the set-up takes none.
    const uint32_t seq = session->getFlowSeq();

    // The first MTU result of this connection creates the KCP tunnel manager under a new
    // 27-character connect id and lowers the MTU to 1300.
    session->onMtuDetection(1300);
    ASSERT_TRUE(runUntil([&] { return session->getKcpTunnelMgr() != nullptr; }));
    const auto firstId = session->getConnectId();
    const auto firstManager = session->getKcpTunnelMgr();
    EXPECT_EQ(firstId.size(), 27u);
    EXPECT_TRUE(firstManager->isRunning());
    EXPECT_EQ(session->getMtu(), 1300);
    EXPECT_EQ(session->getFlowSeq(), seq) << "the set-up does not take a flow number";
    ASSERT_TRUE(waitRelay("udp_tunnel_connect", 1, {{"udp_tunnel_on", true}})) << m_relay->output();
    EXPECT_EQ(logCount("kcp tunnel KcpTunnelMgr created " + firstId), 1u);

    // UDP flows now ride the tunnels.
    PbOptionInfo opt;
    session->composeDataOption(opt, sharedEndpoint("203.0.113.7", 4000, 17),
                               sharedEndpoint("10.20.0.2", 1, 17));
    // With a KCP tunnel manager a datagram option has getOption31 and udp_tunnel_on set, hands
    // over the manager, and leaves plain KCP off.
    EXPECT_TRUE(opt.getOption31());
    EXPECT_TRUE(opt.option().udp_tunnel_on());
    EXPECT_FALSE(opt.getKcpOn());
    EXPECT_EQ(opt.getKcpTunnelMgr(), firstManager);

    // A second result on the same connection sets nothing up.
    session->onMtuDetection(1250);
    // Gives the session 200 ms to act on the second result; the condition is false, so this only
    // waits.
    runUntil([] { return false; }, 200ms);
    EXPECT_EQ(session->getConnectId(), firstId);
    EXPECT_EQ(session->getKcpTunnelMgr(), firstManager);
    // The lower result still lowers the MTU even though nothing is set up again.
    EXPECT_EQ(session->getMtu(), 1250);

    // A new connection: the next result sets up again and stops the old manager.
    EXPECT_TRUE(session->resume(""));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    session->onMtuDetection(1250);
    ASSERT_TRUE(runUntil([&] { return session->getKcpTunnelMgr() != firstManager; }));
    EXPECT_NE(session->getConnectId(), firstId);
    // With no flow on it, the replaced manager stops.
    EXPECT_FALSE(firstManager->isRunning()) << "the replaced manager is stopped";
    EXPECT_TRUE(session->getKcpTunnelMgr()->isRunning());
}

TEST_F(HopDataPathsTest, RelayWithoutTheKcpTunnelAbilityGetsNoManager) {
    configure(R"({"mtu": 1380, "enableKcp": true, "enableUdpTunnel": true})");
    startRelay(udpRelay({"--hop-service-ability", "1"}));
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto session = makeSession();
    logIn(session);
    session->onMtuDetection(1300);
    // No KCP manager, yet the UDP tunnel still connects.
    ASSERT_TRUE(runUntil([&] { return logCount("kcp tunnel KcpTunnelMgr do not created") == 1; }));
    ASSERT_TRUE(waitRelay("udp_tunnel_connect", 1, {{"udp_tunnel_on", true}})) << m_relay->output();
    EXPECT_FALSE(session->getKcpTunnelMgr());
    EXPECT_TRUE(session->tunnelMode());
    PbOptionInfo opt;
    session->composeDataOption(opt, sharedEndpoint("203.0.113.7", 4000, 17),
                               sharedEndpoint("10.20.0.2", 1, 17));
    // Without a manager getOption31 stays false while udp_tunnel_on is still set.
    EXPECT_FALSE(opt.getOption31());
    EXPECT_TRUE(opt.option().udp_tunnel_on());
}

// A flow keeps the KCP tunnel manager it was opened on when a new control
// connection replaces the session's; the old manager goes with its last flow.
TEST_F(HopDataPathsTest, AUdpFlowOpenedBeforeTheKcpManagerIsReplacedKeepsItsEchoes) {
    configure(R"({"mtu": 1380, "enableKcp": true, "enableUdpTunnel": true, "tunnelCount": 2,
                 "kcpDupRulers": {"fixedDup": 2}})");
    startRelay(udpRelay({"--hop-service-ability", "2", "--echo-ports", std::to_string(kEchoPort)}));
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto session = makeSession();
    logIn(session);
    // Waits for the manager from the session's own MTU result to have a live tunnel; no result is
    // forced here.
    ASSERT_TRUE(runUntil([&] {
        const auto manager = session->getKcpTunnelMgr();
        return manager && manager->aliveCount() > 0;
    })) << m_relay->output();
    const auto first = session->getKcpTunnelMgr();
    Flow& flow = open(session);
    // Opening the flow bound one stream to the first manager.
    ASSERT_EQ(first->boundStreams(), 1u) << "the flow rides the KCP tunnel";
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    ASSERT_TRUE(echoes(flow, 1)) << m_relay->output();

    // A new connection and a forced result replace the session's manager.
    setUpAgain(session);
    ASSERT_NE(session->getKcpTunnelMgr(), first);
    // The flow still echoes through the first manager, which keeps running with its one stream.
    EXPECT_TRUE(echoes(flow, 2)) << m_relay->output();
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(first->boundStreams(), 1u);

    closeFlows();
    // Closing the last flow stops the replaced manager, while the session's current one keeps
    // running.
    EXPECT_TRUE(runUntil([&] { return !first->isRunning(); })) << "the replaced manager outlived its flows";
    EXPECT_TRUE(session->getKcpTunnelMgr()->isRunning());
}

// A hop session's datagram flow is bound to its login: a reconnect the
// relay accepts under the same connect id keeps it, a fresh login ends it,
// and the next datagram's flow takes the new login.
TEST_F(HopDataPathsTest, AFreshLoginEndsTheFlowsOfTheOneBeforeAndAReconnectKeepsThem) {
    configure(R"({"mtu": 1380})");
    startRelay(udpRelay({"--echo-ports", std::to_string(kEchoPort)}));
    auto session = makeSession();
    logIn(session);
    Flow& flow = open(session);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    ASSERT_TRUE(echoes(flow, 1)) << m_relay->output();

    // A resume the relay accepts as a reconnect, state 5, under hop-1.
    ASSERT_TRUE(session->resume(""));
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "success"}}));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-1");
    EXPECT_FALSE(flow.session->isClosed());
    EXPECT_TRUE(echoes(flow, 2)) << "the same flow after the reconnect";

    // The next reconnect is refused, so the session logs in afresh, state 1, and gets hop-2.
    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});
    ASSERT_TRUE(session->resume(""));
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 1}, {"result", "success"}}));
    // Accepted, then the chain's push and the data ports' probe once more.
    ASSERT_TRUE(runUntil([&] {
        // Two user auth success lines: the first login's and the fresh one's.
        return logCount("user auth success, mode:8, gameid:7") == 2 && session->isConnected();
    })) << m_relay->output();
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-2");
    // Up to 2 s of real time for the hop-1 flow to close.
    EXPECT_TRUE(runUntil([&] { return flow.session->isClosed(); }, 2s)) << "the flow of hop-1 ended";

    // A new flow opens under hop-2 and echoes.
    Flow& next = open(session);
    ASSERT_TRUE(waitConnected(next)) << m_relay->output();
    EXPECT_TRUE(echoes(next, 3)) << m_relay->output();
}

// The session switched to the mobile link and logs in again: the game's new
// datagram flow takes the direct way meanwhile. Once the relay takes the
// reconnect under the same connect id, the stand-in ends, so that the game's
// next datagram rides the hop session again; the session's own flow lives on.
TEST_F(HopDataPathsTest, AStandInEndsWhenTheRelayTakesTheReconnectBack) {
    configure(R"({"mtu": 1380})");
    startRelay(udpRelay({"--echo-ports", std::to_string(kEchoPort)}));
    auto session = makeSession();
    logIn(session);
    // The manager chooses between the hop session under "tunnel" and a direct LocalControlSession
    // under "local".
    hxproxy::ControlSessionManager manager(kHopGameId);
    manager.addControlSession("tunnel", session);
    manager.addControlSession("local", std::make_shared<hxproxy::LocalControlSession>(m_io, nullptr));
    // Releases every flow when the case ends, also on an assertion's early return.
    struct Flows {
        std::vector<std::shared_ptr<hxproxy::Session>> all;
        ~Flows() {
            for (auto& f : all) f->release();
        }
    } flows;
    // Opens a UDP flow from the given source port to the echo port through the manager, or returns
    // null when the manager gives no output.
    auto openFlow = [&](uint16_t port) -> std::shared_ptr<hxproxy::Session> {
        auto output = manager.createUdpSession(endpointOf("127.0.0.1", kEchoPort, 17, "tunnel"),
                                               endpointOf("10.20.0.2", port, 17, ""));
        if (!output) return nullptr;
        auto input = std::make_shared<FakeInput>("tunnel");
        auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        flows.all.push_back(flow);
        return flow;
    };
    // The pointer is used only for its type: outputIs(flow, static_cast<T*>(nullptr)) is true when
    // the flow's output is a T.
    auto outputIs = [](const std::shared_ptr<hxproxy::Session>& flow, auto* kind) {
        using Kind = std::remove_pointer_t<decltype(kind)>;
        return flow && std::dynamic_pointer_cast<Kind>(flow->getOutput()) != nullptr;
    };
    auto own = openFlow(40000);
    ASSERT_TRUE(outputIs(own, static_cast<hxproxy::MultiLinkTunnelUdp*>(nullptr)));

    // Marking the session as on the mobile link starts a reconnect, which the relay sees as state
    // 5.
    session->setIs4G(true);
    // Opened while that reconnect is in flight.
    auto standIn = openFlow(40001);
    ASSERT_TRUE(outputIs(standIn, static_cast<hxproxy::LocalUdp*>(nullptr))) << "the direct way stands in";
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "success"}}));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    ASSERT_EQ(session->getAcceptedConnectId(), "hop-1");
    EXPECT_TRUE(runUntil([&] { return standIn->isClosed(); }, 2s)) << "the stand-in outlived the reconnect";
    EXPECT_FALSE(own->isClosed()) << "the login's own flow ended with a reconnect";
    EXPECT_TRUE(outputIs(openFlow(40001), static_cast<hxproxy::MultiLinkTunnelUdp*>(nullptr)))
        << "the next datagram's flow rides the hop session";
    manager.removeControlSession("tunnel");
}

// Each set-up negotiates under a new connect id: the earlier ones are
// dropped at once, or with the last flow that still uses them.
TEST_F(HopDataPathsTest, EarlierNegotiationsAreReleasedOnceNoFlowUsesThem) {
    configure(R"({"mtu": 1380, "enableUdpTunnel": true})");
    startRelay(udpRelay({"--echo-ports", std::to_string(kEchoPort)}));
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto session = makeSession();
    logIn(session);
    // Waits until the UDP tunnel has negotiated under the current connect id with 127.0.0.1.
    ASSERT_TRUE(runUntil([&] {
        return !session->getConnectId().empty() &&
               m_udpTunnel->sendMsgAndWait(session->getConnectId(), "127.0.0.1");
    })) << m_relay->output();
    // The id the flow below is opened under.
    const std::string flowId = session->getConnectId();
    Flow& flow = open(session);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    ASSERT_TRUE(echoes(flow, 1)) << m_relay->output();

    for (int i = 0; i < 3; ++i) {
        setUpAgain(session);
        // A failed ASSERT inside setUpAgain returns only from the helper; HasFatalFailure ends the
        // case as well.
        if (HasFatalFailure()) return;
    }
    const std::string current = session->getConnectId();
    EXPECT_TRUE(runUntil([&] {
        // Of the three set-ups, the two in between are dropped since no flow uses them; the flow's
        // negotiation and the current one stay.
        return negotiations() == std::set<std::string>{flowId, current};
    })) << "the flow's negotiation stays, the unused ones go";
    EXPECT_TRUE(echoes(flow, 2)) << m_relay->output();

    closeFlows();
    // Closing the flow drops its negotiation too.
    EXPECT_TRUE(runUntil([&] { return negotiations() == std::set<std::string>{current}; }));
    EXPECT_FALSE(m_udpTunnel->findConnectionSet(flowId, "127.0.0.1"));
    EXPECT_TRUE(m_udpTunnel->findConnectionSet(current, "127.0.0.1"));
}

// Two sessions of the process share the one UDP tunnel: the stop of one
// (as delay detection stops its own on a configuration update) takes only
// its own negotiation, and the other's flow carries on.
TEST_F(HopDataPathsTest, OneSessionsStopLeavesTheSharedUdpTunnelToTheOther) {
    configure(R"({"mtu": 1380, "enableUdpTunnel": true})");
    startRelay(udpRelay({"--echo-ports", std::to_string(kEchoPort)}));
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto main = makeSession();
    logIn(main);
    // A second session made directly, sharing the fixture's multi-link info and the process-wide
    // UDP tunnel.
    auto other = std::make_shared<TestHopSession>(&m_delegator, m_io, kHopGameId, kHopMode);
    m_others.push_back(other);
    other->setNodeInfo(m_multiLink);
    other->start(entry());
    // Each session negotiates under its own connect id.
    ASSERT_TRUE(runUntil([&] {
        return !main->getConnectId().empty() && !other->getConnectId().empty() &&
               negotiations() == std::set<std::string>{main->getConnectId(), other->getConnectId()};
    })) << m_relay->output();
    Flow& flow = open(main);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    ASSERT_TRUE(echoes(flow, 1)) << m_relay->output();

    other->stop();
    // Up to 5 s for the stopped session to drop its stream.
    runUntil([&] { return !other->stream(); }, 5s);
    EXPECT_TRUE(m_udpTunnel->isRunning());
    // The stop removed only the other session's negotiation.
    EXPECT_TRUE(runUntil([&] { return negotiations() == std::set<std::string>{main->getConnectId()}; }));
    EXPECT_TRUE(echoes(flow, 2)) << m_relay->output();

    // The last user's stop clears and stops the tunnel.
    closeFlows();
    main->stop();
    // The main session's stop, with no flows left, stops the tunnel.
    EXPECT_FALSE(m_udpTunnel->isRunning());
}

// A refused reconnect takes the session's connections out of the UDP
// tunnel, as a refused login does: no new flow rides them.
TEST_F(HopDataPathsTest, RefusedReconnectRemovesTheSessionsUdpTunnelConnections) {
    configure(R"({"mtu": 1380, "enableUdpTunnel": true})");
    startRelay(udpRelay());
    m_udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto session = makeSession();
    logIn(session);
    // Whether a datagram option would ride the UDP tunnel at this moment.
    const auto udpTunnelOn = [&] {
        PbOptionInfo opt;
        session->composeDataOption(opt, sharedEndpoint("203.0.113.7", 4000, 17),
                                   sharedEndpoint("10.20.0.2", 1, 17));
        return opt.option().udp_tunnel_on();
    };
    // The session's own MTU result sets the tunnel up: a result forced here
    // could leave the real one in flight, and it would set the tunnel up
    // again under a new id once the reconnect opens a new connection.
    ASSERT_TRUE(runUntil([&] { return !session->getConnectId().empty(); }));
    const std::string connectId = session->getConnectId();
    ASSERT_TRUE(runUntil([&] { return m_udpTunnel->findConnectionSet(connectId, "127.0.0.1") != nullptr; }))
        << m_relay->output();
    EXPECT_TRUE(udpTunnelOn());

    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});
    EXPECT_TRUE(session->resume(""));
    ASSERT_TRUE(runUntil([&] { return logCount("user reconnect failed, mode:8, gameid:7") == 1; }));
    // The refusal turns tunnel mode off and removes the connection set.
    EXPECT_FALSE(session->tunnelMode());
    EXPECT_TRUE(runUntil([&] { return m_udpTunnel->findConnectionSet(connectId, "127.0.0.1") == nullptr; }));
    EXPECT_FALSE(udpTunnelOn());
    // The fresh login that follows still comes up.
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
}

// A multi-area session whose relay never answers reports once and stays down.
TEST_F(HopDataPathsTest, MultiAreaSessionWithoutARelayReportsConnectingTimeoutAt28Seconds) {
    // A port nobody listens on.
    uint16_t closed;
    {
        boost::asio::io_context io;
        // Bound to read its port and closed at the end of the block, so nothing listens on that
        // port.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = a.local_endpoint().port();
    }
    auto link = chain("127.0.0.1", {closed}, {});
    auto session = std::make_shared<hxproxy::MultiAreaHopControlSession>(&m_delegator, m_io, kHopGameId);
    m_others.push_back(session);
    session->setNodeInfo(m_multiLink);
    // Heartbeat interval of 4 s, the step the ticks below use.
    EXPECT_EQ(session->getHeartBeatInterval(), 4u);
    session->start(link);
    // The start probe finds the port closed; the first attempt and the
    // session's timer follow.
    for (int i = 0; i < 30 && logCount("connect to server:127.0.0.1") == 0; ++i) {
        advance(1s);
        runUntil([&] { return logCount("connect to server:127.0.0.1") > 0; }, 300ms);
    }
    ASSERT_EQ(logCount("connect to server:127.0.0.1"), 1u);
    // Six ticks of 4 s bring no report; the seventh, 28 s after the first attempt, brings
    // CONNECTING_TIMEOUT.
    for (int tick = 1; tick <= 6; ++tick) {
        advance(4s);
        EXPECT_TRUE(m_delegator.messages.empty()) << "tick " << tick;
    }
    advance(4s);
    // Reported as a message with code 202010, not as an event.
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(m_delegator.messages[0].name, "MULTI_LINK_AREA_TRYACC_EVENT");
    EXPECT_EQ(m_delegator.messages[0].code, 202010u);
    EXPECT_EQ(
        m_delegator.messages[0].text,
        R"({"type":"multiLink","eventName":"CONNECTING_TIMEOUT","errorCode":202010,"address":"127.0.0.1","area":"hk"})");
    EXPECT_EQ(session->getState(), HopControlSession::kStopped);
    // Attempts made so far; five more ticks must add none.
    const size_t attempts = logCount("connect to server:127.0.0.1");
    for (int tick = 0; tick < 5; ++tick) advance(4s);
    EXPECT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(logCount("connect to server:127.0.0.1"), attempts) << "no further attempt";
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(HopDataPathsTest, MultiAreaSessionReportsItsLoginAndRefusals) {
    startRelay(udpRelay());
    auto session = std::make_shared<hxproxy::MultiAreaHopControlSession>(&m_delegator, m_io, kHopGameId);
    m_others.push_back(session);
    auto link = entry();
    session->setNodeInfo(m_multiLink);
    session->start(link);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    // The login is reported once, as an AUTH_SUCCESS message.
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(
        m_delegator.messages[0].text,
        R"({"type":"multiLink","eventName":"AUTH_SUCCESS","errorCode":0,"address":"127.0.0.1","area":"hk"})");
    // getConnectId is the session's own 27-character id.
    EXPECT_EQ(session->getConnectId().size(), 27u);
    const auto c = m_relay->log().events("hop_connect").at(0);
    EXPECT_EQ(c["user"]["shunt_identifier"], "hk");
    // A multi-area login names no connect id.
    EXPECT_FALSE(c["connect_info"].contains("connect_id"));

    // The relay refuses logins with code 1 from here on.
    m_relay->command({{"command", "hop-refuse"}, {"code", 1}});
    auto refused = std::make_shared<hxproxy::MultiAreaHopControlSession>(&m_delegator, m_io, kHopGameId);
    m_others.push_back(refused);
    refused->setNodeInfo(m_multiLink);
    refused->start(entry());
    ASSERT_TRUE(runUntil([&] { return m_delegator.messages.size() == 2; }));
    // Code 1 comes out as 200001 here, whereas the hop session's refusal test reports code 1 as
    // 203007.
    EXPECT_EQ(m_delegator.messages[1].code, 200001u);
    EXPECT_EQ(
        m_delegator.messages[1].text,
        R"({"type":"multiLink","eventName":"AUTH_FAILED","errorCode":200001,"address":"127.0.0.1","area":"hk"})");
    EXPECT_EQ(refused->getState(), HopControlSession::kStopped);
    advance(4s);
    advance(4s);
    // Two 4 s ticks later the relay still counts only the two logins.
    EXPECT_EQ(relayEvents("hop_connect"), 2u) << "a refused area is not tried again";
}

TEST_F(HopDataPathsTest, MultiLinkSessionJoinsTheMainConnectIdAndRetriesRefusalsSilently) {
    startRelay(udpRelay());
    auto main = makeSession();
    logIn(main);
    ASSERT_EQ(main->getAcceptedConnectId(), "hop-1");

    // A path of two nodes: the entry and a node without IPv6.
    auto path = entry({std::make_shared<hxproxy::NodeVO>("10.77.0.9", std::set<uint16_t>{7300},
                                                         std::set<uint16_t>{7400}, "")});
    auto session =
        std::make_shared<hxproxy::MultiLinkControlSession>(&m_delegator, m_io, kHopGameId, kHopMode);
    m_others.push_back(session);
    session->setNodeInfo(m_multiLink);
    std::vector<uint16_t> results;
    // Collects each MTU result the session passes on.
    session->setMtuCallback([&](uint16_t mtu) { results.push_back(mtu); });
    // The first join is refused with code 9.
    m_relay->command({{"command", "hop-refuse"}, {"code", 9}});
    // The session joins the main session's accepted login hop-1 rather than logging in on its own.
    session->startWithConnectId(path, "hop-1");
    ASSERT_TRUE(runUntil([&] { return logCount("multilink user auth failed") == 1; }));
    // The refused join is logged with errorCode 200009 and sent to the delegator as no message;
    // the session waits in kRelogin.
    EXPECT_EQ(logCount("multilink user auth failed, mode:8, gameid:7, errorCode:200009"), 1u);
    EXPECT_TRUE(m_delegator.messages.empty());
    EXPECT_EQ(session->getState(), HopControlSession::kRelogin);

    // Refusals off: the next 5 s tick retries the join.
    m_relay->command({{"command", "hop-refuse"}, {"on", false}});
    advance(5s);
    // The accepted answer brings state 4 before the chain's notices finish
    // the login.
    ASSERT_TRUE(runUntil([&] { return !m_delegator.messages.empty(); })) << m_relay->output();
    EXPECT_TRUE(session->isConnected());
    const auto connects = m_relay->log().events("hop_connect");
    // Three logins on the relay: the main session's, the refused join and the accepted one.
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[2]["connect_info"].value("connect_id", ""), "hop-1");
    EXPECT_EQ(connects[2].value("result", ""), "joined");
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-1");
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(m_delegator.messages[0].name, "MULTI_LINK_AREA_TRYACC_EVENT");
    // The report adds the path of node addresses in chain order.
    EXPECT_EQ(
        m_delegator.messages[0].text,
        R"({"type":"multiLink","eventName":"AUTH_SUCCESS","errorCode":0,"address":"127.0.0.1","area":"hk",)"
        R"("path":["127.0.0.1","10.77.0.9"]})");

    session->onMtuDetection(1280);
    session->onMtuDetection(1320);
    // Each result reaches the callback, in order.
    EXPECT_EQ(results, (std::vector<uint16_t>{1280, 1320}));
    // The MTU rises from 1280 to 1320, unlike the hop session's in MtuOnlyGoesDown, which only
    // goes down.
    EXPECT_EQ(session->getMtu(), 1320) << "a path takes its latest result";
}

}  // namespace
}  // namespace hxtest
