/*
 * run() hands start() to the run context; start opens the target number of connections and a
 * one-second timer whose onTimer tops up, retires, expires and purges connections on fixed ticks.
 * A send prefixes the frame with the link's stream id and tries connections from the lowest
 * average RTT up, retiring each one that refuses. Replies reach the bound link by stream id
 * through each connection's callback. Only bindSteamIdToClient, unbindClient and stop change the
 * stream maps, and unbindClient ends the manager once stopWhenUnused was asked for.
 */
#include "engine/udptunnel/kcpTunnelMgr.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelKcpConn.h"
#include "engine/udptunnel/udpTunnelUtils.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// One second in the engine timer's 1/1024 s ticks.
constexpr TimeType kTimerPeriod{1024};

// Two lowercase hex digits per byte, high nibble first, for the first min(size, limit) bytes; a
// null or empty buffer gives "NULL". Bytes 0x1F, 0xA0 give "1fa0".
std::string hexDump(const BufferPtr& packet, size_t limit) {
    if (!packet || packet->size() == 0) return "NULL";
    static const char kDigits[] = "0123456789abcdef";
    const size_t n = std::min(packet->size(), limit);
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = packet->c_data()[i];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace

KcpTunnelMgr::KcpTunnelMgr(uint32_t gameId, std::shared_ptr<KcpVO> settings, const std::string& guid,
                           int32_t mtu, const PbOptionInfo& option, const std::string& nodeIp,
                           uint32_t nodePort, uint32_t tunnelConnectionCount)
    : m_gameId(gameId),
      m_settings(std::move(settings)),
      m_guid(guid),
      m_mtu(mtu),
      m_option(option),
      m_nodeIp(nodeIp),
      m_nodePort(nodePort),
      m_tunnelConnectionCount(tunnelConnectionCount) {
    HXLOG_DEBUG("KcpTunnelMgr created for gameId: %u, guid: %s, mtu:%d tunnelConnectionCount:%d", gameId,
                guid.c_str(), int(mtu), int(tunnelConnectionCount));
}

KcpTunnelMgr::~KcpTunnelMgr() = default;

// The context is stored first, even when null, and the handler starts only if m_runContext still
// holds that context, so a stop() or a run() with another context in between cancels this start.
void KcpTunnelMgr::run(const std::shared_ptr<asio::io_context>& context) {
    m_runContext = context;
    if (!context) {
        HXLOG_ERROR("KcpTunnelMgr run context is null, cannot run KCP tunnel.");
        return;
    }
    asio::dispatch(*context, [self = shared_from_this(), context] {
        if (self->m_runContext == context) self->start();
    });
}

void KcpTunnelMgr::start() {
    HXLOG_DEBUG("KcpTunnelMgr run for gameId:%u, guid:%s, Node:%s:%d", m_gameId, m_guid.c_str(),
                m_nodeIp.c_str(), int(m_nodePort));
    for (uint32_t i = 0; i < m_tunnelConnectionCount; ++i) createConnection();
    // A second start() must not leave an older timer cycling, so it is stopped and cancelled
    // before being replaced.
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    m_timer = std::make_shared<AsioTimer>(*m_runContext);
    m_timer->async_cycle_wait_times(kTimerPeriod, [self = shared_from_this()] { self->onTimer(); });
}

void KcpTunnelMgr::stop() {
    HXLOG_DEBUG("KcpTunnelMgr %p, stop for gameId: %u, guid: %s", static_cast<void*>(this), m_gameId,
                m_guid.c_str());
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    // Swapped out and emptied before any close, so the loop walks a copy that nothing reached from
    // close() can change.
    ConnectionList live;
    live.swap(m_connectionList);
    for (const auto& connection : live)
        if (connection) connection->close();
    // Retired connections are reported as failed first; live ones are only closed.
    ConnectionList retired;
    retired.swap(m_retiredList);
    for (const auto& connection : retired) {
        if (!connection) continue;
        connection->reportFailure();
        connection->close();
    }
    m_streamId2Client.clear();
    // With m_runContext reset, createConnection does nothing and a still-queued run() handler
    // skips start().
    m_runContext.reset();
}

void KcpTunnelMgr::stopWhenUnused() {
    m_stopWhenUnused = true;
    if (m_streamId2Client.empty()) stop();
}

// Does nothing while not running. An exception from address parsing, open or connect is logged and
// the connection never joins m_connectionList; a failed uplink bind only warns.
void KcpTunnelMgr::createConnection() {
    if (!m_runContext) return;
    try {
        std::weak_ptr<KcpTunnelMgr> weak = weak_from_this();
        // Held weakly, so a connection does not keep the manager alive; packets arriving after it
        // is gone are dropped.
        auto connection = std::make_shared<UdpTunnelKcpConnection>([weak](BufferPtr packet, uint16_t id) {
            if (auto self = weak.lock()) self->onKcpTunnelResPacket(packet, id);
        });
        auto socket = std::make_shared<udp::socket>(*m_runContext);
        // The port is cut to 16 bits, as m_mtu is below: a node port of 70000 would connect to
        // 4464.
        const udp::endpoint remote(asio::ip::make_address(m_nodeIp), static_cast<uint16_t>(m_nodePort));
        socket->open(remote.protocol());
        if (const int error = hxplatform::netif::bindToUplink(socket->native_handle()))
            HXLOG_WARN("KcpTunnelMgr: binding to the uplink failed, errno:%d", error);
        socket->connect(remote);
        connection->init(m_gameId, static_cast<uint16_t>(m_mtu), m_guid, m_option, m_nodeIp, m_nodePort,
                         socket, m_runContext);
        m_connectionList.push_back(connection);
        HXLOG_DEBUG("KcpTunnelMgr createConnection for gameId: %u, guid: %s, kcpConn id:%d", m_gameId,
                    m_guid.c_str(), int(connection->getId()));
    } catch (const std::exception& e) {
        HXLOG_ERROR("KcpTunnelMgr Failed to run KCP tunnel: %s", e.what());
    }
}

uint32_t KcpTunnelMgr::aliveCount() const {
    return static_cast<uint32_t>(
        std::count_if(m_connectionList.begin(), m_connectionList.end(),
                      [](const ConnectionPtr& c) { return c && c->isEstablished(); }));
}

void KcpTunnelMgr::onTimer() {
    // m_tick runs 0 to 60, one step per call, so a cycle is 61 seconds. In cycles 0 to 2 the step
    // is due at ticks 0, 10, ..., 60, seven times a cycle; from cycle 4 on only in even cycles at
    // tick 1, once every 122 seconds.
    const bool due = (m_cycle <= 2 && m_tick % 10 == 0) || (m_cycle > 2 && m_cycle % 2 == 0 && m_tick == 1);
    if (due) {
        // Adding a spare and retiring the slowest alternate.
        if (!m_toggle)
            checkTunnelIsEnough(true);
        else
            retireHighestRttConnection();
        m_toggle = !m_toggle;
    }
    // A zombie removed at tick 34 is only replaced by the refill at tick 29 of the next cycle, 56
    // seconds later, unless a due spare step or a failed pick creates one first.
    switch (m_tick) {
        case 28:
            cleanRetired();
            break;
        case 29:
            checkTunnelIsEnough(false);
            break;
        case 34:
            checkTunnelIsZombie();
            break;
        default:
            break;
    }
    if (++m_tick >= kCycleTicks) {
        m_tick = 0;
        ++m_cycle;
        HXLOG_DEBUG("KcpTunnelMgr Timer is working %d", m_cycle);
    }
}

// Creates target minus live connections, or one more with withSpare; a zero or negative difference
// creates none. With target 3 and live 2 a spare call creates 2, with live 3 it creates 1, and
// with live 4 it returns early.
void KcpTunnelMgr::checkTunnelIsEnough(bool withSpare) {
    try {
        const int64_t live = aliveCount();
        const int64_t target = m_tunnelConnectionCount;
        const int64_t missing = withSpare ? target + 1 - live : target - live;
        if (withSpare && live > target) return;
        for (int64_t i = 0; i < missing; ++i) createConnection();
    } catch (const std::exception& e) {
        HXLOG_ERROR("KcpTunnelMgr checkTunnelIsEnough error: %s", e.what());
    }
}

// Retires only while more than the target are established, so the established count never drops
// below target here. pickConnectionByRtt skips connections silent past kPickSilenceMs and, finding
// none, requests a new connection as a side effect.
void KcpTunnelMgr::retireHighestRttConnection() {
    const uint32_t live = aliveCount();
    if (live <= m_tunnelConnectionCount) {
        HXLOG_DEBUG("KcpTunnelMgr retireHighestRttConnection but alive count is not enougth %d:%d", int(live),
                    int(m_tunnelConnectionCount));
        return;
    }
    const ConnectionPtr slowest = pickConnectionByRtt(false);
    // An average of fewer than ten samples says nothing yet.
    if (!slowest || slowest->getAvgRtt() == UdpTunnelConnection::kUnmeasured) return;
    retire(slowest);
}

// Moves a connection from the live list to the retired list without closing it; it keeps its
// receive callback until cleanRetired or stop closes it. A connection not in the live list is left
// alone.
void KcpTunnelMgr::retire(const ConnectionPtr& connection) {
    auto it = std::find(m_connectionList.begin(), m_connectionList.end(), connection);
    if (it == m_connectionList.end()) return;
    m_connectionList.erase(it);
    m_retiredList.push_back(connection);
}

void KcpTunnelMgr::cleanRetired() {
    const uint32_t now = udpTunnelUtils::nowMs();
    ConnectionList keep;
    ConnectionList gone;
    for (const auto& connection : m_retiredList) {
        if (!connection) continue;
        // silent is computed modulo 2^32; a result at or above 0x80000000 means the active time is
        // ahead of now, which keeps the connection. Now 40000 and active 5000 give 35000 > 30000,
        // closed; now 1000 and active 1500 wrap to 4294966796, kept. Null entries are dropped.
        const uint32_t silent = now - static_cast<uint32_t>(connection->getActiveTime());
        if (silent > kRetiredSilenceMs && silent < 0x80000000u)
            gone.push_back(connection);
        else
            keep.push_back(connection);
    }
    m_retiredList.swap(keep);
    for (const auto& connection : gone) {
        connection->reportFailure();
        connection->close();
    }
}

// Removes every connection checkZombie flags in one pass and drops null entries; the new list is
// installed before reportFailure and close run on the removed ones.
void KcpTunnelMgr::checkTunnelIsZombie() {
    try {
        ConnectionList keep;
        ConnectionList gone;
        for (const auto& connection : m_connectionList) {
            if (connection && connection->checkZombie())
                gone.push_back(connection);
            else if (connection)
                keep.push_back(connection);
        }
        m_connectionList.swap(keep);
        for (const auto& connection : gone) {
            connection->reportFailure();
            connection->close();
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("KcpTunnelMgr::checkTunnelIsZombie error: %s", e.what());
    }
}

// Among established connections heard from within kPickSilenceMs, returns the lowest average RTT
// when low is true, else the highest; the strict comparison keeps the earlier one on ties. With no
// candidate it returns null after requesting a rate-limited new connection, which cannot be picked
// until it is established.
KcpTunnelMgr::ConnectionPtr KcpTunnelMgr::pickConnectionByRtt(bool low) {
    ConnectionPtr choice;
    for (const auto& connection : m_connectionList) {
        if (!connection) {
            HXLOG_DEBUG("conn in m_connectionList is null");
            continue;
        }
        if (!connection->isEstablished() || connection->get_connection_last() > kPickSilenceMs) continue;
        if (!choice || (low ? connection->getAvgRtt() < choice->getAvgRtt()
                            : connection->getAvgRtt() > choice->getAvgRtt()))
            choice = connection;
    }
    if (!choice) {
        createNewConnectionWhenSendFailed();
        HXLOG_WARN("KcpTunnelMgr pickConnectionByRtt %s result choice is null", low ? "low" : "high");
    }
    return choice;
}

// The first call always creates; after that, one creation per kRecreateGapMs. Having created at
// 5000 ms, a call at 5800 ms (since 800) is ignored and one at 6100 ms (since 1100) creates.
// m_lastCreation is updated even when createConnection does nothing.
void KcpTunnelMgr::createNewConnectionWhenSendFailed() {
    const uint32_t now = udpTunnelUtils::nowMs();
    const uint32_t since = now - static_cast<uint32_t>(m_lastCreation);
    if (m_createdOnFailure && since < kRecreateGapMs) {
        HXLOG_DEBUG(
            "KcpTunnelMgr::createNewConnectionWhenSendFailed no available connection, recently created one "
            "%.2f "
            "seconds ago, ignore.",
            since / 1000.0);
        return;
    }
    createConnection();
    m_lastCreation = now;
    m_createdOnFailure = true;
    HXLOG_DEBUG("KcpTunnelMgr::createNewConnectionWhenSendFailed no available connection, create a new one.");
}

// Returns the frame's size before the id prefix when some connection takes the packet. Each
// refusal retires that connection, taking it out of m_connectionList, so every pass has one fewer
// candidate and the loop ends with a success or with 0.
uint32_t KcpTunnelMgr::sendMsgByLowRtt(const BufferPtr& frame, uint16_t streamId) {
    if (!frame) return 0;
    BufferPtr source = frame;
    BufferPtr packet = udpTunnelUtils::setID(source, streamId);
    if (!packet || packet->size() == 0) {
        HXLOG_ERROR("KcpTunnelMgr::sendMsgByLowRtt failed to prepend packet with ID, streamId:%d",
                    int(streamId));
        return 0;
    }
    const uint32_t size = static_cast<uint32_t>(frame->size());
    for (ConnectionPtr c = pickConnectionByRtt(true); c; c = pickConnectionByRtt(true)) {
        if (c->sendStreamMsg(packet, streamId)) return size;
        HXLOG_ERROR(
            "KcpTunnelMgr::sendMsgByLowRtt failed!!,kcp tunnel id:[%d], %s:%d, rtt is %d, streamId:%d, "
            "buffer "
            "size:%d packet size:%d result:%d",
            int(c->getId()), c->getServerIp().c_str(), int(c->getServerPort()), int(c->getAvgRtt()),
            int(streamId), int(size), int(packet->size()), int(size));
        retire(c);
    }
    return 0;
}

// Returns 0 only when 65536 draws in a row found no free non-zero id.
uint16_t KcpTunnelMgr::newStreamId() {
    auto tunnel = UdpTunnel::getInstance();
    // The shared counter wraps through 0 and through ids still bound here: a
    // link on 0 would release every stream when unbound, and a reused id
    // would take another link's replies.
    for (uint32_t draw = 0; draw <= 0xFFFF; ++draw) {
        const uint16_t id = tunnel->generateSessionId();
        if (id != 0 && m_streamId2Client.find(id) == m_streamId2Client.end()) return id;
    }
    return 0;
}

uint32_t KcpTunnelMgr::sendMsgOnNewStream(const BufferPtr& frame, const LinkPtr& link) {
    const uint16_t streamId = newStreamId();
    bindSteamIdToClient(streamId, link);
    sendMsgByLowRtt(frame, streamId);
    return frame ? static_cast<uint32_t>(frame->size()) : 0;
}

uint32_t KcpTunnelMgr::sendMsg(const BufferPtr& frame, const LinkPtr& link) {
    uint16_t streamId = 0;
    if (auto it = m_client2StreamId.find(link.get()); it != m_client2StreamId.end()) streamId = it->second;
    if (streamId == 0) HXLOG_ERROR("KcpTunnelMgr invalid stream id 0");
    return sendMsgByLowRtt(frame, streamId);
}

// Keeps both maps in step. Rebinding an id held by another link erases that link's reverse entry,
// so getSessionId no longer gives it this id. A link bound to a second id keeps the first in
// m_streamId2Client, so replies on either reach it, while m_client2StreamId keeps only the latest.
void KcpTunnelMgr::bindSteamIdToClient(uint16_t streamId, const LinkPtr& link) {
    auto it = m_streamId2Client.find(streamId);
    if (it != m_streamId2Client.end()) {
        HXLOG_WARN("KcpTunnelMgr, m_streamId2Client map exist %d already %p", int(streamId),
                   static_cast<void*>(link.get()));
        if (it->second && it->second != link) m_client2StreamId.erase(it->second.get());
        it->second = link;
    } else {
        HXLOG_DEBUG("KcpTunnelMgr, bindSteamIdToClient streamId:%d, client:%p", int(streamId),
                    static_cast<void*>(link.get()));
        m_streamId2Client.emplace(streamId, link);
    }
    m_client2StreamId[link.get()] = streamId;
}

uint32_t KcpTunnelMgr::getSessionId(const LinkPtr& link) {
    if (auto it = m_client2StreamId.find(link.get()); it != m_client2StreamId.end()) return it->second;
    HXLOG_INFO("KcpTunnelMgr::getSessionId client:%p not found", static_cast<void*>(link.get()));
    return kUnknownStream;
}

// Removes every id bound to the link, since a link may hold several, and has each live and retired
// connection close that stream before the reverse entry goes.
void KcpTunnelMgr::unbindClient(const LinkPtr& link) {
    for (auto it = m_streamId2Client.begin(); it != m_streamId2Client.end();) {
        if (it->second != link) {
            ++it;
            continue;
        }
        const uint16_t id = it->first;
        for (const auto& connection : m_connectionList)
            if (connection) connection->closeStream(id);
        for (const auto& connection : m_retiredList)
            if (connection) connection->closeStream(id);
        it = m_streamId2Client.erase(it);
    }
    m_client2StreamId.erase(link.get());
    if (m_stopWhenUnused && m_streamId2Client.empty() && m_runContext) {
        // Later: the unbinding link may be inside one of our connections'
        // callbacks, which the stop closes.
        asio::post(*m_runContext, [self = shared_from_this()] {
            // Checked again because a stream may be bound between the post and this handler.
            if (self->m_streamId2Client.empty()) self->stop();
        });
    }
}

// Replies for an id with no link, or a null one, are dropped with at most kDumpBytes of the packet
// in the debug log.
void KcpTunnelMgr::onKcpTunnelResPacket(const BufferPtr& packet, uint16_t streamId) {
    auto it = m_streamId2Client.find(streamId);
    if (it == m_streamId2Client.end() || !it->second) {
        HXLOG_DEBUG("KcpTunnelMgr::onKcpTunnelResPacket, streamId %d not found in m_streamId2Client map:%s",
                    int(streamId), hexDump(packet, kDumpBytes).c_str());
        return;
    }
    // The link may unbind itself while it handles the frame.
    const LinkPtr link = it->second;
    link->handleMessage(packet);
}

// The bound-stream limit is checked first, so at 1000 streams the answer is false even with
// established connections.
bool KcpTunnelMgr::isKcpTunnelAvailable() {
    if (m_streamId2Client.size() >= kMaxBoundStreams) {
        HXLOG_WARN("KcpTunnelMgr isKcpTunnelAvailable streamId2Client size %d >= 1000",
                   int(m_streamId2Client.size()));
        return false;
    }
    for (const auto& connection : m_connectionList)
        if (connection && connection->isEstablished()) return true;
    HXLOG_ERROR("KcpTunnelMgr isKcpTunnelAvailable no alive connection for gameId: %u, guid: %s", m_gameId,
                m_guid.c_str());
    return false;
}

}  // namespace hxproxy
