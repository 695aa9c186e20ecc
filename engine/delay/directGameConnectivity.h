// Whether a game server answers an ICMP echo directly: one pinger, whose
// first result is reported once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class Pinger;

class DirectGameConnectivity : public std::enable_shared_from_this<DirectGameConnectivity> {
public:
    using Callback = std::function<void(bool reachable, const std::string& ip)>;
    static constexpr uint32_t kIntervalMs = 1500;

    // Throws when the pinger's socket cannot be adopted.
    DirectGameConnectivity(boost::shared_ptr<boost::asio::io_context> io, const std::string& ip);
    ~DirectGameConnectivity();

    void start(Callback callback);
    void onPingResult(int64_t delay);
    void stop();

private:
    std::string m_ip;
    std::shared_ptr<Pinger> m_pinger;
    Callback m_callback;
};

}  // namespace hxproxy
