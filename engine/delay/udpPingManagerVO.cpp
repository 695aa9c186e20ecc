/*
 * Starts and supervises the UDP delay probes for each region. startRegion checks the node, and if
 * the control session manager was set fewer than three tick counts ago, it records -1 for the
 * region and waits kDelayedStartTicks before pingNode; otherwise it pings at once. pingNode
 * creates two probe sessions per server port, one through the region's tunnel and one direct, each
 * driving a UdpDetectioVO that reports to the shared latency collector. A periodic check timer
 * stops sessions that time out and drops them once they are closed.
 */
#include "engine/delay/udpPingManagerVO.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/tickTock.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/delay/udpDetectioVO.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

// The constructor is private so every manager is owned by a shared_ptr; the timer callbacks rely
// on weak_from_this, which would be empty otherwise.
std::shared_ptr<UdpPingManagerVO> UdpPingManagerVO::create() {
    return std::shared_ptr<UdpPingManagerVO>(new UdpPingManagerVO());
}

UdpPingManagerVO::~UdpPingManagerVO() {
    // A pending check callback holds its own copy of the timer; cancelling makes it return with
    // operation_aborted, which armCheck does not log.
    if (m_checkTimer) {
        m_checkTimer->setStopped(true);
        m_checkTimer->cancel();
    }
}

void UdpPingManagerVO::setControlSessionManager(const std::shared_ptr<ControlSessionManager>& manager) {
    m_controlSessionManager = manager;
    // startRegion compares against this tick count to decide whether to delay the first ping.
    m_managerTick = tickTockCounts.load();
}

void UdpPingManagerVO::attach(const std::shared_ptr<RegionProbe>& probe,
                              const std::shared_ptr<ControlSessionManager>& manager) {
    if (!probe) return;
    if (auto own = std::dynamic_pointer_cast<UdpPingManagerVO>(probe)) {
        own->setControlSessionManager(manager);
    } else {
        HXLOG_ERROR("region probe %p is not a udp ping manager, its regions stay unmeasured",
                    static_cast<const void*>(probe.get()));
    }
}

bool UdpPingManagerVO::isRegionUp(const std::string& region) const {
    return m_controlSessionManager && m_controlSessionManager->isConnected(region);
}

bool UdpPingManagerVO::startRegion(const std::shared_ptr<NodeVO>& node, const std::string& region) {
    if (!node || !m_latencyCollector) return true;
    // A region already known to the collector is not probed twice; every early return still
    // reports true.
    if (m_latencyCollector->hasRegion(region)) {
        HXLOG_ERROR("region:%s already exist", region.c_str());
        return true;
    }
    if (!m_controlSessionManager || !m_controlSessionManager->getIoContext()) {
        HXLOG_ERROR("no control session manager, region:%s left unmeasured", region.c_str());
        return true;
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(node->getAddress(), ec);
    if (ec) {
        HXLOG_ERROR("echo address is not IPv4, region:%s, node:%s", region.c_str(),
                    node->getAddress().c_str());
        return true;
    }
    // Example: manager set at tick count 10 and region started at 12 gives a difference of 2,
    // below 3, so the ping waits.
    if (tickTockCounts.load() - m_managerTick < 3) {
        m_latencyCollector->updateRegionDelay(region, -1, node->getAddress());
        HXLOG_DEBUG("start ping node after 2s, region:%s, node:%s", region.c_str(),
                    node->getAddress().c_str());
        auto timer = std::make_shared<AsioTimer>(*m_controlSessionManager->getIoContext());
        std::weak_ptr<UdpPingManagerVO> weak = weak_from_this();
        const void* manager = m_controlSessionManager.get();
        // The lambda keeps the timer alive until it fires; the manager pointer is captured only
        // for the log line.
        timer->async_wait(TimeType(kDelayedStartTicks), [weak, timer, node, region,
                                                         manager](const boost::system::error_code& error) {
            if (error) {
                HXLOG_ERROR("udp ping timer error:%d, message:%s this:%p", error.value(),
                            error.message().c_str(), manager);
                return;
            }
            auto self = weak.lock();
            if (!self) return;
            HXLOG_INFO("ping node after 2s, region:%s, node:%s", region.c_str(), node->getAddress().c_str());
            self->pingNode(node, region);
            timer->setStopped(true);
            timer->cancel();
        });
    } else {
        pingNode(node, region);
    }
    // The check timer is created once, by whichever region comes first; later calls return early.
    startCheckTimer();
    return true;
}

void UdpPingManagerVO::pingNode(const std::shared_ptr<NodeVO>& node, const std::string& region) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(node->getAddress(), ec);
    if (ec) return;
    const auto& ports = node->serverPorts();
    for (uint16_t port : ports) {
        // Each port gets an endpoint as given plus a copy typed local, which UdpDetectioVO::finish
        // reports as region and local delays; three ports give six sessions.
        EndPointAdapter remote(address, port, EndPointAdapter::kProtocolUdp, region, false, false);
        EndPointAdapter local(boost::asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp, region,
                              false, false);
        createSession(local, remote, region);
        EndPointAdapter direct(remote);
        direct.setEndPointType("local");
        createSession(local, direct, region);
    }
    HXLOG_DEBUG("region:%s, node:%s, ports:%d", region.c_str(), node->getAddress().c_str(),
                static_cast<int>(ports.size()));
}

void UdpPingManagerVO::createSession(const EndPointAdapter& local, const EndPointAdapter& remote,
                                     const std::string& region) {
    if (!m_controlSessionManager) return;
    auto io = m_controlSessionManager->getIoContext();
    auto transport = m_controlSessionManager->createUdpSession(remote, local);
    auto remotePtr = std::make_shared<EndPointAdapter>(remote);
    auto probe = std::make_shared<UdpDetectioVO>();
    // Bailing out before start means a probe with no transport never arms its tick timer.
    if (!transport) {
        // Nothing would ever carry its probes.
        HXLOG_ERROR("no transport for %s probe, region:%s", remote.getEndPointType().c_str(), region.c_str());
        return;
    }
    probe->start(io, remotePtr, kProbeCount, region);
    probe->setLatencyCollector(m_latencyCollector);
    auto session = std::make_shared<Session>(io, probe, transport);
    probe->setSession(session);
    transport->setSession(session);
    session->sendUdpToOutput(newBuffer(0), remotePtr);
    // BySession orders entries by session pointer only, so one region can hold many sessions while
    // each session appears once.
    m_sessions.insert({region, session});
    HXLOG_DEBUG("create %s session, region:%s, dst:%s:%d", remote.getEndPointType().c_str(), region.c_str(),
                remote.getAddressString().c_str(), static_cast<int>(remote.getPort()));
}

void UdpPingManagerVO::startCheckTimer() {
    if (m_checkTimer || !m_controlSessionManager || !m_controlSessionManager->getIoContext()) return;
    m_checkTimer = std::make_shared<AsioTimer>(*m_controlSessionManager->getIoContext());
    armCheck();
}

void UdpPingManagerVO::armCheck() {
    auto timer = m_checkTimer;
    if (!timer || timer->isStopped()) return;
    std::weak_ptr<UdpPingManagerVO> weak = weak_from_this();
    timer->async_wait(TimeType(kCheckTicks), [weak, timer](const boost::system::error_code& ec) {
        if (ec) {
            if (ec != boost::asio::error::operation_aborted)
                HXLOG_ERROR("udp ping check timer error:%d, message:%s", ec.value(), ec.message().c_str());
            return;
        }
        auto self = weak.lock();
        if (!self) return;
        self->checkSessions();
        self->armCheck();
    });
}

void UdpPingManagerVO::checkSessions() {
    const uint64_t now = tickTockCounts.load();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const auto& session = it->second;
        // Removal takes two passes: a timed-out session is stopped on one check and erased on a
        // later check once it reports closed.
        if (session->isTimeout(now)) {
            if (!session->isClosed()) {
                session->stop();
            } else {
                it = m_sessions.erase(it);
                continue;
            }
        }
        ++it;
    }
}

}  // namespace hxproxy
