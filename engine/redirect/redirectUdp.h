// The input of one local UDP peer of the redirect manager's DNS listener:
// hands the peer's datagrams to its session (queueing, in order and within
// a bound, those the session cannot take yet) and sends the session's
// replies back to the peer from the listener's own address, after showing
// each DNS reply to the DNS callback. Only replies whose source is the
// flow's destination (or not given) reach the peer.
//
// Created shared by the manager; every call runs on the engine's loop. The
// listener socket is also read by the manager's UDP thread, so replies leave
// through a plain sendto on its descriptor and never through the socket
// object.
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

class RedirectUdp : public InputTransportBase, public std::enable_shared_from_this<RedirectUdp> {
public:
    using Socket = boost::asio::ip::udp::socket;
    using UdpEndpoint = boost::asio::ip::udp::endpoint;
    // (payload, length) of a DNS message to its tag.
    using DnsCallback = std::function<std::string(const uint8_t*, uint32_t)>;

    // Datagrams that wait for the session's output, at most; more are dropped.
    static constexpr size_t kMaxPendingDatagrams = 64;

    // `socket` is the manager's listener, `peer` the local sender, and
    // `destination` the flow's destination (127.0.0.1:53 with its tag).
    RedirectUdp(std::shared_ptr<Socket> socket, std::shared_ptr<UdpEndpoint> peer,
                std::shared_ptr<EndPointAdapter> destination, DnsCallback dnsCallback);
    ~RedirectUdp() override;

    // One datagram of the peer towards `endpoint` (the destination when
    // empty). Gives the bytes the output took; 0 when it was queued or
    // dropped (no session, closed flow, full queue).
    size_t recvMsg(const BufferPtr& buffer, std::shared_ptr<EndPointAdapter> endpoint);
    // Offers the queue to the session, oldest first, until it stops taking.
    void flushRecvDataCache();

    // InputTransportBase.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    // Drops the queue and the listener, and refuses everything afterwards;
    // the listener itself stays open for the manager and the other flows.
    void shutdown() override;
    void close() override { shutdown(); }
    std::string getName() override { return {}; }
    void onOutputConnected() override { flushRecvDataCache(); }

    const std::shared_ptr<UdpEndpoint>& getPeerEndpoint() const { return m_peerEndpoint; }
    const std::shared_ptr<EndPointAdapter>& getDestination() const { return m_destination; }
    size_t pendingDatagrams() const { return m_pendingData.size(); }
    uint64_t droppedDatagrams() const { return m_dropped; }

private:
    using Pending = std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>;

    bool cacheBufferToList(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& endpoint);
    // True when a reply from `source` may go to the peer (its source is the
    // flow's destination, or none was given).
    bool fromDestination(const std::shared_ptr<sockaddr_union>& source, std::string& text) const;

    std::deque<Pending> m_pendingData;
    std::shared_ptr<UdpEndpoint> m_peerEndpoint;
    std::shared_ptr<EndPointAdapter> m_destination;
    std::shared_ptr<Socket> m_socket;
    DnsCallback m_checkDnsCallback;
    uint64_t m_dropped = 0;
};

}  // namespace hxproxy
