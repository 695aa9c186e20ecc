// Checks one TCP port of a relay node: the connection opens and, unless the
// destination is public, the node answers the scrambled time-stamp echo.
// Reports exactly one result text, retrying within its attempt budget.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ping/connectivityProbe.h"
#include "engine/ping/tcpPing.h"

namespace proxyPing {

class TcpConnectivityPing : public TcpPing {
public:
    static constexpr uint32_t kMaxAttempts = 20;

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint16_t port,
              ResultCallback callback, uint8_t pingTimes, bool isPublic);
    bool start() override;
    void stop() override;

    void onConnect(boost::system::error_code error) override;
    void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) override;
    void onRecvTimeout(const boost::system::error_code& error) override;
    void onTimeout(const boost::system::error_code& error) override;

    std::string buildResult(const std::string& errorMessage) const;

private:
    void connectCompleted(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                          const boost::system::error_code& error);
    void readCompleted(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                       const boost::system::error_code& error, std::size_t count);
    void sendRequest();
    void read();
    void armTimer(bool receiving);
    void reportResult(const std::string& errorMessage);

    ConnectivityProbe m_probe{"tcp", true};
    bool m_isPublic = false;
    // The reply collects here until the request's length has come, possibly
    // in pieces; one read at a time, whatever the retries.
    hxproxy::BufferPtr m_reply;
    bool m_reading = false;
};

}  // namespace proxyPing
