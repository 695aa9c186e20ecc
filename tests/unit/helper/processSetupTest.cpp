// What the helper program sets up before it serves, with the engine client
// made as the helper makes it: every process-wide slot is installed, and the
// state directory the helper is given is the one a start document's session
// file is written to.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "engine/client/processSlots.h"
#include "engine/client/socks5Client.h"
#include "helper/engineFactory.h"
#include "helper/processSetup.h"
#include "platform/sysconfig/dynamicStore.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace sc = hxplatform::sysconfig;

class ProcessSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hx_process_setup.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_settings.stateDir = m_dir + "/state";
        m_settings.resolvConf = m_dir + "/resolv.conf";
        m_settings.socketPath = m_dir + "/helper.sock";
        std::filesystem::create_directory(m_settings.stateDir);
        std::ofstream(m_settings.resolvConf) << "nameserver 192.0.2.1\n";
        m_previous = sc::currentSettings();
    }
    void TearDown() override {
        sc::configure(m_previous);
        std::filesystem::remove_all(m_dir);
    }

    // The helper's set-up and its engine client, as main and the bridge make them.
    std::shared_ptr<hxproxy::socks5Client> helperEngine() {
        helper::setUpProcess(m_settings);
        auto engine = helper::defaultEngineFactory(helper::managementSocketBeside(m_settings.socketPath))(
            m_recorder.callback());
        return std::dynamic_pointer_cast<hxproxy::socks5Client>(engine);
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_dir;
    helper::HelperSettings m_settings;
    sc::StoreSettings m_previous;
    hxtest::EventRecorder m_recorder;
};

TEST_F(ProcessSetupTest, EverySlotIsInstalledBeforeAnyStart) {
    ASSERT_TRUE(helperEngine());
    const auto slots = hxproxy::processSlots();
    ASSERT_FALSE(slots.empty());
    for (const auto& slot : slots) EXPECT_TRUE(slot.installed) << slot.name;
}

// A start document's session file inside the helper's state directory is
// written at the stop (session size set, no flow: an empty batch), and the
// message then carries no text.
TEST_F(ProcessSetupTest, SessionFileIsWrittenInTheHelpersStateDirectory) {
    auto client = helperEngine();
    ASSERT_TRUE(client);
    client->initial(hxtest::ProcessLogCapture::instance().callback());
    client->setDohHost("localhost");
    std::shared_ptr<hxtest::TestControlSession> session;
    client->setControlFactory([&](hxproxy::clientSessionDelegator* delegator,
                                  const hxproxy::socks5Client::IoContextPtr& io, proxyModeType mode,
                                  uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
        session = std::make_shared<hxtest::TestControlSession>(delegator, *io, mode, gameId, false);
        return session;
    });
    const std::string path = m_settings.stateDir + "/sessions.json";
    std::string document =
        hxtest::clientStartDocument(7, 8, R"(, "sessionSize": 5, "sessionFilePath": ")" + path + "\"");
    auto run = std::async(std::launch::async, [&] { return client->start(document, nullptr, nullptr); });
    ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
    client->stop();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(run.get());

    EXPECT_EQ(readFile(path), R"({"sessionInfo":[]})");
    const auto info = m_recorder.named("SESSION_INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "");
}

}  // namespace
