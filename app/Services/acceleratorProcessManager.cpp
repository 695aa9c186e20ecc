/*
 * Drives the acceleration session through the privileged helper: connect checks the helper's
 * installation, startAcceleration tags the config with a fresh run id, and the stops send
 * disconnects. Helper callbacks and channel doorbells become main-queue work. A doorbell fetches
 * that identifier's message through the helper proxy, and statuses of the current run reach
 * handleStatusChange after a short delay. handleStatusChange sets the status and drives the
 * duration timer, the delegates and a delayed flag reset. Every deferred block holds a weak copy
 * of life_, which the destructor resets first, so anything queued earlier then does nothing.
 */
#include "app/Services/acceleratorProcessManager.h"

#include <QString>
#include <QUuid>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "KRLog/Classes/krLogManager.h"
#include "app/Services/lmDataUploadManager.h"
#include "app/Services/lmMacLogManager.h"
#include "app/Services/privilegedHelperManager.h"
#include "helper/messageChannel.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsTimer.h"
#include "platform/appkit/nsUserDefaults.h"

namespace hxapp {

using appkit::MainQueue;
namespace {

// Fractional seconds are kept here; storedStartTime truncates them when it reads the stored value
// back.
double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Truncates the stored double to whole seconds. Any value that is not a number reads as 0, which
// accDurationTimerDown treats as no start.
std::int64_t storedStartTime(appkit::NSUserDefaults& defaults) {
    QJsonValue v = defaults.objectForKey(AcceleratorProcessManager::kGameAccStartTime);
    return v.isDouble() ? static_cast<std::int64_t>(v.toDouble()) : 0;
}

}  // namespace

// Built on first use with an empty channel directory, so its listener starts only with the first
// connect.
AcceleratorProcessManager& AcceleratorProcessManager::shared() {
    static AcceleratorProcessManager manager(PrivilegedHelperManager::shared(), std::string(),
                                             appkit::NSUserDefaults::standardUserDefaults());
    return manager;
}

AcceleratorProcessManager::AcceleratorProcessManager(PrivilegedHelperManager& helper,
                                                     std::string channelDirectory,
                                                     appkit::NSUserDefaults& defaults)
    : wallClock(systemSeconds),
      helper_(helper),
      defaults_(defaults),
      channelDirectory_(std::move(channelDirectory)) {
    // The VPN log is set up (and the last run's emptied) before this manager's first line: a helper
    // line may come before anything else in the application has touched the logs.
    LMMacLogManager::shared();
    // The helper's blocks are installed at once, before any channel listens, so a crash, failed
    // install or cancel is heard from construction on.
    listenChannelMessages();
    if (!channelDirectory_.empty()) startListening();
}

AcceleratorProcessManager::~AcceleratorProcessManager() {
    // Resetting life_ first expires every weak copy, so main-queue blocks this manager already
    // queued return without touching it.
    life_.reset();
    if (channel_) channel_->stop();
    if (accTimer_) accTimer_->invalidate();
    // The helper's blocks capture this; they are dropped so the helper keeps no callbacks into
    // this manager.
    helper_.carchBlock = nullptr;
    helper_.cancelBlock = nullptr;
    helper_.installFailBlock = nullptr;
    helper_.connectionSuccessBlock = nullptr;
}

void AcceleratorProcessManager::addDelegate(
    const std::shared_ptr<AcceleratorProcessManagerDelegate>& delegate) {
    // Duplicates are found by comparing live pointers. Expired entries stay in the list, and
    // notifyDelegates skips them.
    for (auto& d : delegates_)
        if (d.lock() == delegate) return;
    delegates_.push_back(delegate);
}

// Each delegate is called in its own main-queue block, never inline. The block checks both the
// manager's life and the delegate's, since either may be gone before it runs.
void AcceleratorProcessManager::notifyDelegates(
    const std::function<void(AcceleratorProcessManagerDelegate&)>& call) {
    std::weak_ptr<int> life = life_;
    for (auto& weak : delegates_) {
        if (weak.expired()) continue;
        MainQueue::async([weak, life, call] {
            if (life.expired()) return;
            if (auto d = weak.lock()) call(*d);
        });
    }
}

void AcceleratorProcessManager::listenChannelMessages() {
    std::weak_ptr<int> life = life_;

    // Each helper block only posts its work to the main queue, where the status machine's state is
    // kept.
    helper_.carchBlock = [this, life] {
        MainQueue::async([this, life] {
            if (life.expired()) return;
            appendHelperLog(nlohmann::json{{"message", "加速子进程崩溃或者关闭"}});
            // The engine went with the helper: nothing of that run can report or be stopped.
            runId_.clear();
            runMayRun_ = false;
            // While an attempt is under way, this off reaches the delegates even if the status was
            // already off.
            handleStatusChange(EAcceleratorStatus::off, "CRASH", std::nullopt);
        });
    };
    helper_.installFailBlock = [this, life] {
        MainQueue::async([this, life] {
            if (life.expired()) return;
            appendHelperLog(nlohmann::json{{"message", "加速子进程安装失败"}});
            handleStatusChange(EAcceleratorStatus::off, "ADMIN_FAIL", std::nullopt);
        });
    };
    helper_.cancelBlock = [this, life] {
        MainQueue::async([this, life] {
            if (life.expired()) return;
            // The cancellation ends the attempt on its own: the off that follows is no failure.
            attemptUnderWay_ = false;
            // The cancellation is queued for the delegates before the off status is.
            notifyDelegates([](AcceleratorProcessManagerDelegate& d) { d.accAuthorizationCancelled(); });
            appendHelperLog(nlohmann::json{{"message", "用户主动取消授权"}});
            // With attemptUnderWay_ already false, an off while the status is off returns early
            // without notifying, so only the cancellation is heard. From on or connecting, the off
            // is notified as usual.
            handleStatusChange(EAcceleratorStatus::off, "ADMIN_FAIL", std::nullopt);
        });
    };
}

void AcceleratorProcessManager::startListening() {
    // Called from the constructor and from each connect; only the first call builds the listener.
    if (channel_) return;
    // The directory is taken from the helper's paths the first time listening is needed.
    if (channelDirectory_.empty()) channelDirectory_ = helper_.paths().channelDirectory;
    channel_ = std::make_unique<helper::MessageChannelListener>(channelDirectory_);
    // Each route pairs a doorbell identifier with a captureless handler. For the last two routes
    // the message is still fetched, then dropped.
    struct Route {
        const char* identifier;
        void (*handle)(AcceleratorProcessManager&, const nlohmann::json&);
    };
    static const Route routes[] = {
        {helper::kAccConsoleEventNotification,
         [](AcceleratorProcessManager& m, const nlohmann::json& p) { m.handleConsoleEvent(p); }},
        {helper::kAccConfigParamsNotification,
         [](AcceleratorProcessManager&, const nlohmann::json& p) { appendHelperLog(p); }},
        {helper::kAccLogMessageNotification,
         [](AcceleratorProcessManager&, const nlohmann::json& p) { appendHelperLog(p); }},
        {helper::kAccStatusChangeMessageNotification,
         [](AcceleratorProcessManager& m, const nlohmann::json& p) { m.handleHelperStatus(p); }},
        {helper::kAccPingResultNotification, [](AcceleratorProcessManager&, const nlohmann::json&) {}},
        {helper::kAccUploadDataNotification, [](AcceleratorProcessManager&, const nlohmann::json&) {}},
    };
    std::weak_ptr<int> life = life_;
    for (const Route& r : routes) {
        // Copied per route, so each listener lambda owns its identifier and handler.
        std::string id = r.identifier;
        auto handle = r.handle;
        // The doorbell rings on the listener's thread; the proxy is main-queue state.
        channel_->addListener(id, [this, life, id, handle] {
            MainQueue::async([this, life, id, handle] {
                if (life.expired()) return;
                // The doorbell carries no payload. The message is fetched by identifier, and the
                // handler runs only after the fetch's reply has been posted back to the main
                // queue.
                fetch(id, [this, handle](const nlohmann::json& payload) { handle(*this, payload); });
            });
        });
    }
    channel_->start();
}

void AcceleratorProcessManager::fetch(const std::string& identifier,
                                      std::function<void(const nlohmann::json&)> handler) {
    // Without a helper proxy, nothing is fetched for this doorbell.
    auto proxy = helper_.processHelper;
    if (!proxy) return;
    std::weak_ptr<int> life = life_;
    // The reply is posted to the main queue before the handler runs, and is dropped if the manager
    // is gone by then.
    proxy->getMessage(identifier, [life, handler = std::move(handler)](nlohmann::json payload) {
        MainQueue::async([life, handler, payload = std::move(payload)] {
            if (!life.expired()) handler(payload);
        });
    });
}

void AcceleratorProcessManager::handleHelperStatus(const nlohmann::json& payload) {
    // With no run of its own to follow, the manager ignores every status, including ones left in
    // the channel by earlier runs.
    if (runId_.empty() || !payload.is_object()) return;
    auto run = payload.find(helper::kRunIdKey);
    // Only a string run id equal to runId_ matches; a payload with no run id, or with a non-string
    // one, counts as another run's.
    if (run != payload.end() && run->is_string() && run->get_ref<const std::string&>() == runId_) {
        runStatusRead_ = true;
        return handleStatusMessage(payload);
    }
    // Another run's status read after this run's start was answered, with nothing of this run read,
    // has replaced what this run posted (the channel keeps the latest only): a start refused while the
    // run before it ended, then that run's own end. The attempt would wait for good for an answer that
    // is gone. An answer already read is on its way and ends the attempt itself.
    if (startAnswered_ && !runStatusRead_ && attemptUnderWay_)
        handleStatusChange(EAcceleratorStatus::off, "", std::nullopt);
}

void AcceleratorProcessManager::beginAttempt() {
    if (status != EAcceleratorStatus::on) dropLastRun();
}

void AcceleratorProcessManager::stopRunLeftRunning() {
    // A run whose stop this application sent is followed to its end: its IDLE brings the status off
    // and clears the stop's flags, as after any stop.
    if (status == EAcceleratorStatus::on || (isStopAcc && runMayRun_)) return;
    dropLastRun();
}

void AcceleratorProcessManager::dropLastRun() {
    // The console no longer shows this run: its statuses go unheard from now on, its stop's too.
    if (runMayRun_) sendDisconnect();
    runId_.clear();
    runMayRun_ = false;
    startAnswered_ = runStatusRead_ = false;
    // Nor does a stop of it end the next attempt as a stop would: its off would never come.
    isStopAcc = isUserStop = false;
}

void AcceleratorProcessManager::connect(std::function<void()> success) {
    // Once runId_ is cleared, handleHelperStatus ignores every status read until the next start.
    beginAttempt();
    startListening();
    KRLogManager::deleteOldAllVpnLog();
    KRLogManager::addVpn("加速状态：主进程与子进程建立连接");
    // Overwrites any earlier connect's callback, so only the latest caller hears of success.
    connectSuccessBlock = std::move(success);
    // From here on, an off ends the attempt and reaches the delegates even while the status is
    // already off.
    attemptUnderWay_ = true;
    std::weak_ptr<int> life = life_;
    // Set before the check starts: a check that ends at once must find it.
    helper_.connectionSuccessBlock = [this, life] {
        // Checked once on the calling thread and again on the main queue, since the manager may be
        // destroyed in between.
        if (life.expired()) return;
        KRLogManager::addVpn("加速状态：主进程连接子进程成功");
        MainQueue::async([this, life] {
            if (!life.expired() && connectSuccessBlock) connectSuccessBlock();
        });
    };
    helper_.checkInstall();
}

void AcceleratorProcessManager::startAcceleration(nlohmann::json config, nlohmann::json cn2) {
    // Without a helper proxy, nothing is sent and no run is named, but the duration and console
    // data below are still reset.
    if (auto proxy = helper_.processHelper) {
        // The UUID goes into the config so that the helper's statuses for this run can be matched
        // in handleHelperStatus.
        runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        runMayRun_ = true;
        startAnswered_ = runStatusRead_ = false;
        // A non-object config is sent without a run id, so none of its statuses will match runId_.
        if (config.is_object()) config[helper::kRunIdKey] = runId_;
        std::weak_ptr<int> life = life_;
        // The reply captures its own run id, so a reply for a run replaced in the meantime sets
        // nothing.
        proxy->startConfig(std::move(config), std::move(cn2), [this, life, run = runId_](const std::string&) {
            KRLogManager::addVpn("加速状态：启动加速");
            // Replies and fetched messages come in the order the helper served them.
            MainQueue::async([this, life, run] {
                if (!life.expired() && run == runId_) startAnswered_ = true;
            });
        });
    }
    accTimeInterval = 0;
    consoleShareData.reset();
    consoleStatusData.reset();
}

void AcceleratorProcessManager::sendDisconnect() {
    auto proxy = helper_.processHelper;
    if (!proxy) return;
    // Each request sent raises the count, and waiters run only once every outstanding reply is in,
    // so overlapping stops are waited out together.
    ++disconnectsPending_;
    std::weak_ptr<int> life = life_;
    proxy->disconnect([this, life](const std::string&) {
        KRLogManager::addVpn("加速状态：停止加速");
        MainQueue::async([this, life] {
            if (life.expired()) return;
            // The guard keeps the count from going below zero.
            if (disconnectsPending_ > 0) --disconnectsPending_;
            if (disconnectsPending_ == 0)
                for (auto& done : std::exchange(disconnectWaiters_, {})) done();
        });
    });
}

void AcceleratorProcessManager::onDisconnectReply(std::function<void()> done) {
    if (!done) return;
    if (disconnectsPending_ > 0)
        disconnectWaiters_.push_back(std::move(done));
    else
        MainQueue::async(std::move(done));
}

void AcceleratorProcessManager::stopAcceleration(bool userStop) {
    // Recorded even when there is no helper proxy to send the disconnect to.
    recordedStops.push_back(userStop);
    isStopAcc = true;
    isUserStop = userStop;
    std::weak_ptr<int> life = life_;
    // The report goes out a second after the disconnect is requested, and its last argument is
    // read from the defaults when it is sent, not at the stop.
    MainQueue::after(1.0, [this, life] {
        if (life.expired()) return;
        LMDataUploadManager::submitQualityReport(true, 0, "", defaults_.boolForKey(kDataUploadisNetWork));
    });
    sendDisconnect();
}

void AcceleratorProcessManager::stopAccelerationForLogout() {
    ++recordedLogoutStops;
    isStopAcc = true;
    // Its end is no failure, and may come while the next account's console shows.
    isUserStop = true;
    // Unlike a user stop, the report is sent at once, and the disconnect waits half a second.
    LMDataUploadManager::submitQualityReport(true, 0, "", defaults_.boolForKey(kDataUploadisNetWork));
    std::weak_ptr<int> life = life_;
    // Until this delayed disconnect is sent, onDisconnectReply sees no request outstanding and
    // runs its callback at once.
    MainQueue::after(0.5, [this, life] {
        if (!life.expired()) sendDisconnect();
    });
}

void AcceleratorProcessManager::handleConsoleEvent(const std::optional<nlohmann::json>& payload) {
    // Only an object whose "type" is the integer 1 is kept as the share data; any other event
    // leaves the last one in place.
    if (!payload || !payload->is_object()) return;
    auto type = payload->find("type");
    if (type != payload->end() && type->is_number_integer() && type->get<std::int64_t>() == 1)
        consoleShareData = *payload;
}

void AcceleratorProcessManager::appendHelperLog(const std::optional<nlohmann::json>& payload) {
    if (!payload || !payload->is_object()) return;
    auto it = payload->find("message");
    // A payload without a string "message" adds nothing to the log.
    if (it == payload->end() || !it->is_string()) return;
    KRLogManager::addVpn(it->get<std::string>());
}

EAcceleratorStatus AcceleratorProcessManager::statusFromHelper(std::int64_t s) {
    // The helper's numbers are mapped, not cast, because the enum's values differ. For example,
    // helper 3 becomes connecting, whose enum value is 2. Every unlisted code, 0 and 2 included,
    // means off.
    switch (s) {
        case 1:
            return EAcceleratorStatus::on;
        case 3:
            return EAcceleratorStatus::connecting;
        case 4:
            return EAcceleratorStatus::disconnecting;
        default:
            return EAcceleratorStatus::off;
    }
}

void AcceleratorProcessManager::handleStatusMessage(const std::optional<nlohmann::json>& payload) {
    // An empty object, or one without an integer "status", changes nothing; "code" and "eventName"
    // are optional.
    if (!payload || !payload->is_object() || payload->empty()) return;
    auto st = payload->find("status");
    if (st == payload->end() || !st->is_number_integer()) return;
    std::optional<std::int64_t> code;
    if (auto c = payload->find("code"); c != payload->end() && c->is_number_integer())
        code = c->get<std::int64_t>();
    std::string eventName;
    if (auto e = payload->find("eventName"); e != payload->end() && e->is_string())
        eventName = e->get<std::string>();
    EAcceleratorStatus next = statusFromHelper(st->get<std::int64_t>());
    std::weak_ptr<int> life = life_;
    // The change is applied a tenth of a second later, checked against the run id captured now.
    MainQueue::after(0.1, [this, life, run = runId_, next, eventName, code] {
        // A click, a sign-out or the helper's loss meanwhile left the run this status belongs to.
        if (!life.expired() && run == runId_) handleStatusChange(next, eventName, code);
    });
}

void AcceleratorProcessManager::handleStatusChange(EAcceleratorStatus newStatus, const std::string& eventName,
                                                   std::optional<std::int64_t> code) {
    // The status is stored before the early return below, so a repeated status still takes effect,
    // and its CONNECTED or IDLE handling still happens.
    EAcceleratorStatus old = status;
    status = newStatus;
    // Stays set until resetAccFlags clears it after an off.
    if (newStatus == EAcceleratorStatus::connecting) isStartContecting = true;
    std::weak_ptr<int> life = life_;
    if (eventName == "CONNECTED") {
        isAccSuccess = true;
        KRLogManager::addVpn("加速状态：连接成功");
    } else if (eventName == "IDLE") {
        // IDLE marks the run as over in the engine, so a later drop sends it no disconnect; the
        // helper connection is reset a second later.
        runMayRun_ = false;
        KRLogManager::addVpn("加速状态：断开连接");
        MainQueue::after(1.0, [this, life] {
            if (!life.expired()) helper_.resetConnection();
        });
    }
    // The status stays off from the connect until the helper's first status is fetched: an off then
    // (a helper gone, a start refused at once, an installation failed) still ends the attempt.
    bool endsAttempt = newStatus == EAcceleratorStatus::off && attemptUnderWay_;
    // For example, with the status off and an attempt under way, a reported off has old equal to
    // new, but endsAttempt lets the delegates hear it.
    if (newStatus == old && !endsAttempt) return;
    // Connecting and disconnecting keep the attempt open.
    if (newStatus == EAcceleratorStatus::off || newStatus == EAcceleratorStatus::on) attemptUnderWay_ = false;
    switch (newStatus) {
        case EAcceleratorStatus::off:
            stopAccTimer();
            break;
        case EAcceleratorStatus::on:
            startAccTimer();
            break;
        case EAcceleratorStatus::connecting:
        case EAcceleratorStatus::disconnecting:
            // The stored start time is cleared on the way in or out, so the next on writes a fresh
            // one.
            defaults_.removeObjectForKey(kGameAccStartTime);
            break;
    }
    EAcceleratorStatus current = status;
    notifyDelegates(
        [current, code](AcceleratorProcessManagerDelegate& d) { d.accStatusChanged(current, code); });
    // The flags are reset only if the status is still off half a second later, so a quick restart
    // keeps them.
    MainQueue::after(0.5, [this, life] {
        if (!life.expired()) resetAccFlags();
    });
}

void AcceleratorProcessManager::resetAccFlags() {
    // Does nothing while a run is on or changing.
    if (status != EAcceleratorStatus::off) return;
    isStartContecting = isStopAcc = isAccSuccess = isUserStop = false;
    accTimeInterval = 0;
    consoleShareData.reset();
    consoleStatusData.reset();
}

void AcceleratorProcessManager::startAccTimer() {
    accTimeInterval = 0;
    // The old start is removed before the check below, so the check finds none and each on writes
    // a new start.
    defaults_.removeObjectForKey(kGameAccStartTime);
    if (storedStartTime(defaults_) <= 0) {
        // Stores the double from wallClock; storedStartTime truncates it to whole seconds.
        defaults_.setObject(wallClock(), kGameAccStartTime);
        defaults_.synchronize();
    }
    std::weak_ptr<int> life = life_;
    // The timer is created on the main queue, replacing any previous one.
    MainQueue::async([this, life] {
        if (life.expired()) return;
        if (accTimer_) accTimer_->invalidate();
        accTimer_ = appkit::NSTimer::scheduledTimer(1.0, true, [this, life](appkit::NSTimer&) {
            if (!life.expired()) accDurationTimerDown();
        });
        accDurationTimerDown();  // the first tick comes at once
    });
}

void AcceleratorProcessManager::stopAccTimer() {
    std::weak_ptr<int> life = life_;
    MainQueue::async([this, life] {
        if (life.expired()) return;
        // Cleared on the main queue, like the timer's creation.
        if (accTimer_) accTimer_->invalidate();
        accTimer_.reset();
        defaults_.removeObjectForKey(kGameAccStartTime);
    });
}

std::string AcceleratorProcessManager::formatDuration(double elapsed) {
    // Negative values and NaN both become 0, since !(elapsed > 0) holds for each.
    if (!(elapsed > 0)) elapsed = 0;
    // For example, 3725.9 gives 1 hour, then 125.9/60 = 2 minutes, then 5 seconds: "01:02:05".
    // 360000 gives "100:00:00".
    auto hours = static_cast<long long>(elapsed / 3600);
    auto minutes = static_cast<long long>((elapsed - static_cast<double>(hours) * 3600) / 60);
    auto seconds = static_cast<long long>(elapsed - static_cast<double>(hours) * 3600 -
                                          static_cast<double>(minutes) * 60);
    // 64 bytes hold three long longs of up to 20 characters each, plus two colons and the
    // terminator.
    char text[64];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", hours, minutes, seconds);
    return text;
}

void AcceleratorProcessManager::accDurationTimerDown() {
    std::int64_t start = storedStartTime(defaults_);
    // With no stored start, or one below 1, no duration is shown.
    if (start < 1) return;
    // The start is truncated down to whole seconds, so the elapsed time can read up to a second
    // more than the run's true length.
    double elapsed = wallClock() - static_cast<double>(start);
    std::string text = formatDuration(elapsed);
    notifyDelegates([text](AcceleratorProcessManagerDelegate& d) { d.accDurationChanged(text); });
    // Keeps the fractional seconds that the text drops.
    accTimeInterval = elapsed;
}

}  // namespace hxapp
