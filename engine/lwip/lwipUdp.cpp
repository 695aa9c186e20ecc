#include "engine/lwip/lwipUdp.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

#include <arpa/inet.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstring>

#include "engine/common/sockaddrUnion.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/session/session.h"
#include "engine/tun/stageClock.h"

namespace hxproxy {

namespace {

constexpr uint16_t kDnsPort = 53;

}  // namespace

LwipUdp::LwipUdp(struct udp_pcb* pcb, const std::string& name, DnsCallback dnsCallback)
    : InputTransportBase(name), m_pcb(pcb), m_dnsCallback(std::move(dnsCallback)) {
    if (m_pcb) udp_recv(m_pcb, &LwipUdp::recvCallback, this);
}

LwipUdp::~LwipUdp() {
    shutdown();
    m_cache.clear();
}

bool LwipUdp::isNatOpen() const {
    return m_pcb && (m_pcb->netif_flags & UDP_NETIF_FLAG_HASHED) != 0;
}

bool LwipUdp::isDnsFlow() const {
    return m_pcb && m_pcb->local_port == kDnsPort;
}

void LwipUdp::recvCallback(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* address,
                           uint16_t port) {
    auto* self = static_cast<LwipUdp*>(arg);
    if (!self) {
        HXLOG_ERROR("udp receive callback client is null");
        if (p) pbuf_free(p);
        return;
    }
    // An open-NAT pcb is told each datagram's destination; any other pcb
    // serves one destination, its own local end.
    uint32_t destination = 0;
    uint16_t destinationPort = 0;
    if ((pcb->netif_flags & UDP_NETIF_FLAG_HASHED) && address) {
        destination = ntohl(ip_2_ip4(address)->addr);
        destinationPort = port;
    } else {
        destination = ntohl(ip_2_ip4(&pcb->local_ip)->addr);
        destinationPort = pcb->local_port;
    }
    // Held for the call: the session may end the flow while it sends.
    std::shared_ptr<LwipUdp> hold = self->shared_from_this();
    std::shared_ptr<EndPointAdapter> endpoint = self->datagramEndpoint(destination, destinationPort);
    self->onRecv(pcb, p, endpoint);
}

const std::shared_ptr<EndPointAdapter>& LwipUdp::datagramEndpoint(uint32_t address, uint16_t port) {
    if (!m_endpoint || m_endpoint.use_count() != 1) {
        m_endpoint = std::make_shared<EndPointAdapter>(EndPointAdapter::AddressV4(address), port,
                                                       EndPointAdapter::kProtocolUdp, "tunnel", false, false);
    } else {
        // The session and its outputs may have retagged or readdressed the
        // last one (a DNS redirect); every datagram starts afresh.
        EndPointAdapter& e = *m_endpoint;
        if (!e.m_addressV4 || e.m_addressV4->to_uint() != address || e.m_addressV6) {
            e.m_addressV4 = std::make_shared<EndPointAdapter::AddressV4>(address);
            e.m_addressV6.reset();
        }
        e.m_addressType = EndPointAdapter::kAddressTypeV4;
        e.setPort(port);
        e.m_isDns = port == kDnsPort;
        e.m_protocol = EndPointAdapter::kProtocolUdp;
        e.m_endPointType = "tunnel";
        e.m_originalEndPointType.clear();
        e.m_domain.clear();
        e.m_is4g = false;
        e.m_udpEndpoint.reset();
    }
    return m_endpoint;
}

void LwipUdp::onRecv(struct udp_pcb* pcb, struct pbuf* p, const std::shared_ptr<EndPointAdapter>& endpoint) {
    HX_STAGE_MARK(StackUdpIn);
    endpoint->m_isGame = m_isGame;
    if (pcb != m_pcb) {
        HXLOG_ERROR("udp receive message but pcb block not equal");
        pbuf_free(p);
        return;
    }
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    if (!buffer) {
        HXLOG_ERROR("lwip udp receive message failed contruct buffer failed");
        pbuf_free(p);
        return;
    }
    if (isDnsFlow() && m_dnsCallback) {
        // Each request is classified again: one DNS flow asks for many names.
        endpoint->setEndPointType(m_dnsCallback(buffer->c_data(), static_cast<uint32_t>(buffer->size())));
    }
    pbuf_free(p);
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("lwip udp receive message failed coz session lock failed");
        return;
    }
    session->sendUdpToOutput(buffer, endpoint);
    HX_STAGE_MARK(SessionSent);
}

size_t LwipUdp::uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("lwip up load udp message failed, share session is released");
        return 0;
    }
    if (m_cache.empty()) {
        const size_t sent = session->sendToOutput(buffer, remote);
        if (sent == 0) cacheDatagram(buffer, remote);
        return sent;
    }
    // Behind the older ones, never ahead.
    if (!cacheDatagram(buffer, remote)) return 0;
    size_t sent = 0;
    while (!m_cache.empty()) {
        CacheEntry& entry = m_cache.front();
        // A datagram leaves whole or not at all; a tunnel counts its own
        // header in what it reports, so any answer but 0 means taken.
        sent = session->sendToOutput(entry.first, entry.second);
        if (sent == 0) break;
        popCached();
    }
    return sent;
}

bool LwipUdp::cacheDatagram(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    const size_t size = buffer ? buffer->size() : 0;
    if (m_cache.size() >= kMaxCachedDatagrams || m_cachedBytes + size > kMaxCachedBytes) {
        ++m_droppedTotal;
        // Said once per episode; a flood would otherwise flood the log too.
        if (m_dropped++ == 0) {
            HXLOG_WARN("lwip udp cache full (%zu datagrams, %zu bytes), dropping until the output takes them",
                       m_cache.size(), m_cachedBytes);
        }
        return false;
    }
    m_cache.emplace_back(buffer, remote);
    m_cachedBytes += size;
    return true;
}

void LwipUdp::popCached() {
    m_cachedBytes -= m_cache.front().first->size();
    m_cache.pop_front();
    if (m_cache.empty() && m_dropped != 0) {
        HXLOG_INFO("lwip udp cache drained, %zu datagrams were dropped", m_dropped);
        m_dropped = 0;
    }
}

void LwipUdp::onOutputConnected() {
    std::shared_ptr<Session> session = lockSession();
    if (!session) return;
    while (!m_cache.empty()) {
        CacheEntry& entry = m_cache.front();
        // A datagram cannot be sent in parts, and a tunnel's answer counts its
        // header too: anything but 0 means the datagram was taken.
        if (session->sendToOutput(entry.first, entry.second) == 0) break;
        popCached();
    }
}

size_t LwipUdp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    if (isClosed() || !m_pcb) {
        HXLOG_ERROR("send message lwip udp failed, lwip udp is close");
        return 0;
    }
    if (!buffer) return 0;
    HX_STAGE_BEGIN(StackUdpOut, true);
    if (isNatOpen() && peer && peer->sa.sa_family == kBsdAfInet) {
        uint16_t port = 0;
        std::memcpy(&port, &peer->in.sin_port, sizeof port);
        port = ntohs(port);
        if (port != kDnsPort) {
            // One pcb talks to many peers: each reply leaves from its own.
            uint32_t address = 0;
            std::memcpy(&address, peer->in.sin_addr, sizeof address);
            ip_addr_set_ip4_u32(&m_pcb->local_ip, address);
            m_pcb->local_port = port;
        }
    }
    if (isDnsFlow()) {
        // An empty function object throws bad_function_call: the session
        // stops the flow.
        m_dnsCallback(buffer->c_data(), static_cast<uint32_t>(buffer->size()));
    }
    struct pbuf* p = LwipAdapter::datagramToPbuf(buffer);
    if (!p) {
        HXLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    const err_t error = udp_send(m_pcb, p);
    pbuf_free(p);
    return error == ERR_OK ? buffer->size() : 0;
}

void LwipUdp::shutdown() {
    if (markClosed()) return;
    if (m_pcb) {
        udp_recv(m_pcb, nullptr, nullptr);
        udp_remove(m_pcb);
        m_pcb = nullptr;
    }
}

}  // namespace hxproxy
