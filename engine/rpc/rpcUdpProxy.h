// The relay of one local UDP peer of the RPC manager's UDP socket. Each
// datagram names its destination in the RPC header; the relay has the
// manager type each destination address once (kept in its routes), keeps
// one session per divert tag, and sends the sessions' replies back to the
// peer from the manager's socket. Action 0 switches the peer to
// header-less datagrams for the destination it announced (for DNS, the
// session waits for the first bare query).
//
// Created shared by the manager, which holds it until it has neither heard
// from nor written to its peer for kIdleTicks. Runs on the engine's loop.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcProxyBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class EndPointAdapter;
class RpcManager;
class Session;

class RpcUdpProxy : public RpcProxyBase, public std::enable_shared_from_this<RpcUdpProxy> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    using Socket = boost::asio::ip::udp::socket;
    using UdpEndpoint = boost::asio::ip::udp::endpoint;

    static constexpr uint64_t kIdleTicks = 120;
    // Destination addresses whose tag is kept; beyond, answers are used
    // but not stored.
    static constexpr size_t kMaxRoutes = 1024;

    RpcUdpProxy(std::shared_ptr<RpcManager> manager, IoContextPtr io, std::shared_ptr<Socket> socket,
                UdpEndpoint peer);
    ~RpcUdpProxy() override;

    // RpcProxyBase.
    void recvMsg(const BufferPtr& buffer) override;
    void clear() override;
    bool sessionAging() override;

    // One finished reply to the peer.
    void sendMsg(const BufferPtr& buffer);

    bool isHeaderless() const { return m_headerless; }
    size_t sessionCount() const { return m_sessions.size(); }
    size_t routeCount() const { return m_routes.size(); }
    std::shared_ptr<Session> findSession(const std::string& tag) const;

private:
    // Sends `payload` (header gone) on the out tag's session while that one
    // carries, towards `destination` (empty: the session's own); otherwise
    // makes the flow that `flow` names.
    void carry(const BufferPtr& payload, const std::shared_ptr<EndPointAdapter>& destination,
               const RpcHeader& flow);
    void createSessionByCacheHeader(const BufferPtr& buffer);
    // Makes the flow to `address`:`port` and sends `payload` (header gone).
    void createSession(const BufferPtr& payload, uint32_t address, uint16_t port, uint32_t gameId,
                       uint8_t isGame);
    void releaseSessions();

    bool m_headerless = false;
    BufferPtr m_cachedDnsHeader;
    // The header that switched the peer to header-less datagrams.
    RpcHeader m_announced;
    std::string m_outTag;
    UdpEndpoint m_peer;
    std::atomic<uint64_t> m_deadline;
    std::map<std::string, std::shared_ptr<Session>> m_sessions;
    std::shared_ptr<Socket> m_socket;
    IoContextPtr m_ioContext;
    std::map<uint32_t, std::string> m_routes;
    std::shared_ptr<RpcManager> m_manager;
};

}  // namespace hxproxy
