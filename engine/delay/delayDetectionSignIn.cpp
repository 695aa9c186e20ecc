// The relay probes after a sign-in that replaced a lost login: a relay that
// restarted knows none of the flows of the old login, so every probe
// through it (detection point, game server, multi-link exit node, Riot game
// server) moves onto a flow of the current login and carries on with its
// figures. The detection ips the tunnel's point left while nothing was
// answered come back: the relay was away, not the points. A login of
// another session of the game (cn2, another area) leaves the probes whose
// flow still rides its login where they are. On the loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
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

// A probe moves when a new login replaced the one its flow rides, or it
// rides none; a flow of a login still current keeps it.
bool isDue(const std::shared_ptr<TunnelIcmpDetector>& probe) {
    return probe && !probe->isHalted() && probe->flowLogin().isReplaced();
}

bool isDue(const std::shared_ptr<RiotGameDetector>& probe) {
    return probe && !probe->isRunEnded() && probe->flowLogin().isReplaced();
}

bool hasDueProbe(const RelayPathDetectors& path, const std::shared_ptr<RiotGameDetector>& riot) {
    return isDue(path.detectionPoint) ||
           isDue(std::dynamic_pointer_cast<TunnelIcmpDetector>(path.exitDetector)) ||
           isDue(std::dynamic_pointer_cast<TunnelIcmpDetector>(path.gameDetector)) || isDue(riot);
}

}  // namespace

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
    if (!m_detectionStarted || !hasDueProbe(m_tunnel, m_riotTunnelDetector)) return;
    HXLOG_INFO("the probes through the tunnel follow its new login, game id:%d", m_gameId.load());
    // Only a new login of the relay the point probed through clears it of
    // the switches made meanwhile.
    if (const auto& point = m_tunnel.detectionPoint;
        point && point->flowLogin().isBound() && point->flowLogin().isReplaced())
        restoreLeftDetectionIps();
    moveRelayProbes(m_tunnel, m_controlSessionManager, RelayFlow::tunnelGame);
    moveRiotFlow(RelayFlow::tunnelRiot, m_riotTunnelDetector, m_riotTunnelSession);
}

void DelayDetectionManager::moveBypassProbes() {
    assertOnLoop();
    if (!isBypassActive() || !hasDueProbe(m_bypass, m_riotBypassDetector)) return;
    HXLOG_INFO("the probes through the bypass follow its new login, game id:%d", m_gameId.load());
    moveRelayProbes(m_bypass, m_bypassControlSessionManager, RelayFlow::bypassGame);
    moveRiotFlow(RelayFlow::bypassRiot, m_riotBypassDetector, m_riotBypassSession);
}

void DelayDetectionManager::moveRelayProbes(RelayPathDetectors& path,
                                            const std::shared_ptr<ControlSessionManager>& manager,
                                            RelayFlow gameFlow, const Session* only) {
    if (!manager) return;
    const auto chosen = [only](const std::shared_ptr<Session>& session) { return !only || session.get() == only; };
    std::shared_ptr<ControlBase> standsInFor;
    if (auto point = path.detectionPoint; isDue(point) && chosen(path.detectionPointSession)) {
        auto output = icmpOutput(manager, *point->destination(), &standsInFor);
        moveRelayFlow(manager, point, path.detectionPointSession, output, standsInFor);
    }
    if (auto exit = std::dynamic_pointer_cast<TunnelIcmpDetector>(path.exitDetector);
        isDue(exit) && chosen(path.exitSession)) {
        auto output = icmpOutput(manager, *exit->destination(), &standsInFor);
        moveRelayFlow(manager, exit, path.exitSession, output, standsInFor);
    }
    if (auto game = std::dynamic_pointer_cast<GameDelayDetector>(path.gameDetector);
        isDue(game) && chosen(path.gameSession)) {
        const EndPointAdapter& target = *game->destination();
        std::shared_ptr<MultiLinkVO> link;
        auto output = relayTransport(gameFlow, target, probeSource(target, target.getEndPointType(), m_gameId),
                                     link, false, &standsInFor);
        moveRelayFlow(manager, game, path.gameSession, output, standsInFor);
    }
}

std::shared_ptr<OutputTransportBase> DelayDetectionManager::icmpOutput(
    const std::shared_ptr<ControlSessionManager>& manager, const EndPointAdapter& destination,
    std::shared_ptr<ControlBase>* standsInFor) {
    return manager->createIcmpSession(
        destination, probeSource(destination, destination.getEndPointType(), m_gameId), standsInFor);
}

bool DelayDetectionManager::moveRelayFlow(const std::shared_ptr<ControlSessionManager>& manager,
                                          const std::shared_ptr<TunnelIcmpDetector>& detector,
                                          std::shared_ptr<Session>& session,
                                          const std::shared_ptr<OutputTransportBase>& output,
                                          const std::shared_ptr<ControlBase>& standsInFor) {
    if (!output || detector->isHalted()) return false;
    // The old flow ends without its probe, which goes on over the new one.
    if (session) {
        session->releaseInput();
        session->close();
    }
    detector->rejoin(m_ioContext);
    session = startRelayFlow(manager, detector, output, detector->destination(), standsInFor);
    return true;
}

void DelayDetectionManager::moveRiotFlow(RelayFlow flow, const std::shared_ptr<RiotGameDetector>& detector,
                                         std::shared_ptr<Session>& session) {
    if (!isDue(detector) || !m_riotEndpoint || !m_ioContext) return;
    std::shared_ptr<MultiLinkVO> link;
    std::shared_ptr<ControlBase> standsInFor;
    auto output = relayTransport(flow, *m_riotEndpoint, probeSource(*m_riotEndpoint, m_riotArea, m_gameId),
                                 link, false, &standsInFor);
    // Without a flow of the new login a counted run that lost its flow
    // counts its probes lost until its count is reached.
    if (!output) return;
    // The probe answered on the old flow completed the run.
    if (!detector->rejoin()) {
        output->close();
        return;
    }
    if (session) {
        session->releaseInput();
        session->close();
    }
    session = pairRiotFlow(flow, detector, output, standsInFor);
    detector->uploadUdpMessage({}, m_riotEndpoint);
}

std::shared_ptr<Session> DelayDetectionManager::pairRiotFlow(RelayFlow flow,
                                                             const std::shared_ptr<RiotGameDetector>& detector,
                                                             const std::shared_ptr<OutputTransportBase>& output,
                                                             const std::shared_ptr<ControlBase>& standsInFor) {
    auto session = std::make_shared<Session>(m_ioContext, detector, output);
    output->setSession(session);
    detector->setSession(session);
    detector->setOutTag(m_riotArea);
    const auto& manager = flow == RelayFlow::bypassRiot ? m_bypassControlSessionManager : m_controlSessionManager;
    // A stand-in ends when its session is back: a counted run goes on over
    // the flow it then moves to.
    detector->setLoginCheck(loginGoneCheck(manager, *m_riotEndpoint, standsInFor));
    if (standsInFor) {
        followStandIn(standsInFor, session);
        return session;
    }
    std::shared_ptr<ControlBase> control = manager ? manager->getConnectedControlSession(*m_riotEndpoint) : nullptr;
    std::shared_ptr<LoginGeneration> logins = control ? control->loginGeneration() : nullptr;
    detector->setFlowLogin(logins ? BoundLogin{logins, logins->current()} : BoundLogin{});
    return session;
}

void DelayDetectionManager::restoreLeftDetectionIps() {
    auto point = m_leavingPoint.lock();
    if (!point || point != m_tunnel.detectionPoint) {
        m_leftDetectionIps.clear();
        m_leavingPoint.reset();
        return;
    }
    const std::string back = takeBackLeftDetectionIps();
    if (back.empty()) return;
    HXLOG_DEBUG("change detection point from %s back to %s", point->getTarget().c_str(), back.c_str());
    point->setDetectionIp(back);
}

std::function<bool()> DelayDetectionManager::loginGoneCheck(const std::shared_ptr<ControlSessionManager>& manager,
                                                           const EndPointAdapter& destination,
                                                           const std::shared_ptr<ControlBase>& standsInFor) {
    if (standsInFor) {
        std::weak_ptr<ControlBase> intended = standsInFor;
        return [intended] {
            auto held = intended.lock();
            return held && held->isConnected();
        };
    }
    std::shared_ptr<ControlBase> control = manager ? manager->getConnectedControlSession(destination) : nullptr;
    std::shared_ptr<LoginGeneration> logins = control ? control->loginGeneration() : nullptr;
    const uint64_t login = logins ? logins->current() : 0;
    std::weak_ptr<ControlBase> weak = control;
    return [weak, logins, login] {
        auto held = weak.lock();
        return held && (!held->isConnected() || (logins && logins->current() != login));
    };
}

std::string DelayDetectionManager::takeBackLeftDetectionIps() {
    auto left = std::move(m_leftDetectionIps);
    m_leftDetectionIps.clear();
    auto point = m_leavingPoint.lock();
    m_leavingPoint.reset();
    // An answer since the first of these switches showed the path carrying:
    // the points left were silent themselves.
    if (left.empty() || !point || point->statistics().replies() != m_answersAtLeaving) return {};
    auto settings = conf();
    if (!settings) return {};
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        if (it->position) settings->restoreDetectionIp(it->area, it->ip, *it->position);
    }
    return left.front().ip;
}

}  // namespace hxproxy
