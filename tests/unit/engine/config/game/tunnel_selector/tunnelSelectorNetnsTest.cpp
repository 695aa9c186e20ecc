// The tunnel selector against two real regions: hx-relay processes "A" and
// "B" whose control sessions sign in and bring their regions up, UDP echo
// endpoints in a server namespace behind them, and a router that slows the
// client's direct path to A's endpoint by 40 ms and its path to relay B by
// 60 ms. The region probes measure both paths of both regions; A's tunnel
// wins, B's loses, and A's flows go local once its session is terminated.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/client/intermediary.h"
#include "engine/common/tickTock.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/delay/udpDetectioVO.h"
#include "engine/delay/udpPingManagerVO.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/localControlSession.h"
#include "engine/session/localUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/unit/engine/session/controlSessionFixture.h"

namespace hxtest {
namespace {

using hxproxy::EndPointAdapter;
using namespace std::chrono_literals;

// Relay ports for control, TCP data and UDP data. Each relay from startRelayAt uses all three, and
// regionSession connects to the control port.
constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kTcpDataPort = 7100;
constexpr uint16_t kUdpDataPort = 7200;
// UDP echo ports of the server-side process; they must match the 9000 and 9001 in the test's
// game_region_echo_ips.
constexpr uint16_t kEchoA = 9000;
constexpr uint16_t kEchoB = 9001;

class TunnelSelectorNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        // A skipped or failed base setup leaves no namespaces to build on.
        if (IsSkipped() || HasFatalFailure()) return;
        hxplatform::netif::setUplinkInterface("");
        // Region probes come from this factory; TearDown clears it.
        hxproxy::RegionProbe::setFactory([] { return hxproxy::UdpPingManagerVO::create(); });
        m_clientNs = &addNamespace();
        m_relaysNs = &addNamespace();
        m_serverNs = &addNamespace();
        // The relays reach the endpoints over their own link; the client
        // reaches them through the router and the relays' namespace.
        m_serverLink = link(*m_relaysNs, *m_serverNs);
        m_endpointA = m_serverLink.addrB;
        m_endpointB = m_serverLink.addrB.substr(0, m_serverLink.addrB.rfind('.')) + ".200";
        m_serverNs->exec({"ip", "addr", "add", m_endpointB + "/32", "dev", "lo"});
        // serverNet names that /24, so one route reaches both endpoints.
        const std::string serverNet = m_serverLink.addrB.substr(0, m_serverLink.addrB.rfind('.')) + ".0/24";

        // The router delays traffic to endpoint A by 40 ms, and traffic to the relay address
        // ending in .3, which relay B takes below, by 60 ms. Other paths are not slowed, so A's
        // tunnel and B's direct path are the fast ones.
        m_path = lossyPath(*m_clientNs, *m_relaysNs, {m_endpointA + "/32,delay=40", "@relay.3,delay=60"});
        m_relayA = m_path->relayAddress();
        m_relayB = m_relayA.substr(0, m_relayA.rfind('.')) + ".3";
        m_relaysNs->exec({"ip", "addr", "add", m_relayB + "/32", "dev", "lo"});
        const std::string clientNet = m_path->clientAddress().substr(0, m_path->clientAddress().rfind('.'));
        // The client sends server-bound packets to the .2 host on its subnet, the router passes
        // them to relay A's address, and the relays' namespace forwards them over the server link.
        // The server namespace's route carries replies back.
        m_clientNs->exec({"ip", "route", "add", serverNet, "via", clientNet + ".2"});
        m_path->router().exec({"ip", "route", "add", serverNet, "via", m_relayA});
        // Without forwarding, the relays' namespace would drop the client's direct probes to the
        // endpoints.
        m_relaysNs->sysctl("net.ipv4.ip_forward", "1");
        m_serverNs->exec({"ip", "route", "add", clientNet + ".0/24", "via", m_serverLink.addrA});

        // One process in the server namespace answers on both endpoint addresses at both echo
        // ports.
        m_echo = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_serverNs->name(),
            std::vector<std::string>{"--echo", m_endpointA, "--echo", m_endpointB, "--udp-echo",
                                     std::to_string(kEchoA) + "," + std::to_string(kEchoB)});
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        // Outputs close before the intermediary and the sessions stop. The io context is polled
        // only after every engine object is released, so their queued handlers run before the
        // relays and namespaces go away.
        for (auto& output : m_outputs) output->close();
        m_outputs.clear();
        if (m_intermediary) m_intermediary->stop();
        m_intermediary.reset();
        for (auto& session : m_sessions) session->stop();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        m_local.reset();
        m_selector.reset();
        registry()->clearGames();
        if (m_io) {
            m_io->restart();
            m_io->poll();
        }
        m_sessions.clear();
        tearDownSession();
        for (auto* relay : {&m_relayProcA, &m_relayProcB, &m_echo}) {
            if (*relay) {
                // Each relay must exit with status 0; if it does not, its output is printed.
                EXPECT_EQ((*relay)->stop(), 0) << (*relay)->output();
            }
            relay->reset();
        }
        m_inClient.reset();
        m_path.reset();
        hxproxy::RegionProbe::setFactory(nullptr);
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    // Starts a relay in the relays' namespace that accepts the fixture login and listens at
    // address for control, TCP data and UDP data, acknowledging both data ports.
    std::unique_ptr<RelayProcess> startRelayAt(const std::string& address) {
        auto at = [&](uint16_t port) { return address + ":" + std::to_string(port); };
        return std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_relaysNs->name(),
            std::vector<std::string>{"--user", kLoginUser + ":" + kLoginPassword, "--tcp", at(kControlPort),
                                     "--tcp", at(kTcpDataPort), "--udp", at(kUdpDataPort), "--ack-tcp-ports",
                                     std::to_string(kTcpDataPort), "--ack-udp-ports",
                                     std::to_string(kUdpDataPort)});
    }

    // The session is registered under the region name before it starts toward address's control
    // port; callers wait on isConnected themselves.
    std::shared_ptr<TestControlSession> regionSession(const std::string& region, const std::string& address) {
        auto session = std::make_shared<TestControlSession>(&m_delegator, m_io, kGameId, kMode);
        m_manager->addControlSession(region, session);
        session->start(std::make_shared<hxproxy::AreaNodeVO>(
            std::make_shared<hxproxy::NodeVO>(address, std::set<uint16_t>{kControlPort}), region));
        m_sessions.push_back(session);
        return session;
    }

    // Builds a UDP flow tagged with the region and the fixture's game id.
    EndPointAdapter flow(const std::string& address, uint16_t port, const std::string& region) {
        EndPointAdapter e(boost::asio::ip::make_address_v4(address), port, EndPointAdapter::kProtocolUdp,
                          region, false, false);
        e.setGameId(kGameId);
        return e;
    }

    // A new flow's output from the run's intermediary, where its tunnel or
    // direct path is chosen; the endpoint the output was made for.
    EndPointAdapter outputFor(const EndPointAdapter& endpoint) {
        // The source is the client's address at a fixed port 40000, with endpoint type "tunnel".
        const EndPointAdapter source(boost::asio::ip::make_address_v4(m_path->clientAddress()), 40000,
                                     EndPointAdapter::kProtocolUdp, "tunnel", false, false);
        auto output = m_intermediary->onDataMessage(endpoint, source, kGameId);
        if (!output) {
            ADD_FAILURE() << "no output for " << endpoint.toString();
            // Returning the requested endpoint lets the test carry on after the recorded failure.
            return endpoint;
        }
        // Kept so TearDown closes it.
        m_outputs.push_back(output);
        // A LocalUdp output is the direct path; its endpoint type must then read "local", and any
        // other output's type must not.
        const bool direct = std::dynamic_pointer_cast<hxproxy::LocalUdp>(output) != nullptr;
        EndPointAdapter made = output->getRemoteEndpoint();
        EXPECT_EQ(direct, made.getEndPointType() == "local") << made.getEndPointType();
        return made;
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relaysNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    VethPair m_serverLink;
    std::string m_endpointA, m_endpointB, m_relayA, m_relayB;
    std::unique_ptr<LossyPath> m_path;
    std::unique_ptr<RelayProcess> m_echo, m_relayProcA, m_relayProcB;
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::LocalControlSession> m_local;
    std::vector<std::shared_ptr<TestControlSession>> m_sessions;
    std::shared_ptr<hxproxy::TunnelSelectorE> m_selector;
    std::shared_ptr<hxproxy::Intermediary> m_intermediary;
    std::vector<std::shared_ptr<hxproxy::OutputTransportBase>> m_outputs;
};

TEST_F(TunnelSelectorNetnsTest, ProbesDecideEachRegionAndATerminatedRegionGoesLocal) {
    StartDocument document;
    document.gameId = kGameId;
    document.gameConfig = R"({"mtu": 1380, "tunnel_selector": {
        "selector_policy": {"proto": ["udp"], "choice_mode": 1, "better_threshold": 10},
        "game_region_echo_ips": {"A": {"ip": ")" +
                          m_endpointA + R"(", "port": [9000]}, "B": {"ip": ")" + m_endpointB +
                          R"(", "port": [9001]}},
        "game_server_ping_ips": {"198.51.100.0/24": ["x"]}}})";
    registry()->clearGames();
    ASSERT_TRUE(registry()->parse(document.text()));
    m_selector = registry()->getTunnelSelectorE(kGameId);
    ASSERT_NE(m_selector, nullptr);

    // Both relays run in the relays' namespace, at the two addresses the router treats
    // differently.
    m_relayProcA = startRelayAt(m_relayA);
    m_relayProcB = startRelayAt(m_relayB);
    m_local = std::make_shared<hxproxy::LocalControlSession>(m_io, &m_delegator);
    m_local->updateConfig();
    m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
    m_manager->setIoContext(m_io);
    m_manager->addControlSession("local", m_local);
    // As the engine client does with each new manager; the engine has been
    // ticking for a while, so probing starts at once.
    hxproxy::UdpPingManagerVO::attach(m_selector->udpPingManager(), m_manager);
    m_intermediary = std::make_shared<hxproxy::Intermediary>();
    m_intermediary->setControlSessionManager(m_manager, kGameId);
    hxproxy::tickTockCounts += 10;
    auto sessionA = regionSession("A", m_relayA);
    auto sessionB = regionSession("B", m_relayB);
    // Both control sessions must sign in, and each region's up is logged exactly once.
    ASSERT_TRUE(runUntil([&] { return sessionA->isConnected() && sessionB->isConnected(); }, 30s))
        << m_relayProcA->output() << m_relayProcB->output();
    EXPECT_EQ(logCount("region:A is up"), 1u);
    EXPECT_EQ(logCount("region:B is up"), 1u);

    // The bursts run on the probes' replies alone.
    auto measured = [&] {
        return logCount("divertType:local, delay:") >= 2 && logCount("divertType:A, delay:") >= 1 &&
               logCount("divertType:B, delay:") >= 1;
    };
    // A probe lost on the way only comes again on the probes' tick.
    for (int round = 0; round < 40 && !measured(); ++round) {
        // Each round waits 500 ms of real time for replies; if they have not arrived, it moves the
        // Asio clock one probe tick so the probes send again. Forty rounds bound the wait.
        if (!runUntil(measured, 500ms))
            hxproxy::AsioClock::advance(hxproxy::TimeType(hxproxy::UdpDetectioVO::kTickTicks));
    }
    ASSERT_TRUE(measured());

    const std::string server = "198.51.100.7";
    // A's tunnel, near 0 ms against 40 ms direct, keeps A's flow on A. B's direct path, near 0 ms,
    // beats its 60 ms tunnel, so B's flow goes local and keeps B as its original type.
    const auto a = outputFor(flow(server, 27015, "A"));
    EXPECT_EQ(a.getEndPointType(), "A");
    const auto b = outputFor(flow(server, 27016, "B"));
    EXPECT_EQ(b.getEndPointType(), "local");
    EXPECT_EQ(b.m_originalEndPointType, "B");
    // Maps each region to its reason from force_to_local_region, checking that each entry names
    // the one server.
    auto decisions = [](const nlohmann::json& report) {
        std::map<std::string, std::string> out;
        for (const auto& entry : report["force_to_local_region"]) {
            EXPECT_EQ(entry["game_server_ip"], "198.51.100.7");
            out[entry["region"]] = entry["reason"];
        }
        return out;
    };
    const auto report = nlohmann::json::parse(m_selector->getResultJson());
    EXPECT_EQ(decisions(report)["B"], "region_delay_to_local") << report;
    std::map<std::string, std::pair<int, int>> delays;
    for (const auto& entry : report["ping_result"])
        delays[entry["region"]] = {entry["tunnel_delay"].get<int>(), entry["local_delay"].get<int>()};
    // Expects exactly one ping_result entry per region.
    ASSERT_EQ(delays.size(), 2u) << report;
    // An idle machine measures within 5 ms of the router's delays; a loaded
    // one forwards late, never early.
    auto near = [](int value, int expected) { return value >= expected && value <= expected + 25; };
    EXPECT_TRUE(near(delays["A"].first, 0) && near(delays["A"].second, 40)) << report;
    EXPECT_TRUE(near(delays["B"].first, 60) && near(delays["B"].second, 0)) << report;
    EXPECT_GE(logCount("region:A, reason:region_delay_better"), 1u);

    // Relay A ends its session: new A flows go local.
    m_relayProcA->command({{"command", "terminate"}, {"cause", 1}, {"code", 0}, {"message", "bye"}});
    ASSERT_TRUE(runUntil([&] { return !m_manager->isConnected("A"); }, 30s));
    // A new A flow is now forced local, and the report gives region_acc_failed for A instead of a
    // delay reason.
    const auto after = outputFor(flow(server, 27017, "A"));
    EXPECT_EQ(after.getEndPointType(), "local");
    EXPECT_EQ(after.m_originalEndPointType, "A");
    const auto later = nlohmann::json::parse(m_selector->getResultJson());
    EXPECT_EQ(decisions(later)["A"], "region_acc_failed") << later;
}

}  // namespace
}  // namespace hxtest
