/*
 * Connects one LAN device's UDP flow to a Session: replies from the far side go back to the device
 * through the bridge listener, sent from the far side's own address, while the device's datagrams
 * go to the session's output. When the output takes nothing, datagrams wait in a FIFO capped at
 * kMaxPending. Later datagrams queue behind waiting ones, and the queue drains on the next upload
 * or when the output connects.
 */
#include "engine/hotspot/hotspotUdp.h"

#include <arpa/inet.h>

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

std::string nameOf(const UdpEndpointPtr& peer) {
    // The name doubles as the session key in the manager, so an input without a peer gets the bare
    // "udp-" key.
    if (!peer) return "udp-";
    return "udp-" + peer->address().to_string() + ":" + std::to_string(peer->port());
}

bool toEndpoint(const sockaddr_union& address, UdpEndpoint& out) {
    if (address.sa.sa_family == kBsdAfInet) {
        boost::asio::ip::address_v4::bytes_type bytes;
        // The address bytes are copied in network order, and only the port goes through ntohs;
        // families other than the two BSD values give false.
        std::copy(address.in.sin_addr, address.in.sin_addr + 4, bytes.begin());
        out = UdpEndpoint(boost::asio::ip::address_v4(bytes), ntohs(address.in.sin_port));
        return true;
    }
    if (address.sa.sa_family == kBsdAfInet6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(address.in6.sin6_addr, address.in6.sin6_addr + 16, bytes.begin());
        out = UdpEndpoint(boost::asio::ip::address_v6(bytes), ntohs(address.in6.sin6_port));
        return true;
    }
    return false;
}

}  // namespace

HotspotUdp::HotspotUdp(UdpEndpointPtr peer, std::shared_ptr<HotspotUdpListener> listener)
    : InputTransportBase("tunnel"),
      m_peerEndpoint(std::move(peer)),
      m_listener(std::move(listener)),
      m_name(nameOf(m_peerEndpoint)) {}

HotspotUdp::~HotspotUdp() {
    markClosed();
}

size_t HotspotUdp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    if (isClosed()) {
        HXLOG_ERROR("send message HotspotUdp failed, is close");
        return 0;
    }
    if (!buffer) {
        HXLOG_ERROR("HotspotUdp buffer is nullptr");
        return 0;
    }
    UdpEndpoint from;
    // peer is the far side's address; the listener sends from it to the device, so the device sees
    // the reply coming from the endpoint it contacted.
    if (!peer || !toEndpoint(*peer, from)) {
        HXLOG_ERROR("HotspotUdpListener::sendMsg, addr family is not AF_INET or AF_INET6, this:%p",
                    static_cast<void*>(this));
        return 0;
    }
    if (!m_listener || !m_peerEndpoint) return 0;
    return static_cast<size_t>(m_listener->sendMsg(buffer, from, *m_peerEndpoint));
}

void HotspotUdp::enqueue(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // When full, the oldest datagram is evicted; for example, a 65th arrival pushes out the first
    // and raises m_dropped to 1.
    if (m_pendingMessages.size() >= kMaxPending) {
        m_pendingMessages.pop_front();
        ++m_dropped;
    }
    m_pendingMessages.emplace_back(buffer, remote);
}

size_t HotspotUdp::flush(Session& session) {
    size_t last = 0;
    while (!m_pendingMessages.empty()) {
        auto& [buffer, remote] = m_pendingMessages.front();
        // The count for the last attempt is returned, so 0 means something is still waiting.
        last = session.sendToOutput(buffer, remote);
        // A datagram leaves whole or not at all: any count but 0 took it.
        if (last == 0) break;
        m_pendingMessages.pop_front();
    }
    return last;
}

size_t HotspotUdp::uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    std::shared_ptr<Session> session = lockSession();
    if (isClosed() || !session) {
        HXLOG_DEBUG("HotspotUdp load udp message failed, share session is released");
        return 0;
    }
    // With nothing waiting, the datagram is tried directly and is queued only if the output takes
    // nothing.
    if (m_pendingMessages.empty()) {
        const size_t sent = session->sendToOutput(buffer, remote);
        if (sent == 0) enqueue(buffer, remote);
        return sent;
    }
    // Behind what already waits, so the order stays as received.
    enqueue(buffer, remote);
    return flush(*session);
}

void HotspotUdp::onOutputConnected() {
    std::shared_ptr<Session> session = lockSession();
    if (!session || m_pendingMessages.empty()) return;
    // Connecting the output is the only trigger that drains the queue without a new datagram.
    flush(*session);
}

void HotspotUdp::shutdown() {
    markClosed();
}

void HotspotUdp::close() {
    markClosed();
}

}  // namespace hxproxy
