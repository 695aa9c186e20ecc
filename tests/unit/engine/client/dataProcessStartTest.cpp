// The engine client builds the packet path once, when the first session of
// the run signs in, and wires the delegator, the input manager, the
// intermediary and the local control session together.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/lwip/lwipManager.h"
#include "engine/control/controlSessionManager.h"
#include "packetPathSupport.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::socks5Client;

// Each test gets a fresh temporary state directory and a reset client configuration; TearDown
// stops a client that is still running and removes the directory.
class DataProcessStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/hx_packet_path_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_dir);
        hxproxy::ClientConfigure::instance()->reset();
    }
    void TearDown() override {
        // Stops only a started client, and waits at most ten seconds for its run to return.
        if (m_client && m_run.valid()) {
            m_client->stop();
            m_run.wait_for(10s);
        }
        std::filesystem::remove_all(m_dir);
    }

    // A client whose session reports `reported` (the factory's engine mode when
    // negative) once the loop runs; no device is ever opened.
    void start(uint32_t accMode, int reported, bool useDelegatorFactory = true,
               const std::string& gameConfig = "{}") {
        m_client = std::make_shared<socks5Client>(m_recorder.callback());
        m_client->initial(hxtest::ProcessLogCapture::instance().callback());
        m_client->setDohHost("localhost");
        m_client->setManagementSocketPath(m_dir + "/management.sock");
        m_client->setInputFactory(
            [this](hxproxy::InputManager&, const socks5Client::IoContextPtr&, uint32_t mode) {
                // Records each mode the input factory is asked for and hands back the same
                // recording input every time.
                m_inputModes.push_back(mode);
                return m_input;
            });
        // Without this factory the client builds its own delegator, which BuiltInDelegatorByMode
        // inspects.
        if (useDelegatorFactory) {
            m_client->setDataProcessFactory(
                [this](const socks5Client::IoContextPtr&, uint32_t mode, uint32_t) {
                    m_delegatorModes.push_back(mode);
                    return m_delegator;
                });
        }
        m_client->setControlFactory(
            [this, reported](hxproxy::clientSessionDelegator* delegator, const socks5Client::IoContextPtr& io,
                             proxyModeType mode, uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
                // The mode the test session reports on connect: the factory's own mode when
                // reported is negative, otherwise the given value.
                const uint32_t as =
                    reported < 0 ? static_cast<uint32_t>(mode) : static_cast<uint32_t>(reported);
                m_session = std::make_shared<hxtest::TestControlSession>(delegator, *io, as, gameId, true);
                return m_session;
            });
        m_document = hxtest::clientStartDocument(7, accMode);
        const std::string empty = R"("hxproxy_game_config": {})";
        // Swaps the empty game config in the shared document for the test's JSON.
        m_document.replace(m_document.find(empty), empty.size(), R"("hxproxy_game_config": )" + gameConfig);
        // start does not return while the client runs, so it runs on another thread; the future
        // becomes ready once the client stops or fails.
        m_run =
            std::async(std::launch::async, [this] { return m_client->start(m_document, nullptr, nullptr); });
        // The recorder is shared across repeated starts in one test, so each start waits for one
        // more CONNECTING event than the last.
        ASSERT_TRUE(m_recorder.waitFor("CONNECTING", ++m_starts));
    }
    // Runs fn on the client's event loop, where the client's state is examined.
    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*m_client->getIoContext(), fn); }

    std::string m_dir, m_document;
    hxtest::EventRecorder m_recorder;
    std::shared_ptr<socks5Client> m_client;
    std::shared_ptr<hxtest::TestControlSession> m_session;
    std::shared_ptr<hxtest::RecordingDelegator> m_delegator = std::make_shared<hxtest::RecordingDelegator>();
    std::shared_ptr<hxtest::RecordingInput> m_input = std::make_shared<hxtest::RecordingInput>();
    std::vector<uint32_t> m_inputModes, m_delegatorModes;
    std::future<bool> m_run;
    size_t m_starts = 0;
};

TEST_F(DataProcessStartTest, FirstConnectionBuildsThePathOnce) {
    start(8, -1, true, R"({"enableRouteProcessLookup": false})");
    std::shared_ptr<hxproxy::Intermediary> hub;
    onLoop([&] {
        ASSERT_TRUE(m_client->isDataProcessStarted());
        hub = m_client->getIntermediary();
        ASSERT_TRUE(hub);
        EXPECT_EQ(hub->getDataProcessDelegator(), m_delegator);
        EXPECT_EQ(hub->getInputManager(), m_client->getInputManager());
        EXPECT_TRUE(hub->getLocalControlSession());
        auto manager = m_client->getControlSessionManager(7);
        EXPECT_EQ(hub->getControlSessionManager(7), manager);
        // The local session is registered as "local"; the main session keeps the current type.
        EXPECT_EQ(manager->getSessions().count("local"), 1u);
        EXPECT_EQ(manager->getTunnelType(), "hk");
        EXPECT_TRUE(m_delegator->hasIntermediary());
        EXPECT_EQ(m_delegator->initials, 1);
        EXPECT_EQ(m_delegator->initialGameId, 7u);
        // Mode 0: the classifier asks the delegator.
        m_delegator->tag = "tunnel";
        const uint8_t byte = 0x45;
        EXPECT_EQ(m_client->getInputManager()->classify(&byte, 1), "tunnel");
        // A second connection reuses the built path instead of building another.
        m_client->onSessionConnected(0, 7);
        EXPECT_EQ(m_client->getIntermediary(), hub);
    });
    // Each factory ran once, with engine mode 0, the mode the control factory was given for
    // acceleration mode 8.
    EXPECT_EQ(m_delegatorModes, std::vector<uint32_t>{0});
    EXPECT_EQ(m_inputModes, std::vector<uint32_t>{0});
    EXPECT_EQ(m_input->startFlags, std::vector<bool>{false});
    // Acceleration mode 8 without route-process lookup.
    EXPECT_TRUE(m_recorder.waitFor("DISABLE_GAME_DELAY_DETECTOR"));
    EXPECT_EQ(m_recorder.named("DISABLE_GAME_DELAY_DETECTOR").size(), 1u);

    m_client->stop();
    ASSERT_EQ(m_run.wait_for(10s), std::future_status::ready);
    // Stopping deinitialises the delegator and stops the input once each, and the hub drops its
    // references to both.
    EXPECT_EQ(m_delegator->deInitials, 1);
    EXPECT_EQ(m_input->stops, 1);
    EXPECT_FALSE(hub->getInputManager());
    EXPECT_FALSE(hub->getDataProcessDelegator());
}

TEST_F(DataProcessStartTest, BuiltInDelegatorByMode) {
    struct Case {
        uint32_t mode;
        bool lwip;
        bool macShare;
    };
    // Modes 0, 13 and 4 get an lwIP manager, only 13 in mac-share mode; 3, 8 and 14 get no
    // delegator at all.
    for (Case c : {Case{0, true, false}, Case{13, true, true}, Case{4, true, false}, Case{3, false, false},
                   Case{8, false, false}, Case{14, false, false}}) {
        // Cleared because the fixture's lists carry over between the repeated starts.
        m_inputModes.clear();
        // No device: TCP stays in lwIP, without the tun redirect's listener.
        start(8, static_cast<int>(c.mode), false, R"({"enableLwip": true})");
        onLoop([&] {
            ASSERT_TRUE(m_client->isDataProcessStarted()) << c.mode;
            auto lwip = std::dynamic_pointer_cast<hxproxy::LwipManager>(m_client->getDataProcessDelegator());
            EXPECT_EQ(static_cast<bool>(lwip), c.lwip) << c.mode;
            EXPECT_EQ(static_cast<bool>(m_client->getDataProcessDelegator()), c.lwip) << c.mode;
            if (lwip) {
                EXPECT_EQ(lwip->isMacShareMode(), c.macShare) << c.mode;
            }
            // The input manager takes the mode the session reported.
            EXPECT_EQ(m_client->getInputManager()->getMode(), c.mode);
            EXPECT_EQ(m_client->getControlSessionManager(7)->getSessions().count("local"), 1u) << c.mode;
        });
        m_client->stop();
        ASSERT_EQ(m_run.wait_for(10s), std::future_status::ready);
    }
}

TEST_F(DataProcessStartTest, FailingDelegatorStartStopsTheClient) {
    m_delegator->initialError = "no stack";
    const size_t before =
        hxtest::ProcessLogCapture::instance().count("data process delegator initial failed, error:no stack");
    start(8, -1, true, R"({"enableRouteProcessLookup": false})");
    // The run ends on its own, with no stop call, after the delegator's initial fails.
    ASSERT_EQ(m_run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(
        hxtest::ProcessLogCapture::instance().count("data process delegator initial failed, error:no stack"),
        before + 1);
    EXPECT_FALSE(m_client->isDataProcessStarted());
    // No post-start event is raised, and the input is still stopped once.
    EXPECT_TRUE(m_recorder.named("DISABLE_GAME_DELAY_DETECTOR").empty());
    EXPECT_EQ(m_input->stops, 1);
}

TEST_F(DataProcessStartTest, LinkConnectingFirstGetsTheMainSessionsPipeline) {
    // Acceleration mode 16 is engine mode 16; a link reports the links' mode 0.
    start(16, 0);
    onLoop([&] { EXPECT_TRUE(m_client->isDataProcessStarted()); });
    // The post-start task raises no event while route-process lookup is on.
    EXPECT_TRUE(m_recorder.named("DISABLE_GAME_DELAY_DETECTOR").empty());
    // Both factories see the main session's mode 16, not the link's reported 0.
    EXPECT_EQ(m_delegatorModes, std::vector<uint32_t>{16});
    EXPECT_EQ(m_inputModes, std::vector<uint32_t>{16});
}

}  // namespace

namespace {

TEST_F(DataProcessStartTest, AddedGameSessionJoinsTheRunningPath) {
    // The session reports mode 6, which does not start data processing, as the checks below show.
    start(8, 6);
    onLoop([&] {
        // Before data processing there is no path to join.
        EXPECT_FALSE(m_client->isDataProcessStarted());
        EXPECT_FALSE(m_client->getIntermediary());
        // A mode-0 connection builds the path and the hub.
        m_client->onSessionConnected(0, 7);
        auto hub = m_client->getIntermediary();
        ASSERT_TRUE(hub);
        auto manager = m_client->getControlSessionManager(7);
        // Dropping the manager from the hub shows that a later connection registers it again.
        hub->removeControlSessionManager(7);
        m_client->onSessionConnected(6, 7);
        EXPECT_EQ(hub->getControlSessionManager(7), manager);
        // The second connection joined the running path without asking for another delegator.
        EXPECT_EQ(m_delegatorModes, std::vector<uint32_t>{0});
    });
}

}  // namespace
