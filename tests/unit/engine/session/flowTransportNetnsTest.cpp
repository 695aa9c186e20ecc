// Flows made through a game's control-session manager between namespaces:
// a client namespace with the signed-in control session, hx-relay in its
// namespace and a server namespace behind it (python's HTTP server, dnsmasq
// and a UDP echo), which the client also reaches directly for "local" flows.
// Programs drive the flows through the socket inputs; the game's ICMP flows
// of the login tests come from a ping peer of the RPC manager, through the
// engine's intermediary.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "engine/control/cn2ControlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/haProxyControlSession.h"
#include "engine/control/hookControlSession.h"
#include "engine/control/localControlSession.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/control/multiProcessControlSession.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/proxyMode.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/icmpEcho.h"
#include "tests/support/loopedProgram.h"
#include "tests/support/netns.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/tcpSocketInput.h"
#include "tests/support/udpEchoThread.h"
#include "tests/support/udpSocketInput.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"
#include "tests/unit/engine/session/rpcPingPeer.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hxproxy::EndPointAdapter;
using namespace std::chrono_literals;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kTcpDataPort = 7100;
constexpr uint16_t kUdpDataPort = 7200;
constexpr uint16_t kMasqPort = 5353;
constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kEchoPort = 9000;
const std::string kPage = "a page behind the relay\n";
// The auth token the sessions of further areas sign in with.
const std::string kAreaToken = "area-token-3";

bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// The TLV options of a relay log's hex text.
std::vector<uint8_t> optionTypes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    std::vector<uint8_t> types;
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2 + bytes[i + 1]) types.push_back(bytes[i]);
    return types;
}

class FlowTransportNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!installed("/usr/bin/python3") || !installed("/usr/bin/curl") || !installed("/usr/bin/dig") ||
            !installed("/usr/sbin/dnsmasq"))
            GTEST_SKIP() << "python3, curl, dig or dnsmasq missing";
        hxplatform::netif::setUplinkInterface("");
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_link = link(*m_clientNs, *m_relayNs);
        m_serverLink = link(*m_relayNs, *m_serverNs);
        m_direct = link(*m_clientNs, *m_serverNs);

        char pattern[] = "/tmp/hx_flow_transport.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/page.txt") << kPage;
        inServer({"/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", m_dir,
                  std::to_string(kHttpPort)});
        inServer({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--listen-address=" + m_serverLink.addrB, "--pid-file=", "--txt-record=small.test,hello"});
        m_echo = std::make_unique<hxtest::UdpEchoThread>(*m_serverNs, "", kEchoPort);
        ASSERT_TRUE(serverUp()) << "the HTTP server or dnsmasq did not come up";
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        for (auto& session : m_flows) {
            session->stop();
            session->release();
        }
        m_flows.clear();
        m_acceptor.reset();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        if (m_areaRelay) EXPECT_EQ(m_areaRelay->stop(), 0) << m_areaRelay->output();
        m_areaRelay.reset();
        tearDownSession();
        m_inClient.reset();
        m_echo.reset();
        m_programs.clear();
        if (!m_dir.empty()) runCommand({"rm", "-rf", m_dir});
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    void inServer(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_serverNs->name()});
        m_programs.push_back(std::make_unique<Background>(argv));
    }
    bool serverUp() {
        return hxtest::waitFor(
            [&] {
                const bool http =
                    runCommand({"ip", "netns", "exec", m_relayNs->name(), "curl", "-s", "--max-time", "2",
                                "http://" + m_serverLink.addrB + ":" + std::to_string(kHttpPort) + "/page.txt"})
                        .output == kPage;
                return http &&
                       runCommand({"ip", "netns", "exec", m_relayNs->name(), "dig", "@" + m_serverLink.addrB,
                                   "+time=1", "+tries=1", "+short", "small.test", "TXT"})
                               .output.find("hello") != std::string::npos;
            },
            60s, 100ms);
    }


    std::string at(uint16_t port) const { return m_link.addrB + ":" + std::to_string(port); }

    // hx-relay with its control, data and TLS ports, its resolver behind
    // it; the session signed in on `serverPort` (443: over TLS) and
    // registered as the game's "hk" next to the local control session.
    void signIn(const std::string& gameConfig, uint16_t serverPort = kControlPort) {
        StartDocument document;
        document.gameId = kGameId;
        document.gameConfig = gameConfig;
        registry()->clearGames();
        ASSERT_TRUE(registry()->parse(document.text()));
        const auto& cert = TestCertificates::perRun().server(m_link.addrB, "zeta.example");
        hxproxy::ClientConfigure::instance()->m_tlsCaFile = TestCertificates::perRun().caFile();
        m_relayArgs = {"--tcp",
                    at(kControlPort),
                    "--tcp",
                    at(kTcpDataPort),
                    "--udp",
                    at(kUdpDataPort),
                    "--tls",
                    at(443),
                    "--cert",
                    cert.certFile,
                    "--key",
                    cert.keyFile,
                    "--ack-tcp-ports",
                    std::to_string(kTcpDataPort),
                    "--ack-udp-ports",
                    std::to_string(kUdpDataPort),
                    "--ack-dns-masq-port",
                    std::to_string(kMasqPort),
                    "--dns-resolver",
                    m_serverLink.addrB + ":53"};
        startRelay(m_relayArgs, m_relayNs->name());
        auto session = makeSession();
        session->start(node(m_link.addrB, {serverPort}));
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
        m_local = std::make_shared<hxproxy::LocalControlSession>(m_io, &m_delegator);
        m_local->updateConfig();
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->setIoContext(m_io);
        m_manager->addControlSession("hk", session);
        m_manager->addControlSession("local", m_local);
    }

    EndPointAdapter endpoint(const std::string& address, uint16_t port, uint8_t protocol,
                             const std::string& type) {
        EndPointAdapter e(asio::ip::make_address_v4(address), port, protocol, type, false, false);
        e.setGameId(kGameId);
        return e;
    }
    EndPointAdapter source(uint8_t protocol) { return endpoint("10.10.10.2", 40000, protocol, ""); }

    // Accepts loopback connections and gives each a session from the TCP
    // socket input to the manager's output for `dst`.
    void acceptTcpFlows(const EndPointAdapter& dst) {
        m_acceptor =
            std::make_unique<tcp::acceptor>(*m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptNext(dst);
    }
    void acceptNext(EndPointAdapter dst) {
        m_acceptor->async_accept([this, dst](const boost::system::error_code& error, tcp::socket socket) {
            if (error) return;
            auto output = m_manager->createTcpSession(dst, source(6));
            if (!output) {
                ++m_refused;
                return acceptNext(dst);
            }
            auto input = TcpSocketInput::create(std::move(socket), "tunnel");
            pair(input, output);
            input->start();
            acceptNext(dst);
        });
    }
    uint16_t tcpPort() const { return m_acceptor->local_endpoint().port(); }

    void pair(const std::shared_ptr<hxproxy::InputTransportBase>& input,
              const std::shared_ptr<hxproxy::OutputTransportBase>& output) {
        auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(session);
        output->setSession(session);
        m_flows.push_back(session);
    }

    // A UDP flow through the manager; the port programs send to, 0 when no
    // output was made.
    uint16_t udpFlow(const EndPointAdapter& dst) {
        auto output = m_manager->createUdpSession(dst, source(17));
        if (!output) return 0;
        udp::socket socket(*m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t port = socket.local_endpoint().port();
        auto input = UdpSocketInput::create(std::move(socket), dst, "tunnel");
        pair(input, output);
        input->start();
        return port;
    }

    // One datagram to the flow and its answer, or empty.
    std::string roundTrip(uint16_t port, const std::string& text) {
        udp::socket client(*m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        std::string answer;
        char buffer[2048];
        udp::endpoint from;
        bool got = false;
        client.async_receive_from(asio::buffer(buffer), from,
                                  [&](const boost::system::error_code& ec, size_t n) {
                                      if (!ec) answer.assign(buffer, n);
                                      got = true;
                                  });
        // Sent again now and then: the first may wait for the relay's answer
        // to the session header.
        for (int attempt = 0; attempt < 20 && !got; ++attempt) {
            client.send_to(asio::buffer(text), to);
            runUntil([&] { return got; }, 500ms);
        }
        client.close();
        runUntil([&] { return got; }, 1s);
        return answer;
    }

    CommandResult clientProgram(std::vector<std::string> argv) {
        return hxtest::runProgramWhileLooping(*m_io, m_clientNs->name(), std::move(argv), 60s);
    }
    std::string fetch() {
        return clientProgram({"curl", "-sS", "--max-time", "20",
                              "http://127.0.0.1:" + std::to_string(tcpPort()) + "/page.txt"})
            .output;
    }

    // A second relay's namespace between client and server, for the
    // sessions of another area.
    void addAreaNamespace() {
        m_areaNs = &addNamespace();
        m_areaLink = link(*m_clientNs, *m_areaNs);
        m_areaServer = link(*m_areaNs, *m_serverNs);
        m_areaNs->exec({"ip", "route", "add", m_serverLink.addrB + "/32", "via", m_areaServer.addrB});
    }
    // hx-relay in the area's namespace, knowing the login's user with
    // `password`; the one before stops.
    RelayProcess& startAreaRelay(const std::string& password) {
        if (m_areaRelay) EXPECT_EQ(m_areaRelay->stop(), 0) << m_areaRelay->output();
        const std::string at = m_areaLink.addrB + ":";
        m_areaRelay = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_areaNs->name(),
            std::vector<std::string>{
                "--user", kLoginUser + ":" + password, "--tcp", at + std::to_string(kControlPort), "--udp",
                at + std::to_string(kUdpDataPort), "--ack-udp-ports", std::to_string(kUdpDataPort)});
        return *m_areaRelay;
    }
    // Makes a control session of the variant `S` for the game.
    template <typename S, typename... Mode>
    std::function<std::shared_ptr<hxproxy::ControlSession>()> maker(Mode... mode) {
        return [this, mode...] {
            return std::make_shared<TestSessionOf<S>>(&m_delegator, m_io, kGameId, mode...);
        };
    }
    std::shared_ptr<hxproxy::AreaNodeVO> areaNode(const std::string& area) {
        return std::make_shared<hxproxy::AreaNodeVO>(
            std::make_shared<hxproxy::NodeVO>(m_areaLink.addrB, std::set<uint16_t>{kControlPort}), area);
    }

    // A UDP flow of type `type` to the server's echo, made by the manager;
    // its datagrams carry `name`.
    struct EchoFlow {
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<hxproxy::Session> session;
        std::string name;
        int sent = 0;
    };
    EchoFlow openEchoFlow(const std::string& type, const std::string& name) {
        EchoFlow flow{std::make_shared<FakeInput>(type), nullptr, name};
        auto output =
            m_manager->createUdpSession(endpoint(m_serverLink.addrB, kEchoPort, 17, type), source(17));
        if (!output) return flow;
        pair(flow.input, output);
        flow.session = m_flows.back();
        return flow;
    }
    // The address the server saw the flow's next datagram from, once it
    // was answered; empty when it was not.
    std::string answeredFrom(EchoFlow& flow) {
        const std::string payload = flow.name + " " + std::to_string(++flow.sent);
        const size_t before = flow.input->delivered.size();
        for (int attempt = 0; attempt < 20 && !flow.session->isClosed(); ++attempt) {
            flow.input->uploadUdpMessage(bytesBuffer(payload), nullptr);
            if (runUntil([&] { return flow.input->delivered.size() > before; }, 300ms)) break;
        }
        if (flow.input->delivered.size() <= before || flow.input->delivered.back().bytes != payload)
            return "";
        const auto from = m_echo->sendersOf(payload);
        return from.empty() ? "" : from.front();
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    std::vector<std::string> m_relayArgs;
    VethPair m_link, m_serverLink, m_direct;
    std::string m_dir;
    std::vector<std::unique_ptr<Background>> m_programs;
    std::unique_ptr<hxtest::UdpEchoThread> m_echo;
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::LocalControlSession> m_local;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::vector<std::shared_ptr<hxproxy::Session>> m_flows;
    int m_refused = 0;
    NetNamespace* m_areaNs = nullptr;
    VethPair m_areaLink, m_areaServer;
    std::unique_ptr<RelayProcess> m_areaRelay;
};

TEST_F(FlowTransportNetnsTest, TunnelFlowsReachTheServerBehindTheRelay) {
    signIn(R"({"mtu": 1380, "nat_open": false, "confuse": 1, "udpConfuse": 0})");

    // A "tunnel" TCP flow: the default session, scrambled with its session tag.
    acceptTcpFlows(endpoint(m_serverLink.addrB, kHttpPort, 6, "tunnel"));
    EXPECT_EQ(fetch(), kPage);
    const auto requests = m_relay->log().events("tunnel_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["address"], m_serverLink.addrB);
    EXPECT_EQ(requests[0]["port"], kHttpPort);
    EXPECT_EQ(requests[0]["session_tag"], true);
    EXPECT_EQ(m_refused, 0);

    // A UDP flow to the echo.
    const uint16_t echo = udpFlow(endpoint(m_serverLink.addrB, kEchoPort, 17, "tunnel"));
    ASSERT_NE(echo, 0);
    EXPECT_EQ(roundTrip(echo, "echo through the tunnel"), "echo through the tunnel");

    // DNS to any resolver goes to the relay's, at its masquerade port.
    const uint16_t dns = udpFlow(endpoint("192.0.2.53", 53, 17, "tunnel"));
    ASSERT_NE(dns, 0);
    const auto answer = clientProgram({"dig", "@127.0.0.1", "-p", std::to_string(dns), "+time=5", "+tries=2",
                                       "+short", "small.test", "TXT"});
    EXPECT_NE(answer.output.find("hello"), std::string::npos) << answer.output;
    bool sawRemote = false;
    for (const auto& e : m_relay->log().events("udp_session"))
        sawRemote |= e.value("remote", "") == "127.0.0.1:5353";
    EXPECT_TRUE(sawRemote) << m_relay->output();
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

TEST_F(FlowTransportNetnsTest, LocalFlowsGoStraightToTheServer) {
    signIn(R"({"mtu": 1380, "nat_open": false})");
    acceptTcpFlows(endpoint(m_direct.addrB, kHttpPort, 6, "local"));
    EXPECT_EQ(fetch(), kPage);
    // A "cdn" TCP flow is a local one too.
    m_acceptor.reset();
    acceptTcpFlows(endpoint(m_direct.addrB, kHttpPort, 6, "cdn"));
    EXPECT_EQ(fetch(), kPage);

    const uint16_t echo = udpFlow(endpoint(m_direct.addrB, kEchoPort, 17, "local"));
    ASSERT_NE(echo, 0);
    EXPECT_EQ(roundTrip(echo, "echo without the relay"), "echo without the relay");
    EXPECT_TRUE(m_relay->log().events("tunnel_request").empty());
    // Only the path-MTU probe's flow (its list closed at once) reached the relay.
    for (const auto& e : m_relay->log().events("udp_session"))
        EXPECT_TRUE(e.value("closed_list", false)) << e;
}

TEST_F(FlowTransportNetnsTest, ForcedTlsCarriesTcpFlowsTo443WithoutSessionTags) {
    signIn(R"({"mtu": 1380, "nat_open": false, "forceUseTls": true, "confuse": 1, "udpConfuse": 1})");
    EXPECT_EQ(m_session->stream()->getRemoteEndpoint().port(), 443);
    acceptTcpFlows(endpoint(m_serverLink.addrB, kHttpPort, 6, "tunnel"));
    EXPECT_EQ(fetch(), kPage);
    const auto requests = m_relay->log().events("tunnel_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["session_tag"], false);
    for (uint8_t type : optionTypes(requests[0].value("options", ""))) {
        EXPECT_NE(type, 8);
        EXPECT_NE(type, 17);
    }

    // Datagram flows take the TLS carrier too.
    const uint16_t echo = udpFlow(endpoint(m_serverLink.addrB, kEchoPort, 17, "tunnel"));
    ASSERT_NE(echo, 0);
    EXPECT_EQ(roundTrip(echo, "echo over tls"), "echo over tls");
    const auto carriers = m_relay->log().events("tls_datagram_session");
    ASSERT_EQ(carriers.size(), 1u);
    EXPECT_EQ(carriers[0]["carrier"], "udp");
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

// A second area's session whose relay falls silent for good gives its
// login up: its running flow ends, and the game's next datagram for that
// area takes the default session, so the server sees it come from the
// default relay. A token re-login the relay takes back keeps the flow, and
// a flow that stood in on the default session during the outage goes on
// through the give-up.
TEST_F(FlowTransportNetnsTest, ASecondAreaThatGivesUpEndsItsFlowAndTheNextDatagramTakesTheDefaultSession) {
    signIn(R"({"mtu": 1380, "nat_open": false})");
    m_echo->recordSenders();
    registry()->getAccVO()->setAuthToken(kAreaToken);
    addAreaNamespace();
    RelayProcess& areaRelay = startAreaRelay(kAreaToken);
    using MultiArea = TestSessionOf<hxproxy::MultiAreaControlSession>;
    auto area = std::make_shared<MultiArea>(&m_delegator, m_io, kGameId);
    area->start(areaNode("eu"));
    ASSERT_TRUE(runProbingUntil(area, [&] { return area->isConnected(); })) << areaRelay.output();
    m_manager->addControlSession("eu", area);
    const std::string defaultRelay = m_serverLink.addrA, areaRelayAddress = m_areaServer.addrA;

    EchoFlow running = openEchoFlow("eu", "running");
    ASSERT_TRUE(running.session);
    ASSERT_EQ(answeredFrom(running), areaRelayAddress) << areaRelay.output();

    // A token re-login the relay takes back keeps the flow.
    ASSERT_TRUE(area->resume(""));
    ASSERT_TRUE(runUntil([&] { return areaRelay.log().events("reconnect").size() == 1; })) << areaRelay.output();
    ASSERT_TRUE(runUntil([&] { return area->isConnected(); }));
    EXPECT_EQ(answeredFrom(running), areaRelayAddress) << "the same flow after the token re-login";

    // The relay falls silent: the keep-alive runs out, the token re-logins
    // go unanswered, and the session gives up.
    m_areaNs->exec({"nft", "add", "table", "inet", "silent"});
    m_areaNs->exec({"nft", "add chain inet silent in { type filter hook input priority 0 ; }"});
    m_areaNs->exec({"nft", "add", "rule", "inet", "silent", "in", "ip", "saddr", m_areaLink.addrA, "drop"});
    EchoFlow standIn;
    for (int tick = 0; tick < 40 && area->getState() != hxproxy::ControlSession::kIdle; ++tick) {
        advance(15s);
        runUntil([] { return false; }, 50ms);
        if (!standIn.session && area->getState() == hxproxy::ControlSession::kReconnect) {
            // Meanwhile a new flow of the area stands in on the default session.
            standIn = openEchoFlow("eu", "stand-in");
            ASSERT_TRUE(standIn.session);
            ASSERT_EQ(answeredFrom(standIn), defaultRelay);
        }
    }
    ASSERT_EQ(area->getState(), hxproxy::ControlSession::kIdle) << "the session gave up";
    ASSERT_TRUE(standIn.session) << "the outage was seen";
    EXPECT_EQ(m_delegator.countEvents(202012, "MULTI_AREA_QUALITY_EVENT"), 1u);
    EXPECT_TRUE(runUntil([&] { return running.session->isClosed(); }, 2s))
        << "the flow of the given-up login ended";
    EXPECT_FALSE(standIn.session->isClosed());
    EXPECT_EQ(answeredFrom(standIn), defaultRelay) << "the stand-in goes on";

    // The game's next datagram for the area: through the default relay.
    EchoFlow next = openEchoFlow("eu", "next");
    ASSERT_TRUE(next.session);
    EXPECT_EQ(answeredFrom(next), defaultRelay);

    area->stop();
}

// A relay that answers a session's return with out of service ends that
// session for good, on every variant: the flows of its login end, as at
// any give-up, and the game's next datagram takes the default session; a
// flow that stood in on the default session meanwhile goes on, the default
// session being the only way left. The neighbour first: a relay in service
// takes the token back, and the running flow goes on.
TEST_F(FlowTransportNetnsTest, ARelayOutOfServiceEndsTheFlowsOfItsSessionOnEveryVariant) {
    signIn(R"({"mtu": 1380, "nat_open": false})");
    m_echo->recordSenders();
    registry()->getAccVO()->setAuthToken(kAreaToken);
    addAreaNamespace();
    const std::string defaultRelay = m_serverLink.addrA, areaRelayAddress = m_areaServer.addrA;
    using hxproxy::ControlSession;
    const std::string nodePassword = hxproxy::ClientConfigure::kDefaultNodePassword;
    struct Case {
        const char* name;  // the manager's name of the session, its flows' type
        std::string password;
        std::function<std::shared_ptr<ControlSession>()> make;
    };
    const Case cases[] = {
        {"eu", kLoginPassword, maker<ControlSession>(kMode)},
        {"cn2", nodePassword, maker<hxproxy::Cn2ControlSession>(hxproxy::Cn2ControlSession::kCn2Mode)},
        {"hap", nodePassword, maker<hxproxy::HaProxyControlSession>(hxproxy::HaProxyControlSession::kMode)},
        {"hook", kLoginPassword, maker<hxproxy::HookControlSession>(uint32_t(kProxyModeHook))},
        {"area", kAreaToken, maker<hxproxy::MultiAreaControlSession>()},
        {"process", kAreaToken, maker<hxproxy::MultiProcessControlSession>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess& areaRelay = startAreaRelay(c.password);
        auto session = c.make();
        session->start(areaNode(c.name));
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }, 30s)) << areaRelay.output();
        m_manager->addControlSession(c.name, session);

        EchoFlow running = openEchoFlow(c.name, std::string(c.name) + " running");
        ASSERT_TRUE(running.session);
        ASSERT_EQ(answeredFrom(running), areaRelayAddress) << areaRelay.output();

        ASSERT_TRUE(session->resume(""));
        ASSERT_TRUE(runUntil([&] { return areaRelay.log().events("reconnect").size() == 1; }))
            << areaRelay.output();
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
        EXPECT_EQ(answeredFrom(running), areaRelayAddress) << "the same flow after the token re-login";

        ASSERT_EQ(areaRelay.command({{"command", "out-of-service"}})["ok"], true);
        ASSERT_TRUE(session->resume(""));
        // Opened before the relay's answer: it stands in on the default session.
        EchoFlow standIn = openEchoFlow(c.name, std::string(c.name) + " stand-in");
        ASSERT_TRUE(standIn.session);
        ASSERT_TRUE(runUntil([&] { return !areaRelay.log().events("out_of_service").empty(); }))
            << areaRelay.output();
        ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kIdle; }));
        EXPECT_TRUE(runUntil([&] { return running.session->isClosed(); }, 2s))
            << "the flow of the relay out of service ran on";
        EXPECT_EQ(answeredFrom(standIn), defaultRelay) << "the stand-in goes on";

        EchoFlow next = openEchoFlow(c.name, std::string(c.name) + " next");
        ASSERT_TRUE(next.session);
        EXPECT_EQ(answeredFrom(next), defaultRelay);

        m_manager->removeControlSession(c.name);
        session->stop();
    }
}

// A datagram flow is bound to the login it was announced under, on every
// carrier: a token re-login the relay accepts keeps it as it is, a fresh
// sign-in (the relay forgot the login, or ended it) ends it, and the game's
// next datagram opens one under the new login.
struct LoginCase {
    const char* name;
    const char* gameConfig;
    uint8_t protocol;
    // The relay's event of a flow announced on this carrier.
    const char* announced;
    nlohmann::json carrier;
};

// The carriers of a game's datagram flow; `icmpOverTls` adds ICMP inside TLS.
std::vector<LoginCase> carrierCases(bool icmpOverTls) {
    std::vector<LoginCase> cases = {
        LoginCase{"udp", R"({"mtu": 1380, "nat_open": false})", 17, "udp_session",
                  {{"kcp", false}, {"closed_list", false}, {"status", 0}}},
        LoginCase{"udp_kcp",
                  R"({"mtu": 1380, "nat_open": false, "enableKcp": true, "kcpDupRulers": {"fixedDup": 1}})",
                  17, "udp_session", {{"kcp", true}, {"status", 0}}},
        LoginCase{"icmp", R"({"mtu": 1380, "nat_open": false})", 1, "icmp_session", {{"status", 0}}},
        LoginCase{"udp_over_tls", R"({"mtu": 1380, "nat_open": false, "forceUseTls": true})", 17,
                  "tls_datagram_session", {{"carrier", "udp"}}}};
    if (icmpOverTls)
        cases.push_back(LoginCase{"icmp_over_tls", R"({"mtu": 1380, "nat_open": false, "forceUseTls": true})", 1,
                                  "tls_datagram_session", {{"carrier", "icmp"}}});
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<LoginCase>& info) {
    return info.param.name;
}

class DatagramLoginNetnsTest : public FlowTransportNetnsTest,
                               public ::testing::WithParamInterface<LoginCase> {
protected:
    void TearDown() override {
        m_pingers.clear();
        if (m_rpc) m_rpc->deInitial();
        m_rpc.reset();
        if (m_hub) {
            m_hub->setDataProcessDelegator(nullptr);
            m_hub->removeControlSessionManager(kGameId);
        }
        m_hub.reset();
        settings().m_rpcAddress.clear();
        settings().m_gameId = 0;
        FlowTransportNetnsTest::TearDown();
    }

    // Signed in as the fixture does. The game's ICMP flows then come as the
    // engine makes them: echoes of a local peer of the RPC manager, through
    // the engine's intermediary, which the game's manager hands to its
    // default session as the engine does, so that the session's sign-ins
    // reset them.
    void signIn(const std::string& gameConfig, uint16_t serverPort = kControlPort) {
        FlowTransportNetnsTest::signIn(gameConfig, serverPort);
        if (HasFatalFailure() || GetParam().protocol != 1) return;
        settings().m_gameId = kGameId;
        settings().m_rpcAddress = "127.0.0.1";
        settings().m_rpcPort = 0;
        m_hub = std::make_shared<hxproxy::Intermediary>();
        m_manager->setIntermediary(m_hub);
        m_hub->setControlSessionManager(m_manager, kGameId);
        m_rpc = std::make_shared<hxproxy::RpcManager>(m_io, kGameId);
        m_rpc->initial(kGameId);
        ASSERT_TRUE(m_rpc->isInitialized());
        m_rpc->setIntermediary(m_hub);
        m_hub->setDataProcessDelegator(m_rpc);
    }

    // A game's ping program: the RPC manager's peer, with the echo replies
    // it received (the RPC header taken off).
    struct Pinger {
        explicit Pinger(asio::io_context& io)
            : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
        udp::socket socket;
        std::vector<std::string> replies;
        std::array<char, 2048> buffer{};
        udp::endpoint from;
    };
    Pinger& newPinger() {
        Pinger& p = m_pingers.emplace_back(*m_io);
        receiveReplies(p);
        return p;
    }
    void receiveReplies(Pinger& p) {
        p.socket.async_receive_from(
            asio::buffer(p.buffer), p.from, [this, &p](const boost::system::error_code& ec, size_t n) {
                if (ec) return;
                if (n > hxproxy::RpcHeader::kSize)
                    p.replies.emplace_back(p.buffer.data() + hxproxy::RpcHeader::kSize,
                                           n - hxproxy::RpcHeader::kSize);
                receiveReplies(p);
            });
    }

    // One flow of the game. UDP: the manager's output for the server's echo
    // and a recording input, as the userspace stack pairs them. ICMP: the
    // flow the RPC manager opened for a pinger's echoes to the server.
    struct Flow {
        std::shared_ptr<FakeInput> input;
        Pinger* pinger = nullptr;
        std::shared_ptr<hxproxy::Session> session;
        std::shared_ptr<hxproxy::OutputTransportBase> output;
        uint16_t sequence = 0;
    };
    Flow openFlow() {
        const uint8_t protocol = GetParam().protocol;
        Flow flow;
        if (protocol == 1) {
            flow.pinger = &newPinger();
            return nextFlowOf(flow);
        }
        auto output = m_manager->createUdpSession(endpoint(m_serverLink.addrB, kEchoPort, protocol, "tunnel"),
                                                  source(protocol));
        if (!output) return {};
        flow.input = std::make_shared<FakeInput>("tunnel");
        pair(flow.input, output);
        flow.session = m_flows.back();
        flow.output = output;
        return flow;
    }
    // The flow that the game's next datagram opens once `ended` is over: the
    // stack's new one (UDP), or the one the pinger's next echo makes (ICMP).
    // Its session is empty when none was made.
    Flow nextFlowOf(const Flow& ended) {
        if (!ended.pinger) return openFlow();
        Flow flow = ended;
        sendOne(flow);
        runUntil(
            [&] {
                auto made = rpcIcmpFlowOf(*m_rpc, flow.pinger->socket);
                return made && made != ended.session;
            },
            2s);
        flow.session = rpcIcmpFlowOf(*m_rpc, flow.pinger->socket);
        if (flow.session == ended.session) flow.session.reset();
        flow.output = flow.session ? flow.session->getOutput() : nullptr;
        return flow;
    }
    // One datagram and its answer, offered again while the output has not
    // been accepted; false when none came.
    bool answers(Flow& flow) {
        const std::string payload = payloadOf(++flow.sequence);
        const size_t before = answerCount(flow);
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (flow.session->isClosed()) return false;
            send(flow, payload);
            if (runUntil([&] { return answeredSince(flow, before, payload); }, 300ms)) return true;
            // KCP sends and resends on the engine's clock.
            advance(1s);
        }
        return false;
    }
    // An answer to `payload` among the answers from `before` on (answers to
    // earlier datagrams may come first).
    bool answeredSince(const Flow& flow, size_t before, const std::string& payload) const {
        for (size_t i = before; i < answerCount(flow); ++i)
            if (answerMatches(answerAt(flow, i), payload)) return true;
        return false;
    }
    size_t answerCount(const Flow& flow) const {
        return flow.pinger ? flow.pinger->replies.size() : flow.input->delivered.size();
    }
    const std::string& answerAt(const Flow& flow, size_t i) const {
        return flow.pinger ? flow.pinger->replies[i] : flow.input->delivered[i].bytes;
    }
    std::string payloadOf(uint16_t sequence) const {
        if (GetParam().protocol != 1) return "datagram " + std::to_string(sequence);
        const auto echo = icmpEchoRequest(0x4242, sequence, 24);
        return std::string(echo.begin(), echo.end());
    }
    // The next datagram of the flow, sent once; its payload.
    std::string sendOne(Flow& flow) {
        std::string payload = payloadOf(++flow.sequence);
        send(flow, payload);
        return payload;
    }
    void send(Flow& flow, const std::string& payload) {
        if (!flow.pinger) {
            flow.input->uploadUdpMessage(bytesBuffer(payload), nullptr);
            return;
        }
        flow.pinger->socket.send_to(
            asio::buffer(rpcEchoDatagram(asio::ip::make_address_v4(m_serverLink.addrB), kGameId, payload)),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), m_rpc->udpPort()));
    }
    // After a token re-login the relay accepted: the flow goes on as it was,
    // not announced again. ICMP flows excepted: the sign-in ended the game's
    // ICMP flows, and its next echo answers on a fresh one.
    void expectKeptThroughTheTokenRelogin(Flow& flow, size_t announced) {
        const LoginCase& c = GetParam();
        if (c.protocol != 1) {
            EXPECT_FALSE(flow.session->isClosed()) << "the running flow was cut";
            EXPECT_TRUE(answers(flow)) << m_relay->output();
            EXPECT_EQ(relayEvents(c.announced, c.carrier), announced) << "the flow was announced again";
            return;
        }
        EXPECT_TRUE(flow.session->isClosed()) << "the sign-in's ICMP reset missed the flow";
        const Flow ended = flow;
        flow = nextFlowOf(ended);
        ASSERT_TRUE(flow.session) << "the next echo opened no flow";
        EXPECT_TRUE(answers(flow)) << m_relay->output();
        EXPECT_EQ(relayEvents(c.announced, c.carrier), announced + 1);
    }
    // Ticks of the control session until `done`, the flow sending once a
    // virtual second in between. With `patience`, each virtual second leaves
    // the relay that much real time to answer what its tick sent; a probe of
    // its ports gets its answers whatever the time they take.
    bool tickUntil(Flow& flow, const std::function<bool()>& done, std::chrono::seconds limit,
                   std::chrono::milliseconds patience = 0ms) {
        for (auto moved = 0s; moved <= limit; moved += 1s) {
            if (done()) return true;
            if (!flow.session->isClosed()) sendOne(flow);
            if (!runUntilProbesAnswered()) return false;
            advance(1s);
            if (patience > 0ms) runUntil(done, patience);
        }
        return done();
    }
    bool answerMatches(const std::string& answer, const std::string& payload) const {
        if (GetParam().protocol != 1) return answer == payload;
        // The echo reply: type 0, the request's identifier, sequence and data.
        return answer.size() == payload.size() && uint8_t(answer[0]) == 0 &&
               answer.substr(4) == payload.substr(4);
    }

    std::shared_ptr<hxproxy::Intermediary> m_hub;
    std::shared_ptr<hxproxy::RpcManager> m_rpc;
    std::deque<Pinger> m_pingers;
};

TEST_P(DatagramLoginNetnsTest, AFreshSignInEndsTheFlowAndAnAcceptedTokenReloginKeepsIt) {
    const LoginCase& c = GetParam();
    signIn(c.gameConfig);
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const size_t announced = relayEvents(c.announced, c.carrier);
    ASSERT_GE(announced, 1u) << "the flow took its carrier";

    // A token re-login the relay accepts: the flow goes on as it was (an
    // ICMP flow starts afresh).
    ASSERT_TRUE(m_session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect", 1, {{"result", "ack"}})) << m_relay->output();
    ASSERT_TRUE(runUntil([&] { return m_session->isConnected(); }));
    ASSERT_NO_FATAL_FAILURE(expectKeptThroughTheTokenRelogin(flow, announced));
    const size_t reannounced = relayEvents(c.announced, c.carrier);

    // A fresh sign-in: the relay ended the login, the next tick signs in.
    const size_t configures = relayEvents("configure");
    ASSERT_EQ(m_relay->command({{"command", "terminate"}, {"cause", 5}})["ok"], true);
    ASSERT_TRUE(runUntil([&] { return m_session->getState() == hxproxy::ControlSession::kRelogin; }));
    advance(15s);
    ASSERT_TRUE(waitRelay("configure", configures + 1));
    ASSERT_TRUE(runProbingUntil(m_session, [&] { return m_session->isConnected(); }));
    EXPECT_TRUE(runUntil([&] { return flow.session->isClosed(); }, 2s))
        << "the flow of the login before ended";

    // The game's next datagram: a new flow, under the new login.
    Flow next = openFlow();
    ASSERT_TRUE(next.session);
    EXPECT_TRUE(answers(next)) << m_relay->output();
    EXPECT_GT(relayEvents(c.announced, c.carrier), reannounced);
}

// On a plain control port, a token the relay leaves unanswered for a whole
// tick is offered again at the next one, and taken: no fresh sign-in, and
// the game's flow goes on as it was (an ICMP flow starts afresh, as at every
// token re-login). Only over TLS does such a wait give way to a fresh
// sign-in.
class PlainControlLoginNetnsTest : public DatagramLoginNetnsTest {};

TEST_P(PlainControlLoginNetnsTest, ATokenLeftUnansweredForATickIsOfferedAgainAndKeepsTheFlow) {
    const LoginCase& c = GetParam();
    signIn(c.gameConfig);
    ASSERT_NE(m_session->stream()->getRemoteEndpoint().port(), 443);
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const size_t announced = relayEvents(c.announced, c.carrier);
    const size_t configures = relayEvents("configure");

    ASSERT_EQ(m_relay->command({{"command", "leave-reconnect-unanswered"}})["ok"], true);
    ASSERT_TRUE(m_session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect_unanswered", 1)) << m_relay->output();
    ASSERT_TRUE(tickUntil(
        flow, [&] { return m_session->getState() != hxproxy::ControlSession::kReconnect; }, 60s, 300ms));
    ASSERT_TRUE(runUntil([&] { return m_session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(relayEvents("reconnect", {{"result", "ack"}}), 1u) << "the token was not offered again";
    EXPECT_EQ(relayEvents("configure"), configures) << "a fresh sign-in after one unanswered token";
    ASSERT_NO_FATAL_FAILURE(expectKeptThroughTheTokenRelogin(flow, announced));
}

INSTANTIATE_TEST_SUITE_P(Carriers, DatagramLoginNetnsTest, ::testing::ValuesIn(carrierCases(true)), caseName);

// The carriers whose control channel is plain TCP.
std::vector<LoginCase> plainControlCases() {
    std::vector<LoginCase> cases;
    for (const auto& c : carrierCases(false))
        if (std::string(c.gameConfig).find("forceUseTls") == std::string::npos) cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PlainCarriers, PlainControlLoginNetnsTest, ::testing::ValuesIn(plainControlCases()),
                         caseName);

// The relay's data port answers a flow with port unreachable. Before the
// relay accepted the flow that passes (the relay may be starting; the
// header is repeated); after, the relay that held the flow is gone: the flow
// ends, and the game's next datagram opens a fresh one that works.
class PortUnreachableNetnsTest : public DatagramLoginNetnsTest {
protected:
    void TearDown() override {
        if (m_relayNs) {
            try {
                m_relayNs->exec({"nft", "delete", "table", "inet", "unreachable"});
            } catch (const std::exception&) {
            }
        }
        DatagramLoginNetnsTest::TearDown();
    }
    // The relay's namespace answers the data-port datagrams `match` selects
    // with port unreachable, until the next call.
    void answerUnreachable(const std::vector<std::string>& match) {
        if (!m_rules) {
            m_relayNs->exec({"nft", "add", "table", "inet", "unreachable"});
            m_relayNs->exec({"nft", "add chain inet unreachable in { type filter hook input priority 0 ; }"});
            m_rules = true;
        }
        m_relayNs->exec({"nft", "flush", "chain", "inet", "unreachable", "in"});
        if (match.empty()) return;
        std::vector<std::string> rule = {"nft", "add", "rule", "inet", "unreachable", "in", "udp", "dport",
                                         std::to_string(kUdpDataPort)};
        rule.insert(rule.end(), match.begin(), match.end());
        rule.insert(rule.end(), {"reject", "with", "icmpx", "type", "port-unreachable"});
        m_relayNs->exec(rule);
    }
    // The local port of a flow's socket to the relay ("udp:addr|port|addr|port").
    static std::string localPort(hxproxy::OutputTransportBase& output) {
        const std::string text = output.toString();
        const size_t first = text.find('|');
        const size_t second = text.find('|', first + 1);
        return first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
    }
    bool m_rules = false;
};

TEST_P(PortUnreachableNetnsTest, AfterAcceptanceItEndsTheFlowAndTheNextDatagramTakesAFreshOne) {
    signIn(GetParam().gameConfig);

    // Port unreachable while the flow waits for the relay: the header is
    // repeated, and once the port answers the flow is accepted and carries.
    answerUnreachable({"ip", "saddr", m_link.addrA});
    Flow waiting = openFlow();
    ASSERT_TRUE(waiting.session);
    for (int second = 0; second < 3; ++second) {
        sendOne(waiting);
        advance(1s);
        runUntil([] { return false; }, 100ms);
    }
    ASSERT_FALSE(waiting.session->isClosed()) << "a port unreachable before acceptance passes";
    answerUnreachable({});
    EXPECT_TRUE(answers(waiting)) << m_relay->output();

    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const std::string port = localPort(*flow.output);
    ASSERT_FALSE(port.empty()) << flow.output->toString();
    answerUnreachable({"udp", "sport", port});
    for (int attempt = 0; attempt < 20 && !flow.session->isClosed(); ++attempt) {
        sendOne(flow);
        runUntil([&] { return flow.session->isClosed(); }, 200ms);
        advance(1s);
    }
    EXPECT_TRUE(flow.session->isClosed()) << "a port unreachable after acceptance ends the flow";
    EXPECT_FALSE(waiting.session->isClosed()) << "another flow of the relay goes on";
    EXPECT_TRUE(answers(waiting));

    // The game's next datagram: a fresh flow, which works.
    Flow next = openFlow();
    ASSERT_TRUE(next.session);
    EXPECT_NE(localPort(*next.output), port);
    EXPECT_TRUE(answers(next)) << m_relay->output();
}

INSTANTIATE_TEST_SUITE_P(
    PlainCarriers, PortUnreachableNetnsTest,
    ::testing::Values(LoginCase{"udp", R"({"mtu": 1380, "nat_open": false})", 17, "udp_session", {}},
                      LoginCase{"udp_kcp",
                                R"({"mtu": 1380, "nat_open": false, "enableKcp": true, "kcpDupRulers": {"fixedDup": 1}})",
                                17, "udp_session", {}},
                      LoginCase{"icmp", R"({"mtu": 1380, "nat_open": false})", 1, "icmp_session", {}}),
    caseName);

// The control channel over TLS (the relay's only server port is 443), a
// datagram flow of the game running and sending from its one port all along.
class TlsControlLoginNetnsTest : public DatagramLoginNetnsTest {
protected:
    void SetUp() override {
        DatagramLoginNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        signIn(GetParam().gameConfig, 443);
        ASSERT_EQ(m_session->stream()->getRemoteEndpoint().port(), 443);
    }
    // The game's datagram through its running flow, or through the flow the
    // stack opens for it once that one has ended; `limit` of virtual time.
    bool answersWithin(Flow& flow, std::chrono::seconds limit) {
        for (auto moved = 0s; moved <= limit; moved += 1s) {
            if (!flow.session || flow.session->isClosed()) flow = nextFlowOf(flow);
            if (flow.session && answersOnce(flow)) return true;
            advance(1s);
        }
        return false;
    }
    // One datagram and its answer within a moment of real time.
    bool answersOnce(Flow& flow) {
        const size_t before = answerCount(flow);
        const std::string payload = sendOne(flow);
        return runUntil([&] { return answeredSince(flow, before, payload); }, 300ms);
    }
};

// The relay withholds its heartbeat replies until the session counts its
// login lost, then answers again: the session takes the login back with its
// token, over TLS as over plain TCP, and the game's flow goes on as it was;
// the server sees the relay's same address and port before and after. An
// ICMP flow starts afresh, as at every sign-in.
TEST_P(TlsControlLoginNetnsTest, AStalledControlChannelKeepsTheRunningFlow) {
    const LoginCase& c = GetParam();
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const size_t announced = relayEvents(c.announced, c.carrier);
    const size_t configures = relayEvents("configure");
    const auto senders = m_echo->senders();

    ASSERT_EQ(m_relay->command({{"command", "heartbeat-replies"}, {"on", false}})["ok"], true);
    ASSERT_TRUE(tickUntil(
        flow, [&] { return m_session->getState() == hxproxy::ControlSession::kReconnect; }, 120s));
    ASSERT_EQ(m_relay->command({{"command", "heartbeat-replies"}, {"on", true}})["ok"], true);
    ASSERT_TRUE(tickUntil(
        flow, [&] { return m_session->getState() != hxproxy::ControlSession::kReconnect; }, 60s, 300ms));
    // A fresh login probes the data ports before it is in service.
    ASSERT_TRUE(runProbingUntil(m_session, [&] { return m_session->isConnected(); })) << m_relay->output();

    EXPECT_EQ(relayEvents("reconnect", {{"result", "ack"}}), 1u) << "the token re-login took the login back";
    EXPECT_EQ(relayEvents("configure"), configures) << "a fresh sign-in while the relay held the login";
    ASSERT_NO_FATAL_FAILURE(expectKeptThroughTheTokenRelogin(flow, announced));
    if (c.protocol == 17) EXPECT_EQ(m_echo->senders(), senders) << "the server saw another relay port";
}

// A relay that leaves the token unanswered on TLS for a whole tick gets a
// fresh sign-in: the flow of the login before ends, and the game's next
// datagram opens one under the new login.
TEST_P(TlsControlLoginNetnsTest, AnUnansweredTokenGivesWayToAFreshSignInAtTheNextTick) {
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const size_t configures = relayEvents("configure");

    ASSERT_EQ(m_relay->command({{"command", "leave-reconnect-unanswered"}})["ok"], true);
    ASSERT_TRUE(m_session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect_unanswered", 1)) << m_relay->output();
    ASSERT_TRUE(tickUntil(
        flow, [&] { return m_session->getState() != hxproxy::ControlSession::kReconnect; }, 60s));
    ASSERT_TRUE(runProbingUntil(m_session, [&] { return m_session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(relayEvents("configure"), configures + 1) << "no fresh sign-in after the unanswered token";
    EXPECT_TRUE(runUntil([&] { return flow.session->isClosed(); }, 2s)) << "the flow of the login before ran on";
    EXPECT_TRUE(answersWithin(flow, 5s)) << m_relay->output();
}

// A relay (or a middlebox before it) that resets the TLS connection on the
// token: the reset socket knows no peer any more, yet the session knows it
// went to 443, and the next tick signs in afresh instead of offering the
// token again; the game's flow answers within five seconds of the new
// sign-in.
TEST_P(TlsControlLoginNetnsTest, ATokenAnsweredWithAResetGivesWayToAFreshSignInAtTheNextTick) {
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();
    const size_t configures = relayEvents("configure");

    // Every token from now on is answered with a reset.
    ASSERT_EQ(m_relay->command({{"command", "reset-reconnect"}, {"count", 1000}})["ok"], true);
    ASSERT_TRUE(m_session->resume(""));
    ASSERT_TRUE(waitRelay("closed", 1, {{"why", "reset"}})) << m_relay->output();
    ASSERT_TRUE(tickUntil(
        flow, [&] { return m_session->getState() != hxproxy::ControlSession::kReconnect; }, 60s, 100ms))
        << "tokens reset: " << relayEvents("reconnect_reset");
    ASSERT_TRUE(runProbingUntil(m_session, [&] { return m_session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(relayEvents("reconnect_reset"), 1u) << "the token was offered again";
    EXPECT_EQ(relayEvents("configure"), configures + 1);
    EXPECT_TRUE(runUntil([&] { return flow.session->isClosed(); }, 2s))
        << "the flow of the login before ran on";
    EXPECT_TRUE(answersWithin(flow, 5s)) << m_relay->output();
}

// The neighbouring case: the relay killed and started again forgets the
// login, so the session signs in afresh; the game's flow answers again
// within five seconds of the new sign-in.
TEST_P(TlsControlLoginNetnsTest, ARestartedRelaysFlowAnswersSoonAfterTheNewSignIn) {
    Flow flow = openFlow();
    ASSERT_TRUE(flow.session);
    ASSERT_TRUE(answers(flow)) << m_relay->output();

    ASSERT_EQ(::kill(m_relay->pid(), SIGKILL), 0);
    EXPECT_NE(m_relay->stop(), 0);
    startRelay(m_relayArgs, m_relayNs->name());
    ASSERT_TRUE(tickUntil(
        flow,
        [&] {
            return relayEvents("configure") > 0 && m_session->isConnected() && !m_session->probing();
        },
        180s, 100ms))
        << m_relay->output();
    EXPECT_EQ(relayEvents("reconnect", {{"result", "nak"}}), 1u) << "the token was not offered first";
    EXPECT_TRUE(answersWithin(flow, 5s)) << m_relay->output();
    EXPECT_GE(relayEvents(GetParam().announced, GetParam().carrier), 1u) << "announced to the new relay";
}

INSTANTIATE_TEST_SUITE_P(Carriers, TlsControlLoginNetnsTest, ::testing::ValuesIn(carrierCases(false)),
                         caseName);

}  // namespace
}  // namespace hxtest
