// One UDP reachability probe: connects a UDP socket, sends "HX" and reports
// success when any datagram comes back. The connectivity variant derives
// from it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/socketPing.h"

namespace proxyPing {

class UdpPing : public SocketPing<boost::asio::ip::udp> {
public:
    UdpPing() : SocketPing(PING_TYPE_UDP, "udp") {}

    void init(boost::shared_ptr<boost::asio::io_context> io, const std::string& destination, uint32_t port,
              uint32_t id, uint32_t kind, LineCallback callback);
    bool start() override;

    void onConnect(boost::system::error_code error) override;
    void onRead(hxproxy::BufferPtr buffer, boost::system::error_code error, std::size_t count) override;
    void onTimeout(const boost::system::error_code& error) override;

    void sendProbe();
    // One datagram, sent at once; the bytes sent, 0 after a failure.
    size_t send(hxproxy::BufferPtr buffer);
    void read();
};

}  // namespace proxyPing
