// The local side of an RPC datagram flow: hands the peer's datagrams (their
// RPC header already stripped by the relay) to the session, queueing within
// a bound those the output cannot take yet, and gives the session's replies
// to the relay's send callback, with the RPC reply header written into the
// buffer's head room unless the relay runs header-less.
//
// RpcUdp carries UDP (DNS included: every reply of a port-53 flow is shown
// to the DNS callback first); RpcIcmp carries ICMP echo and always writes
// the header.
//
// Created shared by the RPC manager; every call runs on the engine's loop.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/session/inputTransportBase.h"

namespace hxproxy {

// The reply towards the peer, header included where the flow has one.
using RpcSendCallback = std::function<void(const BufferPtr&)>;

// Writes the 16-byte reply header in front of `buffer` (in its head room,
// or in a copy with head room when it has too little) and returns the
// buffer that now holds header and payload.
BufferPtr prependRpcReplyHeader(const BufferPtr& buffer, uint16_t port, uint32_t address, uint32_t gameId);

class RpcUdp : public InputTransportBase, public std::enable_shared_from_this<RpcUdp> {
public:
    using UdpEndpoint = boost::asio::ip::udp::endpoint;
    using DnsCallback = std::function<void(uint8_t*, uint32_t)>;

    static constexpr size_t kMaxPendingDatagrams = 64;
    static constexpr uint32_t kReplyGameId = 1000;

    RpcUdp(std::shared_ptr<UdpEndpoint> destination, DnsCallback dnsCallback);
    ~RpcUdp() override;

    void setConnected(bool connected) { m_connected = connected; }
    void setSendMsgCallBack(RpcSendCallback callback) { m_sendCallback = std::move(callback); }

    // InputTransportBase.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    void shutdown() override;
    void close() override { shutdown(); }
    std::string getName() override { return {}; }
    void onOutputConnected() override { flushRecvDataCache(); }

    void flushRecvDataCache();
    size_t pendingDatagrams() const { return m_pending.size(); }
    const std::shared_ptr<UdpEndpoint>& destination() const { return m_destination; }

private:
    bool m_connected = false;
    std::deque<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_pending;
    std::shared_ptr<UdpEndpoint> m_destination;
    DnsCallback m_dnsCallback;
    RpcSendCallback m_sendCallback;
};

}  // namespace hxproxy
