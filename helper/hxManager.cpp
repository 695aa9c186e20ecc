/*
 * Keeps the acceleration status, the start documents and the last engine event, and runs all work
 * on them on one private asio thread. Requests call runSync, which posts a task and waits for its
 * result; engine callbacks call post and return at once. Because both land on the same io_context,
 * state changes happen one at a time. Starts are also ordered by a mutex, stop any run still
 * going, then reset the channel before handing the merged document to the adapter. Engine events
 * become status payloads, tagged with the run id, on the message channel.
 */
#include "helper/hxManager.h"

#include <nlohmann/json.hpp>

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "helper/helperLog.h"
#include "helper/hxVpnAdapter.h"
#include "helper/networkChangeMonitor.h"
#include "helper/objTools.h"

namespace helper {

namespace asio = boost::asio;
using nlohmann::json;

// The work guard keeps io.run() from returning while the queue is empty; threadId lets runSync
// recognise calls already made on the queue.
struct HXManager::Queue {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::thread::id threadId;
};

namespace {

std::string dumpMasked(const json& j) {
    return maskSecrets(j.dump(4, ' ', false, json::error_handler_t::replace));
}

// Longer run ids are dropped rather than cut, so such a start posts statuses without a run id.
constexpr size_t kMaxRunId = 64;

// The run a start document names, taken out of it: the engine has no use for it.
std::string takeRunId(json& config) {
    if (!config.is_object()) return {};
    auto it = config.find(kRunIdKey);
    if (it == config.end()) return {};
    // A non-string value is still erased, giving an empty id; for example, {"runId":5} leaves {}
    // and "".
    std::string id = it->is_string() ? it->get<std::string>() : std::string();
    config.erase(it);
    return id.size() <= kMaxRunId ? id : std::string();
}

}  // namespace

HXManager::HXManager(HXManagerSettings settings)
    : m_settings(std::move(settings)),
      m_wormhole(m_settings.container, m_settings.group),
      m_queue(std::make_unique<Queue>()) {
    // Defaults are set only when the caller gave no provider, so tests can inject fixed addresses
    // and DNS lists.
    if (!m_settings.localIp) m_settings.localIp = [] { return ObjTools::getLocalIp(); };
    if (!m_settings.systemDns) m_settings.systemDns = [] { return ObjTools::getAllSystemDns(); };
    m_adapter = std::make_shared<HXVPNAdapter>(this, m_settings.engineFactory);
    m_adapter->setDeInitialWait(m_settings.engineStopWait);
    m_internetReachability =
        std::make_shared<NetworkChangeMonitor>(m_queue->io, [this] { networkStatusChanged(); });
    // The constructor returns only once the queue thread is running.
    std::promise<void> started;
    m_queue->thread = std::thread([this, &started] {
        pthread_setname_np(pthread_self(), "hxmanager");
        started.set_value();
        m_queue->io.run();
    });
    m_queue->threadId = m_queue->thread.get_id();
    started.get_future().wait();
}

// A running engine is stopped and awaited first, bounded by engineStopWait, while the queue can
// still take its callbacks. After that the monitor is stopped on the queue, the guard dropped and
// the thread joined.
HXManager::~HXManager() {
    if (m_adapter->isEngineRunning()) {
        m_adapter->disconnect();
        m_adapter->waitForEngineStop(m_settings.engineStopWait);
    }
    runSync([this] { m_internetReachability->stop(); });
    m_queue->work.reset();
    m_queue->io.stop();
    if (m_queue->thread.joinable()) m_queue->thread.join();
}

template <typename F>
auto HXManager::runSync(F&& f) -> decltype(f()) {
    using R = decltype(f());
    // A call from the queue thread runs inline, because posting and waiting there would deadlock.
    // Once io is stopped nothing would run the task, so it also runs inline on the caller's
    // thread.
    if (std::this_thread::get_id() == m_queue->threadId || m_queue->io.stopped()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    // Capturing the task by reference relies on result.get() blocking until the task has run.
    asio::post(m_queue->io, [&task] { task(); });
    return result.get();
}

void HXManager::post(std::function<void()> task) {
    asio::post(m_queue->io, std::move(task));
}

void HXManager::flush() {
    // An empty task waited for means every task queued before it has run.
    runSync([] {});
}

// ---- requests

void HXManager::connectWithConfig(const json& startConfig, const json& cn2) {
    // A second start waits for the whole first sequence, including the bounded wait for the
    // previous run.
    std::lock_guard<std::mutex> oneStartAtATime(m_startMutex);
    json config = startConfig;
    // The id is taken from a copy, leaving the caller's document untouched.
    const std::string runId = takeRunId(config);
    // The engine takes one start at a time. A run still going is stopped as
    // the user's stop would, so that its tun, routes and DNS are undone
    // before the new document's; a run ending after a stop ends first. Its
    // "IDLE" de-initialises the bridge, which must not hit the new run.
    if (m_adapter->isEngineRunning()) {
        // A run the user already stopped is not stopped twice; only the wait below applies.
        if (accStatus() != kAccStoppedByUser) {
            helperLog("rqk-helper: start while a run is going, stopping that run first");
            disconnect();
        }
        if (!m_adapter->waitForEngineStop(m_settings.engineStopWait)) {
            helperLog("rqk-helper: previous run still ending, start refused");
            // The refusal answers this start alone, every time: the run still
            // ending keeps its status and its last event name, so that neither
            // an earlier refusal nor that run's own failure silences this one.
            runSync([this, &runId] {
                postStatus(kAccIdle, runId, "CONNECT_FAILED", -1, "previous run still ending");
            });
            return;
        }
        // Drains the ending run's queued events, such as its IDLE, before the new run's state is
        // set.
        flush();
    }
    // The new run's state is set in one queued task, so no engine event sees a mix. CONNECTING is
    // posted under the new run id before the engine starts.
    runSync([&] {
        m_wormhole.clearAll();
        m_runId = runId;
        m_accStatus = kAccConnecting;
        m_eventName.clear();
        doPostStatusChange(std::nullopt, 0, "");
        // Non-object documents are stored as null and add nothing to the merged document.
        m_accConfig = config.is_object() ? std::make_unique<json>(config) : nullptr;
        m_cn2Config = cn2.is_object() ? std::make_unique<json>(cn2) : nullptr;
        m_adapter->connectWithConfig(doGetAccAllConfig());
    });
}

void HXManager::disconnect() {
    // The stop status is posted under the id of the run being stopped, before its documents are
    // cleared.
    runSync([&] {
        m_adapter->disconnect();
        m_accStatus = kAccStoppedByUser;
        doPostStatusChange(std::nullopt, 0, "");
        m_accConfig.reset();
        m_cn2Config.reset();
        m_currentIP.reset();
        doStopListen();
        m_isCheckTimeout = false;
    });
}

std::optional<json> HXManager::getMessageObj(const std::string& identifier) {
    // Channel reads and clears go straight to the MessageChannel, not through the queue.
    return m_wormhole.read(identifier);
}

std::string HXManager::getVpnGw4Address() {
    return m_adapter->getVpnGw4Address();
}

void HXManager::clearMessage() {
    m_wormhole.clearAll();
}

json HXManager::getAccAllConfig() {
    return runSync([this] { return doGetAccAllConfig(); });
}

std::optional<json> HXManager::getCn2ConfigDict() {
    return runSync([this] { return doGetCn2ConfigDict(); });
}

int64_t HXManager::accStatus() {
    return runSync([this] { return m_accStatus; });
}

std::string HXManager::eventName() {
    return runSync([this] { return m_eventName; });
}

// Without a running engine it returns true at once. Otherwise only the stop runs on the queue and
// the wait happens outside it, so the engine's closing events can still be queued; flush then
// handles them.
bool HXManager::stopEngineForExit() {
    if (!m_adapter->isEngineRunning()) return true;
    helperLog("rqk-helper: last connection gone while accelerating, stopping the engine");
    runSync([this] { m_adapter->disconnect(); });
    bool stopped = m_adapter->waitForEngineStop(m_settings.engineStopWait);
    if (!stopped) helperLog("rqk-helper: the engine did not stop in time");
    flush();
    return stopped;
}

json HXManager::doGetAccAllConfig() {
    json all = json::object();
    if (m_accConfig) {
        helperLog("startConfig:%s", dumpMasked(*m_accConfig).c_str());
        // Start-document keys are copied first and cn2 keys after, so on a shared key the cn2
        // value wins.
        for (auto it = m_accConfig->begin(); it != m_accConfig->end(); ++it) all[it.key()] = it.value();
    }
    if (auto cn2 = doGetCn2ConfigDict())
        for (auto it = cn2->begin(); it != cn2->end(); ++it) all[it.key()] = it.value();
    return all;
}

std::optional<json> HXManager::doGetCn2ConfigDict() {
    if (!m_cn2Config) return std::nullopt;
    json copy = *m_cn2Config;
    std::string address = m_settings.localIp();
    if (address.empty()) address = "0.0.0.0";
    std::vector<std::string> dns = m_settings.systemDns();
    if (dns.empty()) dns.push_back("0.0.0.0");
    json server = {
        {"localaddress", address}, {"mark", 0}, {"localdnsservers", dns}, {"localdnsserver", dns.front()}};
    // The computed block replaces any "local" key the caller's cn2 document held.
    copy["local"] = json{{"server", server}};
    helperLog("diverConfig:%s", dumpMasked(copy).c_str());
    return copy;
}

// ---- engine callbacks

void HXManager::clientEvent(int64_t status, const std::string& name, int64_t code,
                            const std::string& message) {
    // Engine threads only queue the event; the arguments are copied into the task.
    post([this, status, name, code, message] { doClientEvent(status, name, code, message); });
}

void HXManager::doClientEvent(int64_t status, const std::string& name, int64_t code,
                              const std::string& message) {
    std::string previous = m_eventName;
    m_eventName = name;
    // Statuses from kEngineConnecting to kEngineConfigVpn count as connecting, and CONNECTED
    // starts the network watch. Every other known status makes the status idle: IDLE also
    // de-initialises the bridge, and statuses at or above kEngineForceOffline stop the engine.
    // Unknown events change only the name.
    if (status >= kEngineConnecting && status <= kEngineConfigVpn) {
        m_accStatus = kAccConnecting;
    } else if (status == kEngineConnected) {
        doStartListen();
        m_accStatus = kAccConnected;
    } else if (status != kEngineUnknownEvent) {
        m_accStatus = kAccIdle;
        if (status == kEngineIdle) {
            m_adapter->deInitial();
            doStopListen();
        } else if (status >= kEngineForceOffline) {
            m_adapter->disconnect();
            doStopListen();
        }
    }
    // Only a change of event name posts a status, so a repeated event posts once. The time-out
    // check is cleared unless the status is connecting.
    if (name != previous) {
        if (m_accStatus != kAccConnecting) m_isCheckTimeout = false;
        doPostStatusChange(name, code, message);
    }
}

void HXManager::clientLogMessage(const std::string& text) {
    if (text.empty()) return;
    // Masked once, the same text goes to the log and to the channel.
    std::string masked = maskSecrets(text);
    helperLog("日志：%s", masked.c_str());
    post([this, masked] { m_wormhole.post(masked, kAccLogMessageNotification); });
}

void HXManager::clientAccParamsMessage(const std::string& text) {
    if (text.empty()) return;
    post([this, text] { m_wormhole.post(text, kAccConfigParamsNotification); });
}

void HXManager::clientPingData(const std::string& text) {
    // Parsing without exceptions turns malformed text into a non-object, which is ignored; only
    // DELAY_DETECTION_CURRENT events are forwarded.
    auto j = json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    auto it = j.find("eventName");
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>() != "DELAY_DETECTION_CURRENT")
        return;
    helperLog("ping: %s", maskSecrets(text).c_str());
    post([this, j] { m_wormhole.post(j, kAccPingResultNotification); });
}

void HXManager::clientConsoleEventName(const std::string& name, const std::string& message) {
    json event = json::object();
    // Only the two share events get a type and the message's fields, which may overwrite "type";
    // any other name posts an empty object.
    if (name == "REPORT_MAC_SHARE_START")
        event["type"] = 1;
    else if (name == "REPORT_MAC_SHARE_DEVICE_STATE")
        event["type"] = 2;
    else {
        post([this, event] { m_wormhole.post(event, kAccConsoleEventNotification); });
        return;
    }
    auto j = json::parse(message, nullptr, false);
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) event[it.key()] = it.value();
    post([this, event] { m_wormhole.post(event, kAccConsoleEventNotification); });
}

void HXManager::clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                         const std::string& area, bool isTry) {
    json data = {{"code", code}, {"msg", msg}, {"ip", ip}, {"area", area}, {"isTry", isTry}};
    post([this, data] { m_wormhole.post(data, kAccUploadDataNotification); });
}

void HXManager::postStatusChange(const std::string& name, int64_t code, const std::string& message) {
    post([this, name, code, message] { doPostStatusChange(name, code, message); });
}

void HXManager::doPostStatusChange(const std::optional<std::string>& name, int64_t code,
                                   const std::string& message) {
    postStatus(m_accStatus, m_runId, name, code, message);
}

void HXManager::postStatus(int64_t status, const std::string& runId, const std::optional<std::string>& name,
                           int64_t code, const std::string& message) {
    // Keys are added only when set. An empty run id or name, a zero code or an empty message
    // leaves its key out, so status alone posts {"status":n}.
    json payload = {{"status", status}};
    if (!runId.empty()) payload[kRunIdKey] = runId;
    if (name && !name->empty()) payload["eventName"] = *name;
    if (code != 0) payload["code"] = code;
    if (!message.empty()) payload["message"] = maskSecrets(message);
    helperLog("rqk-helper: post %s %s", kAccStatusChangeMessageNotification,
              payload.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    m_wormhole.post(payload, kAccStatusChangeMessageNotification);
}

void HXManager::postVPNLogMessage(const std::string& text) {
    post([this, text] {
        // The timer keeps itself alive through its handler's capture; the text is posted after
        // logPostDelay only if the wait ends without error.
        auto timer = std::make_shared<asio::steady_timer>(m_queue->io, m_settings.logPostDelay);
        timer->async_wait([this, timer, text](const boost::system::error_code& ec) {
            if (!ec) m_wormhole.post(maskSecrets(text), kAccLogMessageNotification);
        });
    });
}

// ---- network-change watch

void HXManager::startListenNetworkChange() {
    runSync([this] { doStartListen(); });
}

void HXManager::stopListenNetworkChange() {
    runSync([this] { doStopListen(); });
}

void HXManager::doStartListen() {
    if (!m_internetReachability->start()) helperLog("rqk-helper: cannot watch network changes");
    // The address at start becomes the reference later changes are compared with.
    m_currentIP = m_settings.localIp();
}

void HXManager::doStopListen() {
    m_internetReachability->stop();
}

void HXManager::networkStatusChanged() {
    post([this] { doNetworkStatusChanged(); });
}

void HXManager::doNetworkStatusChanged() {
    std::string address = m_settings.localIp();
    if (!m_currentIP || m_currentIP->empty() || *m_currentIP == address) return;
    std::string text = "网络切换ip:" + *m_currentIP + "=>ip:" + address;
    helperLog("%s", text.c_str());
    postVPNLogMessage("网络切换->加速断开===详细信息：" + text);
    m_currentIP = address;
}

// ---- unused operations

void HXManager::timeoutAction() {
    post([this] {
        // Acts only while m_isCheckTimeout is set and clears it, so one time-out reports once.
        if (!m_isCheckTimeout) return;
        const std::string note = "连接状态：超时未回复";
        helperLog("%s", note.c_str());
        m_wormhole.post(note, kAccLogMessageNotification);
        doClientEvent(11, "CONNECT_FAILED", -1, "连接超时");
        m_isCheckTimeout = false;
    });
}

void HXManager::reconnect() {
    postVPNLogMessage("网络切换，开始重连");
    // An absent cn2 document is passed on as an empty object.
    post([this] { m_adapter->startCn2WithConfig(doGetCn2ConfigDict().value_or(json::object())); });
}

}  // namespace helper
