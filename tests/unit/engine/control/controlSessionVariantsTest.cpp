// The control-session variants against hx-relay on loopback in virtual time:
// how each signs in, reports and finds its way out of trouble.
#include <csignal>

#include <boost/asio/ip/tcp.hpp>

#include "engine/config/acc_vo.h"
#include "engine/control/cn2ControlSession.h"
#include "engine/control/haProxyControlSession.h"
#include "engine/control/hookControlSession.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/control/multiProcessControlSession.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::ControlSession;
using namespace std::chrono_literals;

using Cn2 = TestSessionOf<hxproxy::Cn2ControlSession>;
using HaProxy = TestSessionOf<hxproxy::HaProxyControlSession>;
using Hook = TestSessionOf<hxproxy::HookControlSession>;
using MultiArea = TestSessionOf<hxproxy::MultiAreaControlSession>;
using MultiProcess = TestSessionOf<hxproxy::MultiProcessControlSession>;

// Drives each control-session variant (Cn2 in both modes, HaProxy, Hook, MultiArea, MultiProcess)
// against real hx-relay processes on loopback. It checks sign-in, the node uploads and delegate
// events each variant sends, moving to the next server, and which datagram flows end when a login
// is given up. The fixture below builds every variant on one shared delegator and io context, and
// keeps each variant and extra relay it starts. TearDown can then stop them and restore the node
// password in the process-wide settings. Each test starts a relay, signs a variant in, then steers
// the relay through its command channel or calls reportStatus directly. It watches session state,
// relay event logs, delegator messages and log lines through runUntil and advance.
constexpr uint32_t kCn2Mode = hxproxy::Cn2ControlSession::kCn2Mode;
constexpr uint32_t kDownloadMode = hxproxy::Cn2ControlSession::kCn2DownloadMode;
const std::string kNodePassword = hxproxy::ClientConfigure::kDefaultNodePassword;
const std::string kAuthToken = "auth-token-7";

class ControlSessionVariantsTest : public ControlSessionFixture {
protected:
    // Gives the account the auth token that the MultiArea and MultiProcess relays are started
    // with. Clears both cn2 flags of the game, so each test's checks of them start from false.
    void SetUp() override {
        ControlSessionFixture::SetUp();
        registry()->getAccVO()->setAuthToken(kAuthToken);
        auto& game = settings().getClientConfig(kGameId);
        game.m_cn2Connected = false;
        game.m_cn2DownloadConnected = false;
    }
    // Variants are stopped before the relays they may be connected to are cleared. The node
    // password is put back because a test changes it on the shared settings singleton, and the
    // change would otherwise carry into later tests.
    void TearDown() override {
        for (auto& s : m_variants) s->stop();
        m_variants.clear();
        m_relays.clear();
        settings().m_nodePassword = hxproxy::ClientConfigure::kDefaultNodePassword;
        ControlSessionFixture::TearDown();
    }

    // The single ClientConfigure instance; what a test writes here outlives the test unless
    // TearDown undoes it.
    static hxproxy::ClientConfigure& settings() {
        return *hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
    }
    // The config of kGameId, whose cn2 and cn2 download flags the Cn2 cases check.
    static hxproxy::ClientConfig& game() { return settings().getClientConfig(kGameId); }

    template <typename S, typename... Args>
    std::shared_ptr<S> make(Args... args) {
        // Each variant gets the fixture's delegator, io context and kGameId, then any extra
        // constructor arguments such as the mode. It is recorded so TearDown stops it.
        auto s = std::make_shared<S>(&m_delegator, m_io, kGameId, args...);
        m_variants.push_back(s);
        return s;
    }

    // A relay of its own besides the fixture's, knowing `user` with `password`.
    RelayProcess& extraRelay(const std::string& password) {
        // The relay listens on a TCP port the system picks (port 0), read back with port("tcp").
        // The unique_ptr keeps the relay at a fixed address while m_relays grows, so the returned
        // reference stays valid until m_relays is cleared.
        m_relays.push_back(std::make_unique<RelayProcess>(
            HX_RELAY_PATH, "",
            std::vector<std::string>{"--user", kLoginUser + ":" + password, "--tcp", "127.0.0.1:0"}));
        return *m_relays.back();
    }

    // Texts of the "ADDITIONAL_NODE_UPLOAD" messages so far.
    std::vector<std::string> nodeUploads() const {
        // Keeps the order the delegator received the messages in; empty when no upload was sent.
        std::vector<std::string> texts;
        for (const auto& m : m_delegator.messages) {
            if (m.name == "ADDITIONAL_NODE_UPLOAD") texts.push_back(m.text);
        }
        return texts;
    }

    // Every variant made through make, plus any pushed by hand; TearDown stops each one.
    std::vector<std::shared_ptr<ControlSession>> m_variants;
    // Relays beyond the fixture's m_relay, released in TearDown after the variants stop.
    std::vector<std::unique_ptr<RelayProcess>> m_relays;
};

// One relay serves both passes, and both modes sign in with kNodePassword. Each mode must set only
// its own flag and send exactly one upload typed cn2 or cn2Download.
TEST_F(ControlSessionVariantsTest, Cn2SignsInWithTheNodePasswordAndKeepsOnlyItsModesFlag) {
    startRelay({"--user", kLoginUser + ":" + kNodePassword});
    for (uint32_t mode : {kCn2Mode, kDownloadMode}) {
        SCOPED_TRACE(mode);
        // Recorded messages and events are reset, so the single-upload and single-connect checks
        // count only this pass.
        m_delegator = {};
        auto session = make<Cn2>(mode);
        signIn(session);
        // The relay's log is not reset between passes, so the download pass waits for the second
        // successful auth event, not the first.
        ASSERT_TRUE(waitRelay("auth", mode == kCn2Mode ? 1 : 2, {{"result", "success"}}));
        EXPECT_EQ(game().m_cn2Connected, mode == kCn2Mode);
        EXPECT_EQ(game().m_cn2DownloadConnected, mode == kDownloadMode);
        const auto uploads = nodeUploads();
        ASSERT_EQ(uploads.size(), 1u);
        const std::string type = mode == kCn2Mode ? "cn2" : "cn2Download";
        EXPECT_EQ(uploads[0], R"({"type":")" + type +
                                  R"(","eventName":"AUTH_SUCCESS","errorCode":0,"address":"127.0.0.1"})");
        ASSERT_EQ(m_delegator.connected.size(), 1u);
        EXPECT_EQ(m_delegator.connected[0].first, mode);

        // A forced logout clears the flag and closes the channel, silently.
        m_relay->command({{"command", "terminate"}, {"cause", 1}, {"code", 17}});
        // Per the comment above, the terminate is expected to take the session back to kIdle with
        // no delegator event.
        ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kIdle; }));
        EXPECT_FALSE(game().m_cn2Connected);
        EXPECT_FALSE(game().m_cn2DownloadConnected);
        EXPECT_TRUE(m_delegator.events.empty());
        // The log line names the mode, so each pass finds exactly one line of its own.
        EXPECT_EQ(logCount("cn2 force offline, mode:" + std::to_string(mode) + ", gameid:7"), 1u);
        // Advancing 15s lets any timer-driven retry run; the session must still be idle
        // afterwards.
        advance(15s);
        EXPECT_EQ(session->getState(), ControlSession::kIdle) << "no tick signs it in again";
    }
}

// The relay knows only other-node-pw. A Cn2 session on the default password is refused; once the
// settings carry that password, a HaProxy session signs in.
TEST_F(ControlSessionVariantsTest, NodePasswordComesFromTheSettings) {
    startRelay({"--user", kLoginUser + ":other-node-pw"});
    auto refused = make<Cn2>(kCn2Mode);
    // Started directly and waited on through its log line, since this sign-in must fail.
    refused->start(node("127.0.0.1", {m_relay->port("tcp")}));
    ASSERT_TRUE(runUntil([&] { return logCount("cn2 auth failed, mode:10, gameid:7") == 1; }));
    EXPECT_EQ(refused->getState(), ControlSession::kIdle);
    EXPECT_TRUE(m_delegator.events.empty());
    EXPECT_TRUE(nodeUploads().empty());

    // Set on the shared singleton; TearDown puts the default back.
    settings().m_nodePassword = "other-node-pw";
    auto session = make<HaProxy>(hxproxy::HaProxyControlSession::kMode);
    signIn(session);
    EXPECT_EQ(nodeUploads().size(), 1u);
    // No log line may contain the password itself.
    for (const auto& line : logLines()) EXPECT_EQ(line.find("other-node-pw"), std::string::npos) << line;
}

TEST_F(ControlSessionVariantsTest, Cn2MovesToTheNextServerWhenItsServerFallsSilent) {
    startRelay({"--user", kLoginUser + ":" + kNodePassword});
    auto& second = extraRelay(kNodePassword);
    // The area lists the fixture's relay first, so the first login goes there. The second relay
    // knows the same password.
    auto first = std::make_shared<hxproxy::NodeVO>("127.0.0.1", std::set<uint16_t>{m_relay->port("tcp")});
    auto next = std::make_shared<hxproxy::NodeVO>("127.0.0.1", std::set<uint16_t>{second.port("tcp")});
    auto area =
        std::make_shared<hxproxy::AreaNodeVO>(std::list<std::shared_ptr<hxproxy::NodeVO>>{first, next}, "hk");
    auto session = make<Cn2>(kCn2Mode);
    session->start(area);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();

    // The first server goes away: keep-alives go unanswered, then token
    // reconnects are refused until the time-out.
    EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
    // Released so nothing in this test touches the stopped relay again.
    m_relay.reset();
    // Steps 15s at a time, at most 30 steps (450s in all), until the second relay logs a configure
    // event. Each step runs runUntil with a predicate that never holds, only to let pending io
    // work run for 50ms.
    for (int tick = 0; tick < 30 && second.log().events("configure").empty(); ++tick) {
        advance(15s);
        runUntil([] { return false; }, 50ms);
    }
    ASSERT_FALSE(second.log().events("configure").empty()) << "no login on the second server";
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << second.output();
    // The area's current node must now be the second server's.
    EXPECT_EQ(area->getCurrentNode()->serverPorts(), std::vector<uint16_t>{second.port("tcp")});
    EXPECT_TRUE(m_delegator.events.empty()) << "the time-out is not reported";
    // Two uploads, one per successful login.
    EXPECT_EQ(nodeUploads().size(), 2u) << "signed in on each server";
    EXPECT_TRUE(game().m_cn2Connected);
}

// A line that moves to its next server leaves no datagram flow bound to the
// old one: the flows announced there end, and the game's next datagram
// opens one on the new server. So also when the next server takes the
// token re-login (one relay serving both addresses, as servers that share
// their logins do).
TEST_F(ControlSessionVariantsTest, AMoveToTheNextServerEndsTheFlowsOfTheOldOne) {
    struct Case {
        const char* name;
        bool sharedLogins;
        std::function<std::shared_ptr<ControlSession>()> make;
    };
    const Case cases[] = {
        {"hap, relogin", false, [&] { return make<HaProxy>(hxproxy::HaProxyControlSession::kMode); }},
        {"cn2, relogin", false, [&] { return make<Cn2>(kCn2Mode); }},
        {"hap, token relogin", true, [&] { return make<HaProxy>(hxproxy::HaProxyControlSession::kMode); }},
    };
    const std::vector<std::string> login = {"--user", kLoginUser + ":" + kNodePassword};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own relays; the previous case's ones are dropped here.
        m_relays.clear();
        std::vector<std::string> first = login;
        first.insert(first.end(), {"--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0"});
        if (c.sharedLogins) first.insert(first.end(), {"--tcp", "127.0.0.2:0", "--udp", "127.0.0.2:0"});
        std::vector<std::string> second = login;
        second.insert(second.end(), {"--tcp", "127.0.0.2:0", "--udp", "127.0.0.2:0"});
        m_relays.push_back(std::make_unique<RelayProcess>(HX_RELAY_PATH, "", first));
        RelayProcess& a = *m_relays.back();
        // With shared logins no second relay is made, so b refers to the same relay as a.
        if (!c.sharedLogins) m_relays.push_back(std::make_unique<RelayProcess>(HX_RELAY_PATH, "", second));
        RelayProcess& b = *m_relays.back();
        const size_t bIndex = c.sharedLogins ? 1 : 0;
        const uint16_t aUdp = a.port("udp"), bUdp = b.port("udp", bIndex);
        // The relays listen where the system put them, and their logins name
        // no data ports: the line's nodes carry them.
        auto nodeA = std::make_shared<hxproxy::NodeVO>("127.0.0.1", std::set<uint16_t>{a.port("tcp")});
        auto nodeB = std::make_shared<hxproxy::NodeVO>("127.0.0.2", std::set<uint16_t>{b.port("tcp", bIndex)});
        nodeA->setUdpDataPorts({aUdp});
        nodeB->setUdpDataPorts({bUdp});
        auto area = std::make_shared<hxproxy::AreaNodeVO>(std::list<std::shared_ptr<hxproxy::NodeVO>>{nodeA, nodeB},
                                                          "hk");
        auto session = c.make();
        session->start(area);
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << a.output();

        // A flow to the relay's echo service: what comes back is the echo.
        auto openFlow = [&] {
            const auto dst = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 9993, 17,
                                                      "tunnel", false, false);
            const auto src = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 17,
                                                      "", false, false);
            auto output = session->createUdpTransport(dst, src);
            EXPECT_TRUE(output);
            auto input = std::make_shared<FakeInput>("tunnel");
            auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
            // Input and output both point back at the flow before any datagram is sent.
            input->setSession(flow);
            output->setSession(flow);
            return std::make_tuple(input, flow, output->toString());
        };
        // Sends "ping" up to 20 times, waiting up to 200ms each time, until a new delivery arrives
        // or the flow closes. The result is true only if something new came back and the last
        // delivery is "ping".
        auto answers = [&](FakeInput& input, hxproxy::Session& flow) {
            const size_t before = input.delivered.size();
            for (int attempt = 0; attempt < 20 && input.delivered.size() == before && !flow.isClosed();
                 ++attempt) {
                input.uploadUdpMessage(bytesBuffer("ping"), nullptr);
                runUntil([&] { return input.delivered.size() > before; }, 200ms);
            }
            return input.delivered.size() > before && input.delivered.back().bytes == "ping";
        };
        // Not a structured binding: the checks below capture them.
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<hxproxy::Session> flow;
        std::string path;
        std::tie(input, flow, path) = openFlow();
        ASSERT_TRUE(answers(*input, *flow));
        // The transport text holds |address|port, tying this flow to the first server's data port.
        EXPECT_NE(path.find("|127.0.0.1|" + std::to_string(aUdp)), std::string::npos) << path;

        if (c.sharedLogins) {
            // The tick's report of a server that fell silent while signed in.
            session->reportStatus(202012, "CONNECTED_TIMEOUT");
            // On the shared relay, the time-out must lead to a reconnect that the relay acks.
            ASSERT_TRUE(runUntil([&] { return !a.log().events("reconnect").empty(); }));
            EXPECT_EQ(a.log().events("reconnect")[0].value("result", ""), "ack");
        } else {
            // The old server asks for a fresh login elsewhere.
            ASSERT_EQ(a.command({{"command", "terminate"}, {"cause", 5}})["ok"], true);
            // After the terminate the session waits in kRelogin. Advancing 15s lets the next login
            // run, and that login must land on 127.0.0.2.
            ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kRelogin; }));
            advance(15s);
        }
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << b.output();
        EXPECT_EQ(area->getAddress(), "127.0.0.2");
        // The old flow must close by itself within 2s.
        EXPECT_TRUE(runUntil([&] { return flow->isClosed(); }, 2s)) << "the old server's flow ended";

        std::shared_ptr<FakeInput> nextInput;
        std::shared_ptr<hxproxy::Session> next;
        std::string nextPath;
        // A flow opened after the move must use the second server's data port.
        std::tie(nextInput, next, nextPath) = openFlow();
        EXPECT_TRUE(answers(*nextInput, *next));
        EXPECT_NE(nextPath.find("|127.0.0.2|" + std::to_string(bUdp)), std::string::npos) << nextPath;
        // Both flows are released before the session stops. The relays stay until the next case
        // clears them, or until TearDown.
        flow->release();
        next->release();
        session->stop();
    }
}

// A variant that gives its login up (a forced logout, a time-out it does
// not recover from) ends the datagram flows of that login: they would go on
// sending into a relay nobody watches any more, and the game's next
// datagram takes a session that works instead.
TEST_F(ControlSessionVariantsTest, EveryVariantThatGivesUpEndsItsFlows) {
    // Each case pairs a variant with the password its relay accepts (the node password for Cn2 and
    // HaProxy, the auth token for MultiArea and MultiProcess), and with a way to make it give up.
    struct Case {
        const char* name;
        std::string password;
        std::function<std::shared_ptr<ControlSession>()> make;
        std::function<void(ControlSession&)> giveUp;
    };
    // The same terminate, cause 1 and code 17, that the Cn2 forced-logout test sends.
    const auto forcedOffline = [&](ControlSession&) {
        ASSERT_EQ(m_relay->command({{"command", "terminate"}, {"cause", 1}, {"code", 17}})["ok"], true);
    };
    // The time-out is reported straight to the session, with no relay involvement.
    const auto timedOut = [](ControlSession& s) { s.reportStatus(202012, "CONNECTED_TIMEOUT"); };
    const Case cases[] = {
        {"cn2, forced offline", kNodePassword, [&] { return make<Cn2>(kCn2Mode); }, forcedOffline},
        {"cn2 download, forced offline", kNodePassword, [&] { return make<Cn2>(kDownloadMode); },
         forcedOffline},
        {"hap, forced offline", kNodePassword,
         [&] { return make<HaProxy>(hxproxy::HaProxyControlSession::kMode); }, forcedOffline},
        {"multi area, forced offline", kAuthToken, [&] { return make<MultiArea>(); }, forcedOffline},
        {"multi area, timed out", kAuthToken, [&] { return make<MultiArea>(); }, timedOut},
        {"multi process, timed out", kAuthToken, [&] { return make<MultiProcess>(); }, timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh delegator and a fresh relay with a UDP listener. The relay is
        // stopped and released at the end of the pass, so the next startRelay begins clean.
        m_delegator = {};
        startRelay({"--user", kLoginUser + ":" + c.password, "--udp", "127.0.0.1:0"});
        auto area = node("127.0.0.1", {m_relay->port("tcp")});
        area->getCurrentNode()->setUdpDataPorts({m_relay->port("udp")});
        auto session = c.make();
        session->start(area);
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();

        // A flow to the relay's echo service.
        const auto dst = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 9993, 17,
                                                  "tunnel", false, false);
        const auto src = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 17, "",
                                                  false, false);
        auto output = session->createUdpTransport(dst, src);
        ASSERT_TRUE(output);
        auto input = std::make_shared<FakeInput>("tunnel");
        auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        // Up to 20 pings, waiting up to 200ms each, until the echo service has answered at least
        // once.
        for (int attempt = 0; attempt < 20 && input->delivered.empty(); ++attempt) {
            input->uploadUdpMessage(bytesBuffer("ping"), nullptr);
            runUntil([&] { return !input->delivered.empty(); }, 200ms);
        }
        ASSERT_FALSE(input->delivered.empty()) << "the flow answers";

        c.giveUp(*session);
        // Every way of giving up must end in kIdle, and the flow the login carried must close
        // within 2s.
        ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kIdle; }));
        EXPECT_TRUE(runUntil([&] { return flow->isClosed(); }, 2s)) << "the flow of the given-up login ended";
        flow->release();
        session->stop();
        // The relay process must exit with status 0.
        EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        m_relay.reset();
    }
}

// Two refused tunnels in a row end a login; a resume in between starts the
// count afresh, as a fresh login does.
TEST_F(ControlSessionVariantsTest, Cn2ResumedAfterARefusedTunnelKeepsItsLoginThroughOneMore) {
    // Binds an acceptor to port 0 to learn a free TCP port, then closes it. The same port can then
    // be given to the relay as its listen address and in --ack-tcp-ports.
    uint16_t free = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        free = probe.local_endpoint().port();
    }
    const std::string port = std::to_string(free);
    startRelay(
        {"--user", kLoginUser + ":" + kNodePassword, "--tcp", "127.0.0.1:" + port, "--ack-tcp-ports", port});
    auto session = make<Cn2>(kCn2Mode);
    signIn(session);
    // TCP (protocol 6) through the tunnel to port 9 of 127.0.0.1.
    const auto dst =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 9, 6, "tunnel", false, false);
    const auto src =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "", false, false);
    // Every flow opened is kept here and released at the end.
    std::vector<std::shared_ptr<hxproxy::Session>> flows;
    // Opens a flow the relay refuses and waits for the refusal.
    auto refusedFlow = [&](size_t n) {
        ASSERT_EQ(m_relay->command({{"command", "refuse-tunnel"}})["ok"], true);
        auto output = session->createTcpTransport(dst, src);
        ASSERT_TRUE(output);
        auto input = std::make_shared<FakeInput>("tunnel");
        auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        flows.push_back(flow);
        ASSERT_TRUE(waitRelay("tunnel_refused", n)) << m_relay->output();
        ASSERT_TRUE(runUntil([&] { return flow->isClosed(); }));
    };

    refusedFlow(1);
    ASSERT_TRUE(session->isConnected());
    // A resume between refusals: the relay must ack the token reconnect, and the session must be
    // connected again before the count continues.
    EXPECT_TRUE(session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect", 1, {{"result", "ack"}}));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));

    // Second refusal overall but the first since the resume, so the login survives and no refusal
    // is logged.
    refusedFlow(2);
    EXPECT_TRUE(session->isConnected()) << "one refusal since the resume";
    EXPECT_EQ(logCount("relay refused"), 0u);
    // Third refusal overall and the second in a row since the resume: the session drops to
    // kReconnect and logs that once.
    refusedFlow(3);
    EXPECT_EQ(session->getState(), ControlSession::kReconnect) << "the next in a row still ends it";
    EXPECT_EQ(logCount("relay refused 2 tunnels in a row"), 1u);
    for (auto& flow : flows) flow->release();
}

TEST_F(ControlSessionVariantsTest, HaProxyClosesSilentlyOnRefusalAndIgnoresStatusZero) {
    startRelay({"--user", kLoginUser + ":" + kNodePassword});
    auto session = make<HaProxy>(hxproxy::HaProxyControlSession::kMode);
    signIn(session);
    ASSERT_EQ(nodeUploads().size(), 1u);
    EXPECT_NE(nodeUploads()[0].find(R"("type":"hap")"), std::string::npos);
    // A status code of zero leaves the session connected and reports nothing to the delegator.
    session->reportStatus(0, "CONNECTED_TIMEOUT");
    EXPECT_EQ(session->getState(), ControlSession::kConnected);
    EXPECT_TRUE(m_delegator.events.empty());

    // A relay that rejects the node password: the refusal only shows in the log, and the session
    // ends idle with its closed stream still held.
    auto& other = extraRelay("not-the-node-password");
    auto refused = make<HaProxy>(hxproxy::HaProxyControlSession::kMode);
    refused->start(node("127.0.0.1", {other.port("tcp")}));
    ASSERT_TRUE(runUntil([&] { return logCount("user auth failed, mode:12, gameid:7, errorCode:") == 1; }));
    EXPECT_EQ(refused->getState(), ControlSession::kIdle);
    EXPECT_TRUE(refused->stream()) << "kept, closed";
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(ControlSessionVariantsTest, HookReconnectsToTheSameServerWithoutReporting) {
    startRelay();
    // Hook sessions are constructed with mode 0.
    auto session = make<Hook>(0u);
    signIn(session);
    const auto stream = session->stream();
    EXPECT_FALSE(session->pingProxy()) << "hook sessions start no ping proxy";

    // Forced into kRelogin before the time-out; the report must not swap the stream at once, only
    // after the io loop runs.
    session->setState(ControlSession::kRelogin);
    session->reportStatus(202012, "CONNECTED_TIMEOUT");
    EXPECT_EQ(session->stream(), stream) << "the reconnect waits for the loop";
    EXPECT_EQ(session->getState(), ControlSession::kRelogin);
    // A second configure on the same relay marks the reconnect to the same server.
    ASSERT_TRUE(waitRelay("configure", 2));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_NE(session->stream(), stream);
    EXPECT_TRUE(m_delegator.events.empty());

    // Unlike the time-out, this status does reach the delegator, as a single event.
    session->reportStatus(0, "AUTH_SUCCESS");
    ASSERT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.events[0].value, -1);
}

TEST_F(ControlSessionVariantsTest, MultiAreaReportsQualityAndDropsTheChannel) {
    startRelay({"--user", kLoginUser + ":" + kAuthToken});
    auto session = make<MultiArea>();
    signIn(session);
    // The relay must see a pap6 auth for the token that SetUp stored.
    ASSERT_TRUE(waitRelay("auth", 1, {{"kind", "pap6"}, {"result", "success"}}));
    ASSERT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.events[0].name, "MULTI_AREA_QUALITY_EVENT");
    EXPECT_EQ(m_delegator.events[0].value, 7);

    // A connecting time-out is reported at once as a TRYACC event. Its message is the address, and
    // its JSON extra adds the area name; the session is left idle.
    session->reportStatus(202016, "CONNECTING_TIMEOUT");
    ASSERT_EQ(m_delegator.events.size(), 2u);
    const auto& event = m_delegator.events[1];
    EXPECT_EQ(event.code, 202016u);
    EXPECT_EQ(event.name, "MULTI_AREA_TRYACC_EVENT");
    EXPECT_EQ(event.message, "127.0.0.1");
    EXPECT_EQ(
        event.extra,
        R"({"type":"multiArea","eventName":"CONNECTING_TIMEOUT","errorCode":202016,"address":"127.0.0.1","area":"hk"})");
    EXPECT_EQ(session->getState(), ControlSession::kIdle);

    // A refused login waits for a fresh one, unreported.
    auto& other = extraRelay("another-token");
    auto refused = make<MultiArea>();
    refused->start(node("127.0.0.1", {other.port("tcp")}));
    ASSERT_TRUE(
        runUntil([&] { return logCount("user auth failed, mode:7, gameid:7, area:hk, ip:127.0.0.1") == 1; }));
    // Unlike the Cn2 and HaProxy refusals, which end idle, a refused MultiArea login stays in
    // kRelogin and adds no event.
    EXPECT_EQ(refused->getState(), ControlSession::kRelogin);
    EXPECT_EQ(m_delegator.events.size(), 2u);
}

TEST_F(ControlSessionVariantsTest, MultiProcessReportsDisconnectedOnceThenStaysSilent) {
    startRelay({"--user", kLoginUser + ":" + kAuthToken});
    auto session = make<MultiProcess>();
    signIn(session);
    ASSERT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.events[0].name, "CONNECTED");
    EXPECT_EQ(m_delegator.events[0].value, 7);

    // A connected time-out yields two events in order: the status itself, then DISCONNECTED
    // carrying the same code.
    session->reportStatus(202012, "CONNECTED_TIMEOUT");
    ASSERT_EQ(m_delegator.events.size(), 3u);
    EXPECT_EQ(m_delegator.events[1].name, "CONNECTED_TIMEOUT");
    EXPECT_EQ(m_delegator.events[2].name, "DISCONNECTED");
    EXPECT_EQ(m_delegator.events[2].code, 202012u);
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
    // Once idle, a further status and a stop add nothing, so the count stays at three.
    session->reportStatus(202016, "CONNECTING_TIMEOUT");
    session->stop();
    EXPECT_EQ(m_delegator.events.size(), 3u);

    // Without a delegate a failure still closes the channel and is kept.
    auto quiet = std::make_shared<MultiProcess>(nullptr, m_io, kGameId);
    m_variants.push_back(quiet);
    signIn(quiet);
    quiet->reportStatus(202012, "CONNECTED_TIMEOUT");
    EXPECT_EQ(quiet->getState(), ControlSession::kIdle);
    // The failure code is kept as the last error even with no delegate to report to.
    EXPECT_EQ(quiet->getLastError(), 202012u);
}

TEST_F(ControlSessionVariantsTest, StoppedMultiProcessSessionIsFreedAndReportsOnce) {
    startRelay({"--user", kLoginUser + ":" + kAuthToken});
    auto session = make<MultiProcess>();
    signIn(session);
    std::weak_ptr<ControlSession> weak = session;
    session->stop();
    // After stop, the probing, ping-proxy and MTU helpers are gone, and exactly one DISCONNECTED
    // has been reported.
    EXPECT_FALSE(session->probing());
    EXPECT_FALSE(session->pingProxy());
    EXPECT_FALSE(session->mtuSession());
    ASSERT_EQ(m_delegator.countEvents(0, "DISCONNECTED"), 1u);
    // Both strong references are dropped, the one in m_variants and the local, and then pending io
    // work runs. If any handler still held the session, weak would not expire.
    m_variants.clear();
    session.reset();
    // restart lets poll run again after an earlier run of the io context has returned.
    m_io->restart();
    m_io->poll();
    EXPECT_TRUE(weak.expired()) << "nothing keeps a stopped session alive";
    EXPECT_EQ(m_delegator.countEvents(0, "DISCONNECTED"), 1u) << "destruction reports nothing more";
}

}  // namespace
}  // namespace hxtest
