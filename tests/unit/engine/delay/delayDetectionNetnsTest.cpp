// The manager's rounds against real peers: hx-relay behind a lossy path that
// adds 15 ms each way, detection points and a public server in a namespace
// behind the relay, and a default gateway the test moves. The loop runs in
// real time with the engine's manual clock moved along.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/client/intermediary.h"
#include "engine/client/controlObject.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/control/cn2ControlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/ping/probeClock.h"
#include "engine/udptunnel/udpTunnel.h"
#include "platform/netif/netif.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxproxy {

// What the tests read of the manager beyond its interface.
class DelayDetectionManagerProbe {
public:
    static std::vector<std::string> detectionIps(DelayDetectionManager& manager, const std::string& area) {
        auto conf = manager.conf();
        if (!conf || !conf->hasArea(area)) return {};
        return conf->getArea(area).detectionIps;
    }
    // The latest answer of the bypass's detection point and game detector.
    static DelaySummary bypassPoint(DelayDetectionManager& manager) {
        return manager.m_bypass.detectionPoint ? manager.m_bypass.detectionPoint->getSummary()
                                               : DelaySummary{};
    }
    static DelaySummary bypassGame(DelayDetectionManager& manager) {
        return manager.m_bypass.gameDetector ? manager.m_bypass.gameDetector->getSummary() : DelaySummary{};
    }
    static DelaySummary bypassExit(DelayDetectionManager& manager) {
        return manager.m_bypass.exitDetector ? manager.m_bypass.exitDetector->getSummary() : DelaySummary{};
    }
    // The flows the tunnel's detection point and game detector probe over.
    static std::vector<const void*> tunnelFlows(DelayDetectionManager& manager) {
        return {manager.m_tunnel.detectionPointSession.get(), manager.m_tunnel.gameSession.get()};
    }
    // The flow the tunnel's detection point probes over.
    static std::shared_ptr<Session> tunnelPointFlow(DelayDetectionManager& manager) {
        return manager.m_tunnel.detectionPointSession;
    }
    // Answers the Riot detector through the tunnel has had.
    static uint64_t riotTunnelReplies(DelayDetectionManager& manager) {
        return manager.m_riotTunnelDetector ? manager.m_riotTunnelDetector->statistics().replies() : 0;
    }
    // Probes the tunnel's detection point counted sent and lost.
    static std::pair<uint32_t, uint32_t> tunnelPointCounts(DelayDetectionManager& manager) {
        if (!manager.m_tunnel.detectionPoint) return {0, 0};
        const auto& stats = manager.m_tunnel.detectionPoint->statistics();
        return {stats.sent(), stats.lost()};
    }
};

}  // namespace hxproxy

namespace {

using namespace hxtest;
using namespace std::chrono_literals;
using hxproxy::DelayDetectionManager;
using nlohmann::json;

constexpr uint16_t kDetectionControlPort = 7000;
constexpr uint16_t kDetectionUdpDataPort = 7200;
const std::string kSilentPoint = "198.51.100.1";
// A second silent one, behind the same host.
const std::string kSecondSilentPoint = "198.51.100.4";
const std::string kPoint = "198.51.100.2";
const std::string kPublic = "198.51.100.3";
// A game server that answers no echo: its detection target is a neighbour.
const std::string kSilentGameServer = "198.51.100.9";
// One that answers, directly and behind either relay: its own target.
const std::string kAnsweringGameServer = "198.51.100.5";
const std::string kBypassToken = "bypass-token-7";
// A game server no namespace routes: neither it nor its /24 answers.
const std::string kUnroutedGameServer = "203.0.113.9";

// The engine client's part in the run: it tells the manager of every new
// login of the game's sessions.
struct SignInForwarder : RecordingDelegator {
    void onSessionSignedIn(uint32_t, uint32_t gameId) override {
        ++signIns;
        if (gameId == kGameId) DelayDetectionManager::instance()->onTunnelSignedIn();
    }
    size_t signIns = 0;
};

// Wall-clock milliseconds, as the detectors stamp their latest answer.
uint64_t wallMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

class DelayDetectionNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        manager()->reset();
        hxplatform::netif::setUplinkInterface("");
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_silentNs = &addNamespace();
        m_path = lossyPath(*m_clientNs, *m_relayNs, pathRules());
        const std::string client = m_path->clientAddress();
        m_routerAddress = client.substr(0, client.rfind('.')) + ".2";
        const std::string relaySide = m_path->relayAddress();
        m_path->router().exec({"ip", "route", "add", "198.51.100.0/24", "via", relaySide});
        m_clientNs->exec({"ip", "route", "add", "default", "via", m_routerAddress});

        m_serverLink = link(*m_relayNs, *m_serverNs);
        m_silentLink = link(*m_relayNs, *m_silentNs);
        m_relayNs->sysctl("net.ipv4.ip_forward", "1");
        m_relayNs->exec({"ip", "route", "add", kPoint + "/32", "via", m_serverLink.addrB});
        m_relayNs->exec({"ip", "route", "add", kPublic + "/32", "via", m_serverLink.addrB});
        m_relayNs->exec({"ip", "route", "add", kSilentPoint + "/32", "via", m_silentLink.addrB});
        for (auto* ns : {m_serverNs, m_silentNs}) {
            ns->exec({"ip", "link", "set", "lo", "up"});
            ns->exec({"ip", "route", "add", "default", "via",
                      ns == m_serverNs ? m_serverLink.addrA : m_silentLink.addrA});
        }
        m_serverNs->exec({"ip", "addr", "add", kPoint + "/32", "dev", "lo"});
        m_serverNs->exec({"ip", "addr", "add", kPublic + "/32", "dev", "lo"});
        m_serverNs->exec({"ip", "addr", "add", kAnsweringGameServer + "/32", "dev", "lo"});
        m_relayNs->exec({"ip", "route", "add", kAnsweringGameServer + "/32", "via", m_serverLink.addrB});
        m_silentNs->exec({"ip", "addr", "add", kSilentPoint + "/32", "dev", "lo"});
        m_silentNs->sysctl("net.ipv4.icmp_echo_ignore_all", "1");
        m_relayNs->exec({"ip", "addr", "add", "10.10.10.1/32", "dev", "lo"});
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        if (m_io && manager()->isGameEnabled(kGameId)) stopOnLoop();
        manager()->reset();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        m_tunnel.reset();
        if (m_bypassRelay) {
            EXPECT_EQ(m_bypassRelay->stop(), 0) << m_bypassRelay->output();
        }
        m_bypassRelay.reset();
        m_bypassPath.reset();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }
    std::string relay() const { return m_path->relayAddress(); }
    // The forwarder's delays: towards the relay, the client and the servers.
    virtual std::vector<std::string> pathRules() const {
        return {"@relay,delay=15", "@client,delay=15", "198.51.100.0/24,delay=15"};
    }

    // The relay's entry addresses: a multi-link tunnel enters it at a second
    // address too, unless it has a single path.
    std::vector<std::string> relayAddresses() const {
        if (!m_multiLinkTunnel || m_singlePath) return {relay()};
        return {relay(), relay().substr(0, relay().rfind('.')) + ".3"};
    }
    // A relay's control, UDP data and echo listeners on each address.
    static std::vector<std::string> listeners(const std::vector<std::string>& addresses) {
        std::vector<std::string> args;
        for (const auto& address : addresses) {
            args.insert(args.end(),
                        {"--tcp", address + ":" + std::to_string(kDetectionControlPort), "--udp",
                         address + ":" + std::to_string(kDetectionUdpDataPort), "--echo", address});
        }
        return args;
    }
    // One path of one hop per address; the quality delays count up from `delay`.
    static std::string multiLinkPaths(const std::vector<std::string>& addresses, int delay) {
        std::string text;
        for (const auto& address : addresses) {
            text += std::string(text.empty() ? "" : ", ") + R"({"server": ")" + address + R"(", "delay": )" +
                    std::to_string(delay++) + R"(, "path": [{"ip": ")" + address + R"(", "tcp_port": [)" +
                    std::to_string(kDetectionControlPort) + R"(], "udp_port": [)" +
                    std::to_string(kDetectionUdpDataPort) + "]}]}";
        }
        return "[" + text + "]";
    }

    // The game's document: its server is the relay's control port, its area
    // "hk" with the detection ips `m_hkIps` (and `m_moreAreas` beside it);
    // a multi-link tunnel has a path per relay address.
    std::string document() const {
        StartDocument doc;
        doc.gameId = kGameId;
        doc.gameConfig = m_gameConfig;
        std::string ips;
        for (const auto& ip : m_hkIps) ips += std::string(ips.empty() ? "" : ", ") + "\"" + ip + "\"";
        doc.rootExtra = R"(, "delay_detection": {"enable": true, "gamename": "g",
            "public_server": [{"ip": ")" +
                        kPublic + R"("}],
            "area": [{"tag": "hk", "detection_ip": [)" +
                        ips + "]}" + m_moreAreas + "]}";
        std::string text = doc.text();
        const std::string server = R"("server": {"address": "192.0.2.10", "port": 443})";
        text.replace(text.find(server), server.size(),
                     R"("server": {"address": ")" + relay() + R"(", "port": )" +
                         std::to_string(kDetectionControlPort) + "}");
        if (m_multiLinkTunnel) {
            const std::string none = R"("multiLink": [])";
            text.replace(text.find(none), none.size(),
                         R"("multiLink": )" + multiLinkPaths(relayAddresses(), 12));
        }
        return text;
    }

    // hx-relay on every address of the game's relay, once per test.
    void startTheRelay(const std::vector<std::string>& addresses) {
        for (size_t i = 1; i < addresses.size(); ++i)
            m_relayNs->exec({"ip", "addr", "add", addresses[i] + "/32", "dev", "lo"});
        auto args = listeners(addresses);
        args.insert(args.end(),
                    {"--ack-udp-ports", std::to_string(kDetectionUdpDataPort), "--exit-delay", "hk:20"});
        if (m_icmpOverTls) {
            const auto& cert = TestCertificates::perRun().server(relay(), "zeta.example");
            hxproxy::ClientConfigure::instance()->m_tlsCaFile = TestCertificates::perRun().caFile();
            args.insert(args.end(),
                        {"--tls", relay() + ":443", "--cert", cert.certFile, "--key", cert.keyFile});
        }
        args.insert(args.end(), m_relayExtra.begin(), m_relayExtra.end());
        m_relayArgs = args;
        startRelay(args, m_relayNs->name());
    }

    // Signs in to hx-relay with the control object the engine makes of the
    // document (a hop session of every path of a multi-link tunnel, else a
    // control session), registers it as the game's "hk", and starts
    // detection as the engine client does, handing over
    // `m_operationBeforeStart` first when there is one.
    void startDetection(size_t firstPick) {
        const auto addresses = relayAddresses();
        if (!m_relay) startTheRelay(addresses);
        registry()->clearGames();
        ASSERT_TRUE(registry()->parse(document()));
        m_tunnel = hxproxy::makeControlObject(&m_signIns, m_io, kProxyModeTunnel, kGameId,
                                                            registry()->getAccNodeE(kGameId));
        ASSERT_TRUE(m_tunnel);
        if (m_multiLinkTunnel) {
            auto hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_tunnel);
            ASSERT_TRUE(hop);
            ASSERT_TRUE(pumpUntil([&] { return availablePaths(*hop) == addresses.size(); }, 30s))
                << m_relay->output();
        } else {
            // The document's other server ports are closed: their probes end
            // as the clock moves on.
            ASSERT_TRUE(pumpUntil([&] { return m_tunnel->isConnected(); }, 30s)) << m_relay->output();
        }
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->setIoContext(m_io);
        m_manager->addControlSession("hk", m_tunnel);
        // As at the start of data processing: the game's default session
        // ends the game's ICMP flows through it at each login.
        m_manager->setIntermediary(m_intermediary);

        // Picks in the same second agree: choose the second whose first
        // value lands on the wanted ip.
        int64_t seed = 0;
        while (std::minstd_rand(static_cast<uint32_t>(seed))() % m_hkIps.size() != firstPick) ++seed;
        manager()->setPickClock([seed] { return seed; });
        ASSERT_TRUE(manager()->init(document(), kGameId));
        ASSERT_TRUE(manager()->isGameEnabled(kGameId));
        boost::asio::post(*m_io, [this] {
            // The engine takes runtime operations from the start of its loop,
            // before its first control session has connected.
            if (!m_operationBeforeStart.empty()) {
                registry()->getAccVO()->setAuthToken(kBypassToken);
                EXPECT_TRUE(manager()->setGameCustomConfig(m_operationBeforeStart));
            }
            manager()->setControlSessionManager(m_manager);
            EXPECT_TRUE(manager()->start(m_io, m_intermediary));
        });
    }

    // A second relay behind a path of its own that adds 25 ms each way, with
    // the same servers behind it, and every other address of their /24
    // answering behind the first relay (detection targets). The relay knows
    // the login of the bypass sessions, which sign in with the auth token.
    // It listens on `entries` addresses, the paths of a multi-link bypass.
    void addBypassRelay(size_t entries = 1) {
        m_inClient.reset();
        m_bypassNs = &addNamespace();
        m_bypassPath = lossyPath(*m_clientNs, *m_bypassNs, {"@relay,delay=25", "@client,delay=25"});
        auto serverLink = link(*m_bypassNs, *m_serverNs);
        m_bypassNs->exec({"ip", "route", "add", "198.51.100.0/24", "via", serverLink.addrB});
        m_relayNs->exec({"ip", "route", "add", "198.51.100.0/24", "via", m_serverLink.addrB});
        m_serverNs->exec({"ip", "route", "add", "local", "198.51.100.0/24", "dev", "lo"});
        m_inClient.emplace(*m_clientNs);
        const std::string first = m_bypassPath->relayAddress();
        for (size_t i = 0; i < entries; ++i) {
            m_bypassAddresses.push_back(first.substr(0, first.rfind('.') + 1) + std::to_string(2 + i));
            if (i > 0) m_bypassNs->exec({"ip", "addr", "add", m_bypassAddresses.back() + "/32", "dev", "lo"});
        }
        auto args = listeners(m_bypassAddresses);
        args.insert(args.end(), {"--user", kLoginUser + ":" + kBypassToken, "--ack-udp-ports",
                                 std::to_string(kDetectionUdpDataPort), "--exit-delay", "hk:20"});
        args.insert(args.end(), m_bypassExtra.begin(), m_bypassExtra.end());
        m_bypassArgs = args;
        m_bypassRelay = std::make_unique<RelayProcess>(HX_RELAY_PATH, m_bypassNs->name(), args);
    }
    // The game's relay, or the bypass's, ended and started again: it knows
    // none of the logins and flows it had.
    // The relay stops and, after `away`, starts again knowing nothing of
    // the logins and flows of its earlier run.
    void restartRelay(std::chrono::milliseconds away = std::chrono::milliseconds(0)) {
        ASSERT_EQ(m_relay->stop(), 0) << m_relay->output();
        if (away.count() > 0) pump(away);
        startRelay(m_relayArgs, m_relayNs->name());
    }
    void restartBypassRelay() {
        ASSERT_EQ(m_bypassRelay->stop(), 0) << m_bypassRelay->output();
        m_bypassRelay = std::make_unique<RelayProcess>(HX_RELAY_PATH, m_bypassNs->name(), m_bypassArgs);
    }
    // The relay restarts under the game's hop session, which then signs in
    // afresh within `limit`.
    void restartRelayUnderHop(std::chrono::milliseconds limit) {
        auto hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_manager->getSessions().at("hk"));
        ASSERT_TRUE(hop);
        restartRelay();
        if (HasFatalFailure()) return;
        const size_t signIns = m_signIns.signIns;
        ASSERT_TRUE(pumpUntil([&] { return m_signIns.signIns > signIns && hop->isConnected(); }, limit))
            << m_relay->output();
    }
    // Waits until `connected` turns false and then true again: the session
    // lost its login and signed in afresh.
    template <typename Connected>
    bool signsInAgain(Connected&& connected) {
        return pumpUntil([&] { return !connected(); }, 60s) && pumpUntil([&] { return connected(); }, 90s);
    }
    std::string bypassRelay() const { return m_bypassPath->relayAddress(); }
    // The runtime operation naming the second relay as the bypass server.
    std::string bypassOperation() const {
        return R"({"gameId": 7, "operations": [{"type": "delayDetection", "value": {"server": {"address": ")" +
               bypassRelay() + R"(", "port": )" + std::to_string(kDetectionControlPort) + "}}}]}";
    }
    // The one naming a path per address of the second relay.
    std::string bypassMultiLinkOperation() const {
        return R"({"gameId": 7, "operations": [{"type": "delayDetection", "value": {"multiLink": )" +
               multiLinkPaths(m_bypassAddresses, 22) + "}}]}";
    }
    static size_t availablePaths(hxproxy::HopControlSession& hop) {
        size_t n = 0;
        for (const auto& path : hop.pathSessions()) n += path->isAvailable();
        return n;
    }

    // The relay's flows to `destination` (address:port): each one runs over
    // `paths` links, every link carrying some of its datagrams.
    static void expectFlowsOverEveryPath(RelayProcess& relay, const std::string& destination, size_t paths) {
        std::set<std::pair<std::string, uint32_t>> flows;
        std::string seen;
        for (const auto& event : relay.log().events("multi_link_destination")) {
            seen += " " + event.value("destination", "");
            if (event.value("destination", "") == destination)
                flows.emplace(event.value("connect_id", ""), event.value("flow_seq", 0u));
        }
        ASSERT_FALSE(flows.empty()) << destination << " among" << seen << relay.output();
        const json stats = relay.command({{"command", "multi-link-stats"}});
        size_t listed = 0;
        for (const auto& flow : stats["flows"]) {
            if (!flows.count({flow.value("connect_id", ""), flow.value("flow_seq", 0u)})) continue;
            ++listed;
            ASSERT_EQ(flow["links"].size(), paths) << flow.dump();
            for (const auto& link : flow["links"]) EXPECT_GT(link.value("datagrams", 0u), 0u) << flow.dump();
        }
        EXPECT_EQ(listed, flows.size()) << stats.dump();
    }
    // Whether the relay's latest flow to each of `destinations` (address:port)
    // runs over links to `paths` relay addresses, each of which has carried a
    // datagram; what it saw goes to `seen`.
    static bool latestFlowsRideEveryPath(RelayProcess& relay, const std::vector<std::string>& destinations,
                                         size_t paths, std::string& seen) {
        // A flow is named by the destinations it reached, or the one its
        // links announced (those the relay answers itself reach none).
        std::map<std::string, std::pair<std::string, uint32_t>> latest;
        for (const auto& event : relay.log().events()) {
            const std::string name = event.value("event", "");
            if (name == "multi_link_destination" ||
                (name == "multi_link_connect" && event.value("accepted", false) &&
                 event.contains("destination")))
                latest[event.value("destination", "")] = {event.value("connect_id", ""),
                                                          event.value("flow_seq", 0u)};
        }
        const json stats = relay.command({{"command", "multi-link-stats"}});
        bool every = true;
        seen.clear();
        for (const auto& destination : destinations) {
            // A link is named "<transport> <listener kind> <relay address:port> <peer>".
            std::set<std::string> carrying;
            const auto it = latest.find(destination);
            for (const auto& flow : stats["flows"]) {
                if (it == latest.end() || flow.value("connect_id", "") != it->second.first ||
                    flow.value("flow_seq", 0u) != it->second.second)
                    continue;
                for (const auto& link : flow["links"]) {
                    std::istringstream name(link.value("name", ""));
                    std::string transport, kind, listener;
                    name >> transport >> kind >> listener;
                    if (link.value("datagrams", 0u) > 0) carrying.insert(listener);
                }
            }
            seen += " " + destination + ":" + std::to_string(carrying.size());
            every = every && carrying.size() == paths;
        }
        seen += " of";
        for (const auto& [destination, flow] : latest) seen += " " + destination;
        return every;
    }
    static int64_t nowTicks() { return hxproxy::AsioClock::now().time_since_epoch().count(); }
    // Once both paths of the game's hop session are in service, the ticks
    // until the relay's latest flow to each of `destinations` rides both.
    int64_t ticksUntilFlowsRideBothPaths(const std::vector<std::string>& destinations) {
        auto hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_tunnel);
        EXPECT_TRUE(hop && pumpUntil([&] { return availablePaths(*hop) == 2; }, 60s));
        const int64_t bothBack = nowTicks();
        std::string seen;
        EXPECT_TRUE(pumpUntil([&] { return latestFlowsRideEveryPath(*m_relay, destinations, 2, seen); }, 30s))
            << seen << m_relay->output();
        return nowTicks() - bothBack;
    }

    template <typename Predicate>
    bool pumpUntil(Predicate&& done, std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const int64_t startTicks = hxproxy::AsioClock::now().time_since_epoch().count();
        while (!done()) {
            const auto now = Clock::now();
            if (now - start >= limit) return done();
            const int64_t target =
                startTicks +
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 1024 / 1000000;
            const int64_t current = hxproxy::AsioClock::now().time_since_epoch().count();
            if (target > current && !m_clockHeld)
                hxproxy::AsioClock::advance(hxproxy::TimeType(target - current));
            if (m_io->stopped()) m_io->restart();
            m_io->run_one_for(1ms);
        }
        return true;
    }
    void pump(std::chrono::milliseconds span) {
        pumpUntil([] { return false; }, span);
    }
    // The loop runs for up to `limit` of real time with the engine's clock
    // held: no timer falls due, so no probe's interval passes.
    template <typename Predicate>
    bool runWithClockHeld(Predicate&& done, std::chrono::milliseconds limit) {
        m_clockHeld = true;
        const bool result = pumpUntil(std::forward<Predicate>(done), limit);
        m_clockHeld = false;
        return result;
    }
    // Virtual time in steps of `step` ticks, each running every timer it
    // made due before the next (they expire before a marker due now), up to
    // `limit` ticks: a bound that a loaded machine does not stretch.
    template <typename Predicate>
    bool stepUntil(Predicate&& done, int64_t limit, int64_t step = 32) {
        for (int64_t moved = 0; !done(); moved += step) {
            if (moved >= limit) return false;
            hxproxy::AsioClock::advance(hxproxy::TimeType(step));
            auto marker = std::make_shared<hxproxy::AsioTimer>(*m_io);
            bool fired = false;
            marker->async_wait(hxproxy::TimeType(0),
                               [&fired](const boost::system::error_code&) { fired = true; });
            while (!fired) {
                if (m_io->stopped()) m_io->restart();
                m_io->run_one_for(1ms);
            }
        }
        return true;
    }
    template <typename F>
    auto onLoop(F&& task) {
        std::optional<decltype(task())> result;
        boost::asio::post(*m_io, [&] { result = task(); });
        pumpUntil([&] { return result.has_value(); }, 10s);
        return result.value_or(decltype(task()){});
    }
    std::string stopOnLoop() {
        return onLoop([] { return manager()->stop(kGameId); });
    }
    // After a stop: the engine's next run against the same relay, with a
    // new tunnel session and, on `freshLoop`, a new loop as the engine makes
    // one per run.
    void startNextRun(bool freshLoop) {
        onLoop([this] {
            m_manager->stop();
            return true;
        });
        m_tunnel.reset();
        if (freshLoop) {
            m_io->restart();
            m_io->poll();
            m_io = boost::make_shared<boost::asio::io_context>();
        }
        startDetection(1);
    }

    // The player's path goes silent beyond its router, both ways, with the
    // router itself still answering.
    void cutThePath() {
        m_path->router().exec({"nft", "add", "table", "inet", "outage"});
        m_path->router().exec(
            {"nft", "add chain inet outage between { type filter hook forward priority 0 ; policy drop ; }"});
    }
    void restoreThePath() { m_path->router().exec({"nft", "delete", "table", "inet", "outage"}); }
    // Nothing reaches `address` of the relay, silently.
    void blockRelayAddress(const std::string& address, bool on) {
        if (!on) {
            m_relayNs->exec({"nft", "delete", "table", "inet", "blocked"});
            return;
        }
        m_relayNs->exec({"nft", "add", "table", "inet", "blocked"});
        m_relayNs->exec({"nft", "add chain inet blocked in { type filter hook input priority 0 ; }"});
        m_relayNs->exec({"nft", "add", "rule", "inet", "blocked", "in", "ip", "daddr", address, "drop"});
    }

    json currentDelay() {
        return json::parse(*onLoop([] { return manager()->getCurrentDelay(); }));
    }
    // The game's relay holds back the next `count` echo requests to `address`.
    void dropEchoes(const std::string& address, int count) {
        const json answer =
            m_relay->command({{"command", "echo-drop"}, {"destination", address}, {"count", count}});
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    }
    // ... or every one to each of `addresses` while `on`.
    void silenceEchoes(const std::vector<std::string>& addresses, bool on) {
        for (const auto& address : addresses) {
            const json answer =
                m_relay->command({{"command", "echo-drop"}, {"destination", address}, {"on", on}});
            ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
        }
    }
    // Echo requests to `address` the game's relay held back.
    size_t heldEchoes(const std::string& address) const {
        size_t n = 0;
        for (const auto& event : m_relay->log().events("echo_held"))
            n += event.value("destination", "") == address;
        return n;
    }
    std::vector<std::string> hkIps() {
        return onLoop([] { return hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"); });
    }
    // "hk" lost `ip` for good within `limit`: the list lacks it, and goes on
    // lacking it for longer than a trial of it takes.
    bool leavesForGood(const std::string& ip, std::chrono::milliseconds limit) {
        const auto without = [&] {
            const auto ips = hkIps();
            return std::find(ips.begin(), ips.end(), ip) == ips.end();
        };
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            if (!pumpUntil(without, limit)) return false;
            if (!pumpUntil([&] { return !without(); }, 8s)) return true;
        }
        return false;
    }
    uint32_t pointLosses() {
        return onLoop(
            [] { return hxproxy::DelayDetectionManagerProbe::tunnelPointCounts(*manager()).second; });
    }
    // The point's latest answer came from `ip` after `since` (wall clock).
    bool pointAnsweredFrom(const std::string& ip, uint64_t since) {
        const json current = currentDelay();
        return current.contains("dp") && current["dp"]["ip"] == ip &&
               current["dp"]["ts"].get<uint64_t>() > since;
    }

    // The silent host counts the echo requests the game's relay sends on to
    // each of `addresses`: the probes that came through the tunnel, and not
    // the direct ones.
    void countTunnelEchoes(const std::vector<std::string>& addresses) {
        m_silentNs->exec({"nft", "add", "table", "inet", "echoes"});
        m_silentNs->exec({"nft", "add chain inet echoes in { type filter hook input priority 0 ; }"});
        for (const auto& address : addresses)
            m_silentNs->exec({"nft", "add", "rule", "inet", "echoes", "in", "ip", "saddr", m_silentLink.addrA,
                              "ip", "daddr", address, "icmp", "type", "echo-request", "counter"});
    }
    size_t tunnelEchoesTo(const std::string& address) const {
        const std::string rules = m_silentNs->exec({"nft", "list", "chain", "inet", "echoes", "in"});
        const size_t rule = rules.find("ip daddr " + address + " ");
        const size_t packets = rule == std::string::npos ? rule : rules.find("packets ", rule);
        if (packets == std::string::npos) {
            ADD_FAILURE() << "no count for " << address << " in " << rules;
            return 0;
        }
        return std::stoul(rules.substr(packets + 8));
    }
    // Two of the three ips of "hk" are dead, the first two of its list.
    void leaveTwoOfThreeDead() {
        m_relayNs->exec({"ip", "route", "add", kSecondSilentPoint + "/32", "via", m_silentLink.addrB});
        m_silentNs->exec({"ip", "addr", "add", kSecondSilentPoint + "/32", "dev", "lo"});
        m_hkIps = {kSilentPoint, kSecondSilentPoint, kPoint};
        countTunnelEchoes({kSilentPoint, kSecondSilentPoint});
    }
    // "hk" comes down to its live ip within `limit`, the dead ones having
    // cost at most `mostFirst` and `mostSecond` of the tunnel's probes; the
    // point then answers from the live ip and probes no dead one for longer
    // than a trial.
    void expectBothDeadIpsErased(std::chrono::milliseconds limit, size_t mostFirst, size_t mostSecond) {
        ASSERT_TRUE(pumpUntil([&] { return hkIps() == std::vector<std::string>{kPoint}; }, limit))
            << "the area kept a dead ip";
        const size_t first = tunnelEchoesTo(kSilentPoint), second = tunnelEchoesTo(kSecondSilentPoint);
        EXPECT_LE(first, mostFirst);
        EXPECT_LE(second, mostSecond);
        pump(8s);
        EXPECT_EQ(tunnelEchoesTo(kSilentPoint), first);
        EXPECT_EQ(tunnelEchoesTo(kSecondSilentPoint), second);
        EXPECT_TRUE(pointAnsweredFrom(kPoint, wallMs() - 3000)) << currentDelay().dump();
        EXPECT_EQ(hkIps(), std::vector<std::string>{kPoint});
    }

    // A loaded machine only adds delay: the path shows in the fastest answer
    // (never far above it) and in the middle one (never below it).
    static void expectNear(const json& doc, int expected) {
        EXPECT_LE(doc["delay_min"].get<int>(), expected + 15) << doc.dump();
        EXPECT_GE(doc["delay_middle"].get<int>(), expected - 5) << doc.dump();
    }

    // The relays answer the echo requests of multi-link flows through ping sockets.
    void allowPingSockets() {
        for (auto* ns : {m_relayNs, m_bypassNs})
            if (ns) ns->sysctl("net.ipv4.ping_group_range", "0 0");
    }
    // The answering game server found after the round: its tunnel detector
    // probes the server itself.
    void detectAnsweringGameServer() {
        auto game = std::make_shared<hxproxy::EndPointAdapter>(
            boost::asio::ip::make_address_v4(kAnsweringGameServer), 5100, 17, "hk", false, false);
        game->m_processName = "game.exe";
        onLoop([game] {
            manager()->setDetecting(true);
            manager()->detectGameServer("hk", game);
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
    }
    // The latest answers of the point, the exit and the game server came
    // after `since` (wall clock).
    bool hopProbesAnsweredSince(uint64_t since) {
        const json current = currentDelay();
        for (const auto* key : {"dp", "exit_node", "game_server"}) {
            if (!current.contains(key) || current[key]["ts"].get<uint64_t>() <= since) return false;
        }
        return true;
    }
    // Detection started (`firstPick` as startDetection takes it), the
    // answering game server found after the round, and the point, the exit
    // and the game server answering.
    void startWithAnsweringProbes(size_t firstPick) {
        startDetection(firstPick);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
        detectAnsweringGameServer();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([&] { return hopProbesAnsweredSince(0); }, 10s)) << currentDelay().dump();
    }
    // The hop session's relay probes answer; the relay restarts under it,
    // and they answer again within two intervals of the new sign-in.
    void restartTheRelayUnderAnsweringHopProbes() {
        allowPingSockets();
        startWithAnsweringProbes(1);
        if (HasFatalFailure()) return;
        restartRelayUnderHop(90s);
        if (HasFatalFailure()) return;
        const int64_t signedIn = nowTicks();
        const uint64_t signedInMs = wallMs();
        ASSERT_TRUE(pumpUntil([&] { return hopProbesAnsweredSince(signedInMs); }, 15s))
            << currentDelay().dump() << m_relay->output();
        EXPECT_LE(nowTicks() - signedIn, 2 * 1536) << "two intervals of 1.5 s";
    }
    // The answering game server found after the round, then the bypass named
    // by `operation`: its start measures the game server too, and the
    // detectors of both relay paths run for a few seconds.
    void detectGameServerOnBothPaths(const std::string& operation) {
        ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
        detectAnsweringGameServer();
        if (HasFatalFailure()) return;
        registry()->getAccVO()->setAuthToken(kBypassToken);
        ASSERT_TRUE(onLoop([&] { return manager()->setGameCustomConfig(operation); }));
        ASSERT_TRUE(pumpUntil([&] { return logCount("start from byass ping game server") == 1; }, 40s))
            << m_bypassRelay->output();
        pump(6s);
    }
    static std::string fromOf(bool multiLink) { return multiLink ? "multi" : "no-multi"; }
    static std::shared_ptr<hxproxy::EndPointAdapter> unroutedGameServer(const std::string& divert) {
        auto game = std::make_shared<hxproxy::EndPointAdapter>(
            boost::asio::ip::make_address_v4(kUnroutedGameServer), 5100, 17, divert, false, false);
        game->m_processName = "game.exe";
        return game;
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    NetNamespace* m_silentNs = nullptr;
    VethPair m_serverLink, m_silentLink;
    std::string m_routerAddress;
    std::unique_ptr<LossyPath> m_path;
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::Intermediary> m_intermediary = std::make_shared<hxproxy::Intermediary>();
    NetNamespace* m_bypassNs = nullptr;
    std::unique_ptr<LossyPath> m_bypassPath;
    std::unique_ptr<RelayProcess> m_bypassRelay;
    std::vector<std::string> m_bypassAddresses;
    std::string m_gameConfig = "{}";  // the game's hxproxy_game_config
    bool m_multiLinkTunnel = false;   // the game's nodes: a path per relay address
    bool m_singlePath = false;        // ... of which there is only one
    std::vector<std::string> m_hkIps = {kSilentPoint, kPoint};
    std::shared_ptr<hxproxy::ControlBase> m_tunnel;  // the game's own session
    bool m_icmpOverTls = false;       // the relay listens for TLS on 443 too
    std::vector<std::string> m_relayExtra;  // more arguments of the game's relay
    std::vector<std::string> m_bypassExtra;  // ... and of the bypass's
    std::string m_moreAreas;                // more "area" records of the document
    std::string m_operationBeforeStart;     // a runtime operation the start is given before
    std::vector<std::string> m_relayArgs, m_bypassArgs;
    SignInForwarder m_signIns;  // the delegate of the game's own sessions
    bool m_clockHeld = false;   // pumping leaves the engine's clock where it is
};

TEST_F(DelayDetectionNetnsTest, TheRoundMeasuresEveryPointAndStopRaisesTheResult) {
    startDetection(1);
    if (HasFatalFailure()) return;
    // Sessions ask from the loop while the round, its probes and the stop run.
    std::atomic<bool> done{false};
    std::thread triggers([&] {
        auto server = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(kPoint),
                                                                 5100, 17, "hk", false, false);
        for (int i = 0; i < 2000 && !done; ++i) {
            boost::asio::post(*m_io, [server] {
                auto* detection = manager();
                if (!detection->isGameEnabled(kGameId) || detection->isDetecting()) return;
                const std::string area = detection->getMainArea();
                detection->needSwitchArea(area);
                detection->isGameServerChanged(area, server);
            });
            std::this_thread::sleep_for(2ms);
        }
    });
    pump(4s);
    EXPECT_FALSE(manager()->isReady());
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 10s));
    EXPECT_EQ(manager()->getMainArea(), "hk");
    pump(9s);

    onLoop([] {
        manager()->startHostDetection({kPublic, kPublic});
        manager()->stopHostDetection({"198.51.100.77"});
        return true;
    });
    json current;
    ASSERT_TRUE(pumpUntil(
        [&] {
            current = currentDelay();
            return current.contains("host_list") && current["host_list"][0]["ts"].get<int64_t>() > 0;
        },
        10s))
        << current.dump();
    ASSERT_EQ(current["host_list"].size(), 1u) << current.dump();
    EXPECT_EQ(current["host_list"][0]["ip"], kPublic);
    onLoop([] {
        manager()->stopHostDetection({kPublic});
        return true;
    });
    EXPECT_EQ(current["gw"]["ip"], m_routerAddress) << current.dump();
    ASSERT_EQ(current["entry_node"].size(), 1u) << current.dump();
    EXPECT_EQ(current["entry_node"][0]["ip"], relay());
    EXPECT_EQ(current["exit_node"]["ip"], "10.10.10.1");
    EXPECT_EQ(current["dp"]["ip"], kPoint);
    // Each point carries its latest measurement.
    for (const auto* key : {"gw", "exit_node", "dp"}) {
        EXPECT_GT(current[key]["ts"].get<int64_t>(), 0) << key << current.dump();
        EXPECT_GT(current[key]["delay"].get<int>(), key == std::string("gw") ? -1 : 20)
            << key << current.dump();
    }
    EXPECT_GT(current["entry_node"][0]["delay"].get<int>(), 20) << current.dump();
    EXPECT_FALSE(currentDelay().contains("host_list"));
    EXPECT_FALSE(current.contains("game_server"));

    const std::string text = stopOnLoop();
    done = true;
    triggers.join();
    ASSERT_FALSE(text.empty());
    const json doc = json::parse(text);
    EXPECT_EQ(doc.dump(), text) << "keys in byte order, compact";
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["gateway"].size(), 1u) << text;
    EXPECT_EQ(r["direct"]["gateway"][0]["index"], 0);
    ASSERT_EQ(r["direct"]["publics"].size(), 1u) << text;
    ASSERT_EQ(r["direct"]["detection_point"].size(), 1u) << text;
    expectNear(r["direct"]["detection_point"][0], 30);
    EXPECT_EQ(r["tunnel"]["multi_hop"], false);
    ASSERT_EQ(r["tunnel"]["entry_node"].size(), 1u) << text;
    EXPECT_EQ(r["tunnel"]["entry_node"][0]["from"], "no-multi") << text;
    expectNear(r["tunnel"]["entry_node"][0], 30);
    ASSERT_EQ(r["tunnel"]["exit_node"].size(), 1u) << text;
    expectNear(r["tunnel"]["exit_node"][0], 50);
    ASSERT_EQ(r["tunnel"]["detection_point"].size(), 1u) << text;
    expectNear(r["tunnel"]["detection_point"][0], 30);
    EXPECT_FALSE(r.contains("bypass"));
    EXPECT_FALSE(manager()->isReady());
    EXPECT_FALSE(manager()->isGameEnabled(kGameId));
}

TEST_F(DelayDetectionNetnsTest, ASilentPointMovesTheTunnelDetectorAndANewGatewayRestarts) {
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    EXPECT_EQ(manager()->getDetectionPointIp(), kSilentPoint);
    // Four lost probes at 1.5 s move the tunnel detector; the area keeps its
    // last ip and the manager its pick.
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ip"] == kPoint; }, 15s))
        << currentDelay().dump();
    // Silent again on its trial, the answering ip's answers right before and
    // after it: the ip is left for good.
    ASSERT_TRUE(leavesForGood(kSilentPoint, 20s));
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);
    EXPECT_EQ(manager()->getDetectionPointIp(), kSilentPoint);

    // A second way out of the client namespace becomes the default gateway.
    auto other = link(*m_clientNs, *m_serverNs);
    m_clientNs->exec({"ip", "route", "replace", "default", "via", other.addrB});
    ASSERT_TRUE(pumpUntil([] { return manager()->getRoundIndex() == 1; }, 15s));
    EXPECT_EQ(currentDelay()["gw"]["ip"], other.addrB);
    // The shortened list leaves only the answering point for the new round.
    EXPECT_EQ(manager()->getDetectionPointIp(), kPoint);
    pump(5s);
    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["gateway"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["direct"]["gateway"][1]["index"], 1);
    EXPECT_EQ(r["direct"]["publics"].size(), 2u) << doc.dump();
    // The direct probes of the silent pick gave up before the new round:
    // that result was kept then, and again as the round moved on.
    const json& direct = r["direct"]["detection_point"];
    ASSERT_GE(direct.size(), 2u) << doc.dump();
    EXPECT_EQ(direct.front()["index"], 0);
    EXPECT_EQ(direct.back()["index"], 1);
    EXPECT_EQ(direct.back()["ping_ip"], kPoint);
    EXPECT_EQ(r["tunnel"]["entry_node"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["exit_node"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["detection_point"].size(), 2u) << doc.dump();
}

// Where the ICMP flows ride inside TLS, a point that stops answering moves
// the tunnel detector all the same: its probes go to the new point and are
// answered from there.
TEST_F(DelayDetectionNetnsTest, ASilentPointMovesTheTunnelDetectorOverTheTlsCarrierToo) {
    m_icmpOverTls = true;
    m_gameConfig = R"({"forceUseTls": true})";
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    EXPECT_EQ(manager()->getDetectionPointIp(), kSilentPoint);
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ip"] == kPoint; }, 15s))
        << currentDelay().dump();
    ASSERT_TRUE(leavesForGood(kSilentPoint, 20s));
    // The silent point never answered: the first figure is the new point's.
    json current;
    ASSERT_TRUE(pumpUntil(
        [&] {
            current = currentDelay();
            return current["dp"]["ts"].get<int64_t>() > 0;
        },
        10s))
        << current.dump() << m_relay->output();
    EXPECT_GT(current["dp"]["delay"].get<int>(), 20) << current.dump();
    // A later sign-in moves the probes onto new flows; the point the
    // detector left before an answer came stays dropped.
    const uint64_t signedInMs = wallMs();
    onLoop([] {
        manager()->onTunnelSignedIn();
        return true;
    });
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > signedInMs; }, 10s))
        << currentDelay().dump() << m_relay->output();
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);
    EXPECT_EQ(hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"),
              std::vector<std::string>{kPoint});
    // Every ICMP flow the relay took came inside TLS.
    const auto flows = m_relay->log().events("icmp_session");
    EXPECT_FALSE(flows.empty()) << m_relay->output();
    for (const auto& flow : flows) EXPECT_EQ(flow.value("peer", "").rfind("tls#", 0), 0u) << flow.dump();

    const json doc = json::parse(stopOnLoop());
    const json& points = doc["client_delay"][0]["tunnel"]["detection_point"];
    ASSERT_EQ(points.size(), 1u) << doc.dump();
    EXPECT_EQ(points[0]["ping_ip"], kPoint);
    EXPECT_LT(points[0]["pack_loss"].get<double>(), 1.0) << doc.dump();
}

// hx-relay restarted under a running detection knows none of the flows of
// the login it lost. Once the session has signed in afresh, the detection
// point and the game server answer again through the tunnel within two
// intervals, and the probes lost while the relay was away cost the area
// none of its detection ips.
TEST_F(DelayDetectionNetnsTest,
       AfterTheRelayRestartsTheTunnelProbesAnswerOnTheNewLoginAndTheAreaKeepsItsPoints) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    detectAnsweringGameServer();
    if (HasFatalFailure()) return;
    const auto answeredSince = [&](uint64_t since) {
        const json current = currentDelay();
        return current.contains("dp") && current.contains("game_server") &&
               current["dp"]["ts"].get<uint64_t>() > since &&
               current["game_server"]["ts"].get<uint64_t>() > since;
    };
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(0); }, 10s)) << currentDelay().dump();
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);

    // Away for longer than four probes; once back, it refuses the probes'
    // flows of the login it lost, and they fall silent until the sign-in.
    restartRelay(8s);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(signsInAgain([&] { return m_tunnel->isConnected(); })) << m_relay->output();
    const int64_t signedIn = nowTicks();
    const uint64_t signedInMs = wallMs();
    // The probes lost while the relay was away: the point was left.
    EXPECT_GE(logCount("change detection point from " + kPoint + " to " + kSilentPoint), 1u);
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(signedInMs); }, 15s))
        << currentDelay().dump() << m_relay->output();
    EXPECT_LE(nowTicks() - signedIn, 2 * 1536) << "two intervals of 1.5 s";
    const json current = currentDelay();
    EXPECT_EQ(current["dp"]["ip"], kPoint) << current.dump();
    EXPECT_EQ(hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"),
              (std::vector<std::string>{kSilentPoint, kPoint}));

    // One detector each, carried over to the new login with its figures.
    const json doc = json::parse(stopOnLoop());
    const json& tunnel = doc["client_delay"][0]["tunnel"];
    ASSERT_EQ(tunnel["detection_point"].size(), 1u) << doc.dump();
    EXPECT_EQ(tunnel["detection_point"][0]["ping_ip"], kPoint);
    EXPECT_GT(tunnel["detection_point"][0]["pack_loss"].get<double>(), 0.0) << doc.dump();
    ASSERT_EQ(tunnel["game_server"].size(), 1u) << doc.dump();
    EXPECT_LT(tunnel["game_server"][0]["pack_loss"].get<double>(), 1.0) << doc.dump();
}

// The same over a multi-link tunnel: the hop session signs in afresh, and
// the exit node and the game server, probed over its paths, answer again.
TEST_F(DelayDetectionNetnsTest, AfterTheRelayRestartsTheMultiLinkProbesAnswerOnTheNewLogin) {
    m_multiLinkTunnel = true;
    restartTheRelayUnderAnsweringHopProbes();
    if (HasFatalFailure()) return;
    EXPECT_EQ(hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"),
              (std::vector<std::string>{kSilentPoint, kPoint}));
    // Each probe's flow runs over both paths, as the game's own do, within
    // three intervals of the later path's return.
    EXPECT_LE(ticksUntilFlowsRideBothPaths({kPoint + ":0", kAnsweringGameServer + ":0"}), 3 * 1536)
        << "three intervals of 1.5 s";
}

// Another session of the game (its cn2 link) signs in while the tunnel's
// point has left a silent ip: the probes stay on their flows, and the ip
// stays left, since the tunnel's own login held.
TEST_F(DelayDetectionNetnsTest, ACn2LoginOfTheGameLeavesTheTunnelProbesAndTheIpListAsTheyWere) {
    // Both points are silent; the game server answers through the tunnel.
    m_serverNs->exec({"ip", "addr", "del", kPoint + "/32", "dev", "lo"});
    m_silentNs->exec({"ip", "addr", "add", kPoint + "/32", "dev", "lo"});
    m_relayNs->exec({"ip", "route", "replace", kPoint + "/32", "via", m_silentLink.addrB});
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    detectAnsweringGameServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil(
        [&] { return logCount("change detection point from " + kSilentPoint + " to " + kPoint) == 1; }, 15s));
    using Probe = hxproxy::DelayDetectionManagerProbe;
    const auto ips = onLoop([] { return Probe::detectionIps(*manager(), "hk"); });
    ASSERT_EQ(ips, std::vector<std::string>{kPoint});
    const auto flows = onLoop([] { return Probe::tunnelFlows(*manager()); });
    const size_t moves = logCount("the probes through the tunnel follow its new login");

    auto& settings = *hxproxy::ClientConfigure::instance();
    const std::string nodePassword = settings.m_nodePassword;
    settings.m_nodePassword = kLoginPassword;
    auto cn2 = std::make_shared<hxproxy::Cn2ControlSession>(&m_signIns, m_io, kGameId,
                                                            hxproxy::Cn2ControlSession::kCn2Mode);
    const size_t signIns = m_signIns.signIns;
    onLoop([&] {
        m_manager->addControlSession("cn2", cn2);
        cn2->start(node(relay(), {kDetectionControlPort}));
        return true;
    });
    const bool signedIn = pumpUntil([&] { return m_signIns.signIns > signIns; }, 15s);
    settings.m_nodePassword = nodePassword;
    ASSERT_TRUE(signedIn) << m_relay->output();
    pump(1s);

    EXPECT_EQ(onLoop([] { return Probe::tunnelFlows(*manager()); }), flows);
    EXPECT_EQ(logCount("the probes through the tunnel follow its new login"), moves);
    EXPECT_EQ(onLoop([] { return Probe::detectionIps(*manager(), "hk"); }), ips);
    const json doc = json::parse(stopOnLoop());
    const json& tunnel = doc["client_delay"][0]["tunnel"];
    ASSERT_EQ(tunnel["game_server"].size(), 1u) << doc.dump();
    EXPECT_LT(tunnel["game_server"][0]["pack_loss"].get<double>(), 0.5) << doc.dump();
}

// A hop session of a single path whose relay writes the exit's notice in
// the same segment as the login's answer, as a loaded machine also reads
// them: the session is back in service only after the notice's data-port
// probe, and the probes move onto the new login all the same.
TEST_F(DelayDetectionNetnsTest, ASinglePathHopSessionsProbesMoveWhenItsAnswerAndNoticeComeTogether) {
    m_multiLinkTunnel = true;
    m_singlePath = true;
    m_relayExtra = {"--hop-notices-with-answer", "on"};
    restartTheRelayUnderAnsweringHopProbes();
    if (HasFatalFailure()) return;
    EXPECT_GE(m_relay->log().events("hop_pushes").size(), 1u);
    for (const auto& pushes : m_relay->log().events("hop_pushes"))
        EXPECT_TRUE(pushes.value("with_answer", false));
}

// A hop session's exit notice is read between its login's report and the
// probes' move: its relay writes the notice 50 ms after the answer, and the
// loop rests right after reading the answer until the notice is in, so the
// notice's read comes before the move the report posts. The move finds the
// session back in its data-port probe, which the relay's late echoes hold
// 300 ms. The probes ride flows of the new login by the time the session is
// back in service, before another of their intervals passes (the engine's
// clock is held), and answer within two intervals, on the game's tunnel and
// on the bypass alike.
class NoticeBeforeMoveNetnsTest : public DelayDetectionNetnsTest, public ::testing::WithParamInterface<bool> {
protected:
    // Steps the loop until `hop` has taken a new login back, then rests.
    // False unless it then left service for the notice's data-port probe
    // and came back; `back` gets the tick and wall time of its return.
    bool readNoticeBeforeTheMove(const std::shared_ptr<hxproxy::HopControlSession>& hop, int64_t& back,
                                 uint64_t& backMs) {
        const uint64_t login = hop->loginGeneration()->current();
        if (!pumpUntil([&] { return !hop->isConnected(); }, 30s)) return false;
        if (!pumpUntil([&] { return hop->loginGeneration()->current() > login && hop->isConnected(); }, 90s))
            return false;
        std::this_thread::sleep_for(200ms);
        if (!pumpUntil([&] { return !hop->isConnected(); }, 2s)) return false;
        if (!pumpUntil([&] { return hop->isConnected(); }, 10s)) return false;
        back = nowTicks();
        backMs = wallMs();
        return true;
    }
};

TEST_P(NoticeBeforeMoveNetnsTest, TheProbesMoveOnceTheSessionIsBackInService) {
    const bool bypass = GetParam();
    m_multiLinkTunnel = true;
    m_singlePath = true;
    if (bypass) {
        m_bypassExtra = {"--hop-notices-after", "50"};
        addBypassRelay(1);
        // Its address is known now: the relay starts again, holding its echoes.
        m_bypassArgs.insert(m_bypassArgs.end(), {"--late-echo", m_bypassAddresses[0] + "=300"});
        restartBypassRelay();
    } else {
        m_relayExtra = {"--hop-notices-after", "50", "--late-echo", relay() + "=300"};
    }
    allowPingSockets();
    startDetection(1);
    if (HasFatalFailure()) return;
    using Probe = hxproxy::DelayDetectionManagerProbe;
    std::function<bool(uint64_t)> answeredSince;
    std::shared_ptr<hxproxy::HopControlSession> hop;
    if (bypass) {
        detectGameServerOnBothPaths(bypassMultiLinkOperation());
        if (HasFatalFailure()) return;
        hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(
            onLoop([] { return manager()->getBypassControlSessionManager(); })
                ->getSessions()
                .begin()
                ->second);
        answeredSince = [this](uint64_t since) {
            return onLoop([since] {
                return Probe::bypassPoint(*manager()).ts > since &&
                       Probe::bypassGame(*manager()).ts > since && Probe::bypassExit(*manager()).ts > since;
            });
        };
    } else {
        ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
        detectAnsweringGameServer();
        if (HasFatalFailure()) return;
        hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_tunnel);
        answeredSince = [this](uint64_t since) { return hopProbesAnsweredSince(since); };
    }
    ASSERT_TRUE(hop);
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(0); }, 10s)) << currentDelay().dump();

    if (bypass) {
        restartBypassRelay();
    } else {
        restartRelay();
    }
    if (HasFatalFailure()) return;
    int64_t back = 0;
    uint64_t backMs = 0;
    ASSERT_TRUE(readNoticeBeforeTheMove(hop, back, backMs)) << (bypass ? m_bypassRelay : m_relay)->output();
    // With no interval of theirs passing, each probe rides a flow the
    // restarted relay accepted.
    RelayProcess& relayOfHop = bypass ? *m_bypassRelay : *m_relay;
    const auto flowsAccepted = [&] {
        std::set<std::string> destinations;
        for (const auto& event : relayOfHop.log().events("multi_link_connect"))
            if (event.value("accepted", false)) destinations.insert(event.value("destination", ""));
        for (const auto& destination :
             {kPoint + ":0", std::string("127.0.0.1:0"), kAnsweringGameServer + ":0"})
            if (!destinations.count(destination)) return false;
        return true;
    };
    EXPECT_TRUE(runWithClockHeld(flowsAccepted, 2s)) << "the probes wait for their next interval";
    EXPECT_EQ(nowTicks(), back);
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(backMs); }, 15s))
        << currentDelay().dump() << (bypass ? m_bypassRelay : m_relay)->output();
    EXPECT_LE(nowTicks() - back, 2 * 1536) << "two intervals of 1.5 s";
}

INSTANTIATE_TEST_SUITE_P(, NoticeBeforeMoveNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Bypass") : std::string("Tunnel");
                         });

// The relay ends the point's flow while the login holds: the point opens a
// new one at its next interval. Later the control connection is away for
// 15 s and comes back by token: the flows it holds carry on. Only the
// interval whose probe the ended flow cut counts lost, and the area keeps
// its answering ip.
TEST_F(DelayDetectionNetnsTest, AProbeFlowTheRelayEndsOpensAgainAndAControlDropCostsItNothing) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    detectAnsweringGameServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > 0; }, 10s));
    ASSERT_EQ(currentDelay()["dp"]["ip"], kPoint);
    using Probe = hxproxy::DelayDetectionManagerProbe;
    const auto before = onLoop([] { return Probe::tunnelPointCounts(*manager()); });

    const json stopped = m_relay->command({{"command", "icmp-session-stop"}, {"destination", kPoint + ":0"}});
    ASSERT_EQ(stopped.value("applied", 0), 1) << stopped.dump() << m_relay->output();
    const int64_t endedAt = nowTicks();
    const uint64_t endedMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > endedMs; }, 15s))
        << currentDelay().dump() << m_relay->output();
    EXPECT_LE(nowTicks() - endedAt, 2 * 1536) << "two intervals of 1.5 s";
    pump(30s);

    // The control connection is reset and kept away for 15 s.
    const size_t signIns = m_signIns.signIns;
    const auto& router = m_path->router();
    router.exec({"nft", "add", "table", "inet", "control"});
    router.exec({"nft", "add chain inet control between { type filter hook forward priority 0 ; }"});
    router.exec({"nft", "add", "rule", "inet", "control", "between", "ip", "daddr", relay(), "tcp", "dport",
                 std::to_string(kDetectionControlPort), "reject", "with", "tcp", "reset"});
    uint64_t connection = 0;
    for (const auto& event : m_relay->log().events("auth"))
        if (event.value("result", "") == "success") connection = event.value("connection", uint64_t(0));
    ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", connection}}).value("applied", 0), 1);
    ASSERT_TRUE(pumpUntil([&] { return !m_tunnel->isConnected(); }, 30s));
    pump(15s);
    router.exec({"nft", "delete", "table", "inet", "control"});
    ASSERT_TRUE(pumpUntil([&] { return m_tunnel->isConnected(); }, 30s)) << m_relay->output();
    EXPECT_EQ(m_signIns.signIns, signIns) << "the relay took the token re-login";
    const uint64_t backMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > backMs; }, 10s))
        << currentDelay().dump();

    const auto after = onLoop([] { return Probe::tunnelPointCounts(*manager()); });
    EXPECT_LE(after.second - before.second, 2u)
        << "lost " << after.second - before.second << " of " << after.first - before.first;
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);
    EXPECT_EQ(Probe::detectionIps(*manager(), "hk"), (std::vector<std::string>{kSilentPoint, kPoint}));
    EXPECT_EQ(logCount("change detection point"), 0u);
}

// Both ips of the area answer; the player's path is silent for 8 s, long
// enough for the point to leave its ip: once the path carries again, the ip
// it left is probed again, and both stay.
TEST_F(DelayDetectionNetnsTest, AnEightSecondOutageKeepsBothAnsweringIps) {
    m_hkIps = {kPoint, kPublic};
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > 0; }, 10s));
    ASSERT_EQ(currentDelay()["dp"]["ip"], kPoint);

    cutThePath();
    const auto cutAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [&] { return logCount("change detection point from " + kPoint + " to " + kPublic) > 0; }, 15s));
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(8s -
                                                               (std::chrono::steady_clock::now() - cutAt)));
    restoreThePath();
    const uint64_t restoredMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > restoredMs; }, 15s))
        << currentDelay().dump();
    // Long enough for a left ip to be probed again and show itself.
    pump(9s);
    using Probe = hxproxy::DelayDetectionManagerProbe;
    EXPECT_EQ(Probe::detectionIps(*manager(), "hk"), (std::vector<std::string>{kPoint, kPublic}));
    const json current = currentDelay();
    EXPECT_GT(current["dp"]["ts"].get<uint64_t>(), wallMs() - 3000) << current.dump();

    const json doc = json::parse(stopOnLoop());
    const json& points = doc["client_delay"][0]["tunnel"]["detection_point"];
    ASSERT_FALSE(points.empty()) << doc.dump();
    EXPECT_LT(points.back()["pack_loss"].get<double>(), 1.0) << doc.dump();
}

// Both ips of the area answer. The player's path is silent for about ten
// seconds: four lost probes move the point off its ip, and the ip it moved
// to loses two more before the path carries again. The relay drops the
// first echo of the ip put back on trial: that one loss is its own, counted
// afresh, and both ips stay.
TEST_F(DelayDetectionNetnsTest, AnIpPutBackOnTrialCountsOnlyItsOwnLosses) {
    m_hkIps = {kPoint, kPublic};
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return pointAnsweredFrom(kPoint, 0); }, 10s)) << currentDelay().dump();

    cutThePath();
    ASSERT_TRUE(pumpUntil(
        [&] { return logCount("change detection point from " + kPoint + " to " + kPublic) > 0; }, 15s));
    // The next echo to the ip left is the first of its trial.
    dropEchoes(kPoint, 1);
    if (HasFatalFailure()) return;
    const uint32_t lost = pointLosses();
    ASSERT_TRUE(pumpUntil([&] { return pointLosses() >= lost + 2; }, 10s));
    // Its third probe goes out into the silence too.
    pump(100ms);
    restoreThePath();
    ASSERT_TRUE(pumpUntil([&] { return heldEchoes(kPoint) == 1; }, 20s)) << m_relay->output();
    const uint64_t trialMs = wallMs();
    EXPECT_TRUE(pumpUntil([&] { return pointAnsweredFrom(kPoint, trialMs); }, 10s)) << currentDelay().dump();
    // Long enough for three more of its probes to be lost, had they been.
    pump(6s);
    EXPECT_EQ(hkIps(), (std::vector<std::string>{kPoint, kPublic}));
    EXPECT_TRUE(pointAnsweredFrom(kPoint, wallMs() - 3000)) << currentDelay().dump();
}

// The relay stays up and its entries answer, but reaches none of the area
// (its two ips and the game server) for longer than four intervals of
// each: every ip stays, and the point answers again once the area does.
// Over a multi-link tunnel the relay answers the exit's probes itself all
// along.
class AreaSilenceNetnsTest : public DelayDetectionNetnsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AreaSilenceNetnsTest, EveryIpOfTheAreaStays) {
    m_hkIps = {kPoint, kPublic};
    m_multiLinkTunnel = GetParam();
    if (m_multiLinkTunnel) allowPingSockets();
    startWithAnsweringProbes(0);
    if (HasFatalFailure()) return;
    ASSERT_EQ(currentDelay()["dp"]["ip"], kPoint);

    const std::vector<std::string> area = {kPoint, kPublic, kAnsweringGameServer};
    silenceEchoes(area, true);
    if (HasFatalFailure()) return;
    const uint64_t silentMs = wallMs();
    pump(15s);
    json current = currentDelay();
    EXPECT_GT(current["entry_node"][0]["ts"].get<uint64_t>(), silentMs + 10000) << current.dump();
    EXPECT_GT(current["exit_node"]["ts"].get<uint64_t>(), silentMs + 10000) << current.dump();
    EXPECT_LT(current["dp"]["ts"].get<uint64_t>(), silentMs + 100) << current.dump();
    EXPECT_GE(logCount("change detection point from " + kPoint + " to " + kPublic), 1u);
    EXPECT_GE(logCount("change detection point from " + kPublic), 1u);

    silenceEchoes(area, false);
    const uint64_t restoredMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > restoredMs; }, 15s))
        << currentDelay().dump();
    pump(3s);
    EXPECT_EQ(hkIps(), (std::vector<std::string>{kPoint, kPublic}));
}

INSTANTIATE_TEST_SUITE_P(, AreaSilenceNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("MultiLinkTunnel") : std::string("ServerTunnel");
                         });

// One ip of the area falls silent while the area answers: it is left for
// good, whether the game server's probe through the same relay answers
// meanwhile, or the area's other ip answers right before and after the
// silent ip's trial.
class OneSilentIpNetnsTest : public DelayDetectionNetnsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneSilentIpNetnsTest, IsLeftForGoodAndThePointStaysOnTheOther) {
    const bool gameServer = GetParam();
    m_hkIps = {kPoint, kPublic};
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    if (gameServer) {
        detectAnsweringGameServer();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(pumpUntil([&] { return pointAnsweredFrom(kPoint, 0); }, 10s)) << currentDelay().dump();

    silenceEchoes({kPoint}, true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(leavesForGood(kPoint, 30s)) << "the area kept the silent ip";
    EXPECT_TRUE(pointAnsweredFrom(kPublic, wallMs() - 3000)) << currentDelay().dump();
    EXPECT_EQ(hkIps(), std::vector<std::string>{kPublic});
    silenceEchoes({kPoint}, false);
}

INSTANTIATE_TEST_SUITE_P(, OneSilentIpNetnsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("GameServerAnswers") : std::string("OnItsTrial");
                         });

// Two ips of the area are dead and nothing else probes the area: each costs
// its first silence and one trial from the live ip, which answers right
// before and right after the trial while the relay's entries answer during
// it, and is then erased for good. The point stays on the live ip and never
// goes back to a dead one.
TEST_F(DelayDetectionNetnsTest, TwoDeadIpsOfThreeAreErasedAfterOneTrialEachWithThePointAlone) {
    leaveTwoOfThreeDead();
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    // Each: its first silence and one trial.
    expectBothDeadIpsErased(60s, 8, 8);
}

// The player's own network drops every packet beyond its router for a
// while (a Wi-Fi drop, a roam): the relay keeps its login and flows, and no
// session signs in afresh. `during` runs once the point has left its
// answering ip for the silent one, with the path still cut.
struct PathOutage {
    const char* name;
    enum { nothing, newGateway, areaSwitch } during;
};

class PathOutageNetnsTest : public DelayDetectionNetnsTest, public ::testing::WithParamInterface<PathOutage> {
protected:
    void SetUp() override {
        m_moreAreas = R"(, {"tag": "jp", "detection_ip": [")" + kPublic + R"("]})";
        DelayDetectionNetnsTest::SetUp();
    }
    // A second address of the router on the player's side becomes the
    // default gateway: the same way out under a new gateway.
    std::string moveTheGateway() {
        std::string device;
        const std::string addresses = m_path->router().exec({"ip", "-o", "-4", "addr", "show"});
        const size_t at = addresses.find(" " + m_routerAddress + "/");
        if (at != std::string::npos) {
            const size_t line = addresses.rfind('\n', at) + 1;
            const size_t name = addresses.find(": ", line) + 2;
            device = addresses.substr(name, addresses.find_first_of(" \t", name) - name);
        }
        EXPECT_FALSE(device.empty()) << addresses;
        const std::string gateway = m_routerAddress.substr(0, m_routerAddress.rfind('.')) + ".3";
        m_path->router().exec({"ip", "addr", "add", gateway + "/24", "dev", device});
        m_clientNs->exec({"ip", "route", "replace", "default", "via", gateway});
        return gateway;
    }
    static void switchTo(const std::string& area) {
        manager()->setDetecting(true);
        manager()->switchDetectionArea(area, nullptr, false);
    }
};

TEST_P(PathOutageNetnsTest, TheAreaKeepsItsAnsweringIpAndThePointAnswersFromItAgain) {
    const PathOutage outage = GetParam();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ts"].get<uint64_t>() > 0; }, 10s))
        << currentDelay().dump();
    ASSERT_EQ(currentDelay()["dp"]["ip"], kPoint);
    const size_t signIns = m_signIns.signIns;

    cutThePath();
    const auto cutAt = std::chrono::steady_clock::now();
    // Four silent probes: the point leaves its answering ip.
    ASSERT_TRUE(
        pumpUntil([&] { return logCount("change detection point from " + kPoint + " to " + kSilentPoint) > 0; },
                  15s));
    if (outage.during == PathOutage::newGateway) {
        const std::string gateway = moveTheGateway();
        ASSERT_TRUE(pumpUntil([] { return manager()->getRoundIndex() == 1; }, 15s));
        EXPECT_EQ(currentDelay()["gw"]["ip"], gateway);
    } else if (outage.during == PathOutage::areaSwitch) {
        onLoop([] {
            switchTo("jp");
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting() && manager()->getArea() == "jp"; }, 10s));
    }
    if (outage.during != PathOutage::nothing) {
        EXPECT_EQ(hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"),
                  (std::vector<std::string>{kSilentPoint, kPoint}))
            << "an erasure no answer bore out outlived the point it came from";
    }
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(10s - (std::chrono::steady_clock::now() - cutAt)));
    restoreThePath();
    const uint64_t restoredMs = wallMs();
    if (outage.during == PathOutage::areaSwitch) {
        onLoop([] {
            switchTo("hk");
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting() && manager()->getArea() == "hk"; }, 10s));
    }

    // Back within the intervals the silent ip takes to show itself silent.
    json current;
    ASSERT_TRUE(pumpUntil(
        [&] {
            current = currentDelay();
            return current["dp"]["ts"].get<uint64_t>() > restoredMs;
        },
        20s))
        << current.dump() << m_relay->output();
    EXPECT_EQ(current["dp"]["ip"], kPoint) << current.dump();
    EXPECT_EQ(hxproxy::DelayDetectionManagerProbe::detectionIps(*manager(), "hk"),
              (std::vector<std::string>{kSilentPoint, kPoint}));
    EXPECT_EQ(m_signIns.signIns, signIns) << "no new sign-in undid the erasure";
    pump(3s);

    const json doc = json::parse(stopOnLoop());
    const json& points = doc["client_delay"][0]["tunnel"]["detection_point"];
    ASSERT_FALSE(points.empty()) << doc.dump();
    EXPECT_EQ(points.back()["ping_ip"], kPoint) << doc.dump();
    EXPECT_LT(points.back()["pack_loss"].get<double>(), 1.0) << doc.dump();
}

INSTANTIATE_TEST_SUITE_P(, PathOutageNetnsTest,
                         ::testing::Values(PathOutage{"Silent", PathOutage::nothing},
                                           PathOutage{"NewGatewayMeanwhile", PathOutage::newGateway},
                                           PathOutage{"AreaSwitchMeanwhile", PathOutage::areaSwitch}),
                         [](const auto& info) { return std::string(info.param.name); });

// A multi-area game: beside the main session ("hk"), a session of its own
// for "jp", signed in to the relay at a second address of its.
class MultiAreaStandInNetnsTest : public DelayDetectionNetnsTest {
protected:
    void SetUp() override {
        m_moreAreas = R"(, {"tag": "jp", "detection_ip": [")" + kPoint + R"("]})";
        DelayDetectionNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_areaAddress = relay().substr(0, relay().rfind('.')) + ".4";
        m_relayNs->exec({"ip", "addr", "add", m_areaAddress + "/32", "dev", "lo"});
        m_relayExtra = listeners({m_areaAddress});
    }
    // Signs the area's session in, as the engine client starts an area
    // server, and registers it under its area.
    void signInTheAreaSession() {
        registry()->getAccVO()->setAuthToken(kLoginPassword);
        m_area = std::make_shared<hxproxy::MultiAreaControlSession>(&m_signIns, m_io, kGameId);
        m_area->start(std::make_shared<hxproxy::AreaNodeVO>(
            std::make_shared<hxproxy::NodeVO>(m_areaAddress, std::set<uint16_t>{kDetectionControlPort}), "jp"));
        ASSERT_TRUE(pumpUntil([&] { return m_area->isConnected(); }, 30s)) << m_relay->output();
        m_manager->addControlSession("jp", m_area);
    }
    // After the first round, the area's session signs in (`signIns` gets
    // the count then), loses its stream and cannot reach the relay again;
    // detection then moves to its area and a game server there, and the
    // main session stands in for their probes, which answer.
    void moveToTheAreaWhileItsSessionIsAway(size_t& signIns) {
        startDetection(1);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
        signInTheAreaSession();
        if (HasFatalFailure()) return;
        signIns = m_signIns.signIns;

        blockTheArea(true);
        uint64_t connection = 0;
        for (const auto& event : m_relay->log().events("auth"))
            if (event.value("result", "") == "success") connection = event.value("connection", uint64_t(0));
        ASSERT_EQ(m_relay->command({{"command", "drop"}, {"connection", connection}}).value("applied", 0), 1);
        // Its next keep-alive finds the stream gone.
        ASSERT_TRUE(pumpUntil([&] { return !m_area->isConnected(); }, 20s));

        auto game = std::make_shared<hxproxy::EndPointAdapter>(
            boost::asio::ip::make_address_v4(kAnsweringGameServer), 5100, 17, "jp", false, false);
        game->m_processName = "game.exe";
        const uint64_t switchedMs = wallMs();
        onLoop([game] {
            manager()->setDetecting(true);
            manager()->switchDetectionArea("jp", game, false);
            return true;
        });
        ASSERT_TRUE(pumpUntil([&] { return answeredSince(switchedMs); }, 20s)) << currentDelay().dump();
    }
    // Nothing from the player reaches the area's relay address: its
    // streams are reset, its datagrams lost.
    void blockTheArea(bool on) {
        if (on) {
            const auto& router = m_path->router();
            router.exec({"nft", "add", "table", "inet", "area"});
            router.exec({"nft", "add chain inet area between { type filter hook forward priority 0 ; }"});
            router.exec({"nft", "add", "rule", "inet", "area", "between", "ip", "daddr", m_areaAddress, "meta",
                         "l4proto", "tcp", "reject", "with", "tcp", "reset"});
            router.exec({"nft", "add", "rule", "inet", "area", "between", "ip", "daddr", m_areaAddress, "drop"});
        } else {
            m_path->router().exec({"nft", "delete", "table", "inet", "area"});
        }
    }
    // ICMP flows the relay took for `type`, a resent header not counted again.
    size_t icmpFlows(const std::string& type) const {
        size_t n = 0;
        for (const auto& event : m_relay->log().events("icmp_session"))
            n += !event.contains("repeat") && event.value("end_point_type", "") == type;
        return n;
    }
    // The latest answers of the point and the game server came after `since`.
    bool answeredSince(uint64_t since) {
        const json current = currentDelay();
        return current.contains("dp") && current.contains("game_server") &&
               current["dp"]["ts"].get<uint64_t>() > since && current["game_server"]["ts"].get<uint64_t>() > since;
    }

    std::string m_areaAddress;
    std::shared_ptr<hxproxy::MultiAreaControlSession> m_area;
};

// The area's session has lost its stream when detection moves to its area:
// the main session stands in for the point's and the game server's probes.
// Once the relay takes the area session's token re-login, the stand-in ends,
// and the probes answer again over flows of the area's own session within a
// few intervals, with no new sign-in anywhere. A probe whose flow then ends
// while that session holds opens a new one at its next interval.
TEST_F(MultiAreaStandInNetnsTest, ProbesOpenedOnAStandInAnswerAgainOnceTheAreaSessionIsBack) {
    size_t signIns = 0;
    moveToTheAreaWhileItsSessionIsAway(signIns);
    if (HasFatalFailure()) return;
    EXPECT_EQ(icmpFlows("jp"), 0u) << "the area's session was away: its probes rode the main one";
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);

    blockTheArea(false);
    ASSERT_TRUE(pumpUntil([&] { return m_area->isConnected(); }, 30s)) << m_relay->output();
    const int64_t backTicks = nowTicks();
    const uint64_t backMs = wallMs();
    EXPECT_GE(m_relay->log().events("reconnect").size(), 1u) << m_relay->output();
    ASSERT_EQ(m_signIns.signIns, signIns) << "the relay took the token re-login: no new sign-in";

    ASSERT_TRUE(pumpUntil([&] { return answeredSince(backMs); }, 15s)) << currentDelay().dump()
                                                                       << m_relay->output();
    EXPECT_LE(nowTicks() - backTicks, 3 * 1536) << "three intervals of 1.5 s";
    EXPECT_GE(icmpFlows("jp"), 2u) << "the point and the game server on the area's own session";
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);

    // The point's own flow ends while the area's session holds: the point
    // opens another on that session, and the game server goes on answering.
    const size_t flows = icmpFlows("jp");
    onLoop([] {
        hxproxy::DelayDetectionManagerProbe::tunnelPointFlow(*manager())->stop();
        return true;
    });
    const int64_t stoppedAt = nowTicks();
    const uint64_t stoppedMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(stoppedMs); }, 10s)) << currentDelay().dump();
    EXPECT_LE(nowTicks() - stoppedAt, 2 * 1536) << "two intervals of 1.5 s";
    EXPECT_EQ(icmpFlows("jp"), flows + 1);
    EXPECT_EQ(currentDelay()["dp"]["ip"], kPoint);
    EXPECT_TRUE(m_area->isConnected());
}

// While the area's session is away, the point's flow on the stand-in ends
// again and again and the point opens another each time: its return is
// watched once for each probe, and at the return each moves once.
TEST_F(MultiAreaStandInNetnsTest, AProbeReopenedOnAStandInWatchesItsSessionsReturnOnce) {
    size_t signIns = 0;
    moveToTheAreaWhileItsSessionIsAway(signIns);
    if (HasFatalFailure()) return;

    // Each probe watches the return, and so does each flow the stand-in
    // carries (it ends then).
    const auto logins = m_area->loginGeneration();
    ASSERT_TRUE(logins);
    ASSERT_TRUE(pumpUntil([&] { return logins->returnWatchers() >= 4; }, 10s))
        << "the point's and the game server's, and their flows";
    const size_t watchers = logins->returnWatchers();
    using Probe = hxproxy::DelayDetectionManagerProbe;
    for (int reopened = 0; reopened < 3; ++reopened) {
        const auto flow = onLoop([] { return Probe::tunnelPointFlow(*manager()); });
        onLoop([flow] {
            flow->stop();
            return true;
        });
        const uint64_t stoppedMs = wallMs();
        ASSERT_TRUE(pumpUntil(
            [&] {
                return onLoop([] { return Probe::tunnelPointFlow(*manager()); }) != flow &&
                       pointAnsweredFrom(kPoint, stoppedMs);
            },
            10s))
            << currentDelay().dump();
    }
    EXPECT_EQ(icmpFlows("jp"), 0u) << "the stand-in carried them";
    EXPECT_EQ(logins->returnWatchers(), watchers) << "each reopened flow watched the return again";

    blockTheArea(false);
    ASSERT_TRUE(pumpUntil([&] { return m_area->isConnected(); }, 30s)) << m_relay->output();
    const uint64_t backMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(backMs); }, 15s))
        << currentDelay().dump() << m_relay->output();
    EXPECT_EQ(icmpFlows("jp"), 2u) << "one new flow each on the area's own session";
    EXPECT_EQ(logins->returnWatchers(), 0u);
}

TEST_F(DelayDetectionNetnsTest, ABypassRelayNamedBeforeTheRoundIsMeasuredTenSecondsAfterItConnects) {
    addBypassRelay();
    m_silentNs->exec({"ip", "addr", "add", kSilentGameServer + "/32", "dev", "lo"});
    m_relayNs->exec({"ip", "route", "add", kSilentGameServer + "/32", "via", m_silentLink.addrB});
    startDetection(1);
    if (HasFatalFailure()) return;
    registry()->getAccVO()->setAuthToken(kBypassToken);
    // Sent before the first round: kept, and applied once the round runs.
    ASSERT_TRUE(onLoop([this] { return manager()->setGameCustomConfig(bypassOperation()); }));
    auto bypassManager = [this] { return onLoop([] { return manager()->getBypassControlSessionManager(); }); };
    pump(3s);
    EXPECT_FALSE(bypassManager());
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 10s));
    const int64_t ready = nowTicks();
    ASSERT_TRUE(pumpUntil([&] { return bypassManager() != nullptr; }, 5s));
    EXPECT_LE(nowTicks() - ready, 1100) << "applied within 1 s of the round";
    EXPECT_EQ(bypassManager()->getSessions().count("tunnel"), 1u);

    // A game server that answers no echo: its target is a neighbour.
    auto game = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(kSilentGameServer),
                                                           5100, 17, "hk", false, false);
    game->m_processName = "game.exe";
    onLoop([game] {
        manager()->setDetecting(true);
        manager()->detectGameServer("hk", game);
        return true;
    });

    ASSERT_TRUE(pumpUntil([&] { return logCount("bypass connected, game id:7") == 1; }, 20s))
        << m_bypassRelay->output();
    const int64_t connected = nowTicks();
    ASSERT_TRUE(pumpUntil([&] { return logCount("start ping bypass normal exit node") == 1; }, 15s));
    EXPECT_GE(nowTicks() - connected, 10 * 1024);
    EXPECT_LE(nowTicks() - connected, 11 * 1024);
    EXPECT_FALSE(manager()->isDetecting());
    EXPECT_EQ(manager()->getGameServerIp(), kSilentGameServer);
    pump(8s);

    const json report = json::parse(onLoop([] { return manager()->buildRealTimeReport(); }));
    const json& live = report["client_delay"]["bypass"];
    ASSERT_EQ(live["entry_node"].size(), 1u) << report.dump();
    EXPECT_EQ(live["entry_node"][0]["ping_ip"], bypassRelay()) << report.dump();
    for (const auto* key : {"exit_node", "detection_point", "game_server"})
        EXPECT_TRUE(live.contains(key)) << key << report.dump();

    const std::string text = stopOnLoop();
    ASSERT_FALSE(text.empty());
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    ASSERT_TRUE(r.contains("bypass")) << text;
    const json& bypass = r["bypass"];
    EXPECT_EQ(bypass["multi_hop"], false);
    ASSERT_EQ(bypass["entry_node"].size(), 1u) << text;
    EXPECT_EQ(bypass["entry_node"][0]["from"], "no-multi");
    expectNear(bypass["entry_node"][0], 50);
    ASSERT_EQ(bypass["exit_node"].size(), 1u) << text;
    expectNear(bypass["exit_node"][0], 70);
    ASSERT_EQ(bypass["detection_point"].size(), 1u) << text;
    EXPECT_EQ(bypass["detection_point"][0]["ping_ip"], kPoint);
    expectNear(bypass["detection_point"][0], 50);
    // The selection may have answered after the bypass connected, which
    // starts a detector of its own before the bypass start replaces it.
    ASSERT_GE(bypass["game_server"].size(), 1u) << text;
    for (const auto& result : bypass["game_server"]) {
        EXPECT_EQ(result["game_server_ip"], kSilentGameServer) << text;
        EXPECT_NE(result["ping_ip"], kSilentGameServer) << text;
        EXPECT_EQ(result["process_name"], "game.exe") << text;
        EXPECT_EQ(result["protocol"], "udp") << text;
    }
    expectNear(bypass["game_server"].back(), 50);
    // The tunnel's figures stay the first relay's.
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << text;
    expectNear(r["tunnel"]["game_server"][0], 30);
    expectNear(r["tunnel"]["entry_node"][0], 30);
}

TEST_F(DelayDetectionNetnsTest, AMultiLinkBypassHasAHopSessionPerAreaAndANewConfigurationStopsThem) {
    startDetection(1);
    if (HasFatalFailure()) return;
    const std::string link = R"([{"server": "198.51.100.20", "delay": 12,
        "path": [{"ip": "198.51.100.20", "tcp_port": [9950]}]}])";
    const std::string operation = R"({"operations": [{"type": "delayDetection", "value": {"multiLink": )" + link +
                                  R"(, "multiAreaLinks": [{"area": "jp", "multiLink": )" + link +
                                  R"(}, {"area": "sg", "multiLink": )" + link + "}]}}]}";
    ASSERT_TRUE(onLoop([&] { return manager()->setGameCustomConfig(operation); }));
    auto bypassManager = [this] { return onLoop([] { return manager()->getBypassControlSessionManager(); }); };
    ASSERT_TRUE(pumpUntil([&] { return bypassManager() != nullptr; }, 15s));
    const auto sessions = bypassManager()->getSessions();
    ASSERT_EQ(sessions.size(), 3u);
    std::vector<std::shared_ptr<hxproxy::MultiAreaHopControlSession>> hops;
    for (const auto* area : {"hk", "jp", "sg"}) {
        ASSERT_EQ(sessions.count(area), 1u) << area;
        auto hop = std::dynamic_pointer_cast<hxproxy::MultiAreaHopControlSession>(sessions.at(area));
        ASSERT_TRUE(hop && hop->getNodeInfo()) << area;
        EXPECT_EQ(hop->getNodeInfo()->getArea(), area);
        hops.push_back(hop);
    }

    // A bypass server in place of the hops: the old sessions are stopped.
    ASSERT_TRUE(onLoop([] {
        return manager()->setGameCustomConfig(
            R"({"operations": [{"type": "delayDetection", "value": {"server": {"address": "198.51.100.30", "port": 7000}}}]})");
    }));
    ASSERT_TRUE(pumpUntil([&] { return bypassManager()->getSessions().count("tunnel") == 1; }, 5s));
    for (const auto& hop : hops) EXPECT_EQ(hop->getState(), hxproxy::HopControlSession::kStopped);
    EXPECT_EQ(logCount("bypass connected"), 0u);
    const json doc = json::parse(stopOnLoop());
    EXPECT_FALSE(doc["client_delay"][0].contains("bypass")) << doc.dump();
}

// The bypass's hop sessions share the process's UDP tunnel with the game's
// own: stopping them on a configuration update during the run leaves the
// game's flow on the tunnel carrying.
TEST_F(DelayDetectionNetnsTest, ANewConfigurationStopsTheBypassHopsAndLeavesTheGamesUdpTunnelFlowCarrying) {
    constexpr uint16_t kEchoPort = 7300;
    addBypassRelay(2);
    m_multiLinkTunnel = true;
    m_gameConfig = R"({"enableUdpTunnel": true, "tunnelCount": 2})";
    m_relayExtra = {"--echo-ports", std::to_string(kEchoPort)};
    startDetection(1);
    if (HasFatalFailure()) return;
    auto udpTunnel = hxproxy::UdpTunnel::getInstance();
    auto hop = std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_manager->getSessions().at("hk"));
    ASSERT_TRUE(hop);
    // Every path negotiated on the tunnel, so the flow rides it alone.
    const auto negotiated = [&](const std::shared_ptr<hxproxy::HopControlSession>& session) {
        for (const auto& path : session->pathSessions())
            if (path->getConnectId().empty() ||
                !udpTunnel->sendMsgAndWait(path->getConnectId(), path->getServerIp()))
                return false;
        return true;
    };
    ASSERT_TRUE(pumpUntil([&] { return negotiated(hop); }, 30s)) << m_relay->output();

    auto destination = std::make_shared<hxproxy::EndPointAdapter>(
        boost::asio::ip::make_address_v4("127.0.0.1"), kEchoPort, 17, "tunnel", false, false);
    auto input = std::make_shared<hxtest::FakeInput>();
    std::shared_ptr<hxproxy::OutputTransportBase> output;
    std::shared_ptr<hxproxy::Session> flow;
    onLoop([&] {
        output = hop->createUdpTransport(
            *destination, hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.20.0.2"), 40000, 17,
                                                   "tunnel", false, false));
        if (!output) return false;
        flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        return true;
    });
    ASSERT_TRUE(flow);
    const auto echoed = [&](uint8_t n) {
        const size_t before = input->delivered.size();
        onLoop([&] {
            auto buffer = hxproxy::newBuffer(64);
            std::memset(buffer->write_alloc(64), n, 64);
            flow->sendToOutput(buffer, destination);
            return true;
        });
        return pumpUntil([&] { return input->delivered.size() > before; }, 10s);
    };
    ASSERT_TRUE(pumpUntil([&] { return input->connected == 1; }, 20s)) << m_relay->output();
    ASSERT_TRUE(echoed(1)) << m_relay->output();

    // A multi-link bypass: its hop sessions join the tunnel with their own ids.
    registry()->getAccVO()->setAuthToken(kBypassToken);
    ASSERT_TRUE(onLoop([&] { return manager()->setGameCustomConfig(bypassMultiLinkOperation()); }));
    auto bypassManager = [this] {
        return onLoop([] { return manager()->getBypassControlSessionManager(); });
    };
    std::shared_ptr<hxproxy::HopControlSession> bypassHop;
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto bypass = bypassManager();
            if (!bypass || bypass->getSessions().empty()) return false;
            bypassHop =
                std::dynamic_pointer_cast<hxproxy::HopControlSession>(bypass->getSessions().begin()->second);
            return bypassHop && negotiated(bypassHop) && bypassHop->pathSessions().size() == 2;
        },
        40s))
        << m_bypassRelay->output();

    // A bypass server in place of the hops: they stop.
    ASSERT_TRUE(onLoop([] {
        return manager()->setGameCustomConfig(
            R"({"operations": [{"type": "delayDetection", "value": {"server": {"address": "198.51.100.30", "port": 7000}}}]})");
    }));
    ASSERT_TRUE(pumpUntil([&] { return bypassManager()->getSessions().count("tunnel") == 1; }, 5s));
    EXPECT_EQ(bypassHop->getState(), hxproxy::HopControlSession::kStopped);
    EXPECT_TRUE(udpTunnel->isRunning());
    EXPECT_TRUE(echoed(2)) << "the game's flow lost the tunnel";

    onLoop([&] {
        output->close();
        flow->release();
        return true;
    });
}

// A multi-link game whose bypass is multi-link too: either relay carries
// the game server's probes over each of its paths, and the result lists
// both path sets with their links.
TEST_F(DelayDetectionNetnsTest, AMultiLinkGameServerIsProbedOverEveryPathOfTunnelAndBypass) {
    addBypassRelay(2);
    allowPingSockets();
    m_multiLinkTunnel = true;
    startDetection(1);
    if (HasFatalFailure()) return;
    detectGameServerOnBothPaths(bypassMultiLinkOperation());
    if (HasFatalFailure()) return;
    expectFlowsOverEveryPath(*m_relay, kAnsweringGameServer + ":0", 2);
    expectFlowsOverEveryPath(*m_bypassRelay, kAnsweringGameServer + ":0", 2);

    // The real-time report names the tunnel's area and the hops of each of
    // its paths, in path order.
    const json report = json::parse(onLoop([] { return manager()->buildRealTimeReport(); }));
    EXPECT_EQ(report.value("area", ""), "hk") << report.dump();
    const auto tunnelPaths = relayAddresses();
    ASSERT_EQ(report.value("multi_hop_ip", json::array()).size(), tunnelPaths.size()) << report.dump();
    for (size_t i = 0; i < tunnelPaths.size(); ++i)
        EXPECT_EQ(report["multi_hop_ip"][i]["ip"], json::array({tunnelPaths[i]})) << report.dump();

    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    for (const auto* path : {"tunnel", "bypass"}) {
        EXPECT_EQ(r[path]["multi_hop"], true) << text;
        ASSERT_EQ(r[path]["game_server"].size(), 1u) << text;
        const json& result = r[path]["game_server"][0];
        EXPECT_EQ(result["from"], "multi") << text;
        EXPECT_EQ(result["ping_ip"], kAnsweringGameServer) << text;
        EXPECT_EQ(result["process_name"], "game.exe") << text;
    }
    expectNear(r["tunnel"]["game_server"][0], 30);
    expectNear(r["bypass"]["game_server"][0], 50);

    ASSERT_TRUE(r.contains("link_info")) << text;
    auto expectPaths = [&](const json& infos, const std::vector<std::string>& addresses, int delay) {
        ASSERT_EQ(infos.size(), 1u) << text;
        EXPECT_EQ(infos[0]["index"], 0);
        EXPECT_EQ(infos[0]["area"], "hk");
        ASSERT_EQ(infos[0]["links"].size(), addresses.size()) << text;
        for (size_t i = 0; i < addresses.size(); ++i) {
            const json& link = infos[0]["links"][i];
            EXPECT_EQ(link["ip"], json::array({addresses[i]})) << text;
            EXPECT_EQ(link["quality"]["delay"], delay + int(i)) << text;
        }
    };
    expectPaths(r["link_info"]["tunnel_link_infos"], relayAddresses(), 12);
    expectPaths(r["link_info"]["bypass_link_infos"], m_bypassAddresses, 22);
}

// The game's own hop session is down while another area's is up: the game
// server is measured directly only, not over the other area's paths under
// this one's name.
TEST_F(DelayDetectionNetnsTest, AMultiLinkGameServerIsNotMeasuredOverAnotherAreasHopSession) {
    m_multiLinkTunnel = true;
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    auto paths = registry()->getAccNodeE(kGameId)->getMultiLink();
    auto other = std::make_shared<hxproxy::HopControlSession>(&m_delegator, m_io, kGameId, 8);
    other->setNodeInfo(paths);
    other->start(paths->getLink(0));
    ASSERT_TRUE(pumpUntil([&] { return availablePaths(*other) == 2; }, 20s)) << m_relay->output();
    auto game = std::make_shared<hxproxy::EndPointAdapter>(
        boost::asio::ip::make_address_v4(kAnsweringGameServer), 5100, 17, "hk", false, false);
    onLoop([&] {
        m_manager->getSessions().at("hk")->stop();
        m_manager->addControlSession("jp", other);
        manager()->setDetecting(true);
        manager()->detectGameServer("hk", game);
        return true;
    });
    ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
    pump(3s);
    EXPECT_EQ(logCount("get control session failed"), 1u);

    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["game_server"].size(), 1u) << text;
    EXPECT_FALSE(r["tunnel"].contains("game_server")) << text;
}

// The bypass's own relay restarted, a server or a multi-link bypass: its
// session signs in afresh, and the bypass's detection point and game
// detector answer again on the new login within two intervals (the
// multi-link bypass's exit node too).
class BypassRelayRestartNetnsTest : public DelayDetectionNetnsTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(BypassRelayRestartNetnsTest, TheBypassProbesAnswerOnTheNewLogin) {
    const bool multiLink = GetParam();
    addBypassRelay(multiLink ? 2 : 1);
    allowPingSockets();
    startDetection(1);
    if (HasFatalFailure()) return;
    detectGameServerOnBothPaths(multiLink ? bypassMultiLinkOperation() : bypassOperation());
    if (HasFatalFailure()) return;
    using Probe = hxproxy::DelayDetectionManagerProbe;
    const auto answeredSince = [&](uint64_t since) {
        return onLoop([since, multiLink] {
            return Probe::bypassPoint(*manager()).ts > since && Probe::bypassGame(*manager()).ts > since &&
                   (!multiLink || Probe::bypassExit(*manager()).ts > since);
        });
    };
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(0); }, 10s)) << m_bypassRelay->output();

    restartBypassRelay();
    if (HasFatalFailure()) return;
    const std::string moved = "the probes through the bypass follow its new login";
    ASSERT_TRUE(pumpUntil([&] { return logCount(moved) >= 1; }, 90s)) << m_bypassRelay->output();
    const int64_t signedIn = nowTicks();
    const uint64_t signedInMs = wallMs();
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(signedInMs); }, 15s)) << m_bypassRelay->output();
    EXPECT_LE(nowTicks() - signedIn, 2 * 1536) << "two intervals of 1.5 s";
    // The game's own tunnel went on as it was.
    EXPECT_EQ(Probe::detectionIps(*manager(), "hk"), (std::vector<std::string>{kSilentPoint, kPoint}));
    if (!multiLink) return;
    // The game server's latest flow runs over both paths of the bypass, the
    // later path joining it at an interval of the probe's.
    std::string seen;
    EXPECT_TRUE(pumpUntil(
        [&] { return latestFlowsRideEveryPath(*m_bypassRelay, {kAnsweringGameServer + ":0"}, 2, seen); }, 5s))
        << seen << m_bypassRelay->output();
}

INSTANTIATE_TEST_SUITE_P(, BypassRelayRestartNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("MultiLinkBypass") : std::string("ServerBypass");
                         });

// A tunnel and a bypass of different kinds: the bypass's game-server
// figures are named by the game's own relay kind, its other figures by the
// bypass's.
struct RelayKinds {
    bool tunnelMultiLink;
    bool bypassMultiLink;
};

class MixedRelayKindsNetnsTest : public DelayDetectionNetnsTest,
                                 public ::testing::WithParamInterface<RelayKinds> {};

TEST_P(MixedRelayKindsNetnsTest, TheBypassGameServerIsNamedByTheGamesRelayKind) {
    const RelayKinds kinds = GetParam();
    addBypassRelay(kinds.bypassMultiLink ? 2 : 1);
    allowPingSockets();
    m_multiLinkTunnel = kinds.tunnelMultiLink;
    startDetection(1);
    if (HasFatalFailure()) return;
    detectGameServerOnBothPaths(kinds.bypassMultiLink ? bypassMultiLinkOperation() : bypassOperation());
    if (HasFatalFailure()) return;

    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    EXPECT_EQ(r["tunnel"]["multi_hop"], kinds.tunnelMultiLink) << text;
    EXPECT_EQ(r["bypass"]["multi_hop"], kinds.bypassMultiLink) << text;
    ASSERT_GE(r["bypass"]["entry_node"].size(), 1u) << text;
    EXPECT_EQ(r["bypass"]["entry_node"][0]["from"], fromOf(kinds.bypassMultiLink)) << text;
    for (const auto* path : {"tunnel", "bypass"}) {
        ASSERT_EQ(r[path]["game_server"].size(), 1u) << text;
        EXPECT_EQ(r[path]["game_server"][0]["from"], fromOf(kinds.tunnelMultiLink)) << path << text;
    }
    expectNear(r["bypass"]["game_server"][0], 50);
    // One side alone has link descriptions.
    EXPECT_FALSE(r.contains("link_info")) << text;
}

INSTANTIATE_TEST_SUITE_P(, MixedRelayKindsNetnsTest,
                         ::testing::Values(RelayKinds{true, false}, RelayKinds{false, true}),
                         [](const ::testing::TestParamInfo<RelayKinds>& info) {
                             return std::string(info.param.tunnelMultiLink ? "MultiLinkTunnel"
                                                                           : "PlainTunnel") +
                                    (info.param.bypassMultiLink ? "MultiLinkBypass" : "PlainBypass");
                         });

// A relay path whose session is away when its detection point starts
// retries it every second. A start in between that succeeds (an area switch
// once the session is back) ends the retry: one new detector, one new flow
// at the relay, and its figures kept beside the earlier point's.
class DetectionPointRetryNetnsTest : public DelayDetectionNetnsTest,
                                     public ::testing::WithParamInterface<bool> {
protected:
    static void switchToTheSameArea() {
        manager()->setDetecting(true);
        manager()->switchDetectionArea("hk", nullptr, false);
    }
    // ICMP flows the relay accepted, a resent header not counted again.
    static size_t flowsAt(RelayProcess& relay) {
        size_t n = 0;
        for (const auto& event : relay.log().events("icmp_session")) n += !event.contains("repeat");
        return n;
    }
};

TEST_P(DetectionPointRetryNetnsTest, AStartDuringAPendingRetryLeavesOneDetectorWithItsResult) {
    const bool bypass = GetParam();
    if (bypass) addBypassRelay();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    std::shared_ptr<hxproxy::ControlSessionManager> sessions = m_manager;
    std::string name = "hk";
    RelayProcess* relay = m_relay.get();
    if (bypass) {
        registry()->getAccVO()->setAuthToken(kBypassToken);
        ASSERT_TRUE(onLoop([this] { return manager()->setGameCustomConfig(bypassOperation()); }));
        ASSERT_TRUE(pumpUntil([&] { return logCount("start ping bypass normal exit node") == 1; }, 40s))
            << m_bypassRelay->output();
        sessions = onLoop([] { return manager()->getBypassControlSessionManager(); });
        ASSERT_TRUE(sessions);
        name = "tunnel";
        relay = m_bypassRelay.get();
    }
    // The point the first start opened has reached the relay.
    ASSERT_TRUE(pumpUntil([&] { return flowsAt(*relay) == 1; }, 10s)) << relay->output();
    std::shared_ptr<hxproxy::ControlBase> away;
    onLoop([&] {
        away = sessions->removeControlSession(name);
        switchToTheSameArea();
        return true;
    });
    ASSERT_TRUE(away);
    ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
    const size_t before = flowsAt(*relay);
    onLoop([&] {
        sessions->addControlSession(name, away);
        switchToTheSameArea();
        return true;
    });
    ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
    pump(5s);
    EXPECT_EQ(flowsAt(*relay) - before, 1u) << relay->output();

    const json doc = json::parse(stopOnLoop());
    const json& points = doc["client_delay"][0][bypass ? "bypass" : "tunnel"]["detection_point"];
    ASSERT_EQ(points.size(), 2u) << doc.dump();
    EXPECT_EQ(points[1]["ping_ip"], kPoint);
    EXPECT_EQ(points[1]["index"], 2) << doc.dump();
    EXPECT_GE(points[1]["ping_count"].get<int>(), 2) << doc.dump();
}

INSTANTIATE_TEST_SUITE_P(, DetectionPointRetryNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Bypass" : "Tunnel");
                         });

// A bypass operation that arrives before the run's detection started (the
// engine hands runtime operations over from the start of its loop, before
// its first control session has connected) is applied within a second of
// the round, in the first run and in a later one on a loop of its own.
TEST_F(DelayDetectionNetnsTest, ABypassSentBeforeTheStartIsAppliedWithinASecondOfTheRoundInEveryRun) {
    addBypassRelay();
    m_operationBeforeStart = bypassOperation();
    for (size_t run = 1; run <= 2; ++run) {
        if (run == 1) {
            startDetection(1);
        } else {
            startNextRun(true);
        }
        if (HasFatalFailure()) return;
        // The engine's clock moves in steps, not with the machine's: the
        // round starts five seconds after the start and the wait for it
        // polls every second, whatever the load, and the verdict is what
        // happened on that clock.
        ASSERT_TRUE(stepUntil([] { return manager()->isReady(); }, 6 * 1024)) << run;
        ASSERT_TRUE(
            stepUntil([] { return manager()->getBypassControlSessionManager() != nullptr; }, 1024 + 32))
            << "run " << run;
        ASSERT_TRUE(pumpUntil([&] { return logCount("bypass connected, game id:7") == run; }, 20s))
            << run << m_bypassRelay->output();
        EXPECT_FALSE(stopOnLoop().empty()) << run;
    }
}

// A run without a bypass after one whose bypass was multi-link: the bypass
// figures it holds (those of a game server without a detection target) are
// named by this run's bypass, which is none.
TEST_F(DelayDetectionNetnsTest, ARunWithoutABypassAfterAMultiLinkBypassReportsNoMultiHop) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    const std::string link = R"([{"server": "198.51.100.20", "delay": 12,
        "path": [{"ip": "198.51.100.20", "tcp_port": [9950]}]}])";
    ASSERT_TRUE(onLoop([&] {
        return manager()->setGameCustomConfig(
            R"({"operations": [{"type": "delayDetection", "value": {"multiLink": )" + link + "}}]}");
    }));
    ASSERT_TRUE(pumpUntil(
        [&] { return onLoop([] { return manager()->getBypassControlSessionManager() != nullptr; }); }, 5s));
    stopOnLoop();

    startNextRun(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    onLoop([] {
        manager()->setDetecting(true);
        manager()->detectGameServer("hk", unroutedGameServer("hk"));
        return true;
    });
    ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 30s));
    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    ASSERT_TRUE(r.contains("bypass")) << text;
    EXPECT_EQ(r["bypass"]["multi_hop"], false) << text;
    EXPECT_EQ(r["bypass"]["game_server"].size(), 1u) << text;
    EXPECT_EQ(r["tunnel"]["multi_hop"], false) << text;
}

// After a switch to an area whose record lists no detection ip, nothing
// measures the earlier area's point under the new area's name: neither the
// tunnel point's retry that was pending, nor the bypass start that follows
// (which measures no earlier game server's target for the new one either).
class EmptyAreaNetnsTest : public DelayDetectionNetnsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        m_moreAreas = R"(, {"tag": "jp"})";
        DelayDetectionNetnsTest::SetUp();
    }
    static void switchTo(const std::string& area, std::shared_ptr<hxproxy::EndPointAdapter> game = nullptr) {
        manager()->setDetecting(true);
        manager()->switchDetectionArea(area, game, false);
    }
};

TEST_P(EmptyAreaNetnsTest, AnAreaWithoutDetectionIpsMeasuresNoPointUnderItsName) {
    const bool bypass = GetParam();
    if (bypass) addBypassRelay();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    if (bypass) {
        // A game server with a target of its own in "hk", then the bypass.
        auto answering = std::make_shared<hxproxy::EndPointAdapter>(
            boost::asio::ip::make_address_v4(kAnsweringGameServer), 5100, 17, "hk", false, false);
        onLoop([&] {
            manager()->setDetecting(true);
            manager()->detectGameServer("hk", answering);
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
        registry()->getAccVO()->setAuthToken(kBypassToken);
        ASSERT_TRUE(onLoop([this] { return manager()->setGameCustomConfig(bypassOperation()); }));
        ASSERT_TRUE(pumpUntil([&] { return logCount("bypass connected, game id:7") == 1; }, 20s))
            << m_bypassRelay->output();
        // Before the bypass start: "jp", with a game server without target.
        onLoop([] {
            switchTo("jp", unroutedGameServer("jp"));
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 30s));
        // The switch measured the bypass nodes of "jp" already; then the start.
        ASSERT_TRUE(pumpUntil([&] { return logCount("start ping bypass normal exit node") == 2; }, 20s));
    } else {
        // Without a session the tunnel point's start in "hk" fails and is
        // retried each second; the session is back once "jp" is current.
        std::shared_ptr<hxproxy::ControlBase> away;
        onLoop([&] {
            away = m_manager->removeControlSession("hk");
            switchTo("hk");
            return true;
        });
        ASSERT_TRUE(away);
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
        pump(1500ms);
        onLoop([] {
            switchTo("jp");
            return true;
        });
        ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 10s));
        onLoop([&] {
            m_manager->addControlSession("hk", away);
            return true;
        });
    }
    EXPECT_EQ(manager()->getArea(), "jp");
    EXPECT_EQ(manager()->getDetectionPointIp(), "");
    pump(4s);
    EXPECT_FALSE(currentDelay().contains("dp"));

    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    for (const auto* path : {"tunnel", "bypass"}) {
        const json section = r.value(path, json::object());
        for (const auto& point : section.value("detection_point", json::array()))
            EXPECT_NE(point["area"], "jp") << path << text;
        // Only the failure result names the game server without target.
        for (const auto& result : section.value("game_server", json::array())) {
            if (result["game_server_ip"] == kUnroutedGameServer)
                EXPECT_EQ(result["ping_ip"], kUnroutedGameServer) << path << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, EmptyAreaNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BypassStart" : "TunnelRetry");
                         });

// A game server without a detection target is stood in for by the tunnel
// detection point, whose probes feed its "detect_point" uploader. A new
// default gateway restarts the point, at once or, while the tunnel session
// is away, by the retry once it is back: either way the new point takes the
// uploader on and the game server's delays go on.
class DetectionPointUploaderNetnsTest : public DelayDetectionNetnsTest,
                                        public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DelayDetectionNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_gameConfig = R"({"pingTrafficMatcher": {"enable": true}})";
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                if (name == "GAME_DELAY_INFO") m_gameDelays.push_back(json::parse(text));
            },
            {}, this);
    }
    void TearDown() override {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        DelayDetectionNetnsTest::TearDown();
    }
    std::vector<json> m_gameDelays;  // written on the loop, which the test thread runs
};

TEST_P(DetectionPointUploaderNetnsTest, ANewGatewayKeepsTheStandInStreamOfAGameServerWithoutTarget) {
    const bool sessionAway = GetParam();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    onLoop([] {
        manager()->setDetecting(true);
        manager()->detectGameServer("hk", unroutedGameServer("hk"));
        return true;
    });
    ASSERT_TRUE(pumpUntil([] { return !manager()->isDetecting(); }, 30s));
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_EQ(uploader->getIdentificationType(), hxproxy::PingTrafficDelayUploader::kDetectPoint);
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= 2; }, 10s));

    std::shared_ptr<hxproxy::ControlBase> away;
    if (sessionAway) away = onLoop([this] { return m_manager->removeControlSession("hk"); });
    auto other = link(*m_clientNs, *m_serverNs);
    m_clientNs->exec({"ip", "route", "replace", "default", "via", other.addrB});
    ASSERT_TRUE(pumpUntil([] { return manager()->getRoundIndex() == 1; }, 15s));
    if (sessionAway) {
        pump(3s);
        onLoop([&] {
            m_manager->addControlSession("hk", away);
            return true;
        });
    }
    const size_t before = m_gameDelays.size();
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= before + 3; }, 15s))
        << "no game delays since the gateway changed";
    for (size_t i = before; i < m_gameDelays.size(); ++i) {
        EXPECT_EQ(m_gameDelays[i]["identification_type"], "detect_point") << m_gameDelays[i].dump();
        EXPECT_EQ(m_gameDelays[i]["ip"], kUnroutedGameServer) << m_gameDelays[i].dump();
    }
    EXPECT_GT(m_gameDelays.back()["delay"].get<int>(), 20) << m_gameDelays.back().dump();
    EXPECT_EQ(onLoop([] { return manager()->getDelayUploader(); }), uploader);
}

INSTANTIATE_TEST_SUITE_P(, DetectionPointUploaderNetnsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AfterTheRetry" : "AtOnce");
                         });

// The Riot detection against an echo-only game server behind the relay: the
// tunnel's way there is 25 ms longer than the direct one.
class RiotDetectionNetnsTest : public DelayDetectionNetnsTest {
protected:
    static constexpr uint16_t kGamePort = 5100;
    const std::string kGameServer = "198.51.100.9";

    void SetUp() override {
        DelayDetectionNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_serverNs->exec({"ip", "addr", "add", kGameServer + "/32", "dev", "lo"});
        m_relayNs->exec({"ip", "route", "add", kGameServer + "/32", "via", m_serverLink.addrB});
        m_gameServerPeer = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_serverNs->name(),
            std::vector<std::string>{"--echo", kGameServer, "--udp-echo", std::to_string(kGamePort)});
        m_gameConfig = R"({"pingTrafficMatcher": {"enable": true}})";
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                if (name == "GAME_DELAY_INFO") m_gameDelays.push_back(json::parse(text));
            },
            {}, this);
    }
    void TearDown() override {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        if (m_gameServerPeer) {
            EXPECT_EQ(m_gameServerPeer->stop(), 0) << m_gameServerPeer->output();
        }
        m_gameServerPeer.reset();
        DelayDetectionNetnsTest::TearDown();
    }
    std::vector<std::string> pathRules() const override {
        return {"@relay,delay=40", "@client,delay=15", "198.51.100.0/24,delay=15"};
    }

    std::shared_ptr<hxproxy::EndPointAdapter> gameServer(const std::string& divert) const {
        auto server = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(kGameServer),
                                                                 kGamePort, 17, divert, false, false);
        server->setGameId(kGameId);
        return server;
    }
    static hxproxy::BufferPtr probe() {
        const std::string text = "riot-probe";
        auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(text.size()));
        buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return buffer;
    }
    bool riotStarted() {
        return onLoop([] { return manager()->isRiotGameDetectionStarted(); });
    }
    uint64_t riotTunnelReplies() {
        return onLoop([] { return hxproxy::DelayDetectionManagerProbe::riotTunnelReplies(*manager()); });
    }
    // The Riot run's probes through the hop session answer; the relay then
    // restarts under the session, and they answer again after the new
    // sign-in, whose tick `signedIn` gets.
    void restartRelayUnderTheRiotRun(int64_t& signedIn) {
        ASSERT_TRUE(pumpUntil([this] { return riotTunnelReplies() >= 2; }, 15s)) << m_relay->output();
        restartRelayUnderHop(40s);
        if (HasFatalFailure()) return;
        signedIn = nowTicks();
        const uint64_t replies = riotTunnelReplies();
        ASSERT_TRUE(riotStarted()) << "the run ended before the sign-in";
        ASSERT_TRUE(pumpUntil([&] { return riotTunnelReplies() > replies; }, 15s)) << m_relay->output();
    }
    // Names the second relay as the bypass (by `operation`, else the plain
    // one) and, once it has connected, asks for LOL on all three paths; the
    // callback's delays land in `measured`.
    void startLolWithABypass(std::map<std::string, int>& measured, std::string operation = {}) {
        if (operation.empty()) operation = bypassOperation();
        registry()->getAccVO()->setAuthToken(kBypassToken);
        ASSERT_TRUE(onLoop([&] { return manager()->setGameCustomConfig(operation); }));
        ASSERT_TRUE(pumpUntil([&] { return logCount("bypass connected, game id:7") == 1; }, 30s))
            << m_bypassRelay->output();
        onLoop([&] {
            manager()->startLolDetection(
                "hk", gameServer("hk"), probe(), 10,
                [&](const std::string& route, const std::string&, int delay) { measured[route] = delay; });
            return true;
        });
        ASSERT_TRUE(
            pumpUntil([&] { return logCount("start from bypass detection Roit game: active=3") == 1; }, 5s));
    }

    std::unique_ptr<RelayProcess> m_gameServerPeer;
    std::vector<json> m_gameDelays;  // written on the loop, which the test thread runs
};

TEST_F(RiotDetectionNetnsTest, LolKeepsTheFasterDirectPathAndReportsItAsLocal) {
    startDetection(1);
    if (HasFatalFailure()) return;
    // Asked for before the first round: the detectors start once it is ready.
    std::map<std::string, int> measured;
    onLoop([&] {
        manager()->startLolDetection("hk", gameServer("hk"), probe(), 10,
                                     [&](const std::string& route, const std::string& area, int delay) {
                                         EXPECT_EQ(area, "hk");
                                         measured[route] = delay;
                                     });
        return true;
    });
    // Ten probes 1.5 s apart on each path; nothing is uploaded before the choice.
    ASSERT_TRUE(riotStarted());
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    pump(5s);
    EXPECT_TRUE(m_gameDelays.empty());
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_GE(measured["local"], 25);
    EXPECT_GE(measured["hk"], measured["local"] + 15);

    EXPECT_EQ(logCount("lol game detection use direct delay uploader"), 1u);
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());
    EXPECT_NEAR(static_cast<int>(uploader->getAverageDelay()), measured["local"], 2);
    // The kept uploader goes on with samples of its window.
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= 2; }, 10s));
    for (const auto& message : m_gameDelays) {
        EXPECT_EQ(message["game_area"], "local") << message.dump();
        EXPECT_EQ(message["identification_type"], "precision") << message.dump();
        EXPECT_EQ(message["ip"], kGameServer) << message.dump();
        EXPECT_GE(message["delay"].get<int>(), 25) << message.dump();
    }

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["from"], "direct") << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["game_server_ip"], kGameServer) << doc.dump();
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["game_server"][0]["from"], "no-multi") << doc.dump();
    EXPECT_EQ(r["tunnel"]["game_server"][0]["area"], "hk") << doc.dump();
}

// Nothing listens on the port: the port-unreachable answers fail some of
// the direct socket's sends, which count as lost while the run goes on.
TEST_F(RiotDetectionNetnsTest, LolAgainstAClosedPortCompletesWithBothPathsUnanswered) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    auto closed = gameServer("hk");
    closed->setPort(kGamePort + 1);
    std::map<std::string, int> measured;
    onLoop([&] {
        manager()->startLolDetection(
            "hk", closed, probe(), 10,
            [&](const std::string& route, const std::string&, int delay) { measured[route] = delay; });
        return true;
    });
    ASSERT_TRUE(riotStarted());
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 40s)) << logCount("roit game send data error");
    EXPECT_GE(logCount("roit game send data error"), 1u);
    EXPECT_EQ(measured, (std::map<std::string, int>{{"hk", -1}, {"local", -1}}));

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["ping_count"], 10) << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["pack_loss"].dump(), "1.0") << doc.dump();
}

// The tunnel's flow of a LOL run ends mid-run, because the relay ends it or
// because the relay can no longer be reached: the run goes on over the next
// flow the tunnel's session gives (an interval without one counts its probe
// lost), sends its whole count, and the choice goes to the faster direct
// path.
enum class TunnelStop { relayStopsTheSession, relayUnreachable };
class RiotTunnelStopNetnsTest : public RiotDetectionNetnsTest,
                                public ::testing::WithParamInterface<TunnelStop> {};

TEST_P(RiotTunnelStopNetnsTest, LolWhoseTunnelFlowEndsMidRunGoesOnAndSendsItsCount) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    std::map<std::string, int> measured;
    onLoop([&] {
        manager()->startLolDetection(
            "hk", gameServer("hk"), probe(), 10,
            [&](const std::string& route, const std::string&, int delay) { measured[route] = delay; });
        return true;
    });
    ASSERT_TRUE(pumpUntil(
        [&] { return logCount("Riot game tunnel detection send count:3, total count:10") == 1; }, 15s));
    const std::string unreachable = relay() + "/32";
    if (GetParam() == TunnelStop::relayStopsTheSession) {
        // The relay's flow of the Riot probes is the area's one.
        const json answer = m_relay->command({{"command", "udp-session-stop"}, {"end_point_type", "hk"}});
        ASSERT_EQ(answer.value("applied", 0), 1) << answer.dump();
    } else {
        m_clientNs->exec({"ip", "route", "add", "unreachable", unreachable});
    }
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    if (GetParam() == TunnelStop::relayUnreachable)
        m_clientNs->exec({"ip", "route", "del", "unreachable", unreachable});
    EXPECT_EQ(logCount("Riot game tunnel detection ended early"), 0u);
    EXPECT_EQ(logCount("Riot game tunnel detection send count:10, total count:10"), 1u);
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_GE(measured["hk"], measured["local"] + 15);
    EXPECT_EQ(logCount("lol game detection use direct delay uploader"), 1u);
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << doc.dump();
    const json& tunnel = r["tunnel"]["game_server"][0];
    EXPECT_EQ(tunnel["ping_count"], 10) << doc.dump();
    // Stopped by the relay, the next interval's flow answers; unreachable,
    // every interval after the third counts its probe lost.
    if (GetParam() == TunnelStop::relayStopsTheSession) {
        EXPECT_LE(tunnel["pack_loss"].get<double>(), 0.3) << doc.dump();
    } else {
        EXPECT_GE(tunnel["pack_loss"].get<double>(), 0.6) << doc.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, RiotTunnelStopNetnsTest,
                         ::testing::Values(TunnelStop::relayStopsTheSession, TunnelStop::relayUnreachable),
                         [](const ::testing::TestParamInfo<TunnelStop>& info) {
                             return std::string(info.param == TunnelStop::relayStopsTheSession
                                                    ? "RelayStopsTheSession"
                                                    : "RelayUnreachable");
                         });

TEST_F(RiotDetectionNetnsTest, ValorantKeepsTheDirectUploaderWhenItsWaitEnds) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    // The game flow goes directly: only the direct detector uploads.
    onLoop([&] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("local"), probe(), 60000);
        return true;
    });
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= 2; }, 15s));
    EXPECT_TRUE(riotStarted());
    EXPECT_EQ(onLoop([] { return manager()->getDelayUploader(); }), nullptr);
    // Its detectors run already: the same area again switches nothing.
    const size_t switches = manager()->getStarts().size();
    onLoop([&] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("local"), probe(), 60000);
        return true;
    });
    EXPECT_EQ(manager()->getStarts().size(), switches);

    // The rest of the minute in virtual time, in steps the loop keeps up with.
    for (int step = 0; step < 120 && riotStarted(); ++step) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(512));
        pump(5ms);
    }
    EXPECT_FALSE(riotStarted());
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());
    EXPECT_EQ(uploader->getGameServer().getEndPointType(), "local");
    for (const auto& message : m_gameDelays) {
        EXPECT_EQ(message["game_area"], "local") << message.dump();
        EXPECT_EQ(message["identification_type"], "precision") << message.dump();
    }
    EXPECT_EQ(logCount("handle Riot game detection timer"), 1u);
}

// The same two dead ips during a Valorant run: its probe through the
// point's relay towards the area answers while each dead ip is silent, so
// each is erased at its first silence.
TEST_F(RiotDetectionNetnsTest, TwoDeadIpsOfThreeAreErasedAtTheirFirstSilenceInAValorantRun) {
    leaveTwoOfThreeDead();
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    onLoop([&] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("hk"), probe(), 60000);
        return true;
    });
    ASSERT_TRUE(pumpUntil([this] { return riotTunnelReplies() >= 1; }, 10s)) << m_relay->output();
    // Each its first silence; the round's point had begun on the first
    // before the run's area switch started the point afresh there.
    expectBothDeadIpsErased(40s, 8, 4);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(riotStarted());
}

// The Valorant wait of one area runs out in the same turn of the loop in
// which the game's traffic shows the next area: its completion is already
// queued when the detection moves on, and leaves the next area's detection
// running until that one's own wait ends.
TEST_F(RiotDetectionNetnsTest, AnExpiredValorantWaitLeavesTheNextAreasDetectionRunning) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    // The loop alone, with virtual time standing still.
    const auto pollUntil = [this](auto&& done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            if (m_io->stopped()) m_io->restart();
            if (m_io->poll() == 0) std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    const auto wait = proxyPing::ticksOfMs(60000);
    const int64_t armed = nowTicks();
    boost::asio::post(*m_io, [this] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("local"), probe(), 60000);
    });
    ASSERT_TRUE(pollUntil([&] { return logCount("start Riot game detection timer") == 1; }));
    // Runs out one tick before the Riot wait: both complete in one turn.
    auto moved = std::make_shared<bool>(false);
    auto nextArea = std::make_shared<hxproxy::AsioTimer>(*m_io);
    nextArea->async_wait(wait - hxproxy::TimeType(1), [this, moved](const boost::system::error_code& error) {
        if (error) return;
        // As the Valorant detection does on a packet of another area.
        manager()->finishRiotGameDetection();
        manager()->startValorantDetection("jp", gameServer("jp"), gameServer("local"), probe(), 60000);
        *moved = true;
    });
    while (nowTicks() + 2048 < armed + wait.count()) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(512));
        pump(5ms);
    }
    ASSERT_FALSE(*moved);
    hxproxy::AsioClock::advance(hxproxy::TimeType(armed + wait.count() + 1 - nowTicks()));
    ASSERT_TRUE(pollUntil([&] { return *moved; }));
    ASSERT_TRUE(pumpUntil([&] { return logCount("start Riot game detection timer") == 2; }, 10s))
        << "the next area's detectors never started";
    EXPECT_TRUE(riotStarted());
    EXPECT_EQ(manager()->getRiotDetectionArea(), "jp");
    EXPECT_EQ(logCount("handle Riot game detection timer"), 0u);

    // The next area's own wait ends it, with its uploader chosen.
    for (int step = 0; step < 130 && riotStarted(); ++step) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(512));
        pump(5ms);
    }
    EXPECT_FALSE(riotStarted());
    EXPECT_EQ(logCount("handle Riot game detection timer"), 1u);
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());
}

// A Valorant run through a multi-link tunnel whose relay restarts within
// its wait: once the hop session has signed in afresh, the Riot probes
// through the tunnel are answered again, and the run goes on.
TEST_F(RiotDetectionNetnsTest, AValorantRunThroughTheTunnelFollowsTheRelaysNewLogin) {
    m_multiLinkTunnel = true;
    allowPingSockets();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    onLoop([&] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("hk"), probe(), 60000);
        return true;
    });
    int64_t signedIn = 0;
    restartRelayUnderTheRiotRun(signedIn);
    if (HasFatalFailure()) return;
    EXPECT_LE(nowTicks() - signedIn, 2 * 1536) << "two intervals of 1.5 s";
    EXPECT_TRUE(riotStarted());
    // Its flow runs over both paths within three intervals of the later
    // path's return.
    EXPECT_LE(ticksUntilFlowsRideBothPaths({kGameServer + ":" + std::to_string(kGamePort)}), 3 * 1536)
        << "three intervals of 1.5 s";
}

// The same for a LOL run, whose probes are counted: its flow goes with the
// lost login, and the run carries on over the new one with its count, sends
// all of it and reports once.
TEST_F(RiotDetectionNetnsTest, ALolRunThroughTheTunnelFollowsTheRelaysNewLoginAndKeepsItsCount) {
    constexpr int kCount = 20;
    m_multiLinkTunnel = true;
    allowPingSockets();
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    std::map<std::string, int> measured;
    onLoop([&] {
        manager()->startLolDetection(
            "hk", gameServer("hk"), probe(), kCount,
            [&](const std::string& route, const std::string&, int delay) { measured[route] = delay; });
        return true;
    });
    int64_t signedIn = 0;
    restartRelayUnderTheRiotRun(signedIn);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 60s));
    EXPECT_EQ(logCount("Riot game tunnel detection ended early"), 0u);
    EXPECT_EQ(logCount("Riot game tunnel detection send count:20, total count:20"), 1u);
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_GE(measured["hk"], measured["local"] + 15);

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["game_server"][0]["ping_count"], kCount) << doc.dump();
    EXPECT_LT(r["tunnel"]["game_server"][0]["pack_loss"].get<double>(), 1.0) << doc.dump();
}

TEST_F(RiotDetectionNetnsTest, LolWithABypassWaitsForItsProbesTooAndKeepsItsResult) {
    addBypassRelay();
    startDetection(1);
    if (HasFatalFailure()) return;
    std::map<std::string, int> measured;
    startLolWithABypass(measured);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    // The bypass counts for the choice but feeds no route of its own.
    EXPECT_EQ(logCount("Riot game bypass detection complete callback"), 1u);
    EXPECT_EQ(measured.size(), 2u);
    EXPECT_EQ(logCount("lol game detection use direct delay uploader"), 1u);

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["bypass"]["game_server"].size(), 1u) << doc.dump();
    const json& bypass = r["bypass"]["game_server"][0];
    EXPECT_EQ(bypass["from"], "no-multi") << doc.dump();
    EXPECT_EQ(bypass["game_server_ip"], kGameServer) << doc.dump();
    expectNear(bypass, 50);
}

// The same bypass sent again mid-run replaces its path, and with it the
// bypass's Riot detector, which then counts as done.
TEST_F(RiotDetectionNetnsTest, LolWhoseBypassIsReplacedMidRunStillFinishesAndReports) {
    addBypassRelay();
    startDetection(1);
    if (HasFatalFailure()) return;
    std::map<std::string, int> measured;
    startLolWithABypass(measured);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil(
        [&] { return logCount("Riot game tunnel detection send count:3, total count:10") == 1; }, 15s));
    ASSERT_TRUE(onLoop([this] { return manager()->setGameCustomConfig(bypassOperation()); }));
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    EXPECT_EQ(measured.size(), 2u);
    EXPECT_EQ(logCount("lol game detection use direct delay uploader"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return !m_gameDelays.empty(); }, 10s));
    EXPECT_EQ(m_gameDelays[0]["game_area"], "local") << m_gameDelays[0].dump();

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["bypass"]["game_server"].size(), 1u) << doc.dump();
    const int sent = r["bypass"]["game_server"][0]["ping_count"].get<int>();
    EXPECT_GE(sent, 3) << doc.dump();
    EXPECT_LT(sent, 10) << doc.dump();
}

TEST_F(RiotDetectionNetnsTest, LolOverMultiLinkTunnelAndBypassListsBothPathSets) {
    addBypassRelay(2);
    m_multiLinkTunnel = true;
    startDetection(1);
    if (HasFatalFailure()) return;
    std::map<std::string, int> measured;
    startLolWithABypass(measured, bypassMultiLinkOperation());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    // The probes replayed through the tunnel went out on both of its paths.
    expectFlowsOverEveryPath(*m_relay, kGameServer + ":" + std::to_string(kGamePort), 2);
    EXPECT_GE(measured["hk"], measured["local"] + 15);

    const std::string text = stopOnLoop();
    const json doc = json::parse(text);
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << text;
    EXPECT_EQ(r["tunnel"]["game_server"][0]["from"], "multi") << text;
    ASSERT_TRUE(r.contains("link_info")) << text;
    ASSERT_EQ(r["link_info"]["tunnel_link_infos"].size(), 1u) << text;
    EXPECT_EQ(r["link_info"]["tunnel_link_infos"][0]["links"].size(), 2u) << text;
    EXPECT_EQ(r["link_info"]["bypass_link_infos"].size(), 1u) << text;
}

// A multi-link tunnel's relay restarts while every relay probe runs through
// it: the detection point, the exit, the game server and a Valorant run.
class RelayReturnNetnsTest : public RiotDetectionNetnsTest {
protected:
    void SetUp() override {
        m_multiLinkTunnel = true;
        RiotDetectionNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        allowPingSockets();
    }
    std::shared_ptr<hxproxy::HopControlSession> hop() const {
        return std::dynamic_pointer_cast<hxproxy::HopControlSession>(m_tunnel);
    }
    // Where each probe goes: the exit's to the relay's own address.
    std::vector<std::string> probeDestinations() const {
        return {kPoint + ":0", "127.0.0.1:0", kAnsweringGameServer + ":0",
                kGameServer + ":" + std::to_string(kGamePort)};
    }
    bool answeredSince(uint64_t since, uint64_t riotReplies) {
        return hopProbesAnsweredSince(since) && riotTunnelReplies() > riotReplies;
    }
    void probeEverythingThroughTheRelay() {
        startDetection(1);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
        detectAnsweringGameServer();
        if (HasFatalFailure()) return;
        onLoop([&] {
            manager()->startValorantDetection("hk", gameServer("hk"), gameServer("hk"), probe(), 600000);
            return true;
        });
        ASSERT_TRUE(pumpUntil([&] { return answeredSince(0, 0); }, 15s)) << currentDelay().dump();
    }
};

// The relay's answer and the exit's notice reach the session together, or
// the paths' data ports answer their probes late, inside the probe's 500 ms
// with the path's 60 ms round trip (a path answering its login before the main session is back in service,
// and itself back only after):
// whichever order the paths come back in, every relay probe rides both of
// them within three intervals of the later one's return.
struct RelayReturn {
    const char* name;
    bool answerWithNotice;
    int mainEchoLateMs;
    int secondEchoLateMs;
    friend void PrintTo(const RelayReturn& order, std::ostream* os) { *os << order.name; }
};

class MultiLinkReturnNetnsTest : public RelayReturnNetnsTest,
                                 public ::testing::WithParamInterface<RelayReturn> {};

TEST_P(MultiLinkReturnNetnsTest, EveryRelayProbeRidesEveryPathWithinThreeIntervalsOfItsReturn) {
    const RelayReturn order = GetParam();
    const auto addresses = relayAddresses();
    if (order.answerWithNotice) m_relayExtra = {"--hop-notices-with-answer", "on"};
    if (order.mainEchoLateMs > 0)
        m_relayExtra.insert(m_relayExtra.end(),
                            {"--late-echo", addresses[0] + "=" + std::to_string(order.mainEchoLateMs)});
    if (order.secondEchoLateMs > 0)
        m_relayExtra.insert(m_relayExtra.end(),
                            {"--late-echo", addresses[1] + "=" + std::to_string(order.secondEchoLateMs)});
    probeEverythingThroughTheRelay();
    if (HasFatalFailure()) return;
    auto session = hop();
    restartRelay();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return availablePaths(*session) < 2; }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return availablePaths(*session) == 2; }, 90s)) << m_relay->output();
    const uint64_t backMs = wallMs();
    const uint64_t riotReplies = riotTunnelReplies();
    EXPECT_LE(ticksUntilFlowsRideBothPaths(probeDestinations()), 3 * 1536) << "three intervals of 1.5 s";
    EXPECT_TRUE(pumpUntil([&] { return answeredSince(backMs, riotReplies); }, 10s)) << currentDelay().dump();
}

INSTANTIATE_TEST_SUITE_P(, MultiLinkReturnNetnsTest,
                         ::testing::Values(RelayReturn{"AnswerWithNotice", true, 0, 0},
                                           RelayReturn{"SecondDataPortLate", false, 0, 350},
                                           RelayReturn{"MainDataPortLate", false, 350, 0},
                                           RelayReturn{"BothDataPortsLate", false, 150, 350}),
                         [](const auto& info) { return std::string(info.param.name); });

// One relay address stays silent across the restart: the probes answer over
// the other path as soon as the session is back, and take the silent path
// on once it answers again.
TEST_F(RelayReturnNetnsTest, ASilentPathHoldsNothingBackAndJoinsTheProbesFlowsOnceItAnswers) {
    probeEverythingThroughTheRelay();
    if (HasFatalFailure()) return;
    auto session = hop();
    const std::string second = relayAddresses()[1];
    blockRelayAddress(second, true);
    restartRelay();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([&] { return !session->isConnected(); }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected(); }, 60s)) << m_relay->output();
    const int64_t back = nowTicks();
    const uint64_t backMs = wallMs();
    const uint64_t riotReplies = riotTunnelReplies();
    ASSERT_TRUE(pumpUntil([&] { return answeredSince(backMs, riotReplies); }, 20s)) << currentDelay().dump();
    EXPECT_LE(nowTicks() - back, 2 * 1536) << "two intervals of 1.5 s";
    // Past the main path's own data-port probe after the exit's notice.
    ASSERT_TRUE(pumpUntil([&] { return session->isConnected(); }, 5s));
    for (const auto& path : session->pathSessions())
        EXPECT_EQ(path->isAvailable(), path->getServerIp() != second) << path->getServerIp();

    blockRelayAddress(second, false);
    ASSERT_TRUE(pumpUntil([&] { return availablePaths(*session) == 2; }, 60s)) << m_relay->output();
    EXPECT_LE(ticksUntilFlowsRideBothPaths(probeDestinations()), 3 * 1536) << "three intervals of 1.5 s";
}

}  // namespace
