// The helper's service as the real daemon runs it (socket activation, state
// object, message channel, information section), with an engine that
// connects at once and stays up until it is stopped: for the application's
// tests, which need no tunnel. Like the engine's configuration, it refuses a
// start document without a game area. With --engine-control=PATH a test can
// have the running engine raise events and hold its stops (engineControl.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/client/vpnClientBase.h"
#include "engine/flow/uploadEvent.h"
#include "helper/helperInfoPlist.h"
#include "helper/helperLog.h"
#include "helper/helperSettings.h"
#include "helper/proxyConfigHelper.h"
#include "platform/launchd/launchd.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/xpc/xpcListener.h"
#include "tests/unit/app/engineControl.h"

namespace {

// The engine's code for a start document its configuration cannot take.
constexpr uint32_t kConfigFailedCode = 201010;

bool hasEmptyGameArea(const std::string& config) {
    auto doc = nlohmann::json::parse(config, nullptr, false);
    const nlohmann::json::json_pointer area("/customProfile/hxproxy_config/game_area");
    return doc.is_object() && doc.contains(area) && doc.at(area).is_string() &&
           doc.at(area).get<std::string>().empty();
}

class InstantEngine : public hxproxy::VpnClientBase {
public:
    explicit InstantEngine(hxproxy::UploadCallback callback) : m_callback(std::move(callback)) {}

    bool start(std::string& config, hxproxy::TunBuilderBase*, const StartCallback&) override {
        if (hasEmptyGameArea(config)) {
            raise("CONFIG_VPN_FAILED", kConfigFailedCode);
            return false;
        }
        raise("CONNECTING");
        log("engine: connecting");
        raise("CONNECTED");
        auto& control = hxtest::EngineControl::instance();
        control.attach([this](const std::string& name, uint32_t code) { raise(name, code); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_stop; });
        lock.unlock();
        control.waitWhileHeld(std::chrono::seconds(60));
        control.detach();
        raise("IDLE");
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    void initial(const LogCallback& log) override { m_log = log; }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool startDivert(const std::string&) override { return true; }
    void deInitial() override {}
    hxproxy::ConnectInfo getConnectInfo() override { return {}; }
    void switchCn2Download(bool) override {}
    void addGame(const std::string&) override {}
    void deleteGame(const std::string&) override {}
    void setConfig(const std::string&) override {}
    void handleCommand(hxproxy::EngineCommand&) override {}

private:
    void raise(const std::string& name, uint32_t code = 0) {
        hxproxy::UploadEvent e;
        e.eventName = name;
        e.code = code;
        m_callback(e);
    }
    void log(const std::string& line) {
        if (m_log) m_log(line);
    }

    hxproxy::UploadCallback m_callback;
    LogCallback m_log;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
};

}  // namespace

// The application reads the version of a helper file from this section.
[[gnu::used, gnu::section(".hx_info_plist")]] const auto kInfoPlist = helper::kInfoPlistBytes;

int main(int argc, char** argv) {
    helper::useProgramInfoPlist(kInfoPlist.data());
    helper::HelperSettings settings;
    std::string error;
    std::vector<std::string> args;
    const std::string controlFlag = "--engine-control=";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(controlFlag, 0) != 0) {
            args.push_back(std::move(arg));
        } else if (!hxtest::EngineControl::instance().open(arg.substr(controlFlag.size()))) {
            std::fprintf(stderr, "cannot serve %s\n", arg.c_str());
            return 2;
        }
    }
    if (!helper::parseHelperSettings(args, settings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    hxplatform::sysconfig::configure({settings.stateDir, settings.resolvConf});
    helper::ProxyConfigHelper service(settings, [](hxproxy::UploadCallback cb) {
        return std::shared_ptr<hxproxy::VpnClientBase>(std::make_shared<InstantEngine>(std::move(cb)));
    });
    if (!service.open(hxplatform::launchd::activationSocket(), error)) {
        helper::helperLog("rqk-helper: cannot listen: %s", error.c_str());
        return 1;
    }
    service.runResume();
    std::fflush(stderr);
    std::_Exit(0);
}
