// The relay of one local ICMP echo peer of the RPC manager's UDP socket:
// one flow, to the destination of its first datagram (action 4), whose
// replies go back to the peer with the reply header; a flow that stopped is
// made again by the next datagram. A relay whose first datagram made no
// session is dropped at the next aging tick.
//
// Created shared by the manager. Runs on the engine's loop.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/rpc/rpcProxyBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class InputTransportBase;
class OutputTransportBase;
class Session;

class RpcIcmpProxy : public RpcProxyBase, public std::enable_shared_from_this<RpcIcmpProxy> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Socket = boost::asio::ip::udp::socket;
    using UdpEndpoint = boost::asio::ip::udp::endpoint;
    using SessionPair = std::pair<std::shared_ptr<OutputTransportBase>, std::shared_ptr<InputTransportBase>>;
    // (first datagram with its header, destination, source, game id, isGame).
    using SessionPairCallback =
        std::function<SessionPair(const BufferPtr&, const std::shared_ptr<UdpEndpoint>&,
                                  const std::shared_ptr<UdpEndpoint>&, uint32_t, uint8_t)>;

    static constexpr uint64_t kIdleTicks = 120;

    RpcIcmpProxy(IoContextPtr io, std::shared_ptr<Socket> socket, UdpEndpoint peer,
                 SessionPairCallback callback);
    ~RpcIcmpProxy() override;

    // RpcProxyBase.
    void recvMsg(const BufferPtr& buffer) override;
    void clear() override;
    bool sessionAging() override;

    void sendMsg(const BufferPtr& buffer);
    // Ends the flow; the peer's next echo makes it again (the ICMP reset of
    // a sign-in).
    void stopFlow();

    const std::shared_ptr<Session>& session() const { return m_session; }
    // The game whose sessions carry the flow; 0 before the first.
    uint32_t gameId() const { return m_gameId; }

private:
    void createSessionByRpcHeader(const BufferPtr& buffer);

    bool m_sessionCreated = false;
    uint32_t m_gameId = 0;
    UdpEndpoint m_peer;
    std::atomic<uint64_t> m_deadline;
    std::shared_ptr<Session> m_session;
    std::shared_ptr<Socket> m_socket;
    IoContextPtr m_ioContext;
    SessionPairCallback m_callback;
};

}  // namespace hxproxy
