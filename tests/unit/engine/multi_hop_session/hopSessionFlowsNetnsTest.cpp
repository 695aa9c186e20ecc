// A hop session and its multi-link paths in a namespace of their own against
// one hx-relay process on three entry addresses in another, reached through
// the lossy forwarder: the multi-link logins meet on the main connect id, a
// UDP flow runs over all three paths and survives one of them going dark,
// force-TCP links, and path MTU limits of the forwarder. A game's flow in the
// userspace stack while the relay restarts under it (UDP links, TLS links,
// the KCP tunnel); the paths following the main session's fresh login, of
// which only the main session tells the engine; a multi-area session that
// gives up.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "engine/common/bufferManager.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/multi_hop_session/hopFrame.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/multi_hop_session/multiLinkControlSession.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/ping/connectivityProbe.h"
#include "engine/session/messagePost.h"
#include "engine/session/session.h"
#include "engine/udptunnel/kcpTunnelMgr.h"
#include "engine/udptunnel/udpTunnel.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"
#include "tests/unit/engine/multi_hop_session/hopControlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kDataPort = 7100;
constexpr uint16_t kEchoPort = 7300;
constexpr uint16_t kGamePort = 7500;
constexpr char kGame[] = "10.10.10.2";

class RecordingInput : public FakeInput {
public:
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        payloads.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        return buffer->size();
    }
    std::vector<std::vector<uint8_t>> payloads;
};

class HopSessionFlowsNetnsTest : public HopSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        HopSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
    }
    void TearDown() override {
        if (m_stack) {
            m_stack->deInitial();
            hxproxy::LwipStack::instance()->netifDeinitialize();
            for (auto& tunnel : m_hub->tunnels) tunnel->close();
            m_stack.reset();
            m_hub.reset();
            settings().m_mobileCdn.clear();
        }
        for (auto& flow : m_flows) {
            flow.tunnel->close();
            flow.session->release();
        }
        m_flows.clear();
        if (m_area) {
            m_area->stop();
            runUntil([] { return false; }, std::chrono::milliseconds(100));
            m_area.reset();
        }
        m_echo.reset();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        settings().m_tlsCaFile = hxproxy::ClientConfigure::kDefaultTlsCaFile;
        HopSessionFixtureOn<NetnsTest>::TearDown();
    }

    struct RelayOptions {
        std::vector<std::string> rules;  // of the lossy path
        bool tls = false;                // control and links over TLS on 443: every path at .2
        std::vector<std::string> extra;  // further relay flags
    };

    // The forwarder with `rules`, the relay on `count` entry addresses (.2,
    // .3, .4), each with its control port, its UDP data port and 443. With
    // `tls`, `count` paths all enter at .2 over TLS on 443.
    void startRelay(size_t count, const std::vector<std::string>& rules = {}) {
        RelayOptions options;
        options.rules = rules;
        startRelay(count, options);
    }
    void startRelay(size_t count, const RelayOptions& options) {
        m_path = lossyPath(*m_clientNs, *m_relayNs, options.rules);
        const std::string first = m_path->relayAddress();
        const std::string prefix = first.substr(0, first.rfind('.') + 1);
        m_relayArgs = {"--ack-udp-ports", std::to_string(kDataPort), "--echo-ports",
                       std::to_string(kEchoPort)};
        m_relayArgs.insert(m_relayArgs.end(), options.extra.begin(), options.extra.end());
        if (options.tls) {
            // The start document names the relays' TLS server name.
            const auto& cert = TestCertificates::perRun().server(first, "zeta.example");
            settings().m_tlsCaFile = TestCertificates::perRun().caFile();
            m_relayArgs.insert(m_relayArgs.end(),
                               {"--tls", first + ":443", "--udp", first + ":" + std::to_string(kDataPort),
                                "--cert", cert.certFile, "--key", cert.keyFile});
            m_addresses.assign(count, first);
        }
        for (size_t i = 0; i < count && !options.tls; ++i) {
            const std::string address = prefix + std::to_string(2 + i);
            if (i > 0) m_relayNs->exec({"ip", "addr", "add", address + "/32", "dev", "lo"});
            m_addresses.push_back(address);
            for (const auto& [kind, port] :
                 std::vector<std::pair<std::string, uint16_t>>{{"--tcp", kControlPort}, {"--tcp", 443}}) {
                m_relayArgs.insert(m_relayArgs.end(), {kind, address + ":" + std::to_string(port)});
            }
            m_relayArgs.insert(m_relayArgs.end(), {"--udp", address + ":" + std::to_string(kDataPort)});
        }
        HopSessionFixtureOn<NetnsTest>::startRelay(m_relayArgs, m_relayNs->name());
        m_inClient.emplace(*m_clientNs);
    }
    // The relay killed and started again on the same addresses; it issues
    // connect ids of another prefix, as a relay never repeats one.
    void restartRelay() {
        EXPECT_EQ(::kill(m_relay->pid(), SIGKILL), 0);
        EXPECT_NE(m_relay->stop(), 0);
        m_relay.reset();
        auto args = m_relayArgs;
        args.insert(args.end(), {"--hop-connect-id-prefix", "hop-b"});
        HopSessionFixtureOn<NetnsTest>::startRelay(args, m_relayNs->name());
    }

    // Path i enters at address i; each path has one hop, the main path 0
    // `mainHops` (the further ones named only in its login).
    std::shared_ptr<hxproxy::MultiLinkVO> paths(size_t mainHops = 1) {
        std::vector<std::shared_ptr<hxproxy::LinkInfo>> links;
        for (const auto& address : m_addresses) {
            std::list<std::shared_ptr<hxproxy::NodeVO>> hops;
            for (size_t i = 0; i < (links.empty() ? mainHops : 1); ++i)
                hops.push_back(std::make_shared<hxproxy::NodeVO>(i == 0 ? address : "10.99.0." + std::to_string(i),
                                                                 std::set<uint16_t>{kControlPort},
                                                                 std::set<uint16_t>{kDataPort}, ""));
            links.push_back(std::make_shared<hxproxy::LinkInfo>(address, hops, nullptr));
        }
        m_multiLink = std::make_shared<hxproxy::MultiLinkVO>(links, "hk");
        return m_multiLink;
    }

    // Every path of `session` is available, under `connectId` when given.
    static bool allPathsUp(const std::shared_ptr<HopControlSession>& session, size_t count,
                           const std::string& connectId = {}) {
        const auto all = session->pathSessions();
        if (all.size() != count) return false;
        for (const auto& s : all)
            if (!s->isAvailable() || (!connectId.empty() && s->getAcceptedConnectId() != connectId))
                return false;
        return true;
    }

    // The main session on path 0, with every path logged in.
    std::shared_ptr<TestHopSession> logIn(size_t mainHops = 1) {
        auto description = paths(mainHops);
        auto session = makeSession();
        session->start(description->getLink(0));
        EXPECT_TRUE(runUntil([&] { return allPathsUp(session, m_addresses.size()); })) << m_relay->output();
        return session;
    }

    // Virtual time in steps of `step`, the loop run through after each, until
    // `done` or `limit` of virtual time. Each step leaves the relay, a process
    // of its own, some real time to answer, and none passes a connectivity
    // probe whose answer is still on its way, however slow the machine.
    bool stepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                   std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        for (auto moved = std::chrono::milliseconds(0); !done(); moved += step) {
            if (moved >= limit) return false;
            if (!runUntil([] { return proxyPing::ConnectivityProbe::awaitedAnswers() == 0; })) return false;
            hxproxy::AsioClock::advance(hxproxy::TimeType(step.count() * 1024 / 1000));
            runIoSettled(*m_io, std::chrono::milliseconds(30));
        }
        return true;
    }

    // The control connection of the main session's login `connectId`.
    uint64_t mainConnection(const std::string& connectId) {
        for (const auto& e : m_relay->log().events("hop_connect"))
            if (e.value("result", "") == "success" && e.value("connect_id", "") == connectId)
                return e.value("connection", uint64_t(0));
        return 0;
    }

    struct Flow {
        std::shared_ptr<RecordingInput> input;
        std::shared_ptr<hxproxy::MultiLinkTunnelUdp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
        std::shared_ptr<hxproxy::EndPointAdapter> destination;
    };

    Flow& open(const std::shared_ptr<TestHopSession>& session) {
        Flow flow;
        flow.destination = sharedEndpoint("127.0.0.1", kEchoPort, 17, "tunnel");
        flow.tunnel = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(
            session->createUdpTransport(*flow.destination, endpointOf("10.20.0.2", 40000, 17, "tunnel")));
        EXPECT_TRUE(flow.tunnel);
        flow.input = std::make_shared<RecordingInput>();
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.tunnel);
        flow.input->setSession(flow.session);
        flow.tunnel->setSession(flow.session);
        m_flows.push_back(flow);
        return m_flows.back();
    }

    // The links' connect check runs on the engine clock.
    bool waitConnected(Flow& flow) {
        for (int i = 0; i < 40 && flow.input->connected == 0; ++i) {
            advance(1s);
            runUntil([&] { return flow.input->connected > 0; }, 250ms);
        }
        return flow.input->connected == 1;
    }

    void send(Flow& flow, uint32_t n) {
        auto buffer = hxproxy::newBuffer(64);
        uint8_t* p = buffer->write_alloc(64);
        for (size_t i = 0; i < 64; ++i) p[i] = uint8_t(n + i);
        flow.session->sendToOutput(buffer, flow.destination);
    }

    json flowStats() {
        const auto stats = m_relay->command({{"command", "multi-link-stats"}});
        return stats.value("flows", json::array());
    }

    // The game's stack: every new flow of the game gets its output from the
    // main session, as the engine's hub hands it over.
    class GameHub : public hxproxy::IntermediaryBase {
    public:
        explicit GameHub(std::shared_ptr<HopControlSession> session) : m_session(std::move(session)) {}
        void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr buffer, uint32_t) override {
            if (buffer) packets.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        }
        std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter remote,
                                                                    hxproxy::EndPointAdapter source,
                                                                    uint32_t) override {
            auto output = m_session->createUdpTransport(remote, source);
            if (auto tunnel = std::dynamic_pointer_cast<hxproxy::MultiLinkTunnelUdp>(output))
                tunnels.push_back(tunnel);
            return output;
        }
        // The UDP payloads that reached the game, in order.
        std::vector<std::string> payloads() const {
            std::vector<std::string> out;
            for (const auto& p : packets) {
                const size_t at = (p[0] & 0x0f) * 4u + 8;
                if (p.size() >= at && p[9] == 17) out.emplace_back(p.begin() + long(at), p.end());
            }
            return out;
        }
        std::vector<std::shared_ptr<hxproxy::MultiLinkTunnelUdp>> tunnels;
        std::vector<std::vector<uint8_t>> packets;

    private:
        std::shared_ptr<HopControlSession> m_session;
    };

    // A UDP echo at .2 in the relay's namespace, the game's server.
    struct Echo {
        Echo(boost::asio::io_context& io, const std::string& address) : socket(io) {
            socket.open(boost::asio::ip::udp::v4());
            socket.bind({boost::asio::ip::make_address(address), kGamePort});
            receive();
        }
        void receive() {
            socket.async_receive_from(boost::asio::buffer(buffer), sender,
                                      [this](const boost::system::error_code& error, size_t n) {
                                          if (error) return;
                                          boost::system::error_code ignored;
                                          socket.send_to(boost::asio::buffer(buffer.data(), n), sender, 0,
                                                         ignored);
                                          receive();
                                      });
        }
        boost::asio::ip::udp::socket socket;
        boost::asio::ip::udp::endpoint sender;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    };

    void startGame(const std::shared_ptr<HopControlSession>& session) {
        {
            NetNamespace::Enter inside(*m_relayNs);
            m_echo = std::make_unique<Echo>(*m_io, m_addresses[0]);
        }
        // The game's datagrams stay in the stack; no tun redirect.
        settings().m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        m_hub = std::make_shared<GameHub>(session);
        m_stack = std::make_shared<hxproxy::LwipManager>(m_io);
        m_stack->setIntermediary(m_hub);
        m_stack->initial(kHopGameId);
    }
    // A datagram of the game from `port` to its server, as the tun hands it
    // to the stack.
    void gameSends(const std::string& text, uint16_t port = 40000) {
        const auto packet = lwip::udp(kGame, port, m_addresses[0].c_str(), kGamePort, text);
        auto buffer = hxproxy::newBuffer(uint32_t(packet.size()));
        buffer->write(packet.data(), packet.size());
        m_stack->recvFromTun(buffer);
    }

    // The relay's view of the flow whose links name `connectId`.
    json relayFlow(const std::string& connectId, uint32_t flowSeq) {
        for (const auto& f : flowStats())
            if (f.value("connect_id", "") == connectId && f.value("flow_seq", 0u) == flowSeq) return f;
        return {};
    }

    enum class Links { udp, tls, kcpTunnel };
    void relayRestartsUnderAGamesFlow(Links links);
    void noticesAheadOfTheAnswer(size_t mainHops);

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    std::unique_ptr<LossyPath> m_path;
    std::optional<NetNamespace::Enter> m_inClient;
    std::vector<std::string> m_addresses;
    std::vector<std::string> m_relayArgs;
    std::deque<Flow> m_flows;
    std::unique_ptr<Echo> m_echo;
    std::shared_ptr<GameHub> m_hub;
    std::shared_ptr<hxproxy::LwipManager> m_stack;
    std::shared_ptr<hxproxy::MultiAreaHopControlSession> m_area;
};

TEST_F(HopSessionFlowsNetnsTest, UdpFlowRunsOverThreePathsAndOutlivesOneGoingDark) {
    startRelay(3);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());

    // The further paths logged in with the main connect id and joined it.
    const auto connects = m_relay->log().events("hop_connect");
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[0].value("connect_id", ""), "hop-1");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(connects[i]["connect_info"].value("connect_id", ""), "hop-1") << connects[i].dump();
        EXPECT_EQ(connects[i].value("result", ""), "joined");
    }
    size_t reports = 0;
    for (const auto& m : m_delegator.messages) {
        if (m.name != "MULTI_LINK_AREA_TRYACC_EVENT") continue;
        ++reports;
        EXPECT_NE(m.text.find(R"("eventName":"AUTH_SUCCESS")"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find(R"("path":[")"), std::string::npos) << m.text;
    }
    EXPECT_EQ(reports, 2u);

    Flow& flow = open(session);
    ASSERT_EQ(flow.tunnel->linkCount(), 3u);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    for (uint32_t n = 1; n <= 10; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 10; })) << m_relay->output();
    // Every path meets on one exit flow (the MTU probes have flows of their own).
    json ours;
    for (const auto& f : flowStats())
        if (f.value("flow_seq", 0u) == session->getFlowSeq()) ours = f;
    ASSERT_FALSE(ours.is_null());
    EXPECT_EQ(ours["connect_id"], "hop-1");
    ASSERT_EQ(ours["links"].size(), 3u) << ours.dump();
    for (const auto& link : ours["links"]) EXPECT_GT(link.value("datagrams", 0u), 0u) << link.dump();
    EXPECT_EQ(ours.value("datagrams_in", 0u), 10u) << "each datagram leaves once";

    // The third address goes dark in the forwarder: the flow goes on.
    m_path->router().exec({"ip", "route", "add", "blackhole", m_addresses[2] + "/32"});
    for (uint32_t n = 11; n <= 20; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 20; })) << m_relay->output();
    EXPECT_FALSE(flow.session->isClosed());
}

TEST_F(HopSessionFlowsNetnsTest, ForceTcpGivesStreamLinksOnEveryPath) {
    StartDocument document;
    document.gameId = kHopGameId;
    document.gameConfig = R"({"mtu": 1380, "forceUseTcp": true})";
    registry()->clearGames();
    ASSERT_TRUE(registry()->parse(document.text()));
    startRelay(3);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());

    Flow& flow = open(session);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    for (uint32_t n = 1; n <= 5; ++n) send(flow, n);
    ASSERT_TRUE(runUntil([&] { return flow.input->payloads.size() >= 5; })) << m_relay->output();
    size_t streams = 0;
    for (const auto& e : m_relay->log().events("multi_link_connect"))
        if (e.value("flow_seq", 0u) == session->getFlowSeq()) {
            EXPECT_EQ(e.value("transport", ""), "stream") << e.dump();
            ++streams;
        }
    EXPECT_EQ(streams, 3u);
}

TEST_F(HopSessionFlowsNetnsTest, MainMtuEndsAtTheSmallerPathResultAndNeverGoesUp) {
    startRelay(2, {"@relay.2,max=1300", "@relay.3,max=1200"});
    auto session = logIn();
    ASSERT_FALSE(HasFailure());
    auto all = session->pathSessions();
    ASSERT_EQ(all.size(), 2u);
    std::shared_ptr<HopControlSession> further = all[0].get() == session.get() ? all[1] : all[0];

    // The probes retry on the engine clock.
    const uint16_t start = session->getMtu();
    uint16_t lowest = start;
    // "hop mtu detection:" is the main session's result line, the bare
    // "mtu detection:" lines the further path's.
    auto mainDone = [&] { return logCount("hop mtu detection:") > 0; };
    auto furtherDone = [&] { return logCount("mtu detection:") > logCount("hop mtu detection:"); };
    for (int i = 0; i < 100 && !(mainDone() && furtherDone()); ++i) {
        advance(1s);
        runUntil([] { return false; }, 20ms);
        EXPECT_LE(session->getMtu(), lowest) << "the main mtu went up";
        lowest = std::min(lowest, session->getMtu());
    }
    ASSERT_TRUE(mainDone() && furtherDone());
    const uint16_t furtherMtu = further->getMtu();
    EXPECT_LT(furtherMtu, 1200);
    EXPECT_LE(session->getMtu(), furtherMtu);
    EXPECT_LT(session->getMtu(), 1300);
    EXPECT_LE(session->getMtu(), start);
}

}  // namespace
}  // namespace hxtest

namespace hxtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The game's datagram number `n`: its number and 100 bytes drawn from it,
// so that a cut or foreign payload is told apart.
std::string gamePayload(uint32_t n) {
    char head[16];
    std::snprintf(head, sizeof(head), "n%07u-", n);
    std::string text = head;
    for (size_t i = 0; i < 100; ++i) text.push_back(char('a' + (n * 7 + i) % 26));
    return text;
}

// The number of a whole game payload, 0 for anything else.
uint32_t gameNumber(const std::string& payload) {
    if (payload.size() < 9 || payload[0] != 'n' || payload[8] != '-') return 0;
    const uint32_t n = uint32_t(std::strtoul(payload.substr(1, 7).c_str(), nullptr, 10));
    return payload == gamePayload(n) ? n : 0;
}

// The game sends ten datagrams a second from one port while the relay is
// killed and started again: once the main session has signed in afresh (its
// token re-login refused), the flow answers again within five seconds, no
// datagram reaches the game twice or cut, and a flow the game opens once the
// paths are back rides every path under the new login.
void HopSessionFlowsNetnsTest::relayRestartsUnderAGamesFlow(Links links) {
    StartDocument document;
    document.gameId = kHopGameId;
    RelayOptions options;
    switch (links) {
        case Links::udp:
            document.gameConfig = R"({"mtu": 1380})";
            break;
        case Links::tls:
            document.gameConfig = R"({"mtu": 1380, "forceUseTls": true})";
            options.tls = true;
            break;
        case Links::kcpTunnel:
            document.gameConfig = R"({"mtu": 1380, "enableKcp": true, "enableUdpTunnel": true,
                                      "turnOnKcpTunnelForce": true, "tunnelCount": 2})";
            options.extra = {"--hop-service-ability", "2"};
            break;
    }
    registry()->clearGames();
    ASSERT_TRUE(registry()->parse(document.text()));
    startRelay(2, options);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());
    const size_t pathCount = m_addresses.size();
    // Each path's KCP tunnel manager comes with its path-MTU result.
    auto kcpTunnelsUp = [&] {
        if (links != Links::kcpTunnel) return true;
        for (const auto& s : session->pathSessions()) {
            const auto manager = s->getKcpTunnelMgr();
            if (!manager || !manager->isKcpTunnelAvailable()) return false;
        }
        return true;
    };
    ASSERT_TRUE(stepUntil(kcpTunnelsUp, 60s)) << m_relay->output();
    startGame(session);

    uint32_t sent = 0;
    uint16_t port = 40000;
    auto answeredSince = [&](uint32_t first) {
        for (const auto& p : m_hub->payloads())
            if (gameNumber(p) >= first) return true;
        return false;
    };
    // Ten datagrams a virtual second until `done`, at most `limit`.
    auto play = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return stepUntil(
            [&] {
                if (done()) return true;
                gameSends(gamePayload(++sent), port);
                return false;
            },
            limit);
    };
    ASSERT_TRUE(play([&] { return answeredSince(1); }, 10s)) << m_relay->output();
    ASSERT_EQ(m_hub->tunnels.size(), 1u);
    EXPECT_EQ(m_hub->tunnels[0]->linkCount(), pathCount);
    if (links == Links::kcpTunnel)
        for (const auto& s : session->pathSessions())
            EXPECT_EQ(s->getKcpTunnelMgr()->boundStreams(), 1u) << "the flow rides every path's KCP tunnel";

    restartRelay();
    uint32_t signedInAt = 0;
    ASSERT_TRUE(play(
        [&] {
            if (session->getAcceptedConnectId() == "hop-b1") signedInAt = sent;
            return signedInAt != 0;
        },
        90s))
        << "no new sign-in: " << m_relay->output();
    EXPECT_TRUE(play([&] { return answeredSince(signedInAt + 1); }, 5s))
        << "the game's flow did not answer within five seconds of the new sign-in";

    std::map<std::string, size_t> delivered;
    for (const auto& p : m_hub->payloads()) ++delivered[p];
    for (const auto& [payload, count] : delivered) {
        EXPECT_NE(gameNumber(payload), 0u) << "cut or foreign: " << payload;
        EXPECT_EQ(count, 1u) << payload << " reached the game " << count << " times";
    }

    // Every path has joined the new login; the game's next flow uses each.
    ASSERT_TRUE(play([&] { return allPathsUp(session, pathCount, "hop-b1") && kcpTunnelsUp(); }, 60s))
        << m_relay->output();
    ++port;
    const size_t flowsBefore = m_hub->tunnels.size();
    const uint32_t answeredBefore = sent;
    ASSERT_TRUE(play([&] { return answeredSince(answeredBefore + 3); }, 10s)) << m_relay->output();
    ASSERT_GT(m_hub->tunnels.size(), flowsBefore);
    EXPECT_EQ(m_hub->tunnels.back()->linkCount(), pathCount);
    const json flow = relayFlow("hop-b1", session->getFlowSeq());
    ASSERT_FALSE(flow.is_null()) << flowStats().dump();
    ASSERT_EQ(flow["links"].size(), pathCount) << flow.dump();
    for (const auto& link : flow["links"]) {
        EXPECT_GT(link.value("datagrams", 0u), 0u) << link.dump();
        if (links == Links::kcpTunnel)
            EXPECT_TRUE(link.value("name", "").starts_with("kcp_tunnel ")) << link.dump();
        if (links == Links::tls) EXPECT_TRUE(link.value("name", "").starts_with("stream ")) << link.dump();
    }
}

TEST_F(HopSessionFlowsNetnsTest, RelayRestartUnderAFlowOverUdpLinks) {
    relayRestartsUnderAGamesFlow(Links::udp);
}

TEST_F(HopSessionFlowsNetnsTest, RelayRestartUnderAFlowOverTlsLinks) {
    relayRestartsUnderAGamesFlow(Links::tls);
}

TEST_F(HopSessionFlowsNetnsTest, RelayRestartUnderAFlowOverTheKcpTunnel) {
    relayRestartsUnderAGamesFlow(Links::kcpTunnel);
}

// The main session signs in afresh while the relay still knows the old
// login (its token re-login refused): the flow of the old login ends, the
// paths leave the old login for the new one, the MTU in force stays the
// lowest a path reported, and a frame at a new flow's budget goes out on
// every path and comes back whole.
TEST_F(HopSessionFlowsNetnsTest, AfterAFreshLoginOldFlowsEndTheLowestMtuStaysAndABudgetFrameCrossesEveryPath) {
    startRelay(2, {"@relay.2,max=1300", "@relay.3,max=1200"});
    auto session = logIn();
    ASSERT_FALSE(HasFailure());
    std::shared_ptr<HopControlSession> further;
    for (const auto& s : session->pathSessions())
        if (s.get() != session.get()) further = s;
    ASSERT_TRUE(further);
    auto mainDone = [&] { return logCount("hop mtu detection:") > 0; };
    auto furtherDone = [&] { return logCount("mtu detection:") > logCount("hop mtu detection:"); };
    ASSERT_TRUE(stepUntil([&] { return mainDone() && furtherDone(); }, 100s));
    const uint16_t lowest = session->getMtu();
    ASSERT_LE(lowest, further->getMtu());
    ASSERT_LT(lowest, 1200);

    Flow& old = open(session);
    ASSERT_TRUE(waitConnected(old)) << m_relay->output();
    send(old, 1);
    ASSERT_TRUE(runUntil([&] { return old.input->payloads.size() == 1; })) << m_relay->output();

    const uint64_t connection = mainConnection("hop-1");
    ASSERT_NE(connection, 0u);
    m_relay->command({{"command", "refuse-reconnect"}});
    ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", connection}}).value("applied", 0), 1);
    const size_t mainResults = logCount("hop mtu detection:");
    ASSERT_TRUE(stepUntil(
        [&] {
            return session->isAvailable() && session->getAcceptedConnectId() == "hop-2" &&
                   logCount("hop mtu detection:") > mainResults;
        },
        60s))
        << m_relay->output();
    EXPECT_LE(session->getMtu(), lowest) << "the new login raised the MTU in force";
    EXPECT_TRUE(old.session->isClosed()) << "a flow stayed bound to the login the relay refused";

    ASSERT_TRUE(stepUntil([&] { return allPathsUp(session, 2, "hop-2"); }, 30s))
        << "a path stayed on the old login: " << m_relay->output();
    EXPECT_GE(relayEvents("hop_connect", {{"result", "joined"}, {"connect_id", "hop-2"}}), 1u);

    Flow& flow = open(session);
    ASSERT_EQ(flow.tunnel->linkCount(), 2u);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    // The largest payload that leaves whole: the frame fills the budget.
    const size_t payload = flow.tunnel->getMtuBudget() - hxproxy::MultiLinkHeader::sizeFor(true, false);
    auto buffer = hxproxy::newBuffer(uint32_t(payload));
    uint8_t* p = buffer->write_alloc(payload);
    for (size_t i = 0; i < payload; ++i) p[i] = uint8_t(i * 13);
    ASSERT_EQ(flow.session->sendToOutput(buffer, flow.destination), payload);
    ASSERT_TRUE(runUntil([&] { return !flow.input->payloads.empty(); })) << m_relay->output();
    EXPECT_EQ(flow.input->payloads[0].size(), payload);
    const json ours = relayFlow("hop-2", session->getFlowSeq());
    ASSERT_EQ(ours["links"].size(), 2u) << ours.dump();
    for (const auto& link : ours["links"]) EXPECT_EQ(link.value("datagrams", 0u), 1u) << link.dump();
    EXPECT_EQ(ours.value("fragments", 0u), 0u);
}

// A relay that sends a login's node notices before its answer: the main
// session, a chain of `mainHops`, signs in afresh (its token re-login
// refused). Its first notice, the exit's too, takes the new login up as the
// answer does: one new login told, the flow of the old one ended, the paths
// joined to the new one; and the relay's later acceptance of a token
// re-login keeps the login and the flow opened under it.
void HopSessionFlowsNetnsTest::noticesAheadOfTheAnswer(size_t mainHops) {
    RelayOptions options;
    options.extra = {"--hop-notices-first", "on"};
    startRelay(2, options);
    auto session = logIn(mainHops);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(m_delegator.signedIn.size(), 1u);
    Flow& old = open(session);
    ASSERT_TRUE(waitConnected(old)) << m_relay->output();

    m_relay->command({{"command", "refuse-reconnect"}});
    ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", mainConnection("hop-1")}}).value("applied", 0),
              1);
    ASSERT_TRUE(stepUntil([&] { return session->isAvailable() && session->getAcceptedConnectId() == "hop-2"; },
                          60s))
        << m_relay->output();
    EXPECT_GE(relayEvents("hop_pushes", {{"before_answer", true}}), 1u);
    EXPECT_TRUE(stepUntil([&] { return allPathsUp(session, 2, "hop-2"); }, 30s))
        << "a path stayed on the old login: " << m_relay->output();
    EXPECT_TRUE(old.session->isClosed()) << "a flow stayed bound to the login the relay refused";
    EXPECT_EQ(m_delegator.signedIn.size(), 2u) << "the fresh login was told other than once";

    Flow& flow = open(session);
    ASSERT_TRUE(waitConnected(flow)) << m_relay->output();
    ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", mainConnection("hop-2")}}).value("applied", 0),
              1);
    ASSERT_TRUE(stepUntil(
        [&] { return relayEvents("hop_connect", {{"state", 5}, {"connect_id", "hop-2"}, {"result", "success"}}) >= 1 &&
                     session->isAvailable(); },
        60s))
        << m_relay->output();
    EXPECT_FALSE(flow.session->isClosed()) << "the accepted token re-login ended the flow";
    EXPECT_EQ(m_delegator.signedIn.size(), 2u) << "the accepted token re-login was told as a new login";
    send(flow, 7);
    EXPECT_TRUE(runUntil([&] { return !flow.input->payloads.empty(); })) << m_relay->output();
}

TEST_F(HopSessionFlowsNetnsTest, ANoticeAheadOfTheAnswerTakesUpTheFreshLoginOnce) {
    noticesAheadOfTheAnswer(2);
}

TEST_F(HopSessionFlowsNetnsTest, TheExitsNoticeAheadOfTheAnswerTakesUpTheFreshLoginOnce) {
    noticesAheadOfTheAnswer(1);
}

// The game's flows and relay probes belong to the main session, and only its
// new logins are told to the engine: a path that takes its own login up
// again, or follows the main one to a restarted relay, tells nothing, so the
// delay detection moves its probes once per new login of the main.
TEST_F(HopSessionFlowsNetnsTest, OnlyTheMainSessionTellsOfANewLogin) {
    startRelay(3);
    auto session = logIn();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(m_delegator.signedIn.size(), 1u) << "the main session's first login";

    // A path's control connection drops; the relay takes its token re-login.
    uint64_t pathConnection = 0;
    for (const auto& e : m_relay->log().events("hop_connect"))
        if (e.value("result", "") == "joined") pathConnection = e.value("connection", uint64_t(0));
    ASSERT_NE(pathConnection, 0u);
    ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", pathConnection}}).value("applied", 0), 1);
    ASSERT_TRUE(stepUntil(
        [&] {
            return relayEvents("hop_connect", {{"state", 5}, {"result", "success"}}) >= 1 &&
                   allPathsUp(session, 3, "hop-1");
        },
        30s))
        << m_relay->output();
    EXPECT_EQ(m_delegator.signedIn.size(), 1u) << "a path's re-login was told as a new login of the game";

    // The relay restarts: the main session signs in afresh and its paths join it.
    restartRelay();
    ASSERT_TRUE(stepUntil([&] { return allPathsUp(session, 3, "hop-b1"); }, 90s)) << m_relay->output();
    EXPECT_EQ(m_delegator.signedIn.size(), 2u) << "one new login of the main, none of its paths";
    for (const auto& [mode, gameId] : m_delegator.signedIn) EXPECT_EQ(gameId, kHopGameId);
}

// A multi-area session that gives up (the relay forces it off line) stops
// what it runs for its area: its further paths, its KCP tunnel manager and
// its UDP tunnel negotiation; nothing of it reports afterwards, and its
// sockets are gone.
TEST_F(HopSessionFlowsNetnsTest, AGivenUpAreaSessionLeavesNoTimerSocketOrReportBehind) {
    StartDocument document;
    document.gameId = kHopGameId;
    document.gameConfig = R"({"mtu": 1380, "enableKcp": true, "enableUdpTunnel": true,
                              "turnOnKcpTunnelForce": true, "tunnelCount": 2})";
    registry()->clearGames();
    ASSERT_TRUE(registry()->parse(document.text()));
    RelayOptions options;
    options.extra = {"--hop-service-ability", "2"};
    startRelay(2, options);
    auto countSockets = [] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            n += std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0;
        }
        return n;
    };
    // Whatever the tunnel service keeps for itself between runs, the area
    // session's own sockets come and go with it.
    const size_t socketsBefore = countSockets();
    auto description = paths();
    m_area = std::make_shared<hxproxy::MultiAreaHopControlSession>(&m_delegator, m_io, kHopGameId);
    m_area->setNodeInfo(description);
    m_area->start(description->getLink(0));
    ASSERT_TRUE(stepUntil(
        [&] {
            if (!allPathsUp(m_area, 2)) return false;
            for (const auto& s : m_area->pathSessions()) {
                const auto manager = s->getKcpTunnelMgr();
                if (!manager || !manager->isKcpTunnelAvailable()) return false;
            }
            return true;
        },
        60s))
        << m_relay->output();
    const auto all = m_area->pathSessions();
    std::vector<std::shared_ptr<hxproxy::KcpTunnelMgr>> managers;
    for (const auto& s : all) managers.push_back(s->getKcpTunnelMgr());
    ASSERT_FALSE(hxproxy::UdpTunnel::getInstance()->getNegotiationIds().empty());

    const uint64_t connection = mainConnection("hop-1");
    ASSERT_NE(connection, 0u);
    ASSERT_EQ(
        m_relay->command({{"command", "hop-force-offline"}, {"connection", connection}}).value("applied", 0),
        1);
    ASSERT_TRUE(stepUntil([&] { return m_area->getState() == HopControlSession::kStopped; }, 10s));
    const size_t messages = m_delegator.messages.size();
    const size_t events = m_delegator.events.size();
    ASSERT_GE(messages, 1u);
    EXPECT_NE(m_delegator.messages.back().text.find("FORCE_OFFLINE"), std::string::npos);

    for (const auto& s : all) {
        if (s.get() == m_area.get()) continue;
        EXPECT_EQ(s->getState(), HopControlSession::kStopped) << "a path of the given-up area runs on";
    }
    for (const auto& manager : managers) EXPECT_FALSE(manager->isRunning()) << "a KCP tunnel manager runs on";
    EXPECT_TRUE(runUntil([] { return hxproxy::UdpTunnel::getInstance()->getNegotiationIds().empty(); }))
        << "the area's UDP tunnel negotiation runs on";

    // A minute later nothing has reported, and the sockets are gone.
    stepUntil([] { return false; }, 60s, std::chrono::milliseconds(500));
    EXPECT_EQ(m_delegator.messages.size(), messages);
    EXPECT_EQ(m_delegator.events.size(), events);
    EXPECT_TRUE(runUntil([&] { return countSockets() <= socketsBefore; }, 5s))
        << countSockets() << " sockets, " << socketsBefore << " before the area started";
}

}  // namespace
}  // namespace hxtest
