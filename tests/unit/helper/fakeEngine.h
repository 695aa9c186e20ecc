// An engine client for the helper's tests: records the front's calls and lets
// the test raise events and log lines; start blocks like the real one until
// stop (or returns at once when told to fail).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/client/vpnClientBase.h"
#include "engine/flow/uploadEvent.h"
#include "helper/hxProxyClient.h"

namespace hxtest {

// Every recorded call and every flag below is guarded by m_mutex. Events go out through the upload
// callback given at construction, always with that mutex released.
class FakeEngine : public hxproxy::VpnClientBase {
public:
    explicit FakeEngine(hxproxy::UploadCallback callback) : m_callback(std::move(callback)) {}

    // The StartCallback argument is ignored. Each start records its call, its config and the
    // builder, so a test can inspect what the front handed over.
    bool start(std::string& config, hxproxy::TunBuilderBase* builder, const StartCallback&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_calls.push_back("start");
        m_configs.push_back(config);
        m_builder = builder;
        // A failing start raises CONFIG_VPN_FAILED with code 201010 and returns false without ever
        // counting as running.
        if (m_failStart) {
            lock.unlock();
            raise("CONFIG_VPN_FAILED", 201010);
            return false;
        }
        // Any stop recorded before this start is cleared here. A caller that stopped early must
        // therefore stop again once the run is up, or start stays blocked.
        m_stopRequested = false;
        // The lock is released around each raise because the callback may call back into this
        // engine, and std::mutex is not recursive.
        lock.unlock();
        raise("CONNECTING");
        lock.lock();
        m_running = true;
        m_changed.notify_all();
        // Waits at most 10 seconds for a stop with no hold in force. On timeout the run ends just
        // as if it had been stopped, still raising IDLE and returning true.
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_stopRequested && !m_hold; });
        m_running = false;
        lock.unlock();
        raise("IDLE");
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("stop");
        m_stopRequested = true;
        m_changed.notify_all();
    }
    // The hook runs before the lock is taken, so a hook that blocks does not keep calls() or
    // waitRunning from answering in the meantime.
    void initial(const LogCallback& log) override {
        if (m_beforeInitial) m_beforeInitial();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("initial");
        m_log = log;
    }
    // The comma operator records the call, then yields true.
    bool pause() override { return record("pause"), true; }
    bool resume(const std::string&) override { return record("resume"), true; }
    bool startDivert(const std::string& config) override {
        record("startDivert:" + config);
        return !m_refuseDivert;
    }
    void deInitial() override { record("deInitial"); }
    hxproxy::ConnectInfo getConnectInfo() override {
        record("getConnectInfo");
        hxproxy::ConnectInfo info;
        info.vgw4 = "10.8.0.1";
        return info;
    }
    void switchCn2Download(bool) override {}
    void addGame(const std::string&) override {}
    void deleteGame(const std::string&) override {}
    void setConfig(const std::string&) override {}
    void handleCommand(hxproxy::EngineCommand&) override {}

    // Delivers one event synchronously on the caller's thread. The code defaults to 0, and message
    // and extra default to empty.
    void raise(const std::string& name, uint32_t code = 0, const std::string& message = "",
               const std::string& extra = "") {
        hxproxy::UploadEvent e;
        e.eventName = name;
        e.code = code;
        e.message = message;
        e.extra = extra;
        m_callback(e);
    }
    // The callback is copied under the lock and called outside it. Before initial there is no
    // callback, so the line is dropped.
    void log(const std::string& line) {
        LogCallback cb;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            cb = m_log;
        }
        if (cb) cb(line);
    }
    // True once a start sits between its CONNECTING and its IDLE. False if that does not happen
    // within 5 seconds.
    bool waitRunning() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_running; });
    }
    // Returns copies, so a test can inspect them while the engine keeps recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> configs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_configs;
    }
    hxproxy::TunBuilderBase* builder() { return m_builder; }
    void failStart() { m_failStart = true; }
    // Runs on the start's thread before the engine is initialised.
    void beforeInitial(std::function<void()> hook) { m_beforeInitial = std::move(hook); }
    void refuseDivert(bool refuse) { m_refuseDivert = refuse; }
    // A run that takes its time to end after a stop, until released.
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    hxproxy::UploadCallback m_callback;
    std::function<void()> m_beforeInitial;
    LogCallback m_log;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_configs;
    hxproxy::TunBuilderBase* m_builder = nullptr;
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_hold = false;
    // Atomic because a test may set them on its own thread while a start or divert reads them on
    // another.
    std::atomic<bool> m_failStart{false};
    std::atomic<bool> m_refuseDivert{false};
};

// Makes fake engines and keeps every one it made.
class FakeEngineFactory {
public:
    // Each engine made gets failStart if failStarts was already called, plus a hook that blocks
    // its initial while holding is on. The lambda captures this, so the factory must outlive every
    // bridge that calls it.
    helper::EngineFactory factory() {
        return [this](hxproxy::UploadCallback cb) -> std::shared_ptr<hxproxy::VpnClientBase> {
            auto e = std::make_shared<FakeEngine>(std::move(cb));
            if (m_failStarts) e->failStart();
            e->beforeInitial([this] {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_holdInitial) return;
                m_held = true;
                m_heldChanged.notify_all();
                // Parks for at most 10 seconds; after that the initial goes ahead even without a
                // release.
                m_heldChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !m_holdInitial; });
                m_held = false;
            });
            // The engine is stored only after its hook is installed, so engine(i) never hands out
            // one without the hook.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_engines.push_back(e);
            return e;
        };
    }
    // Returns nullptr for an index whose engine has not been made yet.
    std::shared_ptr<FakeEngine> engine(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_engines.size() ? m_engines[i] : nullptr;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_engines.size();
    }
    void failStarts() { m_failStarts = true; }
    // The next engines stop before their initial, that is before the start
    // reaches them, until released.
    void holdBeforeInitial() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is read when an engine's initial runs, not when the engine is made.
        m_holdInitial = true;
    }
    bool waitHeld() {
        // True once some engine is parked in its hook, false after 5 seconds without one.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_heldChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_held; });
    }
    void releaseInitial() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdInitial = false;
        m_heldChanged.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_heldChanged;
    bool m_holdInitial = false;
    bool m_held = false;
    std::vector<std::shared_ptr<FakeEngine>> m_engines;
    bool m_failStarts = false;
};

}  // namespace hxtest
