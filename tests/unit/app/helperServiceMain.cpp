// The helper's service as the real daemon runs it (socket activation, state
// object, message channel, information section), with an engine that
// connects at once and stays up until it is stopped: for the application's
// tests, which need no tunnel. Like the engine's configuration, it refuses a
// start document without a game area. With --engine-control=PATH a test can
// have the running engine raise events and hold its stops (engineControl.h).
//
// A file whose information section names no message revision serves as the
// build before statuses named their run did: the same service behind a relay
// that takes the run id out of every start document, so that its state object
// never sees one and its statuses name none.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/client/vpnClientBase.h"
#include "engine/flow/uploadEvent.h"
#include "helper/helperInfoPlist.h"
#include "helper/helperLog.h"
#include "helper/helperSettings.h"
#include "helper/messageChannel.h"
#include "helper/proxyConfigHelper.h"
#include "platform/launchd/launchd.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/xpc/xpcListener.h"
#include "platform/xpc/xpcMessage.h"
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

bool sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One caller's two descriptors, closed once both directions are done.
struct RelayedCall {
    RelayedCall(int callerFd, int serviceFd) : caller(callerFd), service(serviceFd) {}
    RelayedCall(const RelayedCall&) = delete;
    RelayedCall& operator=(const RelayedCall&) = delete;
    const int caller;
    const int service;
    ~RelayedCall() {
        ::close(caller);
        ::close(service);
    }
    void end() const {
        ::shutdown(caller, SHUT_RDWR);
        ::shutdown(service, SHUT_RDWR);
    }
};

void relayRequests(const std::shared_ptr<RelayedCall>& call, size_t maxMessage) {
    hxplatform::xpc::FrameDecoder decoder(maxMessage);
    char buf[64 * 1024];
    for (bool open = true; open;) {
        ssize_t n = ::recv(call->caller, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        decoder.feed(buf, static_cast<size_t>(n));
        std::string body;
        hxplatform::xpc::FrameDecoder::Status status;
        while (open && (status = decoder.next(body)) == hxplatform::xpc::FrameDecoder::Status::kFrame) {
            std::string error;
            auto request = hxplatform::xpc::decodeRequest(body, error);
            std::string frame = hxplatform::xpc::encodeFrame(body);
            if (request && request->method == "startConfig:cn2:reply:" && !request->args.empty() &&
                request->args[0].is_object()) {
                request->args[0].erase(helper::kRunIdKey);
                frame = hxplatform::xpc::encodeRequest(*request);
            }
            open = sendAll(call->service, frame);
        }
        if (open && status == hxplatform::xpc::FrameDecoder::Status::kInvalid) open = false;
    }
    call->end();
}

void relayReplies(const std::shared_ptr<RelayedCall>& call) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(call->service, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !sendAll(call->caller, std::string(buf, static_cast<size_t>(n)))) break;
    }
    call->end();
}

// Takes the callers of `listenFd` and hands each to the service at `servicePath` on a connection of
// its own, for as long as this process lives.
void relayAsEarlierBuild(int listenFd, std::string servicePath, size_t maxMessage) {
    std::thread([listenFd, servicePath, maxMessage] {
        for (;;) {
            int caller = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (caller < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
            if (caller < 0) return;
            int service = connectTo(servicePath);
            if (service < 0) {
                ::close(caller);
                continue;
            }
            auto call = std::make_shared<RelayedCall>(caller, service);
            std::thread([call, maxMessage] { relayRequests(call, maxMessage); }).detach();
            std::thread([call] { relayReplies(call); }).detach();
        }
    }).detach();
}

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
    int activation = hxplatform::launchd::activationSocket();
    const bool earlierBuild = !helper::helperInfoDictionary().contains(helper::kMessageRevisionKey);
    if (earlierBuild) settings.socketPath = settings.stateDir + "/earlier-build.sock";
    helper::ProxyConfigHelper service(settings, [](hxproxy::UploadCallback cb) {
        return std::shared_ptr<hxproxy::VpnClientBase>(std::make_shared<InstantEngine>(std::move(cb)));
    });
    if (!service.open(earlierBuild ? -1 : activation, error)) {
        helper::helperLog("rqk-helper: cannot listen: %s", error.c_str());
        return 1;
    }
    if (earlierBuild) {
        helper::helperLog("rqk-helper: serving as the earlier build");
        relayAsEarlierBuild(activation, settings.socketPath, settings.maxMessage);
    }
    service.runResume();
    std::fflush(stderr);
    std::_Exit(0);
}
