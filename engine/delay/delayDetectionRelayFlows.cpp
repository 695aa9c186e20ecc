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
                                              std::weak_ptr<const LoginGeneration>& watch) {
    if (!m_ioContext) return;
    std::shared_ptr<ControlBase> own = manager->getControlSession(destination);
    std::shared_ptr<LoginGeneration> logins = own && !own->isConnected() ? own->loginGeneration() : nullptr;
    if (!logins || watch.lock() == logins) return;
    // Every probe of the path is looked at then, as at a sign-in: a new
    // login told while the session was briefly in service (the exit's notice
    // read after it puts it back in its data-port probe) moves them only
    // now, and a stand-in's flow, which ends then, gives way at once.
    watch = logins;
    const uint64_t generation = m_generation.load();
    std::weak_ptr<InputTransportBase> weak = detector;
    std::weak_ptr<const LoginGeneration>* mark = &watch;
    auto io = m_ioContext;
    logins->watchUntilBack(detector, [this, io, generation, probe, weak, mark] {
        boost::asio::post(*io, [this, generation, probe, weak, mark] {
            // The mark lives in the detector.
            auto self = weak.lock();
            if (!self || !current(generation)) return;
            mark->reset();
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
        lookAgainWhenBack(probe, manager, destination, detector, detector->returnWatch());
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
            // meanwhile were silent because that relay was away. The point
            // takes them back on the new login's flow, from its first probe.
            if (!bypass && m_pointIps && m_pointIps->hasLeft() && mine(point) && !point->isHalted() &&
                point->flowBinding().login.isBound() && point->flowBinding().login.isReplaced() &&
                manager->getConnectedControlSession(*point->destination()))
                applyPointStep(*point, m_pointIps->newLogin());
            return icmpTurn(point, path.detectionPointSession, icmpOpen);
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
            lookAgainWhenBack(probe, manager, *m_riotEndpoint, detector, detector->returnWatch());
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

}  // namespace hxproxy
