/*
 * Moves one local peer's datagrams to its session and the session's replies back to the peer.
 * recvMsg passes each datagram straight to the session's UDP output. uploadUdpMessage goes to the
 * output directly only while its queue is empty, otherwise behind the queue, which
 * flushRecvDataCache and onOutputConnected drain in order. send shows port-53 replies to the DNS
 * callback and writes matching ones with a non-blocking sendto on the listener's descriptor.
 */
#include "engine/redirect/redirectUdp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/redirect/logThrottle.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// Only destinations on this port have their replies shown to the DNS callback.
constexpr uint16_t kUdpDnsPort = 53;

// Engine-loop failures a misbehaving peer can repeat at will.
thread_local LogThrottle t_noSessionLog;
thread_local LogThrottle t_queueFullLog;
thread_local LogThrottle t_foreignSourceLog;

// Formats a source as address:port for the log lines; a family other than IPv4 is read as IPv6,
// and a source that cannot be converted gives "unknown".
std::string sourceText(const sockaddr_union& source) {
    sockaddr_storage native{};
    socklen_t length = 0;
    if (!toNativeSockaddr(source, native, length)) return "unknown";
    char address[64] = {};
    uint16_t port = 0;
    if (native.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(native);
        inet_ntop(AF_INET, &in.sin_addr, address, sizeof address);
        port = ntohs(in.sin_port);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(native);
        inet_ntop(AF_INET6, &in6.sin6_addr, address, sizeof address);
        port = ntohs(in6.sin6_port);
    }
    return std::string(address) + ":" + std::to_string(port);
}

}  // namespace

RedirectUdp::RedirectUdp(std::shared_ptr<Socket> socket, std::shared_ptr<UdpEndpoint> peer,
                         std::shared_ptr<EndPointAdapter> destination, DnsCallback dnsCallback)
    : InputTransportBase(destination ? destination->getEndPointType() : std::string()),
      m_peerEndpoint(std::move(peer)),
      m_destination(std::move(destination)),
      m_socket(std::move(socket)),
      m_checkDnsCallback(std::move(dnsCallback)) {}

RedirectUdp::~RedirectUdp() = default;

size_t RedirectUdp::recvMsg(const BufferPtr& buffer, std::shared_ptr<EndPointAdapter> endpoint) {
    if (!buffer) return 0;
    // A closed flow feeds nothing: its peer's next datagram makes a new
    // flow once the manager's sweep has let this one go.
    if (isClosed()) return 0;
    if (!endpoint) endpoint = m_destination;
    std::shared_ptr<Session> session = lockSession();
    if (!session) {
        uint64_t suppressed = 0;
        if (t_noSessionLog.allow(suppressed))
            HXLOG_ERROR("redirect up load udp message failed, share session is released (%llu more)",
                        static_cast<unsigned long long>(suppressed));
        return 0;
    }
    // recvMsg keeps no queue: whatever the session's UDP output took is returned as it is.
    return session->sendUdpToOutput(buffer, endpoint);
}

size_t RedirectUdp::uploadUdpMessage(const BufferPtr& buffer,
                                     const std::shared_ptr<EndPointAdapter>& remote) {
    std::shared_ptr<Session> session = lockSession();
    if (!session || isClosed()) return 0;
    if (!m_pendingData.empty()) {
        // Behind the older ones, never ahead.
        cacheBufferToList(buffer, remote);
        // The new datagram goes last and the whole queue is offered at once, so 0 is returned even
        // when it left.
        flushRecvDataCache();
        return 0;
    }
    const size_t taken = session->sendToOutput(buffer, remote);
    // 0 means the output took nothing yet; the datagram waits for onOutputConnected or the next
    // flush.
    if (taken == 0) cacheBufferToList(buffer, remote);
    return taken;
}

bool RedirectUdp::cacheBufferToList(const BufferPtr& buffer,
                                    const std::shared_ptr<EndPointAdapter>& endpoint) {
    // With 64 datagrams waiting the 65th is dropped and counted in m_dropped; the log is throttled
    // per thread and reports how many lines it held back.
    if (m_pendingData.size() >= kMaxPendingDatagrams) {
        ++m_dropped;
        uint64_t suppressed = 0;
        if (t_queueFullLog.allow(suppressed))
            HXLOG_WARN("redirect udp queue full (%zu datagrams), datagram dropped (%llu more)",
                       m_pendingData.size(), static_cast<unsigned long long>(suppressed));
        return false;
    }
    m_pendingData.emplace_back(buffer, endpoint);
    return true;
}

void RedirectUdp::flushRecvDataCache() {
    if (m_pendingData.empty()) return;
    std::shared_ptr<Session> session = lockSession();
    if (!session || isClosed()) return;
    while (!m_pendingData.empty()) {
        // Held for the call: the session may close this flow while it sends.
        Pending front = m_pendingData.front();
        // The first refusal ends the pass, so no later datagram goes ahead of one still waiting.
        if (session->sendToOutput(front.first, front.second) == 0) break;
        // If the send closed this flow, shutdown has cleared the queue and there is nothing left
        // to pop.
        if (m_pendingData.empty()) break;
        m_pendingData.pop_front();
    }
}

bool RedirectUdp::fromDestination(const std::shared_ptr<sockaddr_union>& source, std::string& text) const {
    if (!source) return true;
    // Only IPv4 is compared: an IPv6 source or an IPv6 destination never matches.
    if (source->sa.sa_family != kBsdAfInet || !m_destination || m_destination->isIpv6()) {
        text = sourceText(*source);
        return false;
    }
    uint32_t address = 0;
    // The four address bytes are copied in network order and compared in host order with the
    // destination, port included.
    std::memcpy(&address, source->in.sin_addr, 4);
    if (ntohl(address) == m_destination->getIpv4() && ntohs(source->in.sin_port) == m_destination->getPort())
        return true;
    text = sourceText(*source);
    return false;
}

size_t RedirectUdp::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    if (isClosed()) {
        HXLOG_ERROR("send message redirect udp failed, redirect udp is closed");
        return 0;
    }
    if (!buffer) {
        HXLOG_ERROR("redirect udp buffer is nullptr");
        return 0;
    }
    try {
        const auto length = static_cast<uint32_t>(buffer->size());
        // The callback's tag is not used here; it sees every reply of a port-53 flow, even one the
        // source check below refuses.
        if (m_destination && m_destination->getPort() == kUdpDnsPort && m_checkDnsCallback)
            m_checkDnsCallback(buffer->c_data(), length);
        std::string text;
        if (!fromDestination(peer, text)) {
            uint64_t suppressed = 0;
            if (t_foreignSourceLog.allow(suppressed))
                HXLOG_ERROR("redirect udp send to failed, not found socket for %s", text.c_str());
            return 0;
        }
        if (!m_socket || !m_peerEndpoint) {
            HXLOG_ERROR("send message redirect udp failed:%s", "no listener socket");
            return 0;
        }
        // MSG_DONTWAIT makes a full socket buffer fail at once instead of stalling the engine's
        // loop, and MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; the reply leaves from
        // the listener's address, where the peer sent its query.
        const ssize_t sent =
            ::sendto(m_socket->native_handle(), buffer->c_data(), buffer->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     m_peerEndpoint->data(), static_cast<socklen_t>(m_peerEndpoint->size()));
        if (sent < 0) {
            HXLOG_ERROR("send message redirect udp failed:%s", std::strerror(errno));
            return 0;
        }
        return static_cast<size_t>(sent);
    } catch (const std::exception& error) {
        HXLOG_ERROR("send message redirect udp failed:%s", error.what());
        return 0;
    }
}

void RedirectUdp::shutdown() {
    m_pendingData.clear();
    markClosed();
    // Resetting drops only this flow's reference to the shared listener socket.
    m_socket.reset();
}

}  // namespace hxproxy
