// Shared pieces of the runtime-operation tests: a delegator that records what
// reaches it, and an engine started with a test control session that stays
// unconnected, so the test decides which run components exist.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/control/localControlSession.h"
#include "engine/session/dataProcessDelegator.h"
#include "tests/support/runOnLoop.h"
#include "tests/unit/engine/client/clientTestSupport.h"

namespace hxtest {

// Records each filter and divert call by name. setDivertOption, handleOperations and
// activateDeepCheck also record their argument, so tests can compare exact text. While the engine
// runs, tests change and read it through onLoop.
class RecordingDelegator : public hxproxy::DataProcessDelegator {
public:
    void initial(uint32_t) override {}
    void deInitial() override {}
    // The call and its text are recorded before the throw, so a test sees the attempt even when
    // throwOnFilter makes it fail.
    bool initGameFilter(const std::string& text) override {
        calls.push_back("initGameFilter");
        lastFilter = text;
        if (throwOnFilter) throw std::runtime_error("filter exploded");
        return acceptFilter;
    }
    bool addDivertConfig(const std::string&) override {
        calls.push_back("addDivertConfig");
        return acceptDivertConfig;
    }
    bool deleteDivertConfig(const std::string&) override {
        calls.push_back("deleteDivertConfig");
        return true;
    }
    bool setDivertOption(const std::string& text) override {
        calls.push_back("setDivertOption:" + text);
        return true;
    }
    void handleOperations(const std::string& text) override { calls.push_back("handleOperations:" + text); }
    void updateCdnOptimizer() override { calls.push_back("updateCdnOptimizer"); }
    void updateSpecificProxy() override { calls.push_back("updateSpecificProxy"); }
    // Recorded as activateDeepCheck, the game id and the value, separated by colons, for example
    // activateDeepCheck:7:null.
    void activateDeepCheck(int32_t gameId, const std::string& value) override {
        calls.push_back("activateDeepCheck:" + std::to_string(gameId) + ":" + value);
    }

    std::vector<std::string> calls;
    std::string lastFilter;
    bool acceptFilter = true;
    bool throwOnFilter = false;
    bool acceptDivertConfig = true;
};

// A per-game document as a game added at run time brings it; `extra` goes
// into its root. Relay addresses stay on loopback: control sessions connect.
inline std::string perGameDocument(uint32_t gameId, const std::string& extra = "") {
    // extra is joined after a comma inside the outer object, so it must be one or more complete
    // members. For example, "a":1 makes the document end with ,"a":1}.
    return R"({"gameinfo":{"game_id":)" + std::to_string(gameId) +
           R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
           R"("server":{"address":"127.0.2.20","port":443},"process_list":["game.exe"],)"
           R"("divert":{"confVersion":"v3","apiVersion":"2",)"
           R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
           R"("routing":{"defaultOutTag":"tunnel","rules":[]}})" +
           (extra.empty() ? "" : "," + extra) + "}";
}

class RunningEngine : public ::testing::Test {
protected:
    // The game the start document is built for. Operations without a positive gameId are applied
    // to it.
    static constexpr uint32_t kMainGame = 7;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created
        // directory's path.
        char pattern[] = "/tmp/hx_runtime_ops.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_stateDir = pattern;
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_stateDir);
        // Resets the process-wide settings so that values left by earlier tests do not carry over.
        hxproxy::ClientConfigure::instance()->reset();
        m_client = std::make_shared<hxproxy::socks5Client>(m_recorder.callback());
        m_client->initial(ProcessLogCapture::instance().callback());
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
        m_client->setDohHost("localhost");
        m_client->setManagementSocketPath(m_stateDir + "/run/management.sock");
        // Every control session the client creates is a TestControlSession, and m_session keeps
        // the most recent one.
        m_client->setControlFactory([this](hxproxy::clientSessionDelegator* delegator,
                                           const hxproxy::socks5Client::IoContextPtr& io, proxyModeType mode,
                                           uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            m_session = std::make_shared<TestControlSession>(delegator, *io, mode, gameId, false);
            return m_session;
        });
        m_document = clientStartDocument(kMainGame);
        // start blocks for the engine's whole run, so it runs on another thread. stopEngine
        // collects its result.
        m_run =
            std::async(std::launch::async, [this] { return m_client->start(m_document, nullptr, nullptr); });
        // CONNECTING shows the engine is running, so the run components can now be posted to its
        // loop.
        ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
        m_delegator = std::make_shared<RecordingDelegator>();
        m_intermediary = std::make_shared<hxproxy::Intermediary>();
        m_local = std::make_shared<hxproxy::LocalControlSession>(m_client->getIoContext(), m_client.get());
        // Installed on the loop, the same thread that later calls the delegator.
        onLoop([this] { m_client->setRunComponents(m_delegator, m_intermediary, m_local); });
    }
    void TearDown() override {
        stopEngine();
        std::filesystem::remove_all(m_stateDir);
    }
    void stopEngine() {
        // m_run becomes invalid after get, so a second call, such as TearDown after a test already
        // stopped the engine, does nothing.
        if (!m_run.valid()) return;
        m_client->stop();
        ASSERT_EQ(m_run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        m_run.get();
    }
    // Runs fn on the engine's loop after everything posted before it.
    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*m_client->getIoContext(), fn); }
    // Waits until work that posted further work has run, too.
    void settle() {
        // The first round runs everything queued, including work that posts more; the second runs
        // what that work posted. Deeper chains of posting are not waited for.
        onLoop([] {});
        onLoop([] {});
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        // The copy is taken on the loop, so it does not overlap with the delegator appending.
        onLoop([&] { out = m_delegator->calls; });
        return out;
    }

    std::string m_stateDir;
    std::string m_document;
    // Declared before m_client, so it is destroyed after the client that was given its callback.
    EventRecorder m_recorder;
    std::shared_ptr<hxproxy::socks5Client> m_client;
    std::shared_ptr<TestControlSession> m_session;
    std::future<bool> m_run;
    std::shared_ptr<RecordingDelegator> m_delegator;
    std::shared_ptr<hxproxy::Intermediary> m_intermediary;
    std::shared_ptr<hxproxy::LocalControlSession> m_local;
};

}  // namespace hxtest
