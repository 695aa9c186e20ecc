// Checks one UDP port of a relay node: the node answers the scrambled
// time-stamp echo. Each retry takes a new socket. Reports exactly one result.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ping/connectivityProbe.h"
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

    ConnectivityProbe m_probe{"udp", false};
};

}  // namespace proxyPing
