// One UDP reachability probe: connects a UDP socket, sends "HX" and reports
// success when any datagram comes back. The connectivity variant derives
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/pingBase.h"

namespace proxyPing {

class UdpPing : public PingBase, public std::enable_shared_from_this<UdpPing> {
public:
    UdpPing() = default;
    ~UdpPing() override;

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint32_t port,
              uint32_t id, uint32_t kind, LineCallback callback);
    bool start() override;
    void stop() override;

    virtual void onConnect(boost::system::error_code error);
    virtual void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count);
    virtual void onRecvTimeout(const boost::system::error_code&) {}
    virtual void onTimeout(const boost::system::error_code& error);

    void asyncConnect(const boost::asio::ip::udp::endpoint& endpoint,
                      std::function<void(boost::system::error_code)> completion);
    void sendProbe();
    // One datagram, sent at once; the bytes sent, 0 after a failure.
    size_t send(hxproxy::BufferPtr buffer);
    void read();

protected:
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    LineCallback m_lineCallback;
    uint32_t m_id = 0;
    PINGTYPE m_kind = PING_TYPE_UDP;
};

}  // namespace proxyPing
