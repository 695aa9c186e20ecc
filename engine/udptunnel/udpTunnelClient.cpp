/*
 * Lets one user talk through the process's single UdpTunnel. allocateTunnelId registers the client
 * under (connect id, relay address, id). sendMsg and sendConnectMsg tag each buffer with that id
 * and queue it on the tunnel. freeTunnelId unbinds the client from its connection and unregisters
 * the id. The tunnel thread hands datagrams for the id to deliver, which passes them to the
 * callback until the callback is dropped.
 */
#include "engine/udptunnel/udpTunnelClient.h"

#include <exception>

#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"

namespace hxproxy {

UdpTunnelClient::UdpTunnelClient(const std::string& connectId, const std::string& serverIp,
                                 uint16_t serverPort, std::shared_ptr<void> holder, Callback callback)
    : m_callback(std::move(callback)),
      m_holder(std::move(holder)),
      m_connectId(connectId),
      m_serverIp(serverIp),
      m_serverPort(serverPort) {}

UdpTunnelClient::~UdpTunnelClient() = default;

void UdpTunnelClient::allocateTunnelId() {
    auto self = shared_from_this();
    m_tunnelId = UdpTunnel::getInstance()->allocateTunnelId(m_connectId, m_serverIp, self);
    // Re-arms the once-only missing-id log, so a client that got 0 here logs again on its next
    // send.
    m_noIdLogged = false;
    HXLOG_DEBUG("UdpTunnelClient allocate tunnel id (%s:%d) : %d ", m_serverIp.c_str(), m_serverPort,
                m_tunnelId.load());
}

void UdpTunnelClient::freeTunnelId() {
    try {
        // The bound connection's client count drops first, whether or not an id is held.
        if (auto connection = getConnection()) connection->decClient();
        const uint16_t id = m_tunnelId.load();
        // True only when the tunnel thread has taken on dropping the callback; otherwise it is
        // cleared on this thread.
        bool posted = false;
        if (id != 0)
            posted = UdpTunnel::getInstance()->freeTunnelId(m_connectId, m_serverIp, id, shared_from_this());
        // Without a running tunnel (or an id) no tunnel thread can be calling
        // the callback, so it goes here.
        if (!posted) m_callback = nullptr;
        HXLOG_DEBUG("UdpTunnelClient free tunnel id(%s:%d) : %d ", m_serverIp.c_str(), m_serverPort, id);
    } catch (const std::exception&) {
    }
}

bool UdpTunnelClient::hasId(const char* operation) {
    if (m_tunnelId.load() != 0) return true;
    // exchange lets only the first failing call after an allocation log; later calls stay silent.
    if (!m_noIdLogged.exchange(true))
        HXLOG_ERROR("UdpTunnelClient::%s invalid tunnel id ! %d, nothing is sent", operation, 0);
    return false;
}

uint32_t UdpTunnelClient::sendMsg(BufferPtr buffer) {
    if (!buffer) return 0;
    // Taken before the buffer may be moved into the packet. A successful send reports the caller's
    // size, not the size of the tagged packet.
    const uint32_t size = static_cast<uint32_t>(buffer->size());
    if (!hasId("sendMsg")) return 0;
    const uint16_t id = m_tunnelId.load();
    // The buffer is ours: the id goes in without a copy where it can.
    BufferPtr packet =
        udpTunnelUtils::setIDInPlace(buffer, id) ? std::move(buffer) : udpTunnelUtils::setID(buffer, id);
    if (!packet) {
        HXLOG_ERROR("send msg failed:%d", id);
        return 0;
    }
    try {
        if (!UdpTunnel::getInstance()->sendMsg(shared_from_this(), m_connectId, m_serverIp, id,
                                               std::move(packet)))
            return 0;
    } catch (const std::exception& e) {
        // An exception from the tunnel is only logged, and the size is still returned.
        HXLOG_ERROR("send msg error:%s", e.what());
    }
    return size;
}

uint32_t UdpTunnelClient::sendConnectMsg(BufferPtr buffer) {
    // Counts every call, including those with a null buffer or no id.
    ++m_connectMsgCount;
    if (!buffer) return 0;
    if (m_tunnelId.load() == 0) {
        HXLOG_DEBUG("UdpTunnelClient::sendConnectMsg invalid tunnel id ! %d", 0);
        return 0;
    }
    const uint16_t id = m_tunnelId.load();
    try {
        // Always copies rather than tagging in place. The tunnel's answer is not checked, since
        // the result is 0 either way.
        BufferPtr packet = udpTunnelUtils::setID(buffer, id);
        if (!packet) {
            HXLOG_DEBUG("UdpTunnelClient::sendConnectMsg allocate pakcet failed %d", id);
            return 0;
        }
        UdpTunnel::getInstance()->sendMsg(shared_from_this(), m_connectId, m_serverIp, id, std::move(packet));
    } catch (const std::exception&) {
    }
    return 0;
}

void UdpTunnelClient::setConnection(const std::weak_ptr<UdpTunnelConnection>& connection) {
    // The user sets the binding and the tunnel thread reads it, so both sides take this lock.
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    m_boundConnection = connection;
}

std::shared_ptr<UdpTunnelConnection> UdpTunnelClient::getConnection() const {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    // Null once the bound connection has been destroyed or none was set.
    return m_boundConnection.lock();
}

void UdpTunnelClient::deliver(BufferPtr packet) {
    // After dropCallback, or after freeTunnelId clears the callback, datagrams for the id are
    // discarded here.
    if (m_callback) m_callback(std::move(packet));
}

}  // namespace hxproxy
