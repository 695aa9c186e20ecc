// Watches whether a target answers a UDP probe every 2 seconds and reports
// only the changes between reachable and unreachable (reachable at first).
//
// Threads: the engine's loop only. Created shared: the cycle holds it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/ping/pingBase.h"

namespace boost::asio {
class io_context;
}
namespace proxyPing {
class PingProxy;
}

namespace hxproxy {

class AsioTimer;

class NetworkReachableDetection : public std::enable_shared_from_this<NetworkReachableDetection> {
public:
    static constexpr int64_t kCycleTicks = 2048;  // 2 s of the engine clock

    NetworkReachableDetection(boost::shared_ptr<boost::asio::io_context> io,
                              std::function<void(bool)> callback);
    ~NetworkReachableDetection();
    NetworkReachableDetection(const NetworkReachableDetection&) = delete;
    NetworkReachableDetection& operator=(const NetworkReachableDetection&) = delete;

    void start(const std::string& address, uint16_t port, const std::string& extra);
    // Final.
    void stop();
    bool onPingCallback(int32_t id, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE kind);

private:
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<proxyPing::PingProxy> m_pingProxy;
    std::function<void(bool)> m_callback;
    uint32_t m_nextSeq = 0;
    std::atomic<bool> m_unreachable{false};
};

}  // namespace hxproxy
