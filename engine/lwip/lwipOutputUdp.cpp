/*
 * Binds one lwIP UDP pcb to the shared interface's address and carries datagrams both ways. send
 * turns each buffer into a pbuf for udp_sendto. lwIP's receive callback finds the output in the
 * stack's client registry by pcb address, turns the datagram into a buffer and hands it to the
 * session together with its sender as a BSD-style IPv4 address. The constructor binds, registers
 * and installs the callback in that order; close undoes them in reverse. The registry entry does
 * not own the output, so the destructor calls close.
 */
#include "engine/lwip/lwipOutputUdp.h"

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// The registry key is the pcb's address widened to 64 bits; the same key is used to register, look
// up and remove an entry.
uint64_t udpKeyOf(const void* pcb) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pcb));
}

}  // namespace

lwipOutputUdp::lwipOutputUdp(IoContextPtr io, const EndPointAdapter& remote, const EndPointAdapter& local,
                             struct netif* netif)
    : OutputTransportBase(remote), m_ioContext(std::move(io)), m_localEndPoint(local) {
    // On a failed bind there is no registry entry and no callback, and m_isInitialized stays
    // false, so every send returns 0.
    if (!netifBind(netif)) return;
    m_isInitialized = true;
    m_open = true;
    // Not owning: the pcb is removed before this output goes.
    LwipStack::instance()->addClient(udpKeyOf(m_udpPcb),
                                     std::shared_ptr<void>(std::shared_ptr<void>(), this));
    // The callback's argument is the pcb itself, which is the registry key recvCallback looks up.
    udp_recv(m_udpPcb, &lwipOutputUdp::recvCallback, m_udpPcb);
}

lwipOutputUdp::~lwipOutputUdp() {
    // close clears m_udpPcb, so a destructor that runs after an explicit close or cancel does
    // nothing more.
    close();
}

bool lwipOutputUdp::netifBind(struct netif* netif) {
    const std::string remoteText = m_remoteEndpoint.toString();
    // An IPv6 remote has no IPv4 address to send to.
    const bool usable = netif && !m_remoteEndpoint.isIpv6() && m_remoteEndpoint.addressV4();
    struct udp_pcb* pcb = usable ? udp_new() : nullptr;
    if (!pcb) {
        HXLOG_ERROR("udp new pcb failed,remote:%s", remoteText.c_str());
        return false;
    }
    udp_bind_netif(pcb, netif);
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, *netif_ip4_addr(netif));
    // Port 0 lets lwIP pick a free local port.
    const err_t bound = udp_bind(pcb, &local, m_localEndPoint.getPort());
    if (bound != ERR_OK) {
        // Unbound, the pcb could send but would never receive a reply.
        const std::string localText = m_localEndPoint.toString();
        HXLOG_ERROR("lwipOutputUdp bind failed err:%d, local:%s, remote:%s", static_cast<int>(bound),
                    localText.c_str(), remoteText.c_str());
        udp_remove(pcb);
        return false;
    }
    m_udpPcb = pcb;
    const std::string localText = m_localEndPoint.toString();
    HXLOG_DEBUG("lwipOutputUdp netifBind remote:%s local:%s lwipNetif:%x m_udpPcb:%p", remoteText.c_str(),
                localText.c_str(), static_cast<unsigned>(ip4_addr_get_u32(netif_ip4_addr(netif))),
                static_cast<void*>(pcb));
    return true;
}

void lwipOutputUdp::recvCallback(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr,
                                 uint16_t port) {
    // The pbuf belongs to this callback, so each early return frees it.
    auto* entry = static_cast<lwipOutputUdp*>(LwipStack::instance()->findClient(udpKeyOf(arg)).get());
    if (!entry) {
        HXLOG_ERROR("udp receive callback client is null");
        if (p) pbuf_free(p);
        return;
    }
    // Held for the call: the session may close and drop this output.
    std::shared_ptr<lwipOutputUdp> self = entry->weak_from_this().lock();
    if (!self) {
        HXLOG_ERROR("udp receive callback client is null");
        if (p) pbuf_free(p);
        return;
    }
    self->onReceive(pcb, p, addr, port);
}

void lwipOutputUdp::onReceive(struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr,
                              uint16_t port) {
    if (!p) {
        HXLOG_ERROR("lwip udp receive message failed p is null pcb:%p , m_udpPcb:%p", static_cast<void*>(pcb),
                    static_cast<void*>(m_udpPcb));
        return;
    }
    if (pcb != m_udpPcb) {
        HXLOG_ERROR("lwipOutputUdp receive message but pcb block not equal");
        pbuf_free(p);
        return;
    }
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    pbuf_free(p);
    // The pbuf is freed once its data is in the buffer. A datagram is dropped when there is no
    // session or when its sender is not IPv4.
    if (!buffer || !lockSession() || !addr || !IP_IS_V4(addr)) {
        HXLOG_ERROR("lwipOutputUdp receive message failed contruct buffer failed");
        return;
    }
    // A use count above 1 means the session kept the previous address, so a fresh one is made
    // rather than overwriting it.
    if (!m_peer || m_peer.use_count() != 1) m_peer = std::make_shared<sockaddr_union>();
    std::memset(m_peer->bytes, 0, sizeof(m_peer->bytes));
    m_peer->in.sin_family = kBsdAfInet;
    // lwIP reports the port in host order, and the sockaddr field takes network order.
    m_peer->in.sin_port = lwip_htons(port);
    const uint32_t address = ip4_addr_get_u32(ip_2_ip4(addr));
    std::memcpy(m_peer->in.sin_addr, &address, sizeof(address));
    deliver(buffer, m_peer);
}

void lwipOutputUdp::deliver(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("LwipOutputTcp recv Msg  failed, share session is released or is not Connected");
        return;
    }
    session->sendToInput(buffer, peer, m_remoteEndpoint.getEndPointType());
}

size_t lwipOutputUdp::recv(const BufferPtr& buffer) {
    deliver(buffer, {});
    return 0;
}

size_t lwipOutputUdp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    if (!m_isInitialized.load() || !m_udpPcb) {
        HXLOG_TRACE("lwipOutputUdp sendMsg failed, it's not innitialized");
        return 0;
    }
    // With no remote given, the datagram goes to the flow's own destination.
    const EndPointAdapter& target = remote ? *remote : m_remoteEndpoint;
    if (target.isIpv6() || !target.addressV4()) {
        const std::string text = target.toString();
        HXLOG_ERROR("lwipOutputUdp sendMsg failed, remote is not ipv4:%s", text.c_str());
        return 0;
    }
    struct pbuf* p = LwipAdapter::bufferToPbuf(buffer);
    if (!p) {
        HXLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    ip_addr_t to;
    IP_ADDR4(&to, 0, 0, 0, 0);
    ip4_addr_set_u32(ip_2_ip4(&to), lwip_htonl(target.getIpv4()));
    // udp_sendto does not take the pbuf, so it is freed here whether or not the send succeeded.
    const err_t sent = udp_sendto(m_udpPcb, p, &to, target.getPort());
    pbuf_free(p);
    if (sent != ERR_OK) {
        HXLOG_DEBUG("lwipOutputUdp sendto failed err:%d", static_cast<int>(sent));
        return 0;
    }
    return buffer->size();
}

void lwipOutputUdp::close() {
    m_isInitialized = false;
    m_open = false;
    // Taking the pointer out first makes a second close return at once.
    struct udp_pcb* pcb = std::exchange(m_udpPcb, nullptr);
    if (!pcb) return;
    // The callback is cleared and the registry entry removed before the pcb goes, so that no
    // datagram can reach this output afterwards.
    udp_recv(pcb, nullptr, nullptr);
    LwipStack::instance()->removeClient(udpKeyOf(pcb));
    // lwIP's input does not look at the pcb after its callback: removing it
    // from inside one is safe.
    udp_remove(pcb);
}

std::string lwipOutputUdp::toString() {
    return "lwip udp:" + m_localEndPoint.toString() + "|" + m_remoteEndpoint.toString();
}

}  // namespace hxproxy
