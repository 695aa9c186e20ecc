// Reliable-UDP client of a datagram tunnel: KCP over the tunnel's own UDP
// socket. This form cannot create a KCP session yet, so tunnels always fall
// back to sending their datagrams directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/buffer.h"

namespace hxproxy {

class KcpUdpClient : public std::enable_shared_from_this<KcpUdpClient> {
public:
    using Socket = boost::asio::ip::udp::socket;
    // Called from input() once per complete message, on the caller's thread.
    using MessageCallback = std::function<void(const BufferPtr&)>;

    KcpUdpClient() = default;
    virtual ~KcpUdpClient() = default;

    // Non-zero on success, 0 on failure (logged).
    virtual int create(uint32_t conversation, uint32_t gameId, const std::shared_ptr<Socket>& socket,
                       uint16_t mtu, MessageCallback callback);
    virtual void close();
    // Stops the update timer.
    virtual void cancel();
    virtual int send(const BufferPtr& buffer, int flag);
    // One received datagram.
    virtual void input(const BufferPtr& buffer);
};

}  // namespace hxproxy
