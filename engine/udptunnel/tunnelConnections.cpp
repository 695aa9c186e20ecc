/*
 * Keeps a pool of UdpTunnelConnection objects to one server for one connect id, holding the owning
 * tunnel only weakly. Creation is posted to the tunnel's io context and dropped there if the
 * tunnel no longer lists this set; each new connection is handed to the tunnel's readMessage and
 * sends the serialized option as a control packet. Connections above the target are moved to
 * m_retired by average RTT and closed once idle, and the RTT queries filter by server IP.
 */
#include "engine/udptunnel/tunnelConnections.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <exception>

#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

// Only stores the settings; no connection exists until a create call.
TunnelConnections::TunnelConnections(int32_t targetCount, uint16_t mtu, const std::string& connectId,
                                     std::weak_ptr<UdpTunnelBase> tunnel, const PbOptionInfo& option,
                                     const std::string& serverIp, uint32_t serverPort)
    : m_option(option),
      m_serverIp(serverIp),
      m_serverPort(serverPort),
      m_connectId(connectId),
      m_tunnel(std::move(tunnel)),
      m_mtu(mtu),
      m_targetCount(targetCount) {}

// Dereferences every entry, so m_connections must hold no null pointer.
int TunnelConnections::aliveCount() const {
    int alive = 0;
    for (const auto& c : m_connections)
        if (c->isEstablished()) ++alive;
    return alive;
}

// m_createdCount counts requests, including those with no io context or later dropped on the loop.
// The posted lambda holds the tunnel and the io context strongly until it runs.
void TunnelConnections::createConnection() {
    auto tunnel = m_tunnel.lock();
    if (!tunnel) {
        HXLOG_DEBUG("TunnelConnections::createConnection failed, tunnel is released ");
        return;
    }
    auto io = tunnel->getIoContext();
    ++m_createdCount;
    HXLOG_DEBUG("TunnelConnections::createConnection created %d ", m_createdCount);
    if (!io) return;
    // Always posted: the new connection joins the list only after the
    // handler that asked for it has returned.
    asio::post(*io, [self = shared_from_this(), io, tunnel] { self->createOnLoop(); });
}

void TunnelConnections::createOnLoop() {
    auto tunnel = m_tunnel.lock();
    if (!tunnel) return;
    // Removed since the request (removeConnection, releaseNegotiation,
    // clear): nobody would ever close a connection made here.
    if (!tunnel->isRegistered(*this)) {
        HXLOG_DEBUG("TunnelConnections::createConnection dropped, the set of %s %s was removed",
                    m_connectId.c_str(), m_serverIp.c_str());
        return;
    }
    auto io = tunnel->getIoContext();
    if (!io) return;
    auto socket = std::make_shared<udp::socket>(*io);
    const udp::endpoint remote(asio::ip::make_address(m_serverIp), static_cast<uint16_t>(m_serverPort));
    socket->open(remote.protocol());
    if (const int error = hxplatform::netif::bindToUplink(socket->native_handle()))
        HXLOG_WARN("TunnelConnections: binding to the uplink failed, errno:%d", error);
    socket->connect(remote);
    // Only with getOption22() set does a connection join the pool.
    if (!m_option.getOption22()) return;

    auto connection = std::make_shared<UdpTunnelConnection>();
    connection->init(0, m_mtu, m_connectId, m_option, m_serverIp, m_serverPort, socket, io);
    connection->setConnectAttempts(0);
    m_connections.push_back(connection);
    tunnel->readMessage(connection);
    // The first packet on each new connection is the serialized option wrapped by
    // buildControlPacket.
    connection->sendRawUdpMsg(udpTunnelUtils::buildControlPacket(m_option.serialize()));
}

// Requests target minus established: with target 3 and 1 established, two creations are posted.
void TunnelConnections::maintainTargetCount() {
    const int alive = aliveCount();
    for (int i = alive; i < m_targetCount; ++i) createConnection();
}

// Aims at one over the target: with target 3, three established post one spare, two post two, and
// four return early.
void TunnelConnections::increaseExtraTunnelCount() {
    try {
        const int alive = aliveCount();
        HXLOG_DEBUG("TunnelConnections increaseExtraTunnelCount aliveCount:%d, targetCount:%d", alive,
                    m_targetCount + 1);
        if (alive > m_targetCount) return;
        for (int i = alive; i < m_targetCount + 1; ++i) createConnection();
    } catch (const std::exception& e) {
        HXLOG_ERROR("TunnelConnections increaseExtraTunnelCount error: %s", e.what());
    }
}

// Retires only while more than the target are established, and ranks only connections to the same
// server as the first in the list; the chosen one is moved to m_retired, not closed.
void TunnelConnections::retireHighestRttConnection() {
    try {
        const int alive = aliveCount();
        if (alive <= m_targetCount) {
            HXLOG_DEBUG("TunnelConnections retireHighestRttConnection but alive count is not enougth %d:%d",
                        alive, m_targetCount);
            return;
        }
        const std::string key = m_connections.front()->getServerIp();
        ConnectionPtr worst = getHighestRttConnection(key);
        if (!worst || worst->getAvgRtt() == UdpTunnelConnection::kUnmeasured) return;
        std::erase(m_connections, worst);
        m_retired.push_back(worst);
    } catch (const std::exception& e) {
        HXLOG_ERROR("TunnelConnections retireHighestRttConnection error: %s", e.what());
    }
}

// A connection whose active time is not behind now is kept and null entries are removed; one idle
// longer than kRetiredIdleMs is reported, closed and erased.
void TunnelConnections::cleanRetiredConnections() {
    const uint32_t now = udpTunnelUtils::nowMs();
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        const ConnectionPtr& c = *it;
        if (!c) {
            it = m_retired.erase(it);
            continue;
        }
        const uint64_t active = c->getActiveTime();
        if (now > active && now - active > kRetiredIdleMs) {
            ConnectionPtr keep = c;  // reportFailure may look at the lists
            keep->reportFailure();
            keep->close();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles at most one zombie per call and returns at once, because reportFailure changes
// m_connections under the loop.
void TunnelConnections::removeFirstZombie() {
    for (const auto& c : m_connections) {
        if (c->checkZombie()) {
            ConnectionPtr keep = c;  // reportFailure erases it from the list
            keep->reportFailure();
            return;
        }
    }
}

// The first established connection to serverIp is taken whatever its silence; a later one replaces
// it only when heard within kPreferredSilenceMs and strictly lower in average RTT, so ties keep
// list order.
TunnelConnections::ConnectionPtr TunnelConnections::getLowestRttConnection(
    const std::string& serverIp) const {
    ConnectionPtr choice;
    for (const auto& c : m_connections) {
        if (!c->isEstablished() || c->getServerIp() != serverIp) continue;
        if (!choice) {
            choice = c;
        } else if (c->get_connection_last() <= kPreferredSilenceMs && c->getAvgRtt() < choice->getAvgRtt()) {
            choice = c;
        }
    }
    return choice;
}

// No silence filter here; ties keep the earlier connection.
TunnelConnections::ConnectionPtr TunnelConnections::getHighestRttConnection(
    const std::string& serverIp) const {
    ConnectionPtr choice;
    for (const auto& c : m_connections) {
        if (!c->isEstablished() || c->getServerIp() != serverIp) continue;
        if (!choice || c->getAvgRtt() > choice->getAvgRtt()) choice = c;
    }
    return choice;
}

// Keeps list order and cuts to the first maxCount; 0 or less means no limit, so five matches with
// maxCount 2 give the first two.
std::shared_ptr<TunnelConnections::ConnectionList> TunnelConnections::getAliveConnections(
    const std::string& serverIp, int maxCount) const {
    auto out = std::make_shared<ConnectionList>();
    for (const auto& c : m_connections)
        if (c->isEstablished() && c->getServerIp() == serverIp) out->push_back(c);
    if (maxCount > 0 && out->size() > static_cast<size_t>(maxCount))
        out->resize(static_cast<size_t>(maxCount));
    return out;
}

// Erases before closing, so the entry is gone before close() runs; only the first matching id is
// closed.
bool TunnelConnections::closeConnectionById(uint32_t id) {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if ((*it)->getId() == id) {
            ConnectionPtr c = *it;
            m_connections.erase(it);
            c->close();
            return true;
        }
    }
    return false;
}

// Closes every live and retired connection, skipping null retired entries, and empties m_retired.
void TunnelConnections::closeAll() {
    for (const auto& c : m_connections) c->close();
    for (const auto& c : m_retired)
        if (c) c->close();
    m_retired.clear();
}

// Only live connections get the new MTU; retired ones keep theirs.
void TunnelConnections::tunningMtu(uint16_t mtu) {
    for (const auto& c : m_connections) c->tunningMtu(mtu);
}

}  // namespace hxproxy
