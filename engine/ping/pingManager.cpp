/*
 * Builds the JSON request of a connectivity probe and runs each probe on a thread of its own,
 * which here only reports one finish message. The result callback is read under the mutex, so stop
 * can clear it while a run is active. Expected order: construct, startPing once, then stop, which
 * the destructor also calls.
 */
#include "engine/ping/pingManager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace proxyPing {

PingManager::PingManager(ResultCallback callback) : m_callback(std::move(callback)) {}

PingManager::~PingManager() {
    stop();
}

// The trailing flag is ignored. The result has the shape
// {"type":"connectivity","destAddress":[{"ip":…,"protocol":…,"ports":[…]}]}, with ports written in
// the given order.
std::string PingManager::buildConnectivityConfig(const std::string& address,
                                                 const std::vector<uint16_t>& ports,
                                                 const std::string& protocol, bool) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String("connectivity");
    w.Key("destAddress");
    w.StartArray();
    w.StartObject();
    w.Key("ip");
    w.String(address.c_str(), rapidjson::SizeType(address.size()));
    w.Key("protocol");
    w.String(protocol.c_str(), rapidjson::SizeType(protocol.size()));
    w.Key("ports");
    w.StartArray();
    for (uint16_t p : ports) w.Uint(p);
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return text.GetString();
}

void PingManager::startPing(const std::string&) {
    std::lock_guard lock(m_mutex);
    // After stop has taken the thread a new run may start, but its callback was cleared and it
    // reports nothing.
    if (m_thread.joinable()) return;  // one run per manager
    m_thread = std::thread([this] {
        // The callback is copied under the lock and called without it, so a callback that calls
        // isFinished or stop cannot deadlock on m_mutex.
        ResultCallback callback;
        {
            std::lock_guard lock(m_mutex);
            callback = m_callback;
        }
        if (callback) callback(R"({"isFinish":true})");
        // m_finished turns true only after the callback returns, so isFinished reads false while
        // the finish is being handled.
        std::lock_guard lock(m_mutex);
        m_finished = true;
    });
}

bool PingManager::isFinished() {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void PingManager::stop() {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_callback = nullptr;
        thread = std::move(m_thread);
    }
    // Joining from the probe thread itself would fail, for example when the callback leads to
    // stop, so that case detaches instead.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    else if (thread.joinable())
        thread.detach();
}

}  // namespace proxyPing
