// Connectivity probes of relay ports. This form probes nothing: every run
// finishes at once without port results, so callers keep their port lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxyPing {

class PingManager : public std::enable_shared_from_this<PingManager> {
public:
    // Called on the probe thread with one JSON text per result.
    using ResultCallback = std::function<void(const std::string&)>;

    explicit PingManager(ResultCallback callback);
    ~PingManager();
    PingManager(const PingManager&) = delete;
    PingManager& operator=(const PingManager&) = delete;

    // The request of a "connectivity" probe of one destination.
    std::string buildConnectivityConfig(const std::string& address, const std::vector<uint16_t>& ports,
                                        const std::string& protocol, bool flag);
    // Runs the probes of the request on a thread of its own; the callback
    // never runs inside this call.
    void startPing(const std::string& request);
    bool isFinished();
    // Waits for the probe thread and drops the callback.
    void stop();

private:
    std::mutex m_mutex;
    ResultCallback m_callback;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace proxyPing
