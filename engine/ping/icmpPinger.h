// The ICMP implementation of Pinger: resolves its target, sends one echo
// request carrying the engine's probe marker per interval, matches replies by
// identifier and sequence number and keeps running statistics and a window
// of the last 1200 delays. Runs on the engine's loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/ping/pinger.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class IcmpPinger : public Pinger, public std::enable_shared_from_this<IcmpPinger> {
public:
    static constexpr size_t kRequestSize = 18;
    static constexpr size_t kWindow = 1200;

    // Opens the socket, tied to the uplink unless an interface is named;
    // throws std::runtime_error when it cannot be adopted.
    IcmpPinger(boost::shared_ptr<boost::asio::io_context> io, std::string target, uint32_t intervalMs,
               const std::string& interfaceName = {});
    ~IcmpPinger() override;

    void start(std::function<void(int)> callback) override;
    void stop() override;
    bool isRunning() override;
    std::string getProtocol() override { return "icmp"; }
    std::string getTarget() override;
    uint16_t getPort() override { return 0; }
    uint32_t getInterval() override { return m_interval; }
    bool isSendOnly() override { return false; }
    PingStatistics getStatistics() override { return m_statistics; }
    std::deque<int>& getDelays() override { return m_delays; }

    static std::array<uint8_t, kRequestSize> buildRequest(uint16_t identifier, uint16_t sequence);
    // An echo reply to the request with this identifier and sequence number.
    static bool accepts(std::span<const uint8_t> datagram, uint16_t identifier, uint16_t sequence);
    // Books one accepted reply's delay (already clamped to at least 1 ms).
    void recordSample(int delay);

private:
    struct Impl;

    void onResolved(bool failed, int code, const std::string& message);
    void send();
    void armInterval();
    void onInterval(bool failed, int code, const std::string& message);
    void receive();
    void onReceive(size_t length, bool failed, int code, const std::string& message);

    std::unique_ptr<Impl> m_impl;
    std::string m_target;
    uint32_t m_interval;
    std::function<void(int)> m_callback;
    std::shared_ptr<AsioTimer> m_timer;
    uint16_t m_identifier = 0;
    uint16_t m_sequence = 0;
    int64_t m_sendTime = 0;
    bool m_replied = false;
    uint64_t m_delaySum = 0;
    std::deque<int> m_delays;
    PingStatistics m_statistics;
};

}  // namespace hxproxy
