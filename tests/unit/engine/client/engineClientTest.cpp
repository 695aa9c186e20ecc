/*
 * Runs socks5Client through whole runs. start runs on its own thread through std::async and
 * returns when the run ends. Meanwhile the test waits for events recorded by EventRecorder, runs
 * code on the engine's io_context with onLoop, and ends the run with stop. The factories set in
 * SetUp give no packet input and a TestControlSession for the control object, so a run needs
 * neither a tun device nor a remote server; AsioClock's manual mode lets the timer tests step
 * virtual time. SessionFileTest covers the session-record batches of SessionInfoManager, which go
 * to a file or travel in SESSION_INFO, including full-disk cases made with FileSizeLimit and a
 * private tmpfs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/weak_ptr.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "clientTestSupport.h"
#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"
#include "engine/control/controlSessionManager.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/ping/networkDetectionManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/session/localUdp.h"
#include "tests/support/fileFaults.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::socks5Client;

// handleCommand with waitingToStop returns at once when no run is going; otherwise it returns only
// once the run's loop has ended.
void waitingToStop(socks5Client& client) {
    hxproxy::EngineCommand command;
    command.name = hxproxy::EngineCommand::Name::waitingToStop;
    client.handleCommand(command);
}

// Each test has its own temporary state directory, its own client and an event recorder that its
// callback feeds.
class EngineClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of this array in place, and the array then holds the
        // directory's path.
        char pattern[] = "/tmp/hx_client_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_stateDir = pattern;
        // The state directory is set before the client is made, so everything a run stores lands
        // in the directory that TearDown removes.
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_stateDir);
        hxproxy::ClientConfigure::instance()->reset();
        m_client = std::make_shared<socks5Client>(m_recorder.callback());
        m_client->initial(hxtest::ProcessLogCapture::instance().callback());
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
        // Never resolve a public name from a test.
        m_client->setDohHost("localhost");
        m_client->setManagementSocketPath(m_stateDir + "/run/management.sock");
        // A connected session starts the packet path: no device on the machine's own network.
        m_client->setInputFactory([](hxproxy::InputManager&, const socks5Client::IoContextPtr&, uint32_t) {
            return std::shared_ptr<hxproxy::InputBase>();
        });
        // The factory counts every call so that tests can tell whether start got that far. A null
        // result makes the start fail; otherwise the TestControlSession is kept in m_session,
        // connecting when m_connect is set, so that its stop, pause and resume counts can be read
        // after the run.
        m_client->setControlFactory([this](hxproxy::clientSessionDelegator* delegator,
                                           const socks5Client::IoContextPtr& io, proxyModeType mode,
                                           uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            m_factoryCalls++;
            if (!m_makeSession) return std::shared_ptr<hxtest::TestControlSession>();
            m_session = std::make_shared<hxtest::TestControlSession>(delegator, *io, mode, gameId, m_connect);
            return m_session;
        });
    }
    // A run still going is stopped and awaited for at most 10s. The manual clock is turned off so
    // that the next test runs on real time, and then the directory is removed.
    void TearDown() override {
        if (m_run.valid()) {
            m_client->stop();
            m_run.wait_for(10s);
        }
        hxproxy::AsioClock::setManual(false);
        std::filesystem::remove_all(m_stateDir);
    }

    // The document is kept in a member because the asynchronous start reads it through this; a
    // local would be gone while start still uses it.
    void startAsync(const std::string& document) {
        m_document = withoutTunRedirect(document);
        m_run =
            std::async(std::launch::async, [this] { return m_client->start(m_document, nullptr, nullptr); });
    }
    // No device: the stack keeps TCP in lwIP, without the tun redirect's
    // listener on the tun's address.
    static std::string withoutTunRedirect(std::string document) {
        // Only the first exact occurrence of an empty game config is replaced; a document without
        // that text passes unchanged.
        const std::string empty = R"("hxproxy_game_config": {})";
        const size_t at = document.find(empty);
        if (at != std::string::npos)
            document.replace(at, empty.size(), R"("hxproxy_game_config": {"enableLwip": true})");
        return document;
    }
    // The run counts as finished only if start returned within 10s.
    bool finished() { return m_run.wait_for(10s) == std::future_status::ready; }
    // Runs fn on the engine's loop and waits for it.
    void onLoop(std::function<void()> fn) { hxtest::runOnLoop(*m_client->getIoContext(), fn); }

    // The path of this test's temporary directory.
    std::string m_stateDir;
    hxtest::EventRecorder m_recorder;
    std::shared_ptr<socks5Client> m_client;
    std::shared_ptr<hxtest::TestControlSession> m_session;
    // When false, the control factory returns null.
    bool m_makeSession = true;
    // Passed to each new TestControlSession.
    bool m_connect = false;
    // The factory runs on the start thread while the test thread reads the count, hence the
    // atomic.
    std::atomic<int> m_factoryCalls{0};
    std::string m_document;
    std::future<bool> m_run;
};

// A document that does not parse yields exactly one CONFIG_VPN_FAILED with kConfigFailedCode,
// value -1 and an empty message. No CONNECTING follows and the control factory is never reached.
TEST_F(EngineClientTest, RejectedDocumentRaisesOneConfigFailure) {
    size_t before = hxtest::ProcessLogCapture::instance().count("parse proxy vpn config failed");
    std::string document = "{not json";
    EXPECT_FALSE(m_client->start(document, nullptr, nullptr));
    auto failures = m_recorder.named("CONFIG_VPN_FAILED");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, socks5Client::kConfigFailedCode);
    EXPECT_EQ(failures[0].value, -1);
    EXPECT_EQ(failures[0].message, "");
    EXPECT_TRUE(m_recorder.named("CONNECTING").empty());
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("parse proxy vpn config failed"), before + 1);
    EXPECT_EQ(m_factoryCalls, 0);
}

// A null control object fails the start with CONFIG_VPN_FAILED and nothing else.
TEST_F(EngineClientTest, NoControlObjectFailsTheStart) {
    m_makeSession = false;
    std::string document = hxtest::clientStartDocument();
    EXPECT_FALSE(m_client->start(document, nullptr, nullptr));
    EXPECT_EQ(m_recorder.names(), std::vector<std::string>{"CONFIG_VPN_FAILED"});
    // The same client can start again.
    m_makeSession = true;
    // A failed start leaves the client able to run: the next start connects and ends with true.
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
}

// A normal run reports CONNECTING with code 0, mode 8 and event id 123. On stop it reports
// ACC_STOP_INFO and then IDLE, in that order, and the client's settings are reset.
TEST_F(EngineClientTest, NormalRunConnectingThenIdleAfterStop) {
    size_t exits = hxtest::ProcessLogCapture::instance().count("proxy exit.");
    startAsync(hxtest::clientStartDocument(7, 8));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    EXPECT_TRUE(m_client->isRunning());
    EXPECT_EQ(m_client->getMode(), 8u);
    EXPECT_EQ(static_cast<uint32_t>(m_client->getProxyMode()), 0u);
    auto connecting = m_recorder.named("CONNECTING");
    EXPECT_EQ(connecting[0].code, 0u);
    EXPECT_EQ(connecting[0].mode, 8u);
    EXPECT_EQ(connecting[0].eventId, 123u);
    // The control object is registered under the server node's area.
    onLoop([&] {
        auto manager = m_client->getControlSessionManager(7);
        ASSERT_TRUE(manager);
        // The run's game 7 has exactly one control session in its manager.
        EXPECT_EQ(manager->getSessions().size(), 1u);
    });
    EXPECT_TRUE(m_recorder.named("IDLE").empty());
    // Counts and one pollution event are added on the loop so that the stop report has something
    // to carry. The four numbers map, in order, to recvBytesCount 100, sendBytesCount 20,
    // recvPkgCount 1 and sendPkgCount 2 in ACC_STOP_INFO.
    onLoop([] {
        hxproxy::SessionInfoManager::instance()->addTotalCounts(100, 20, 1, 2);
        auto flow = std::make_shared<hxproxy::EndPointAdapter>(
            boost::asio::ip::make_address_v4("203.0.113.9"), 443, 6, "local", false, false);
        hxproxy::DnsPollutionChecker::instance()->reportEndpointEvent("tls_visit_failed", "a.test", flow, 5);
    });
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
    EXPECT_EQ(m_recorder.names(), (std::vector<std::string>{"CONNECTING", "ACC_STOP_INFO", "IDLE"}));
    EXPECT_EQ(
        m_recorder.named("ACC_STOP_INFO")[0].message,
        R"({"btPacketInfo":{"recvBytesCount":100,"sendBytesCount":20,"recvPkgCount":1,"sendPkgCount":2},)"
        R"("dnsPollution":[{"type":"tls_visit_failed","domain":"a.test","divert":"local","remoteIp":"203.0.113.9",)"
        R"("nodeIp":"0","switch":"false","sessionRecvBytes":5,"dns_node_connected":true,"count":1}]})");
    // Building the report on stop empties the totals, so a later build gives an empty string.
    EXPECT_EQ(hxproxy::SessionInfoManager::instance()->buildTotalReport(), "");
    EXPECT_EQ(m_session->stops, 1);
    EXPECT_FALSE(m_client->isRunning());
    // The exit line is logged exactly once per run.
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("proxy exit."), exits + 1);
    // The stop reset the per-start client settings.
    EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_gameId, 0u);
}

// Two runs would share the registry, the tun and the routes: a start while
// another runs is turned away and leaves the running one alone.
TEST_F(EngineClientTest, AStartWhileRunningIsRefused) {
    startAsync(hxtest::clientStartDocument(7, 8));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    const auto io = m_client->getIoContext();
    std::string second = withoutTunRedirect(hxtest::clientStartDocument(9, 8));
    // This start is not run asynchronously: it returns false at once while the first run goes on.
    EXPECT_FALSE(m_client->start(second, nullptr, nullptr));
    EXPECT_EQ(m_recorder.names(), std::vector<std::string>{"CONNECTING"});
    // The loop, game id and factory count are still those of the first run, so the refused start
    // made nothing of its own.
    EXPECT_EQ(m_client->getIoContext(), io);
    EXPECT_EQ(m_client->getGameId(), 7u);
    EXPECT_EQ(m_factoryCalls, 1);
    EXPECT_TRUE(m_client->isRunning());
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
    EXPECT_EQ(m_recorder.names(), (std::vector<std::string>{"CONNECTING", "ACC_STOP_INFO", "IDLE"}));
}

// Two stops during a run end it once, with one IDLE, one ACC_STOP_INFO and one control stop. A
// stop after the end only logs "already stopped".
TEST_F(EngineClientTest, StopTwiceAndAfterTheEnd) {
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    m_client->stop();
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
    size_t already = hxtest::ProcessLogCapture::instance().count("already stopped");
    m_client->stop();
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("already stopped"), already + 1);
    EXPECT_EQ(m_recorder.named("IDLE").size(), 1u);
    EXPECT_EQ(m_recorder.named("ACC_STOP_INFO").size(), 1u);
    EXPECT_EQ(m_session->stops, 1);
}

// With no run, stop logs "already stopped", pause and resume return false, and no event is raised.
TEST_F(EngineClientTest, StopBeforeAnyStartOnlyLogs) {
    size_t already = hxtest::ProcessLogCapture::instance().count("already stopped");
    m_client->stop();
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("already stopped"), already + 1);
    EXPECT_FALSE(m_client->pause());
    EXPECT_FALSE(m_client->resume("192.168.1.9"));
    EXPECT_TRUE(m_recorder.names().empty());
}

// Each round uses its own client, with the same localhost DoH host and socket path as the
// fixture's client.
TEST_F(EngineClientTest, StopWhileStartingNeverLeavesTheLoopRunning) {
    // Stops land anywhere in a start under way; every run must end.
    for (int i = 0; i < 20; ++i) {
        auto client = std::make_shared<socks5Client>(m_recorder.callback());
        client->setDohHost("localhost");
        client->setManagementSocketPath(m_stateDir + "/run/management.sock");
        client->setControlFactory([](hxproxy::clientSessionDelegator* delegator,
                                     const socks5Client::IoContextPtr& io, proxyModeType mode,
                                     uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            return std::make_shared<hxtest::TestControlSession>(delegator, *io, mode, gameId, false);
        });
        std::string document = hxtest::clientStartDocument();
        // The "config, main game id:" line marks that start has been entered; the round waits for
        // one more of it before stopping.
        size_t entered = hxtest::ProcessLogCapture::instance().count("config, main game id:");
        auto run = std::async(std::launch::async, [&] { return client->start(document, nullptr, nullptr); });
        // A stop before start is entered is lost by design; stop once the start is under way.
        hxtest::waitFor(
            [&] { return hxtest::ProcessLogCapture::instance().count("config, main game id:") != entered; },
            10s, std::chrono::microseconds(100));
        // The delay grows by 100 microseconds per round, from 0 to 1.9ms, so that the stops land
        // at different points of the start.
        std::this_thread::sleep_for(std::chrono::microseconds(i * 100));
        client->stop();
        // The round fails if start is still running 10s after the stop.
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "start hangs after stop, round " << i;
        run.get();
        EXPECT_FALSE(client->isRunning());
    }
}

// pause and resume reach the control sessions through the manager. resume with an address also
// stores that address as ClientConfigure's m_localAddress.
TEST_F(EngineClientTest, PauseAndResumeReachTheControlSessions) {
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    EXPECT_TRUE(m_client->pause());
    EXPECT_TRUE(m_client->resume(""));
    std::string before;
    // The address is read on the loop because the run keeps it there.
    onLoop([&] { before = hxproxy::ClientConfigure::instance()->m_localAddress; });
    EXPECT_TRUE(m_client->resume("192.168.7.7"));
    onLoop([&] {
        // The manager pauses and resumes its default session once more.
        EXPECT_EQ(m_session->pauses, 2);
        EXPECT_EQ(m_session->resumes, 4);
        EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_localAddress, "192.168.7.7");
    });
    EXPECT_NE(before, "192.168.7.7");
}

TEST_F(EngineClientTest, DispatchCommandsLeaveTheAnswerWithoutTheUserspaceStack) {
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // Both DNS dispatch commands are tried; the run has no user-space stack, so neither writes a
    // verdict.
    for (auto name : {hxproxy::EngineCommand::Name::dnsRequestDispatch,
                      hxproxy::EngineCommand::Name::dnsResponseDispatch}) {
        // The fields are the command name, the domain and a verdict; the verdict is expected back
        // unchanged.
        hxproxy::EngineCommand command{name, "example.test", "untouched"};
        m_client->handleCommand(command);
        EXPECT_EQ(command.verdict, "untouched");
    }
    m_client->stop();
    ASSERT_TRUE(finished());
}

TEST_F(EngineClientTest, WaitingToStopReturnsWhenTheLoopEnds) {
    // Not running: returns at once.
    waitingToStop(*m_client);
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // While the run goes on, the waiter blocks: it is still waiting after 50ms and returns only
    // after the stop.
    auto waiter = std::async(std::launch::async, [&] { waitingToStop(*m_client); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    m_client->stop();
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(finished());
}

// The speed report runs on the manual clock. 2048 ticks make the two seconds of the test's name:
// at 2047 ticks there is no report, and one more tick brings it.
TEST_F(EngineClientTest, SpeedReportEveryTwoSecondsOfVirtualTime) {
    // Manual time is set before start, so the run's timers follow AsioClock::advance rather than
    // real time.
    hxproxy::AsioClock::setManual(true);
    m_connect = true;
    startAsync(hxtest::clientStartDocument(7, 8, R"(, "enableSpeedCounter": true)"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // The connection was posted before the loop ran, so it has happened by now.
    onLoop([&] {
        EXPECT_TRUE(m_client->isDataProcessStarted());
        ASSERT_TRUE(m_client->getSpeedReportTimer());
        // Reported after the two-second period as 1.00 MB/s: 2097152 bytes over two seconds is
        // 1048576, that is 1024 times 1024, per second.
        hxproxy::SessionInfoManager::instance()->addSpeedBytes(2097152, hxproxy::SessionInfoManager::kSend);
    });
    hxproxy::AsioClock::advance(hxproxy::TimeType(2047));
    // The sleep gives the loop time to run anything that the advance made due.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(m_recorder.named("SESSION_SPEED").empty());
    hxproxy::AsioClock::advance(hxproxy::TimeType(1));
    ASSERT_TRUE(m_recorder.waitFor("SESSION_SPEED", 1));
    EXPECT_EQ(m_recorder.named("SESSION_SPEED")[0].message,
              R"({"send":{"value":"1.00","unit":"MB/s"},"receive":{"value":"0.00","unit":"KB/s"}})");
    // A second connection does not make a second timer.
    std::shared_ptr<hxproxy::AsioTimer> timer;
    onLoop([&] {
        timer = m_client->getSpeedReportTimer();
        m_client->onSessionConnected(0, 7);
        EXPECT_EQ(m_client->getSpeedReportTimer(), timer);
    });
    // In the second period nothing is sent, and both directions read 0.00 KB/s, so the bytes of
    // the first period were not counted again.
    hxproxy::AsioClock::advance(hxproxy::TimeType(2048));
    ASSERT_TRUE(m_recorder.waitFor("SESSION_SPEED", 2));
    EXPECT_EQ(m_recorder.named("SESSION_SPEED")[1].message,
              R"({"send":{"value":"0.00","unit":"KB/s"},"receive":{"value":"0.00","unit":"KB/s"}})");
    EXPECT_EQ(m_recorder.named("SESSION_SPEED").size(), 2u);
    m_client->stop();
    ASSERT_TRUE(finished());
    // The stop halts the timer, and further virtual time raises no report.
    EXPECT_TRUE(timer->isStopped());
    hxproxy::AsioClock::advance(hxproxy::TimeType(4096));
    EXPECT_EQ(m_recorder.named("SESSION_SPEED").size(), 2u);
}

// The pseudo-acceleration check fires at 61440 ticks, 60 times 1024, the sixty seconds of the
// test's name: not at 61439. It reports PSEUDO_ACCELERATION once, and a further 61440 ticks bring
// no second report.
TEST_F(EngineClientTest, RunWithoutFlowsIsReportedOnceAtSixtySeconds) {
    hxproxy::AsioClock::setManual(true);
    m_connect = true;
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    onLoop([&] {
        ASSERT_TRUE(m_client->isDataProcessStarted());
        EXPECT_TRUE(m_client->getIntermediary()->hasPseudoAccelerationCheck());
    });
    hxproxy::AsioClock::advance(hxproxy::TimeType(61439));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(m_recorder.named("PSEUDO_ACCELERATION").empty());
    hxproxy::AsioClock::advance(hxproxy::TimeType(1));
    ASSERT_TRUE(m_recorder.waitFor("PSEUDO_ACCELERATION", 1));
    hxproxy::AsioClock::advance(hxproxy::TimeType(61440));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(m_recorder.named("PSEUDO_ACCELERATION").size(), 1u);
}

// A flow that arrives halfway, at 30 times 1024 ticks, cancels the check, so no report comes even
// after the full period has passed.
TEST_F(EngineClientTest, AFirstFlowCancelsThePseudoAccelerationReport) {
    hxproxy::AsioClock::setManual(true);
    m_connect = true;
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    hxproxy::AsioClock::advance(hxproxy::TimeType(30 * 1024));
    onLoop([&] {
        auto hub = m_client->getIntermediary();
        ASSERT_TRUE(hub);
        hxproxy::EndPointAdapter flow(boost::asio::ip::make_address_v4("192.0.2.20"), 53, 17, "local", false,
                                      false);
        hxproxy::EndPointAdapter source(boost::asio::ip::make_address_v4("10.0.0.2"), 5353, 17, "local",
                                        false, false);
        // One UDP flow to port 53 reaching the intermediary is enough to end the check.
        hub->onDataMessage(flow, source, 7);
        EXPECT_FALSE(hub->hasPseudoAccelerationCheck());
    });
    hxproxy::AsioClock::advance(hxproxy::TimeType(61440));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m_recorder.named("PSEUDO_ACCELERATION").empty());
}

// A start document that asks for the multi-tunnel detection with one
// public check point.
std::string multiTunnelDocument(const std::string& checkPoint) {
    // The check point text, host:port, becomes the single address of the public check point; the
    // node check point uses TCP port 9.
    const std::string multi =
        R"(, "multiNetLink": {"networkSwitch": {"compareTimes": 3, "compareInterval": 5},)"
        R"( "networkCheck": {"nodeCheckPoint": {"method": "tcp", "port": 9},)"
        R"( "publicCheckPoint": {"method": "tcp", "address": [")" +
        checkPoint + R"("]}}})";
    return hxtest::clientStartDocument(7, 8, R"(, "isUseMultiTunnel": true)", multi);
}

// Multi-tunnel detection starts with the data process of a connected run, logs its start once, and
// is no longer running after the run ends.
TEST_F(EngineClientTest, MultiTunnelDetectionStartsWithTheDataProcessAndStopsWithTheRun) {
    m_connect = true;
    startAsync(multiTunnelDocument("127.0.0.1:9"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    std::shared_ptr<hxproxy::NetworkDetectionManager> manager;
    onLoop([&] {
        ASSERT_TRUE(m_client->getIntermediary());
        manager = m_client->getIntermediary()->getNetworkDetectionManager();
    });
    ASSERT_TRUE(manager);
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("start multi tunnel detection"), 1u);
    // isRunning is read on the loop, and polled, until the detection has come up.
    ASSERT_TRUE(hxtest::waitFor([&] {
        bool running = false;
        onLoop([&] { running = manager->isRunning(); });
        return running;
    }));
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_FALSE(manager->isRunning());
}

// A check-point port of 99999999999 does not fit an int. The detection logs a parse failure and
// does not run, while the run itself goes on until it is stopped and still ends with true.
TEST_F(EngineClientTest, ACheckPointPortBeyondAnIntFailsTheDetectionAndTheRunGoesOn) {
    m_connect = true;
    auto& log = hxtest::ProcessLogCapture::instance();
    const size_t failures = log.count("parse network detection config failed: ");
    const size_t starts = log.count("start multi tunnel detection");
    startAsync(multiTunnelDocument("127.0.0.1:99999999999"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    ASSERT_TRUE(
        hxtest::waitFor([&] { return log.count("parse network detection config failed: ") > failures; }));
    EXPECT_EQ(log.count("start multi tunnel detection"), starts + 1);
    std::shared_ptr<hxproxy::NetworkDetectionManager> manager;
    onLoop([&] { manager = m_client->getIntermediary()->getNetworkDetectionManager(); });
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->isRunning());
    // A run that is still going makes the 200ms wait time out.
    EXPECT_EQ(m_run.wait_for(200ms), std::future_status::timeout) << "the run ended";
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
}

// A packet-processing component that cannot come up, as when the tun did not.
struct FailingDelegator : hxproxy::DataProcessDelegator {
    void initial(uint32_t) override { throw std::runtime_error("bind: Cannot assign requested address"); }
    void deInitial() override { ++deInitials; }
    std::atomic<int> deInitials{0};
};

// The control session reports its sign-in from its own handler and goes on
// with its state after the report returns (a real one starts its timers and
// probes there): the run's stop comes after the report, not inside it.
TEST_F(EngineClientTest, ADataProcessThatCannotStartEndsTheRunAfterTheSignInReport) {
    m_connect = true;
    auto delegator = std::make_shared<FailingDelegator>();
    // Every run gets this same delegator.
    m_client->setDataProcessFactory(
        [delegator](const socks5Client::IoContextPtr&, uint32_t, uint32_t) { return delegator; });
    const size_t failures =
        hxtest::ProcessLogCapture::instance().count("data process delegator initial failed");
    startAsync(hxtest::clientStartDocument(7, 8));
    // No stop is called: the failed initial ends the run by itself, and start still returns true.
    ASSERT_TRUE(finished()) << "the run ends on its own";
    EXPECT_TRUE(m_run.get());
    // A stop counted while the sign-in report was still on the stack would show here as nonzero.
    EXPECT_EQ(m_session->stopsWhenReportReturned, 0);
    EXPECT_EQ(m_session->stops, 1);
    // deInitial runs once even though initial never completed, and the data process counts as not
    // started.
    EXPECT_EQ(delegator->deInitials, 1);
    EXPECT_FALSE(m_client->isDataProcessStarted());
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("data process delegator initial failed"),
              failures + 1);
    EXPECT_EQ(m_recorder.names(), (std::vector<std::string>{"CONNECTING", "ACC_STOP_INFO", "IDLE"}));
}

// Without enableSpeedCounter, a connected run makes no speed report timer.
TEST_F(EngineClientTest, NoSpeedTimerWithoutTheSwitch) {
    m_connect = true;
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    onLoop([&] {
        EXPECT_TRUE(m_client->isDataProcessStarted());
        EXPECT_FALSE(m_client->getSpeedReportTimer());
    });
}

TEST_F(EngineClientTest, StartCallbackBecomesTheSocketCallback) {
    std::atomic<int> seen{-1};
    m_document = withoutTunRedirect(hxtest::clientStartDocument());
    m_run = std::async(std::launch::async, [this, &seen] {
        // The callback folds both arguments into one number, fd plus 1000 when mobile, and answers
        // false.
        return m_client->start(m_document, nullptr, [&seen](int32_t fd, bool mobile) {
            seen = fd + (mobile ? 1000 : 0);
            return false;
        });
    });
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    onLoop([&] {
        // The callback given to start is stored as the game record's m_socketProtect; calling it
        // with 42 and true yields 1042 and its false answer.
        auto& record = hxproxy::ClientConfigure::instance()->getClientConfig(7);
        ASSERT_TRUE(record.m_socketProtect);
        EXPECT_FALSE(record.m_socketProtect(42, true));
    });
    EXPECT_EQ(seen, 1042);
    m_client->stop();
    ASSERT_TRUE(finished());
    // The stop reset the record; the client keeps the callback until its next initial.
    EXPECT_FALSE(hxproxy::ClientConfigure::instance()->getClientConfig(7).m_socketProtect);
    // After the stop, onSocketCreated still answers false through the kept callback; once initial
    // has run again it answers true.
    EXPECT_FALSE(m_client->onSocketCreated(1, false));
    m_client->initial(hxtest::ProcessLogCapture::instance().callback());
    EXPECT_TRUE(m_client->onSocketCreated(1, false));
}

// A stop step that throws is logged with its message, and the later steps of the stop still run.
TEST_F(EngineClientTest, FailingStopStepSkipsNoTeardown) {
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    onLoop([&] {
        // These are set on the loop: the session will throw from stop, and an address-to-domain
        // entry and a session size are left for the later stop steps to clear.
        m_session->throwOnStop = true;
        hxproxy::DnsResIpToDomain::instance()->update("203.0.113.9", "game.example");
        hxproxy::ClientConfigure::instance()->m_sessionSize = 77;
    });
    size_t failures =
        hxtest::ProcessLogCapture::instance().count("stop proxy failed, message:control session refuses");
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
    EXPECT_EQ(
        hxtest::ProcessLogCapture::instance().count("stop proxy failed, message:control session refuses"),
        failures + 1);
    // The steps after the failing one still ran.
    EXPECT_EQ(hxproxy::DnsResIpToDomain::instance()->getDomain("203.0.113.9"), "");
    // m_sessionSize is back to 0, so the settings reset ran after the failing step.
    EXPECT_EQ(hxproxy::ClientConfigure::instance()->m_sessionSize, 0u);
    EXPECT_EQ(m_recorder.named("IDLE").size(), 1u);
}

TEST_F(EngineClientTest, ErrorInTheLoopEndsTheRunAsDisconnected) {
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // An exception thrown by a handler on the run's loop ends the run.
    boost::asio::post(*m_client->getIoContext(), [] {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    });
    ASSERT_TRUE(finished());
    // start returns false. It raises one DISCONNECTED with kDisconnectedCode and no IDLE, and the
    // control session is still stopped once.
    EXPECT_FALSE(m_run.get());
    auto disconnected = m_recorder.named("DISCONNECTED");
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].code, socks5Client::kDisconnectedCode);
    EXPECT_TRUE(m_recorder.named("IDLE").empty());
    EXPECT_EQ(m_session->stops, 1);
    EXPECT_FALSE(m_client->isRunning());
    // A waiter is not left hanging.
    auto waiter = std::async(std::launch::async, [&] { waitingToStop(*m_client); });
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

// After a run that ended in a disconnect the front keeps its client and
// starts it again without a new initial: that run builds its own packet path.
TEST_F(EngineClientTest, ARunAfterADisconnectedRunBuildsItsOwnPacketPath) {
    m_connect = true;
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(hxtest::waitFor([&] { return m_client->isDataProcessStarted(); }));
    // The first run's input manager is kept so that the second run's can be compared with it.
    auto firstInput = m_client->getInputManager();
    ASSERT_TRUE(firstInput);
    boost::asio::post(*m_client->getIoContext(), [] {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    });
    ASSERT_TRUE(finished());
    EXPECT_FALSE(m_run.get());
    ASSERT_EQ(m_recorder.named("DISCONNECTED").size(), 1u);

    // The same client starts again without a new initial.
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING", 2));
    // The second run must build a different input manager and start its data process.
    EXPECT_TRUE(hxtest::waitFor([&] {
        auto input = m_client->getInputManager();
        return input && input != firstInput && m_client->isDataProcessStarted();
    }));
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
}

// One start's settings do not carry into the next: after an RPC-mode run with
// a pollution list, the anti-pollution switch on and BitTorrent re-tagged to
// the tunnel, a run whose game lists another name and re-tags nothing starts
// with the switch off and BitTorrent kept local.
TEST_F(EngineClientTest, ARunStartsWithoutTheLastRunsPollutionSwitchAndBtTag) {
    m_connect = true;
    const std::string pollution = R"("dnsPollution": {"domainCheck": ["blocked.test"]},)";
    // Builds an RPC-mode start document for game 7 with an rpc section on port 0, and puts the
    // given text where the pollution section was.
    auto rpcRun = [&](const std::string& divert) {
        std::string document = hxtest::clientStartDocument(7, 13);
        const std::string profile = R"("hxproxy_global_config": {}})";
        document.replace(document.find(profile), profile.size(),
                         R"("hxproxy_global_config": {}, "rpc": {"address": "127.0.0.1", "port": 0}})");
        document.replace(document.find(pollution), pollution.size(), divert);
        return document;
    };
    auto* checker = hxproxy::DnsPollutionChecker::instance();
    auto* filter = hxproxy::ProtocolFilter::instance();

    startAsync(rpcRun(pollution + R"( "protocol": {"BT": {"outTag": "tunnel"}},)"));
    ASSERT_TRUE(hxtest::waitFor([&] { return m_client->isDataProcessStarted(); }));
    onLoop([&] {
        EXPECT_TRUE(checker->isCheckDomain("blocked.test"));
        // Three no-answer triggers turn the anti-pollution switch on within the first run.
        for (int i = 0; i < 3; ++i) checker->triggerAntiDnsPollution(hxproxy::DnsPollutionChecker::kNoAnswer);
        EXPECT_TRUE(checker->isEnabled());
        EXPECT_EQ(filter->getAction("BT"), "tunnel");
    });
    m_client->stop();
    ASSERT_TRUE(finished());
    ASSERT_TRUE(m_run.get());

    // The second run lists another domain and has no protocol section, so BT gets no tunnel tag.
    startAsync(rpcRun(R"("dnsPollution": {"domainCheck": ["other.test"]},)"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING", 2));
    ASSERT_TRUE(hxtest::waitFor([&] { return m_client->isDataProcessStarted(); }));
    onLoop([&] {
        EXPECT_FALSE(checker->isCheckDomain("blocked.test")) << "the last run's pollution list";
        EXPECT_TRUE(checker->isCheckDomain("other.test"));
        EXPECT_FALSE(checker->isEnabled()) << "the last run's anti-pollution switch";
        // BT is back to "local": the first run's tag did not carry over.
        EXPECT_EQ(filter->getAction("BT"), "local") << "the last run's BitTorrent tag";
    });
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
}

// The front asks for the connect info from its own threads while runs come
// and go, each with its packet path, and between them the client is
// de-initialised and initialised again as the front does.
TEST_F(EngineClientTest, ConnectInfoIsReadWhileRunsStartAndStop) {
    m_connect = true;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // A thread of its own reads the connect info in a loop for as long as the runs go on; the tun
    // name it sees is either empty or "RPC".
    auto reader = std::async(std::launch::async, [&] {
        while (!done) {
            hxproxy::ConnectInfo info = m_client->getConnectInfo();
            if (!info.tunName.empty()) EXPECT_EQ(info.tunName, "RPC");
            ++reads;
        }
    });
    for (int run = 0; run < 5; ++run) {
        startAsync(hxtest::clientStartDocument());
        ASSERT_TRUE(hxtest::waitFor([&] { return m_client->isDataProcessStarted(); })) << run;
        m_client->stop();
        ASSERT_TRUE(finished()) << run;
        EXPECT_TRUE(m_run.get()) << run;
        // Between runs the client is de-initialised and initialised again while the reader keeps
        // reading.
        m_client->deInitial();
        m_client->initial(hxtest::ProcessLogCapture::instance().callback());
    }
    done = true;
    reader.get();
    // At least one read ran.
    EXPECT_GT(reads.load(), 0);
}

// A game added before the main game signs in, whose own session signs in
// first: once the packet path exists the game is part of it, its "local"
// flows go direct and its flows are taken by its own manager.
TEST_F(EngineClientTest, AGameAddedBeforeTheFirstSignInJoinsThePacketPath) {
    // Id of the game added during the run.
    constexpr uint32_t kAdded = 21;
    startAsync(hxtest::clientStartDocument());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // The added game runs in mode 8. Its DNS for example.com goes to the tunnel and its default
    // DNS is local; its routing defaults to the tunnel.
    m_client->addGame(
        R"({"gameinfo":{"game_id":21},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
        R"("server":{"address":"127.0.2.20","port":443},"process_list":["game.exe"],)"
        R"("divert":{"confVersion":"v3","apiVersion":"2",)"
        R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
        R"("routing":{"defaultOutTag":"tunnel","rules":[]}}})");
    std::shared_ptr<hxproxy::ControlSessionManager> added;
    // Handlers of a single-threaded io_context run in the order they were queued, so anything
    // queued before this empty round has run when it returns.
    onLoop([] {});
    onLoop([&] { added = m_client->getControlSessionManager(kAdded); });
    ASSERT_TRUE(added);
    // The added game's session signs in first, in register-manager mode; only then does the main
    // game's tunnel session sign in.
    onLoop([&] { m_client->onSessionConnected(kProxyModeRegisterManager, kAdded); });
    onLoop([&] { m_client->onSessionConnected(kProxyModeTunnel, 7); });

    std::shared_ptr<hxproxy::ControlBase> mainLocal, addedLocal;
    std::shared_ptr<hxproxy::ControlSessionManager> inIntermediary;
    std::shared_ptr<hxproxy::OutputTransportBase> localFlow;
    onLoop([&] {
        ASSERT_TRUE(m_client->isDataProcessStarted());
        auto sessions = m_client->getControlSessionManager(7)->getSessions();
        if (sessions.count("local")) mainLocal = sessions.at("local");
        sessions = added->getSessions();
        if (sessions.count("local")) addedLocal = sessions.at("local");
        inIntermediary = m_client->getIntermediary()->getControlSessionManager(kAdded);
        hxproxy::EndPointAdapter dst(boost::asio::ip::make_address_v4("127.0.0.1"), 9,
                                     hxproxy::EndPointAdapter::kProtocolUdp, "local", false, false);
        hxproxy::EndPointAdapter src(boost::asio::ip::make_address_v4("10.10.10.2"), 40000,
                                     hxproxy::EndPointAdapter::kProtocolUdp, "", false, false);
        // A UDP flow of the added game marked "local", made through the game's own manager.
        localFlow = added->createUdpSession(dst, src);
    });
    ASSERT_TRUE(mainLocal);
    EXPECT_EQ(addedLocal, mainLocal) << "the game's direct path is the run's local session";
    EXPECT_EQ(inIntermediary, added) << "the game's flows are taken by its own manager";
    EXPECT_TRUE(std::dynamic_pointer_cast<hxproxy::LocalUdp>(localFlow)) << "a local flow goes direct";
    // The flow is closed on the loop before the run is stopped.
    if (localFlow) onLoop([&] { localFlow->close(); });
    localFlow.reset();
    m_client->stop();
    ASSERT_TRUE(finished());
}

// Answers every question of the session with a match and counts them.
class MatchingPingTraffic : public hxproxy::PingTrafficMatcherVO {
public:
    bool matchUpload(const std::shared_ptr<hxproxy::EndPointAdapter>&, uint32_t) override {
        ++asked;
        return true;
    }
    bool matchDownload(const std::shared_ptr<hxproxy::EndPointAdapter>&, uint32_t) override {
        ++asked;
        return true;
    }
    int asked = 0;
};

// A LOL configuration turns ping-traffic matching off for the run that
// read it. A run with detection off never stops the detection, and the next
// game's flows still have their ping traffic matched.
TEST_F(EngineClientTest, ARiotRunWithoutDetectionLeavesTheNextGamesPingTrafficMatched) {
    // Still time: no round starts, no probe leaves the machine.
    hxproxy::AsioClock::setManual(true);
    // The detection manager is a singleton shared by both runs.
    auto* detection = hxproxy::DelayDetectionManager::instance();
    hxtest::StartDocument lol;
    lol.gameId = 7;
    // The game config turns lwIP on, as withoutTunRedirect does for the other documents, and
    // carries the detection section with its UDP protocol and area rule.
    lol.gameConfig = R"({"enableLwip": true,
        "LOLDetection": {"proto": "udp", "areaMatchRule": {"EUW": ["^17"]}}})";
    // Delay detection is switched off for this first run.
    lol.rootExtra = R"(, "delay_detection": {"enable": false, "gamename": "lol"})";
    startAsync(lol.text());
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // Reading the game config turned on the game-specific detection named by the check.
    EXPECT_TRUE(detection->isRiotGameDetectionEnabled());
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());

    constexpr uint32_t kOtherGame = 9;
    m_connect = true;
    // The second run, for game 9, has delay detection on under another game name.
    startAsync(hxtest::clientStartDocument(kOtherGame, 8, "",
                                           R"(, "delay_detection": {"enable": true, "gamename": "other"})"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING", 2));
    auto matcher = std::make_shared<MatchingPingTraffic>();
    std::shared_ptr<hxproxy::Session> session;
    onLoop([&] {
        EXPECT_TRUE(m_client->isDataProcessStarted());
        hxproxy::EndPointAdapter server(boost::asio::ip::make_address_v4("198.51.100.7"), 3074,
                                        hxproxy::EndPointAdapter::kProtocolUdp, "tunnel", false, false);
        server.setGameId(kOtherGame);
        auto input = std::make_shared<hxtest::FakeInput>();
        auto output = std::make_shared<hxtest::FakeOutput>(server);
        // A session built from fake input and output for a tunnel flow of game 9, with the
        // counting matcher as its detection helper.
        session = std::make_shared<hxproxy::Session>(m_client->getIoContext(), input, output);
        input->setSession(session);
        output->setSession(session);
        session->setGameDetectionHelper(matcher);
        auto remote = std::make_shared<hxproxy::EndPointAdapter>(server);
        // 40 bytes sent toward the server come back as 40 sent, and the matcher is asked once.
        EXPECT_EQ(session->sendToOutput(hxtest::bytesBuffer(std::string(40, 'u')), remote), 40u);
    });
    EXPECT_EQ(matcher->asked, 1);
    // The second run left the game-specific detection off.
    EXPECT_FALSE(detection->isRiotGameDetectionEnabled());
    // The session is released on the loop before the run stops.
    onLoop([&] { session->release(); });
    m_client->stop();
    ASSERT_TRUE(finished());
}

// A session of the game signed in afresh: the delay detection hears of it,
// so that its probes through the relay follow the new login. Another
// game's sign-in says nothing of the game's tunnel.
TEST_F(EngineClientTest, ANewLoginOfTheGamesSessionReachesTheDelayDetection) {
    // Still time: no round starts, no probe leaves the machine.
    hxproxy::AsioClock::setManual(true);
    // The session connects, so the run starts its data process.
    m_connect = true;
    auto& log = hxtest::ProcessLogCapture::instance();
    const size_t before = log.count("tunnel session signed in");
    startAsync(
        hxtest::clientStartDocument(7, 8, "", R"(, "delay_detection": {"enable": true, "gamename": "g"})"));
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    ASSERT_TRUE(hxtest::waitFor([&] {
        bool started = false;
        onLoop([&] { started = m_client->isDataProcessStarted(); });
        return started;
    }));
    // A sign-in of game 7's session logs "tunnel session signed in" once; one for game 9 logs
    // nothing more.
    onLoop([&] { m_client->onSessionSignedIn(0, 7); });
    EXPECT_EQ(log.count("tunnel session signed in"), before + 1);
    onLoop([&] { m_client->onSessionSignedIn(0, 9); });
    EXPECT_EQ(log.count("tunnel session signed in"), before + 1);
    m_client->stop();
    ASSERT_TRUE(finished());
}

// Like a real control session: it holds the run's loop, and its pending tick
// holds it. Its stop cancels the tick, but the ending loop never runs the
// cancelled completion.
class TickingControl : public hxproxy::ControlBase, public std::enable_shared_from_this<TickingControl> {
public:
    // The control keeps the run's loop alive through m_io, and its timer is bound to that loop.
    explicit TickingControl(socks5Client::IoContextPtr io) : m_io(std::move(io)), m_tick(*m_io) {}
    void arm() {
        m_tick.expires_after(std::chrono::hours(1));
        // The pending wait's handler holds the control through shared_from_this, so the control,
        // and with it the loop, lives until the handler is destroyed.
        m_tick.async_wait([self = shared_from_this()](const boost::system::error_code&) {});
    }
    // The stop only cancels the tick.
    void stop() override { m_tick.cancel(); }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return false; }

private:
    socks5Client::IoContextPtr m_io;
    boost::asio::steady_timer m_tick;
};

// The weak pointers observe the control objects and the first loop without keeping them alive.
TEST_F(EngineClientTest, AnEndedRunLeavesNeitherItsObjectsNorItsLoopBehind) {
    std::vector<std::weak_ptr<TickingControl>> controls;
    m_client->setControlFactory([&](hxproxy::clientSessionDelegator*, const socks5Client::IoContextPtr& io,
                                    proxyModeType, uint32_t, const std::shared_ptr<hxproxy::AccNodeE>&) {
        auto control = std::make_shared<TickingControl>(io);
        control->arm();
        controls.push_back(control);
        return control;
    });
    boost::weak_ptr<boost::asio::io_context> firstLoop;
    for (int run = 0; run < 2; ++run) {
        startAsync(hxtest::clientStartDocument());
        ASSERT_TRUE(m_recorder.waitFor("CONNECTING", run + 1));
        // The loop of the first run, held weakly.
        if (run == 0) firstLoop = m_client->getIoContext();
        m_client->stop();
        ASSERT_TRUE(finished());
        EXPECT_TRUE(m_run.get());
    }
    // The second run took the first one's place everywhere: nothing of the
    // first is left, its loop (with its descriptors) included.
    ASSERT_EQ(controls.size(), 2u);
    // Once the second run has ended, nothing holds the first control or the first loop.
    EXPECT_TRUE(controls[0].expired());
    EXPECT_TRUE(firstLoop.expired());
    // And nothing of the second once the client lets it go.
    m_client->deInitial();
    // After deInitial the second control is gone too.
    EXPECT_TRUE(controls[1].expired());
}

// Parses a start document directly with a session file path and sets the batch size, without
// starting a run; records are then closed by hand.
class SessionFileTest : public EngineClientTest {
protected:
    void parseWithFile(const std::string& path) {
        std::string document =
            hxtest::clientStartDocument(7, 8, R"(, "sessionSize": 50, "sessionFilePath": ")" + path + "\"");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document))
            << hxtest::ProcessLogCapture::instance().errors();
        // The document asks for 50; a size of 2 makes every two closed flows one batch.
        hxproxy::ClientConfigure::instance()->m_sessionSize = 2;
    }
    void closeTwoFlows() {
        closeFlow("1.1.1.1");
        closeFlow("2.2.2.2");
    }
    // The session records and client settings are reset before the base TearDown removes the
    // directory.
    void TearDown() override {
        hxproxy::SessionInfoManager::instance()->reset();
        hxproxy::ClientConfigure::instance()->reset();
        EngineClientTest::TearDown();
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Each closed flow is a tunnel record to port 80 over protocol 6 with counts 10, 20, 1 and 2.
    // They appear as recvBytes, sendBytes, recvCount and sendCount in the file.
    static void closeFlow(const std::string& remote) {
        auto* manager = hxproxy::SessionInfoManager::instance();
        auto record = manager->addSession("tunnel", remote, 80, 6, "");
        record->addCounts(10, 20, 1, 2);
        manager->pushSessionMessage(record);
    }
    // A plain text search for the record's remoteAddress field.
    static bool holdsFlow(const std::string& document, const std::string& remote) {
        return document.find("\"remoteAddress\":\"" + remote + "\"") != std::string::npos;
    }
};

// A small file system over a directory, seen by the calling thread alone (a
// mount namespace of its own): `files` more files fit, then creating one
// fails for lack of room.
class SmallFileSystem {
public:
    // Needs privilege. If any step fails, the object stays unmounted and isMounted tells the test.
    SmallFileSystem(std::string directory, int files) : m_directory(std::move(directory)) {
        // The thread's current mount namespace is kept so that the destructor can return to it.
        m_previous = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_previous < 0 || ::unshare(CLONE_NEWNS) != 0) return;
        m_unshared = true;
        // Mounts are made private, so the tmpfs stays inside the new namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        // The root directory takes one inode.
        const std::string options = "size=1m,mode=0700,nr_inodes=" + std::to_string(files + 1);
        // nr_inodes is files + 1; for example, files 2 gives 3 inodes, one for the root and two
        // for files.
        m_mounted = ::mount("tmpfs", m_directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    // The tmpfs is detached inside the private namespace first; only then does the thread go back
    // to the old namespace, and the saved descriptor is closed.
    ~SmallFileSystem() {
        if (m_mounted) ::umount2(m_directory.c_str(), MNT_DETACH);
        if (m_unshared) ::setns(m_previous, CLONE_NEWNS);
        if (m_previous >= 0) ::close(m_previous);
    }
    // Copying is deleted because the destructor undoes the mount and closes the saved descriptor.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool isMounted() const { return m_mounted; }

private:
    std::string m_directory;
    int m_previous = -1;
    bool m_unshared = false;
    bool m_mounted = false;
};

// The older, longer text and the 0644 mode must both be gone: the file holds exactly the new batch
// and has mode 0600. SESSION_INFO carries an empty message because the batch went to the file.
TEST_F(SessionFileTest, BatchGoesToThePrivateFileAndTheMessageIsEmpty) {
    const std::string path = m_stateDir + "/sessions.json";
    parseWithFile(path);
    {
        std::ofstream old(path);
        old << "an older and much longer batch that must not survive";
    }
    chmod(path.c_str(), 0644);
    closeTwoFlows();
    EXPECT_EQ(
        readFile(path),
        R"({"sessionInfo":[{"recvBytes":10,"sendBytes":20,"recvCount":1,"sendCount":2,"remotePort":80,"protocol":6,"dns":"","area":"tunnel","remoteAddress":"1.1.1.1"},{"recvBytes":10,"sendBytes":20,"recvCount":1,"sendCount":2,"remotePort":80,"protocol":6,"dns":"","area":"tunnel","remoteAddress":"2.2.2.2"}]})");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto info = m_recorder.named("SESSION_INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "");
}

TEST_F(SessionFileTest, LinkInPlaceOfTheFileIsNotFollowed) {
    const std::string path = m_stateDir + "/sessions.json";
    const std::string target = m_stateDir + "/elsewhere";
    parseWithFile(path);
    {
        std::ofstream victim(target);
        victim << "keep";
    }
    // The session file's path is a symbolic link to another file.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    size_t failures = hxtest::ProcessLogCapture::instance().count("open session info file failed");
    closeTwoFlows();
    // The link's target keeps its text, and the refusal is logged as an open failure.
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("open session info file failed"), failures + 1);
    auto info = m_recorder.named("SESSION_INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "");
}

// A full disk shows as a short write: the batch is not taken as saved, it
// stays waiting and goes out whole with the next batch.
TEST_F(SessionFileTest, AShortWriteKeepsTheBatchForTheNextWrite) {
    const std::string path = m_stateDir + "/sessions.json";
    parseWithFile(path);
    auto& logs = hxtest::ProcessLogCapture::instance();
    const size_t written = logs.count("write session info to file");
    const size_t failed = logs.count("write session info file failed");
    {
        // Both flows close while the file size limit is in force, so the batch's write comes up
        // short.
        hxtest::FileSizeLimit full;
        ASSERT_TRUE(full.isSet());
        closeTwoFlows();
    }
    EXPECT_EQ(logs.count("write session info to file"), written);
    EXPECT_EQ(logs.count("write session info file failed"), failed + 1);
    auto* manager = hxproxy::SessionInfoManager::instance();
    // Both records of the failed batch wait for the next write.
    EXPECT_EQ(manager->waitingCount(), 2u);

    // The next batch writes all four records, and nothing is left waiting.
    closeFlow("3.3.3.3");
    closeFlow("4.4.4.4");
    const std::string file = readFile(path);
    for (const char* remote : {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"})
        EXPECT_TRUE(holdsFlow(file, remote)) << remote;
    EXPECT_EQ(logs.count("write session info to file"), written + 1);
    EXPECT_EQ(manager->waitingCount(), 0u);
    EXPECT_TRUE(manager->getSessions().empty());
}

// While the disk stays full, a failed batch costs one attempt per batch and
// a bounded number of kept records; the last document written stays whole
// until a write succeeds again.
TEST_F(SessionFileTest, ADiskThatStaysFullCostsABoundedAmount) {
    const std::string path = m_stateDir + "/sessions.json";
    parseWithFile(path);
    // A first batch written in full, to compare with the file later.
    closeTwoFlows();
    const std::string good = readFile(path);
    ASSERT_TRUE(holdsFlow(good, "2.2.2.2"));

    auto& logs = hxtest::ProcessLogCapture::instance();
    const size_t failed = logs.count("write session info file failed");
    const size_t dropped = logs.count("oldest session records dropped");
    auto* manager = hxproxy::SessionInfoManager::instance();
    constexpr int kBatches = 20;
    size_t mostKept = 0;
    {
        hxtest::FileSizeLimit full;
        ASSERT_TRUE(full.isSet());
        // 40 flows make 20 batches, all closed while the disk is full.
        for (int i = 0; i < 2 * kBatches; ++i) {
            closeFlow("10.0.0." + std::to_string(i));
            mostKept = std::max(mostKept, manager->waitingCount());
        }
    }
    // Each failed batch costs exactly one write attempt.
    EXPECT_EQ(logs.count("write session info file failed"), failed + kBatches);
    // What waits never passes kKeptBatches + 1 batches of two records.
    EXPECT_LE(mostKept, 2 * (hxproxy::SessionInfoManager::kKeptBatches + 1));
    // In the end exactly kKeptBatches batches of two wait.
    EXPECT_EQ(manager->waitingCount(), 2 * hxproxy::SessionInfoManager::kKeptBatches);
    EXPECT_EQ(manager->getSessions().size(), manager->waitingCount()) << "dropped records leave both lists";
    EXPECT_GT(logs.count("oldest session records dropped"), dropped);
    // The good file is untouched, and the directory holds no file but it.
    EXPECT_EQ(readFile(path), good);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_stateDir))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"sessions.json"}) << "a failed write leaves nothing beside";

    // The disk has room again: the next batch goes out with the newest kept records.
    closeFlow("192.0.2.1");
    // One new record does not yet make a batch, so the file is not written.
    EXPECT_EQ(readFile(path), good) << "written only at the batch boundary";
    closeFlow("192.0.2.2");
    const std::string file = readFile(path);
    EXPECT_TRUE(holdsFlow(file, "192.0.2.2"));
    EXPECT_TRUE(holdsFlow(file, "10.0.0." + std::to_string(2 * kBatches - 1)));
    EXPECT_FALSE(holdsFlow(file, "10.0.0.0"));
    EXPECT_EQ(manager->waitingCount(), 0u);
    EXPECT_TRUE(manager->getSessions().empty());
}

// A disk with no room for another file: the staging file beside the session
// file cannot be made. That is a full disk too: the batches are kept within
// the cap and go out once there is room again.
TEST_F(SessionFileTest, AStagingFileRefusedForRoomKeepsTheBatches) {
    // Skipped without root, which the tmpfs mount needs.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a file system of its own";
    // Room for two files: the session file and the filler.
    SmallFileSystem disk(m_stateDir, 2);
    ASSERT_TRUE(disk.isMounted());
    const std::string path = m_stateDir + "/sessions.json";
    parseWithFile(path);
    closeTwoFlows();
    const std::string good = readFile(path);
    ASSERT_TRUE(holdsFlow(good, "2.2.2.2"));
    // The second file the disk takes: no room is left for the staging file.
    const std::string filler = m_stateDir + "/filler";
    std::ofstream(filler) << "x";
    ASSERT_TRUE(std::filesystem::exists(filler));
    errno = 0;
    // Creating one more file fails with ENOSPC, which shows that the tmpfs has no inode left.
    ASSERT_LT(::open((m_stateDir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), 0);
    ASSERT_EQ(errno, ENOSPC);

    auto& logs = hxtest::ProcessLogCapture::instance();
    const size_t failed = logs.count("write session info file failed");
    const size_t refused = logs.count("open session info file failed");
    auto* manager = hxproxy::SessionInfoManager::instance();
    closeFlow("3.3.3.3");
    closeFlow("4.4.4.4");
    EXPECT_EQ(manager->waitingCount(), 2u) << "the batch is kept";
    constexpr int kBatches = 10;
    for (int i = 0; i < 2 * kBatches; ++i) closeFlow("10.0.0." + std::to_string(i));
    EXPECT_EQ(logs.count("write session info file failed"), failed + 1 + kBatches);
    // The open-failure line does not appear for a lack of room.
    EXPECT_EQ(logs.count("open session info file failed"), refused);
    EXPECT_EQ(manager->waitingCount(), 2 * hxproxy::SessionInfoManager::kKeptBatches) << "within the cap";
    EXPECT_EQ(readFile(path), good);

    // Room again: the next batch goes out with the kept ones.
    std::filesystem::remove(filler);
    closeFlow("192.0.2.1");
    closeFlow("192.0.2.2");
    const std::string file = readFile(path);
    EXPECT_TRUE(holdsFlow(file, "192.0.2.2"));
    EXPECT_TRUE(holdsFlow(file, "10.0.0." + std::to_string(2 * kBatches - 1)));
    EXPECT_EQ(manager->waitingCount(), 0u);
    EXPECT_TRUE(manager->getSessions().empty());
}

// After a run that ended in a disconnect the front starts its client again
// without a new initial: that run's batches are written and reported too,
// once each.
TEST_F(SessionFileTest, ARunAfterADisconnectedRunWritesItsBatches) {
    const std::string path = m_stateDir + "/sessions.json";
    const std::string document =
        hxtest::clientStartDocument(7, 8, R"(, "sessionSize": 50, "sessionFilePath": ")" + path + "\"");
    startAsync(document);
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    // The session size is set and the flows are closed on the loop, where the run uses them.
    onLoop([&] {
        hxproxy::ClientConfigure::instance()->m_sessionSize = 2;
        closeTwoFlows();
    });
    // The first run's batch was reported once.
    EXPECT_EQ(m_recorder.named("SESSION_INFO").size(), 1u);
    boost::asio::post(*m_client->getIoContext(), [] {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    });
    ASSERT_TRUE(finished());
    EXPECT_FALSE(m_run.get());
    ASSERT_EQ(m_recorder.named("DISCONNECTED").size(), 1u);

    // Started again with the same document and no initial in between.
    startAsync(document);
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING", 2));
    const size_t reports = m_recorder.named("SESSION_INFO").size();
    onLoop([&] {
        hxproxy::ClientConfigure::instance()->m_sessionSize = 2;
        closeFlow("3.3.3.3");
        closeFlow("4.4.4.4");
    });
    // The second run's batch is reported once and written to the file.
    EXPECT_EQ(m_recorder.named("SESSION_INFO").size(), reports + 1);
    const std::string file = readFile(path);
    EXPECT_TRUE(holdsFlow(file, "4.4.4.4")) << file;
    m_client->stop();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(m_run.get());
}

// With an empty file path, the SESSION_INFO message itself carries the batch's records.
TEST_F(SessionFileTest, WithoutFileTheBatchTravelsInTheMessage) {
    parseWithFile("");
    closeTwoFlows();
    auto info = m_recorder.named("SESSION_INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].message.find("\"remoteAddress\":\"2.2.2.2\""), std::string::npos);
}

}  // namespace
