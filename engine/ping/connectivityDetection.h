// Which ports of a list of destinations can be reached, by TCP and UDP
// connectivity pings and ICMP pings, run on an event loop and a thread of its
// own with a bounded number in flight. Every result text goes to the
// callback on that thread as it arrives, then {"isFinish":true} once.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "engine/ping/detectionBase.h"
#include "engine/ping/pingBase.h"

namespace boost::asio {
class io_context;
}

namespace proxyPing {

class ConnectivityDetection : public DetectionBase,
                              public std::enable_shared_from_this<ConnectivityDetection> {
public:
    static constexpr uint8_t kDefaultPingTimes = 3;
    static constexpr uint32_t kDefaultSessionSize = 20;

    ConnectivityDetection();
    // Stops and joins a detection its owner did not stop; on its own thread
    // the thread is let go instead.
    ~ConnectivityDetection() override;

    void start(const std::string& request) override;
    // No result is delivered once this returns.
    void stop() override;
    bool isFinished() override;

    void onPingResult(const std::string& result, std::shared_ptr<PingBase> ping);

private:
    void createPings(const std::string& request);
    void addPing(std::shared_ptr<PingBase> ping);
    void deliver(const std::string& text);
    void finish(const std::shared_ptr<PingBase>& ping);
    void startNext();
    void stopAll();

    uint8_t m_pingTimes = kDefaultPingTimes;
    uint32_t m_pingSessionSize = kDefaultSessionSize;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::set<std::shared_ptr<PingBase>> m_pings;
    std::shared_ptr<std::thread> m_thread;
    std::list<std::shared_ptr<PingBase>> m_pendingPings;
    // Pings not yet handled, readable from the owner's thread.
    std::atomic<size_t> m_unfinished{0};
    std::atomic<bool> m_stopped{false};
};

}  // namespace proxyPing
