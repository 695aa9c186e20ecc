// One TCP connect towards one destination port, reporting whether it
// succeeded through the line callback (optionally on the cellular path). The
// connectivity variant derives from it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/socketPing.h"

namespace proxyPing {

class TcpPing : public SocketPing<boost::asio::ip::tcp> {
public:
    static constexpr int64_t kTimeoutMs = 500;

    TcpPing() : SocketPing(PING_TYPE_TCP, "tcp") {}

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint32_t port,
              uint32_t id, uint32_t kind, LineCallback callback);
    bool start() override;

    void onConnect(boost::system::error_code error) override;
    void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) override;
    void onTimeout(const boost::system::error_code& error) override;

    // TCP_NODELAY on, SO_KEEPALIVE off, SO_LINGER on with 0 seconds.
    void setSocketOptions();
    // Writes the whole buffer; returns its size.
    size_t send(hxproxy::BufferPtr buffer);
};

}  // namespace proxyPing
