// Checks one TCP port of a relay node: the connection opens and, unless the
// destination is public, the node answers the scrambled time-stamp echo.
// Reports exactly one result text, retrying within its attempt budget.
#pragma once

#include <cstdint>
#include <string>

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

    ResultCallback m_callback;
    uint32_t m_sendTime = 0;
    uint32_t m_requestLength = 0;
    bool m_success = false;
    uint32_t m_remainingAttempts = 0;
    bool m_isPublic = false;
    // The reply collects here until the request's length has come, possibly
    // in pieces; one read at a time, whatever the retries.
    hxproxy::BufferPtr m_reply;
    bool m_reading = false;
    // A wait that expired just as it was re-armed must not act for the new one.
    uint64_t m_timerGeneration = 0;
};

}  // namespace proxyPing
