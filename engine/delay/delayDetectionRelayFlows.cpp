// The flows of the relay probes: the detection point, the exit, the game
// server and the Riot game server, through the tunnel and through the
// bypass. Each probe's flow is looked at at each of the probe's intervals,
// at once when a session of its path signs in, and at once when its
// session, found out of service, is back. A flow gives way to a new one of
// the probe's own session when it ended, when it rides a login that is no
// longer current (a relay that restarted knows none of its flows), a
// session that stood in while the probe's own was out of service or a
// control object since replaced, or when a path of that session came into
// service since and the flow lacks it. An object without logins keeps its
// flows. The probe keeps its figures; with no flow to be had, the
// interval's probe counts lost. On the loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// The probe's own end of a relay flow towards `destination`.
EndPointAdapter probeSource(const EndPointAdapter& destination, const std::string& area, uint32_t gameId) {
    EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, destination.getProtocol(), area, false,
                           false);
    source.setGameId(gameId);
    return source;
}

// The paths of a hop session that carry flows now; none for a session
// without paths.
size_t pathsInService(const std::shared_ptr<ControlBase>& control) {
    auto hop = std::dynamic_pointer_cast<HopControlSession>(control);
    if (!hop) return 0;
    size_t paths = 0;
    for (const auto& path : hop->pathSessions()) paths += path->isAvailable();
    return paths;
}

// The links a flow runs over; a flow of one link type only counts as many.
size_t linksOf(const std::shared_ptr<Session>& flow) {
    auto tunnel = flow ? std::dynamic_pointer_cast<MultiLinkTunnelUdp>(flow->getOutput()) : nullptr;
    return tunnel ? tunnel->linkCount() : std::numeric_limits<size_t>::max();
}

}  // namespace

// --- sign-ins ------------------------------------------------------------------

void DelayDetectionManager::onTunnelSignedIn() {
    HXLOG_DEBUG("tunnel session signed in, game id:%d", m_gameId.load());
    if (!m_ioContext) return;
    const uint64_t generation = m_generation.load();
    boost::asio::post(*m_ioContext, [this, generation] {
        if (current(generation)) moveTunnelProbes();
    });
}

void DelayDetectionManager::moveTunnelProbes() {
    assertOnLoop();
    if (!m_detectionStarted) return;
    bool moved = false;
    for (RelayProbe probe :
         {RelayProbe::tunnelPoint, RelayProbe::tunnelExit, RelayProbe::tunnelGame, RelayProbe::tunnelRiot})
        moved |= turnRelayFlow(probe, nullptr) == RelayFlowTurn::reopened;
    if (moved) HXLOG_INFO("the probes through the tunnel follow its new login, game id:%d", m_gameId.load());
}

void DelayDetectionManager::moveBypassProbes() {
    assertOnLoop();
    if (!isBypassActive()) return;
    bool moved = false;
    for (RelayProbe probe :
         {RelayProbe::bypassPoint, RelayProbe::bypassExit, RelayProbe::bypassGame, RelayProbe::bypassRiot})
        moved |= turnRelayFlow(probe, nullptr) == RelayFlowTurn::reopened;
    if (moved) HXLOG_INFO("the probes through the bypass follow its new login, game id:%d", m_gameId.load());
}

// --- a probe's flow -------------------------------------------------------------

RelayFlowBinding DelayDetectionManager::bindingOf(const std::shared_ptr<ControlSessionManager>& manager,
                                                  const EndPointAdapter& destination) {
    std::shared_ptr<ControlBase> control =
        manager ? manager->getConnectedControlSession(destination) : nullptr;
    std::shared_ptr<LoginGeneration> logins = control ? control->loginGeneration() : nullptr;
    RelayFlowBinding binding;
    binding.object = control;
    binding.login = logins ? BoundLogin{logins, logins->current()} : BoundLogin{};
    binding.paths = pathsInService(control);
    return binding;
}

RelayFlowCheck DelayDetectionManager::flowCheckOf(RelayProbe probe,
                                                  const std::shared_ptr<InputTransportBase>& detector) {
    const uint64_t generation = m_generation.load();
    std::weak_ptr<InputTransportBase> weak = detector;
    return [this, generation, probe, weak] {
        auto self = weak.lock();
        if (!self || !current(generation)) return RelayFlowTurn::carrying;
        return turnRelayFlow(probe, self.get());
    };
}

DelayDetectionManager::FlowDue DelayDetectionManager::flowDue(
    const std::shared_ptr<ControlSessionManager>& manager, const EndPointAdapter& destination,
    const std::shared_ptr<Session>& flow, bool probeClosed, RelayFlowBinding& binding) {
    const bool ended = !flow || flow->isClosed() || probeClosed;
    std::shared_ptr<ControlBase> own = manager->getConnectedControlSession(destination);
    // Compared with what was in service when last looked at: a link that
    // failed on a path still in service opens nothing anew at every tick.
    const size_t paths = pathsInService(own);
    const bool gained = paths > binding.paths;
    binding.paths = paths;
    if (ended) return FlowDue::ended;
    // Out of service (or no session of its own): the flow carries on, a
    // stand-in's included.
    if (!own) return FlowDue::none;
    // A stand-in, or a flow of an object the manager no longer holds.
    if (binding.object.lock() != own) return FlowDue::renewal;
    if (own->loginGeneration() && binding.login.isReplaced()) return FlowDue::renewal;
    if (gained && linksOf(flow) < paths) return FlowDue::renewal;
    return FlowDue::none;
}

void DelayDetectionManager::lookAgainWhenBack(RelayProbe probe,
                                              const std::shared_ptr<ControlSessionManager>& manager,
                                              const EndPointAdapter& destination,
                                              const std::shared_ptr<InputTransportBase>& detector,
                                              RelayFlowBinding& binding) {
    if (binding.returnWatched || !m_ioContext) return;
    std::shared_ptr<ControlBase> own = manager->getControlSession(destination);
    std::shared_ptr<LoginGeneration> logins = own && !own->isConnected() ? own->loginGeneration() : nullptr;
    if (!logins) return;
    // Every probe of the path is looked at then, as at a sign-in: a new
    // login told while the session was briefly in service (the exit's notice
    // read after it puts it back in its data-port probe) moves them only
    // now, and a stand-in's flow, which ends then, gives way at once.
    binding.returnWatched = true;
    const uint64_t generation = m_generation.load();
    std::weak_ptr<InputTransportBase> weak = detector;
    RelayFlowBinding* watched = &binding;
    auto io = m_ioContext;
    logins->watchUntilBack(detector, [this, io, generation, probe, weak, watched] {
        boost::asio::post(*io, [this, generation, probe, weak, watched] {
            auto self = weak.lock();
            if (!self || !current(generation)) return;
            watched->returnWatched = false;
            if (probe >= RelayProbe::bypassPoint)
                moveBypassProbes();
            else
                moveTunnelProbes();
        });
    });
}

RelayFlowTurn DelayDetectionManager::turnRelayFlow(RelayProbe probe, const InputTransportBase* caller) {
    assertOnLoop();
    if (!m_detectionStarted) return RelayFlowTurn::carrying;
    const bool bypass = probe >= RelayProbe::bypassPoint;
    if (bypass && !isBypassActive()) return RelayFlowTurn::carrying;
    RelayPathDetectors& path = bypass ? m_bypass : m_tunnel;
    const auto& manager = bypass ? m_bypassControlSessionManager : m_controlSessionManager;
    if (!manager) return RelayFlowTurn::carrying;
    // A replaced or stopped detector ticks no flow of the slot.
    const auto mine = [caller](const auto& detector) {
        return detector && (!caller || caller == static_cast<const InputTransportBase*>(detector.get()));
    };
    const auto turn = [&](FlowDue due, auto&& reopen) {
        if (due == FlowDue::none) return RelayFlowTurn::carrying;
        if (reopen()) return RelayFlowTurn::reopened;
        return due == FlowDue::ended ? RelayFlowTurn::none : RelayFlowTurn::carrying;
    };
    const auto icmpTurn = [&](const std::shared_ptr<TunnelIcmpDetector>& detector,
                              std::shared_ptr<Session>& flow, auto&& open) {
        if (!mine(detector) || detector->isHalted()) return RelayFlowTurn::carrying;
        const EndPointAdapter& destination = *detector->destination();
        const FlowDue due =
            flowDue(manager, destination, flow, detector->isClosed(), detector->flowBinding());
        const RelayFlowTurn result =
            turn(due, [&] { return moveRelayFlow(probe, manager, detector, flow, open(destination)); });
        lookAgainWhenBack(probe, manager, destination, detector, detector->flowBinding());
        return result;
    };
    const auto icmpOpen = [&](const EndPointAdapter& destination) {
        return icmpOutput(manager, destination);
    };
    switch (probe) {
        case RelayProbe::tunnelPoint:
        case RelayProbe::bypassPoint: {
            auto point = path.detectionPoint;
            // Only the point's own relay lost its login: the ips it left
            // meanwhile were silent because that relay was away. The first
            // goes on trial on the new login's flow, from its first probe.
            if (!bypass && !m_leftDetectionIps.empty() && mine(point) && !point->isHalted() &&
                point->flowBinding().login.isBound() && point->flowBinding().login.isReplaced() &&
                manager->getConnectedControlSession(*point->destination()))
                retryLeftDetectionIps();
            const RelayFlowTurn result = icmpTurn(point, path.detectionPointSession, icmpOpen);
            if (!bypass && mine(point)) reviewLeftDetectionIps();
            return result;
        }
        case RelayProbe::tunnelExit:
        case RelayProbe::bypassExit:
            return icmpTurn(std::dynamic_pointer_cast<TunnelIcmpDetector>(path.exitDetector),
                            path.exitSession, icmpOpen);
        case RelayProbe::tunnelGame:
        case RelayProbe::bypassGame: {
            const RelayFlow flow = bypass ? RelayFlow::bypassGame : RelayFlow::tunnelGame;
            return icmpTurn(std::dynamic_pointer_cast<GameDelayDetector>(path.gameDetector), path.gameSession,
                            [&](const EndPointAdapter& target) {
                                std::shared_ptr<MultiLinkVO> link;
                                return relayTransport(flow, target,
                                                      probeSource(target, target.getEndPointType(), m_gameId),
                                                      link, false);
                            });
        }
        case RelayProbe::tunnelRiot:
        case RelayProbe::bypassRiot: {
            auto& detector = bypass ? m_riotBypassDetector : m_riotTunnelDetector;
            auto& flow = bypass ? m_riotBypassSession : m_riotTunnelSession;
            if (!mine(detector) || detector->isRunEnded() || !m_riotEndpoint) return RelayFlowTurn::carrying;
            const FlowDue due =
                flowDue(manager, *m_riotEndpoint, flow, detector->isClosed(), detector->flowBinding());
            const RelayFlow kind = bypass ? RelayFlow::bypassRiot : RelayFlow::tunnelRiot;
            const RelayFlowTurn result = turn(due, [&] { return moveRiotFlow(kind, detector, flow); });
            lookAgainWhenBack(probe, manager, *m_riotEndpoint, detector, detector->flowBinding());
            return result;
        }
    }
    return RelayFlowTurn::carrying;
}

std::shared_ptr<OutputTransportBase> DelayDetectionManager::icmpOutput(
    const std::shared_ptr<ControlSessionManager>& manager, const EndPointAdapter& destination) {
    return manager->createIcmpSession(destination,
                                      probeSource(destination, destination.getEndPointType(), m_gameId));
}

bool DelayDetectionManager::moveRelayFlow(RelayProbe probe,
                                          const std::shared_ptr<ControlSessionManager>& manager,
                                          const std::shared_ptr<TunnelIcmpDetector>& detector,
                                          std::shared_ptr<Session>& session,
                                          const std::shared_ptr<OutputTransportBase>& output) {
    if (!output || detector->isHalted()) return false;
    // The old flow ends without its probe, which goes on over the new one.
    if (session) {
        session->releaseInput();
        session->close();
    }
    detector->rejoin(m_ioContext);
    session = startRelayFlow(probe, manager, detector, output, detector->destination());
    return true;
}

bool DelayDetectionManager::moveRiotFlow(RelayFlow flow, const std::shared_ptr<RiotGameDetector>& detector,
                                         std::shared_ptr<Session>& session) {
    if (!detector || detector->isRunEnded() || !m_riotEndpoint || !m_ioContext) return false;
    std::shared_ptr<MultiLinkVO> link;
    auto output = relayTransport(flow, *m_riotEndpoint, probeSource(*m_riotEndpoint, m_riotArea, m_gameId),
                                 link, false);
    if (!output) return false;
    // The probe answered on the old flow completed the run.
    if (!detector->rejoin()) {
        output->close();
        return false;
    }
    if (session) {
        session->releaseInput();
        session->close();
    }
    session = pairRiotFlow(flow, detector, output);
    detector->uploadUdpMessage({}, m_riotEndpoint);
    return true;
}

std::shared_ptr<Session> DelayDetectionManager::pairRiotFlow(
    RelayFlow flow, const std::shared_ptr<RiotGameDetector>& detector,
    const std::shared_ptr<OutputTransportBase>& output) {
    auto session = std::make_shared<Session>(m_ioContext, detector, output);
    output->setSession(session);
    detector->setSession(session);
    detector->setOutTag(m_riotArea);
    const bool bypass = flow == RelayFlow::bypassRiot;
    detector->setFlowBinding(
        bindingOf(bypass ? m_bypassControlSessionManager : m_controlSessionManager, *m_riotEndpoint));
    detector->setFlowCheck(flowCheckOf(bypass ? RelayProbe::bypassRiot : RelayProbe::tunnelRiot, detector));
    return session;
}

// --- the ips the tunnel's point left while nothing of its area answered ---------

bool DelayDetectionManager::areaAnsweredAfter(const std::string& area, uint64_t sinceMs) {
    // The game server's probe crosses the point's relay towards the area.
    const auto& game = m_tunnel.gameDetector;
    return game && game->getArea() == area && game->getSummary().ts > sinceMs;
}

bool DelayDetectionManager::areaAnsweredWhileSilent(const std::shared_ptr<TunnelDetectionPoint>& point) {
    if (!point) return false;
    auto settings = conf();
    const uint64_t interval = settings ? settings->getInterval() : 0;
    // An interval after its silence began: answers then did not merely
    // cross the point's last probe before an outage.
    return areaAnsweredAfter(point->getArea(),
                             std::max(point->getSummary().ts, point->targetSinceMs()) + interval);
}

void DelayDetectionManager::reviewLeftDetectionIps() {
    auto point = m_tunnel.detectionPoint;
    if (!point) return;
    if (!m_trialIp.empty() && point->statistics().replies() != m_answersAtTrial) m_trialIp.clear();
    if (m_leftDetectionIps.empty() || point != m_leavingPoint.lock()) return;
    if (!m_probationIp.empty()) {
        // Silent on its trial between two answers of the area's other ips:
        // the ip itself is silent.
        const std::optional<bool> answered = point->firstProbeAnswered();
        if (!answered) return;
        const std::string ip = std::exchange(m_probationIp, std::string());
        if (*answered) leaveForGood(ip);
        if (m_leftDetectionIps.empty()) return;
    }
    // The relay reaches the area again: the ips left are probed once more.
    if (point->statistics().replies() == m_answersAtLeaving &&
        !areaAnsweredAfter(point->getArea(), m_leftAtMs))
        return;
    retryLeftDetectionIps();
}

void DelayDetectionManager::retryLeftDetectionIps() {
    auto point = m_leavingPoint.lock();
    if (!point || point != m_tunnel.detectionPoint) {
        takeBackLeftDetectionIps();
        return;
    }
    const bool afterAnswer = point->lastProbeAnswered();
    const std::string back = takeBackLeftDetectionIps();
    if (back.empty()) return;
    if (point->getTarget() != back)
        HXLOG_DEBUG("change detection point from %s back to %s", point->getTarget().c_str(), back.c_str());
    // A trial counts its own losses only.
    point->setDetectionIp(back);
    m_trialIp = back;
    m_trialAfterAnswer = afterAnswer;
    m_answersAtTrial = point->statistics().replies();
}

void DelayDetectionManager::leaveForGood(const std::string& ip) {
    auto it = std::find_if(m_leftDetectionIps.begin(), m_leftDetectionIps.end(),
                           [&ip](const LeftDetectionIp& left) { return left.ip == ip; });
    if (it == m_leftDetectionIps.end()) return;
    HXLOG_DEBUG("detection ip %s of %s left: silent on its trial while the area answered", ip.c_str(),
                it->area.c_str());
    m_leftDetectionIps.erase(it);
    if (m_leftDetectionIps.empty()) m_leavingPoint.reset();
}

std::string DelayDetectionManager::takeBackLeftDetectionIps() {
    auto left = std::move(m_leftDetectionIps);
    m_leftDetectionIps.clear();
    m_leavingPoint.reset();
    m_trialIp.clear();
    m_probationIp.clear();
    if (left.empty()) return {};
    auto settings = conf();
    if (!settings) return {};
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        if (it->position) settings->restoreDetectionIp(it->area, it->ip, *it->position);
    }
    return left.front().ip;
}

}  // namespace hxproxy
