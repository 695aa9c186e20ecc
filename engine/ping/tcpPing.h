// One TCP connect towards one destination port, reporting whether it
// succeeded through the line callback (optionally on the cellular path). The
// connectivity variant derives from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/pingBase.h"

namespace proxyPing {

class TcpPing : public PingBase, public std::enable_shared_from_this<TcpPing> {
public:
    static constexpr int64_t kTimeoutMs = 500;

    TcpPing() = default;
    ~TcpPing() override;

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint32_t port,
              uint32_t id, uint32_t kind, LineCallback callback);
    bool start() override;
    void stop() override;

    virtual void onConnect(boost::system::error_code error);
    virtual void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count);
    virtual void onRecvTimeout(const boost::system::error_code&) {}
    virtual void onTimeout(const boost::system::error_code& error);

    void asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint,
                      std::function<void(boost::system::error_code)> completion);
    // TCP_NODELAY on, SO_KEEPALIVE off, SO_LINGER on with 0 seconds.
    void setSocketOptions();
    // Writes the whole buffer; returns its size.
    size_t send(hxproxy::BufferPtr buffer);

protected:
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    LineCallback m_lineCallback;
    uint32_t m_id = 0;
    PINGTYPE m_kind = PING_TYPE_TCP;
};

}  // namespace proxyPing
