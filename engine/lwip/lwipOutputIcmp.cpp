/*
 * Carries one ICMP flow between a session and a raw lwIP pcb. The constructor creates the pcb and,
 * only when that succeeds, registers a non-owning entry under the pcb's address and hooks lwIP's
 * receive callback. Incoming messages go through recvCallback to onReceive, which copies them into
 * a buffer, records the sender as an IPv4 sockaddr and hands both to the session; send goes the
 * other way with raw_send. close unhooks the callback, deregisters and removes the pcb, and defers
 * the removal to the event loop while a receive is under way.
 */
#include "engine/lwip/lwipOutputIcmp.h"

extern "C" {
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip.h"
#include "lwip/raw.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipAdapter.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// The pcb's address is the registry key: the constructor adds under it, lwIP passes the pcb back
// as the callback argument, and close removes under it.
uint64_t icmpKeyOf(const void* pcb) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pcb));
}

// raw_bind_netif_flags: every ICMP message from the connected remote, not
// only those carrying one identifier.
constexpr int kAcceptAnyIcmp = 1;

}  // namespace

lwipOutputIcmp::lwipOutputIcmp(IoContextPtr io, const EndPointAdapter& remote, struct netif* netif)
    : OutputTransportBase(remote), m_ioContext(std::move(io)) {
    if (!netifBind(netif)) return;
    m_isInitialized = true;
    m_open = true;
    // Not owning: the pcb is removed before this output goes.
    LwipStack::instance()->addClient(icmpKeyOf(m_rawPcb),
                                     std::shared_ptr<void>(std::shared_ptr<void>(), this));
    // The argument is the pcb, not this: the callback reaches the output only through the
    // registry, so after removeClient it finds nothing.
    raw_recv(m_rawPcb, &lwipOutputIcmp::recvCallback, m_rawPcb);
}

lwipOutputIcmp::~lwipOutputIcmp() {
    close();
}

// Returns false and leaves m_rawPcb null when there is no interface or no IPv4 remote address;
// raw_new is not tried at all then.
bool lwipOutputIcmp::netifBind(struct netif* netif) {
    const std::string remoteText = m_remoteEndpoint.toString();
    // An IPv6 remote has no IPv4 address to connect to.
    const bool usable = netif && !m_remoteEndpoint.isIpv6() && m_remoteEndpoint.addressV4();
    struct raw_pcb* pcb = usable ? raw_new(IP_PROTO_ICMP) : nullptr;
    if (!pcb) {
        HXLOG_ERROR("raw new pcb failed,remote:%s", remoteText.c_str());
        return false;
    }
    raw_bind_netif(pcb, netif);
    ip_addr_t local;
    ip_addr_copy_from_ip4(local, *netif_ip4_addr(netif));
    raw_bind(pcb, &local);
    ip_addr_t remote;
    // IP_ADDR4 gives the address its IPv4 type; the next line sets the value in network order.
    IP_ADDR4(&remote, 0, 0, 0, 0);
    ip4_addr_set_u32(ip_2_ip4(&remote), lwip_htonl(m_remoteEndpoint.getIpv4()));
    // A connected raw pcb sends to this remote and accepts messages only from it.
    raw_connect(pcb, &remote);
    raw_bind_netif_flags(pcb, netif, kAcceptAnyIcmp, 0);
    m_rawPcb = pcb;
    HXLOG_DEBUG("lwipOutputIcmp netifBind remote:%s local:%x, m_rawPcb:%p", remoteText.c_str(),
                static_cast<unsigned>(ip4_addr_get_u32(netif_ip4_addr(netif))), static_cast<void*>(pcb));
    return true;
}

// Returns 1 on every path, telling lwIP the message is taken, and every path frees p. m_inReceive
// makes a close during onReceive defer the pcb's removal.
uint8_t lwipOutputIcmp::recvCallback(void* arg, struct raw_pcb* pcb, struct pbuf* p,
                                     const struct ip_addr* addr) {
    auto* entry = static_cast<lwipOutputIcmp*>(LwipStack::instance()->findClient(icmpKeyOf(arg)).get());
    // Held for the call: the session may close and drop this output.
    std::shared_ptr<lwipOutputIcmp> self = entry ? entry->weak_from_this().lock() : nullptr;
    if (!self) {
        HXLOG_ERROR("udp receive callback client is null");
        if (p) pbuf_free(p);
        return 1;
    }
    self->m_inReceive = true;
    const uint8_t eaten = self->onReceive(pcb, p, addr);
    self->m_inReceive = false;
    return eaten;
}

uint8_t lwipOutputIcmp::onReceive(struct raw_pcb* pcb, struct pbuf* p, const struct ip_addr* addr) {
    if (!p) {
        HXLOG_ERROR("lwip udp receive message failed p is null");
        return 1;
    }
    if (pcb != m_rawPcb) {
        HXLOG_ERROR("lwipOutputIcmp receive message but pcb block not equal");
        pbuf_free(p);
        return 1;
    }
    BufferPtr buffer = LwipAdapter::pbufToBuffer(p);
    pbuf_free(p);
    if (!buffer || !lockSession() || !addr || !IP_IS_V4(addr)) {
        HXLOG_ERROR("lwipOutputIcmp receive message failed contruct buffer failed");
        return 1;
    }
    // A fresh sockaddr is made when another holder still has the last one, so a delivery still in
    // use is not overwritten.
    if (!m_peer || m_peer.use_count() != 1) m_peer = std::make_shared<sockaddr_union>();
    std::memset(m_peer->bytes, 0, sizeof(m_peer->bytes));
    m_peer->in.sin_family = kBsdAfInet;
    // The address is copied as lwIP stores it, in network byte order, which is what sin_addr
    // expects; the port stays zero from the memset.
    const uint32_t address = ip4_addr_get_u32(ip_2_ip4(addr));
    std::memcpy(m_peer->in.sin_addr, &address, sizeof(address));
    deliver(buffer, m_peer);
    return 1;
}

void lwipOutputIcmp::deliver(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        HXLOG_ERROR("LwipOutputTcp recv Msg  failed, share session is released or is not Connected");
        return;
    }
    session->sendToInput(buffer, peer, m_remoteEndpoint.getEndPointType());
}

size_t lwipOutputIcmp::recv(const BufferPtr& buffer) {
    deliver(buffer, {});
    return 0;
}

// raw_send does not take the pbuf, so it is freed here either way; the buffer's size is returned
// only on ERR_OK.
size_t lwipOutputIcmp::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) {
    if (!m_isInitialized.load() || !m_rawPcb) {
        HXLOG_TRACE("lwipOutputUdp sendMsg failed, it's not innitialized");
        return 0;
    }
    struct pbuf* p = LwipAdapter::bufferToPbuf(buffer);
    if (!p) {
        HXLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    const err_t sent = raw_send(m_rawPcb, p);
    pbuf_free(p);
    if (sent != ERR_OK) {
        HXLOG_DEBUG("lwipOutputIcmp send failed err:%d", static_cast<int>(sent));
        return 0;
    }
    return buffer->size();
}

// The callback is unhooked and the entry removed first, so lwIP cannot reach a closed output;
// inside a receive the pcb is removed later from the event loop.
void lwipOutputIcmp::close() {
    m_isInitialized = false;
    m_open = false;
    struct raw_pcb* pcb = std::exchange(m_rawPcb, nullptr);
    if (!pcb) return;
    raw_recv(pcb, nullptr, nullptr);
    LwipStack::instance()->removeClient(icmpKeyOf(pcb));
    if (!m_inReceive) {
        raw_remove(pcb);
        return;
    }
    boost::asio::post(*m_ioContext, [pcb] { raw_remove(pcb); });
}

std::string lwipOutputIcmp::toString() {
    return "lwip icmp:" + m_remoteEndpoint.toString();
}

}  // namespace hxproxy
