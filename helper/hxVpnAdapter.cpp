/*
 * Implements the adapter that sits between the state object and one engine bridge at a time. The
 * current bridge lives in m_proxyClient under m_mutex: proxyClient() creates it on first use, the
 * other calls copy the pointer under the lock and use it outside, and deInitial moves it into
 * m_retired so the next start builds a fresh one. Starts run on detached threads, counted in
 * m_starts under m_runMutex. A disconnect that lands before the engine is running is kept in
 * m_stopBeforeRun and carried out when the engine's "CONNECTING" event comes back through
 * clientEventName.
 */
#include "helper/hxVpnAdapter.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <thread>
#include <unordered_map>
#include <utility>

#include "helper/helperLog.h"
#include "helper/hxManager.h"

namespace helper {

HXVPNAdapter::HXVPNAdapter(HXManager* manager, EngineFactory factory)
    : m_manager(manager), m_factory(std::move(factory)) {}

HXVPNAdapter::~HXVPNAdapter() = default;

int64_t HXVPNAdapter::statusOf(const std::string& eventName) {
    // Built once on first call; keys must match the engine's event names character for character.
    // Both "FORCE_OFFLINE" and "FORCE OFFLINE" give kEngineForceOffline, while a differently cased
    // name such as "connected" falls through to kEngineUnknownEvent.
    static const std::unordered_map<std::string, int64_t> table = {
        {"IDLE", kEngineIdle},
        {"CONNECTING", kEngineConnecting},
        {"AUTHING", kEngineAuthing},
        {"CONFIG_VPN", kEngineConfigVpn},
        {"CONNECTED", kEngineConnected},
        {"PAUSE", kEnginePause},
        {"RESUME", kEngineResume},
        {"LOGOUT", kEngineLogout},
        {"NETWOR_CORRUPT", kEngineNetworkCorrupt},
        {"FORCE_OFFLINE", kEngineForceOffline},
        {"FORCE OFFLINE", kEngineForceOffline},
        {"STOPPED", kEngineStopped},
        {"CONNECT_FAILED", kEngineConnectFailed},
        {"AUTH_FAILED", kEngineAuthFailed},
        {"CONFIG_VPN_FAILED", kEngineConfigVpnFailed},
        {"CONNECTING_TIMEOUT", kEngineConnectingTimeout},
        {"AUTHING_TIMEOUT", kEngineAuthingTimeout},
        {"CONFIG_VPN_TIMEOUT", kEngineConfigVpnTimeout},
        {"CONNECTED_TIMEOUT", kEngineConnectedTimeout},
        {"LOGOUT_TIMEOUT", kEngineLogoutTimeout},
        {"UNRECONGNISE_STATE", kEngineUnrecognisedState},
        {"DISCONNECTED", kEngineDisconnected},
        {"HXPROXY_FAILED", kEngineProxyFailed},
    };
    auto it = table.find(eventName);
    return it == table.end() ? kEngineUnknownEvent : it->second;
}

// The bridge is published in m_proxyClient before initialize runs, so only one bridge is created
// per slot even when two callers race here.
std::shared_ptr<HXProxyClient> HXVPNAdapter::proxyClient() {
    std::shared_ptr<HXProxyClient> created;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_proxyClient) return m_proxyClient;
        // weak_from_this needs the adapter to be owned by a shared_ptr, and the bridge never keeps
        // the adapter alive.
        created = HXProxyClient::create(weak_from_this(), m_factory);
        m_proxyClient = created;
    }
    // Outside the lock: the engine's initial logs through the delegate.
    created->initialize();
    return created;
}

bool HXVPNAdapter::hasProxyClient() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_proxyClient != nullptr;
}

void HXVPNAdapter::connectWithConfig(const nlohmann::json& config) {
    // Indent of 4, non-ASCII left as is, and invalid UTF-8 replaced instead of throwing. Only the
    // masked copy is logged and sent to the manager; the engine gets the unmasked text.
    std::string text = config.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string masked = maskSecrets(text);
    helperLog("configJson: %s", masked.c_str());
    m_manager->clientAccParamsMessage("下发参数:" + masked);
    {
        // Counted before the thread exists, so isEngineRunning is already true and a disconnect
        // right after this call can record its stop. A stale stop from an earlier run is cleared
        // here.
        std::lock_guard<std::mutex> lock(m_runMutex);
        ++m_starts;
        m_stopBeforeRun = false;
    }
    // The detached thread holds its own shared reference, so the adapter stays alive until the
    // start returns.
    std::shared_ptr<HXVPNAdapter> self = shared_from_this();
    std::thread([self, text] {
        pthread_setname_np(pthread_self(), "tunStart");
        // This may create and initialize the bridge on this thread. The thread counts the start as
        // finished only when connect returns.
        self->proxyClient()->connect(text);
        {
            std::lock_guard<std::mutex> lock(self->m_runMutex);
            // A pending stop is dropped only when the last outstanding start returns. Example:
            // with two overlapping starts the count goes 2→1 and the flag stays, then 1→0 and the
            // flag is cleared.
            if (--self->m_starts == 0) self->m_stopBeforeRun = false;
        }
        // Notified after the lock is released; waitForEngineStop's predicate re-reads m_starts, so
        // no wake-up is lost.
        self->m_runCondition.notify_all();
    }).detach();
}

void HXVPNAdapter::pause() {
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    // With no bridge, either none created yet or after deInitial, this does nothing. The engine
    // call runs without m_mutex held.
    if (bridge) bridge->pause();
}

void HXVPNAdapter::resumeWithLocalIp(const std::string& localIp) {
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    if (bridge) bridge->resume(localIp);
}

void HXVPNAdapter::disconnect() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // Recorded only while a start is outstanding. The bridge's disconnect below may come
        // before the engine exists, so the flag makes sure the run is still stopped once it
        // reports "CONNECTING".
        if (m_starts > 0) m_stopBeforeRun = true;
    }
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    if (bridge) bridge->disconnect();
}

void HXVPNAdapter::deInitial() {
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After this the slot is empty and the next proxyClient() creates a new bridge. The old
        // one is kept in m_retired rather than destroyed.
        bridge = std::move(m_proxyClient);
        m_proxyClient.reset();
        if (bridge) m_retired.push_back(bridge);
    }
    if (!bridge) return;
    // "IDLE" arrives while the engine's start is still returning; releasing
    // the run's objects under it is only safe once it has returned.
    if (!bridge->waitUntilStopped(m_deInitialWait)) helperLog("engine start still running at deInitial");
    bridge->deInitial();
}

bool HXVPNAdapter::startCn2WithConfig(const nlohmann::json& config) {
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    // Unlike connectWithConfig, this never creates a bridge; with none it returns false.
    if (!bridge) return false;
    return bridge->startCn2(config.dump(4, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string HXVPNAdapter::getVpnGw4Address() {
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    // An empty string when no bridge exists; otherwise only the vgw4 field is used.
    if (!bridge) return {};
    return bridge->getVpnGw4Address().vgw4;
}

bool HXVPNAdapter::isEngineRunning() {
    std::lock_guard<std::mutex> lock(m_runMutex);
    return m_starts > 0;
}

bool HXVPNAdapter::waitForEngineStop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_runMutex);
    // Returns true at once if no start is outstanding, and false if the limit passes first.
    return m_runCondition.wait_for(lock, limit, [this] { return m_starts == 0; });
}

void HXVPNAdapter::clientEventName(const std::string& name, int64_t code, const std::string& message) {
    // Unknown names are still forwarded, with status kEngineUnknownEvent. The manager hears the
    // event before any pending stop is carried out.
    int64_t status = statusOf(name);
    m_manager->clientEvent(status, name, code, message);
    if (name == "CONNECTING") stopIfAskedBeforeRun();
    helperLog("事件 eventName:%s code:%lld message:%s", name.c_str(), static_cast<long long>(code),
              maskSecrets(message).c_str());
}

// "CONNECTING" comes from the start's own thread once the engine's loop
// exists, so a stop sent from here ends this run.
void HXVPNAdapter::stopIfAskedBeforeRun() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // Reading and clearing in one step under the lock means a pending stop is acted on once,
        // even if "CONNECTING" arrives again.
        if (!std::exchange(m_stopBeforeRun, false)) return;
    }
    helperLog("stop asked while the start was on its way, stopping the run");
    std::shared_ptr<HXProxyClient> bridge;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bridge = m_proxyClient;
    }
    if (bridge) bridge->disconnect();
}

void HXVPNAdapter::clientLogMessage(const std::string& text) {
    // The pass-through callbacks below take no adapter lock; they forward on whatever thread the
    // engine uses.
    m_manager->clientLogMessage(text);
}

void HXVPNAdapter::clientPingData(const std::string& text) {
    m_manager->clientPingData(text);
}

void HXVPNAdapter::clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                            const std::string& area, bool isTry) {
    m_manager->clientReceivedUploadData(code, msg, ip, area, isTry);
}

void HXVPNAdapter::clientConsoleEventName(const std::string& name, const std::string& message) {
    m_manager->clientConsoleEventName(name, message);
}

void HXVPNAdapter::resetSettings() {
    // Cleared under m_mutex, while sessionName() reads the field without taking it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionName.clear();
}

}  // namespace helper
