// The control sessions' front door to connectivity detections: takes a JSON
// ping request, runs the matching detection and forwards every result text
// to the owner's callback; on the owner's loop when one is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace boost::asio {
class io_context;
}

namespace proxyPing {

class DetectionBase;

class PingManager : public std::enable_shared_from_this<PingManager> {
public:
    using ResultCallback = std::function<void(const std::string&)>;

    // Results reach the callback on the detections' threads.
    explicit PingManager(ResultCallback callback);
    // Results are posted to `loop` and reach the callback there; none after stop.
    PingManager(boost::shared_ptr<boost::asio::io_context> loop, ResultCallback callback);
    ~PingManager();
    PingManager(const PingManager&) = delete;
    PingManager& operator=(const PingManager&) = delete;

    // {"type":"connectivity","destAddress":[{"ip":A,"protocol":R,"ports":[...],"isPublic":B}]}
    static std::string buildConnectivityConfig(const std::string& address, const std::vector<uint16_t>& ports,
                                               const std::string& protocol, bool isPublic);
    void startPing(const std::string& request);
    bool isFinished();
    // Stops and joins every detection; nothing reaches the callback afterwards.
    void stop();

    void onDetectionResult(const std::string& result);

private:
    void deliver(const std::string& result);

    std::set<std::shared_ptr<DetectionBase>> m_detections;
    ResultCallback m_callback;
    boost::shared_ptr<boost::asio::io_context> m_loop;
    std::atomic<bool> m_stopped{false};
};

}  // namespace proxyPing
