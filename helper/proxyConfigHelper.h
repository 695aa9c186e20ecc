// The helper's service object: listens for callers, serves the remote-call
// protocol to each accepted one and turns the main thread's run loop in
// slices until it should quit: when nobody connected within the launch
// check, or when the last connection has gone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "helper/helperSettings.h"
#include "helper/hxProxyClient.h"
#include "helper/processRemoteCallProtocol.h"

namespace boost::asio {
class io_context;
}

namespace hxplatform::xpc {
class Connection;
class Listener;
struct Request;
}  // namespace hxplatform::xpc

namespace helper {

class HXManager;

// The information dictionary the helper carries: the program's own section
// once the program has named it, else the text it was built with.
nlohmann::json helperInfoDictionary();
// Called by the program's main before the helper starts: `text` is the
// zero-ended dictionary in the program's own section, read at each call of
// helperInfoDictionary so it tells what the file on disk tells.
void useProgramInfoPlist(const char* text);

class ProxyConfigHelper {
public:
    ProxyConfigHelper(HelperSettings settings, EngineFactory engineFactory);
    ~ProxyConfigHelper();
    ProxyConfigHelper(const ProxyConfigHelper&) = delete;
    ProxyConfigHelper& operator=(const ProxyConfigHelper&) = delete;

    // Opens the listening socket (or takes the one passed at start-up).
    bool open(int activationFd, std::string& error);
    // Serves until the quit rules fire, then stops a running engine.
    void runResume();

    void connectionCheckOnLaunch();
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<hxplatform::xpc::Connection>& connection);
    bool shouldQuit() const { return m_shouldQuit; }
    // False when an engine run was still going at exit.
    bool engineStopped() const { return m_engineStopped; }

private:
    void handle(const hxplatform::xpc::Request& request, std::function<void(nlohmann::json)> reply);
    HXManager& manager();
    // Whether the loop leaves now: a quit for want of callers lapses when one
    // has come since.
    bool quitStands();

    HelperSettings m_settings;
    EngineFactory m_engineFactory;
    std::atomic<bool> m_shouldQuit{false};
    std::atomic<bool> m_quitSignalled{false};
    bool m_engineStopped = true;
    std::unique_ptr<boost::asio::io_context> m_mainLoop;
    std::unique_ptr<boost::asio::io_context> m_xpcLoop;
    std::unique_ptr<hxplatform::xpc::Listener> m_listener;
    std::mutex m_mutex;
    std::set<std::shared_ptr<hxplatform::xpc::Connection>> m_connections;
    std::unique_ptr<HXManager> m_manager;  // made by the first call that needs it
};

}  // namespace helper
