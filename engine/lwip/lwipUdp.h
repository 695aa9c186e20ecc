// The local side of one UDP flow of the userspace stack: owns the flow's
// lwIP pcb, passes every datagram the application sends to the flow's
// session and sends the session's datagrams back into lwIP. While the
// session's output cannot take datagrams yet (a tunnel still connecting)
// they wait here in order, within a bound. A DNS flow shows every request
// and answer to the manager's DNS handling.
//
// Created shared by the manager; every call and lwIP callback runs on the
// engine's event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/buffer.h"
#include "engine/session/inputTransportBase.h"

struct udp_pcb;
struct pbuf;
struct ip_addr;

namespace hxproxy {

class LwipUdp : public InputTransportBase, public std::enable_shared_from_this<LwipUdp> {
public:
    // The manager's DNS handling of one DNS message: (payload, length) to a tag.
    using DnsCallback = std::function<std::string(const uint8_t*, uint32_t)>;

    // Datagrams that wait for the output, at most: an application flooding
    // a tunnel that never comes up must not grow the cache without limit.
    static constexpr size_t kMaxCachedDatagrams = 256;
    static constexpr size_t kMaxCachedBytes = 1024 * 1024;

    // Takes `pcb` over and registers for its datagrams; `name` is the
    // flow's divert tag.
    LwipUdp(struct udp_pcb* pcb, const std::string& name, DnsCallback dnsCallback);
    ~LwipUdp() override;

    // One datagram to the application; on an open-NAT flow it leaves from
    // `peer` (unless that is a DNS server). Gives the bytes sent, 0 when none.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    // The session hands each datagram back here: to the output, behind any
    // waiting ones. Gives what the output took of the last one tried.
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    // Removes the pcb: lwIP then hands the flow's next datagram to the
    // manager as a new flow.
    void shutdown() override;
    void close() override { shutdown(); }
    std::string getName() override { return {}; }
    void onOutputConnected() override;

    // The flow's divert tag, once the dispatch decided it.
    void setName(const std::string& name) { m_outTag = name; }
    void setIsGame(bool isGame) { m_isGame = isGame; }

    size_t cachedDatagrams() const { return m_cache.size(); }
    size_t cachedBytes() const { return m_cachedBytes; }
    // Datagrams dropped on a full cache since the flow began.
    size_t droppedDatagrams() const { return m_droppedTotal; }

    // lwIP's receive callback of the flow's pcb; `arg` is the transport.
    static void recvCallback(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                             uint16_t port);

private:
    using CacheEntry = std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>;

    void onRecv(struct udp_pcb* pcb, struct pbuf* p, const std::shared_ptr<EndPointAdapter>& endpoint);
    // The endpoint of the next datagram addressed to `address`:`port`
    // (host order). The previous one is reused unless something still
    // holds it, so a steady flow allocates none.
    const std::shared_ptr<EndPointAdapter>& datagramEndpoint(uint32_t address, uint16_t port);
    bool cacheDatagram(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);
    void popCached();
    bool isNatOpen() const;
    bool isDnsFlow() const;

    struct udp_pcb* m_pcb = nullptr;
    std::deque<CacheEntry> m_cache;
    size_t m_cachedBytes = 0;
    size_t m_dropped = 0;
    size_t m_droppedTotal = 0;
    DnsCallback m_dnsCallback;
    bool m_isGame = true;
    std::shared_ptr<EndPointAdapter> m_endpoint;
};

}  // namespace hxproxy
