// The helper's state object: the acceleration status as the application
// sees it, the two start dictionaries of the current start and the last
// engine event. It turns start and stop requests into engine calls, merges
// the start document, turns engine events into status changes and publishes
// everything the application should see on the message channel.
//
// Every status it posts names the run it belongs to, when the start that
// began the run named one (the start document's "runId", which the engine
// never sees): a caller then tells its own run's statuses from an earlier
// run's that the channel still holds.
//
// All its work runs on one serial queue of its own, so that requests from
// the service's connections and callbacks from the engine's threads see and
// change the state one at a time; requests wait for their part, callbacks
// are queued.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "helper/accStatus.h"
#include "helper/hxProxyClient.h"
#include "helper/messageChannel.h"

namespace helper {

class HXVPNAdapter;
class NetworkChangeMonitor;

struct HXManagerSettings {
    std::string container;  // the shared container holding the channel directory
    std::optional<gid_t> group;
    EngineFactory engineFactory;
    std::function<std::string()> localIp;                 // default: ObjTools::getLocalIp
    std::function<std::vector<std::string>()> systemDns;  // default: ObjTools::getAllSystemDns
    std::chrono::milliseconds logPostDelay{500};
    std::chrono::milliseconds engineStopWait{15000};
};

class HXManager {
public:
    explicit HXManager(HXManagerSettings settings);
    ~HXManager();
    HXManager(const HXManager&) = delete;
    HXManager& operator=(const HXManager&) = delete;

    // Requests (the service's connections); each returns after its part ran.
    void connectWithConfig(const nlohmann::json& config, const nlohmann::json& cn2);
    void disconnect();
    std::optional<nlohmann::json> getMessageObj(const std::string& identifier);
    std::string getVpnGw4Address();
    void clearMessage();
    nlohmann::json getAccAllConfig();
    std::optional<nlohmann::json> getCn2ConfigDict();
    int64_t accStatus();
    std::string eventName();
    // When acceleration runs: stops the engine and waits (bounded) for it to
    // end, so that the system's routes and DNS are restored before exit.
    // False when it did not end in time.
    bool stopEngineForExit();

    // Engine callbacks, from any thread.
    void clientEvent(int64_t status, const std::string& name, int64_t code, const std::string& message);
    void clientLogMessage(const std::string& text);
    void clientAccParamsMessage(const std::string& text);
    void clientPingData(const std::string& text);
    void clientConsoleEventName(const std::string& name, const std::string& message);
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry);
    void postStatusChange(const std::string& name, int64_t code, const std::string& message);
    void postVPNLogMessage(const std::string& text);

    // Network-change watch.
    void startListenNetworkChange();
    void stopListenNetworkChange();
    void networkStatusChanged();

    // Operations nothing calls yet: a connect time-out and a reconnect.
    void timeoutAction();
    void reconnect();

    MessageChannel& wormhole() { return m_wormhole; }
    HXVPNAdapter& adapter() { return *m_adapter; }
    // Runs every queued task (tests).
    void flush();

private:
    template <typename F>
    auto runSync(F&& f) -> decltype(f());
    void post(std::function<void()> task);

    void doClientEvent(int64_t status, const std::string& name, int64_t code, const std::string& message);
    void doPostStatusChange(const std::optional<std::string>& name, int64_t code, const std::string& message);
    // The status payload of the run `runId` names (none when empty).
    void postStatus(int64_t status, const std::string& runId, const std::optional<std::string>& name,
                    int64_t code, const std::string& message);
    void doStartListen();
    void doStopListen();
    void doNetworkStatusChanged();
    nlohmann::json doGetAccAllConfig();
    std::optional<nlohmann::json> doGetCn2ConfigDict();

    struct Queue;
    HXManagerSettings m_settings;
    // Start requests from several connections, one at a time.
    std::mutex m_startMutex;
    MessageChannel m_wormhole;
    std::unique_ptr<Queue> m_queue;
    std::shared_ptr<HXVPNAdapter> m_adapter;
    std::shared_ptr<NetworkChangeMonitor> m_internetReachability;

    bool m_isCheckTimeout = false;
    std::unique_ptr<nlohmann::json> m_accConfig;  // null until an object was given
    std::unique_ptr<nlohmann::json> m_cn2Config;
    int64_t m_accStatus = kAccIdle;
    // The run the engine carries or carried last; empty when its start named none.
    std::string m_runId;
    std::string m_eventName;
    std::optional<std::string> m_currentIP;
};

}  // namespace helper
