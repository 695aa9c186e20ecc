// Checks one UDP port of a relay node: the node answers the scrambled
// time-stamp echo. Each retry takes a new socket. Reports exactly one result.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ping/udpPing.h"

namespace proxyPing {

class UdpConnectivityPing : public UdpPing {
public:
    static constexpr int64_t kTimeoutMs = 500;

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint16_t port,
              ResultCallback callback, uint8_t pingTimes);
    bool start() override;
    void stop() override;

    void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) override;
    void onRecvTimeout(const boost::system::error_code& error) override;

    std::string buildResult(const std::string& errorMessage) const;

private:
    void sendRequest();
    void armTimer();
    void reportResult(const std::string& errorMessage);

    ResultCallback m_callback;
    uint32_t m_sendTime = 0;
    uint32_t m_requestLength = 0;
    bool m_success = false;
    uint32_t m_remainingAttempts = 0;
    uint64_t m_timerGeneration = 0;
};

}  // namespace proxyPing
