// The bypass path of the delay detection: a second relay path named by a
// runtime "delayDetection" operation, reached through control sessions the
// manager owns. Once one of them has connected, the entry and exit nodes,
// the detection point and the game server are measured over it the way the
// tunnel's are. All on the engine's loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/multiAreaHopControlSession.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/delayDetectionSteps.h"
#include "engine/delay/gameCustomConf.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/multiAreaControlSession.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

using delaySteps::cancelTimer;
using delaySteps::closeSession;
using delaySteps::fromOf;
using delaySteps::stopOnGiveUp;

bool DelayDetectionManager::isBypassActive() const {
    auto custom = getGameCustomConf();
    return custom && custom->isValid() && m_bypassControlSessionManager;
}

bool DelayDetectionManager::isBypassMultiLink() const {
    auto custom = getGameCustomConf();
    return custom && custom->isMultiLink();
}

// --- the bypass control sessions ---------------------------------------------

void DelayDetectionManager::createControlSessionManager() {
    assertOnLoop();
    // A newer configuration replaces the path: the sessions of the old one
    // would otherwise stay signed in with nobody to stop them. A LOL probe
    // run over the old path never completes now: it counts as done.
    if (stopPingRiotGameFromBypass()) countRiotDetectorDone();
    stopBypass();
    m_bypassControlSessionManager = std::make_shared<ControlSessionManager>(m_gameId);
    if (!m_bypassControlSessionManager) {
        HXLOG_ERROR("create control session manager failed");
        return;
    }
    m_bypassControlSessionManager->setIoContext(m_ioContext);
    auto custom = getGameCustomConf();
    if (!custom) return;
    auto startHop = [this](const std::shared_ptr<MultiLinkVO>& link) {
        if (!link) return;
        auto session = std::make_shared<MultiAreaHopControlSession>(this, m_ioContext, m_gameId);
        session->setNodeInfo(link);
        const auto paths = link->getLinks();
        session->start(paths.empty() ? nullptr : paths.front());
        m_bypassControlSessionManager->addControlSession(link->getArea(), session);
    };
    if (auto link = custom->getMultiLink()) {
        startHop(link);
        for (const auto& areaLink : custom->getMultiAreaLinks()) startHop(areaLink);
    } else if (auto server = custom->getServer()) {
        auto session = std::make_shared<MultiAreaControlSession>(this, m_ioContext, m_gameId);
        session->start(server);
        m_bypassControlSessionManager->addControlSession("tunnel", session);
        for (const auto& areaServer : custom->getAreaServers()) {
            if (!areaServer) continue;
            auto areaSession = std::make_shared<MultiAreaControlSession>(this, m_ioContext, m_gameId);
            m_bypassControlSessionManager->addControlSession(areaServer->getArea(), areaSession);
            areaSession->start(areaServer);
        }
    }
}

void DelayDetectionManager::runBypassConnected(DelayDetectionManager& self) {
    self.armBypassStart();
}

// Once the start ran, a new login of a bypass session (a relay that lost
// the old one) takes the bypass probes along; before, the start opens them.
void DelayDetectionManager::runBypassSignedIn(DelayDetectionManager& self) {
    if (!self.m_bypassDetectionStarted || !self.m_ioContext) return;
    // After the session's own sign-in steps: its state is the new login's.
    const uint64_t generation = self.m_generation.load();
    boost::asio::post(*self.m_ioContext, [&self, generation] {
        if (self.current(generation)) self.moveBypassProbes();
    });
}

void DelayDetectionManager::armBypassStart() {
    if (m_bypassDetectionStarted || m_bypassStartTimer || !m_ioContext) return;
    armTimer(m_bypassStartTimer, kBypassStartMs, &DelayDetectionManager::onBypassStartTimer);
}

void DelayDetectionManager::armTimer(std::shared_ptr<AsioTimer>& timer, uint32_t ms,
                                     void (DelayDetectionManager::*handler)(uint64_t)) {
    cancelTimer(timer);
    timer = std::make_shared<AsioTimer>(*m_ioContext);
    const uint64_t generation = m_generation.load();
    // An expiry already queued when the timer was cancelled still completes
    // without error: the stopped flag tells.
    std::weak_ptr<AsioTimer> weak = timer;
    timer->async_wait(delaySteps::ticks(ms),
                      [this, generation, handler, weak](const boost::system::error_code& error) {
                          auto armed = weak.lock();
                          if (error || !armed || armed->isStopped()) return;
                          (this->*handler)(generation);
                      });
}

void DelayDetectionManager::onBypassStartTimer(uint64_t generation) {
    if (!current(generation)) return;
    // Spent: a later sign-in arms it again or moves the probes.
    m_bypassStartTimer.reset();
    if (m_area.empty()) return;
    m_bypassDetectionStarted = true;
    startBypassDetection();
}

void DelayDetectionManager::startBypassDetection() {
    assertOnLoop();
    if (!isBypassActive()) return;
    const std::string area = m_area;
    // A restart of the path before the start left detectors of its own.
    delaySteps::stopAll(m_bypass);
    try {
        startPingBypassHopEntryNode(area);
        startPingBypassExitNode(area);
        if (!m_detectionPointIp.empty()) startPingDetectionPointFromBypass(m_detectionPointIp, area);
        if (isRiotGameDetectionStarted()) return;
        if (m_gameServerIp.empty() || m_detectionTargetIp.empty()) return;
        // The probes go to the detection target standing in for the game
        // server, and the result names the game server with its process and
        // protocol, as the tunnel's detector does.
        auto target = icmpDestination(m_detectionTargetIp, area);
        auto game = m_gameServerEndpoint ? m_gameServerEndpoint : icmpDestination(m_gameServerIp, area);
        if (target && game) startPingGameServerFromBypass(target, *game);
    } catch (const std::exception& failure) {
        HXLOG_ERROR("start bypass detection failed, message:%s", failure.what());
    }
}

// --- entry and exit nodes ------------------------------------------------------

void DelayDetectionManager::startPingBypassNodes(const std::string& area) {
    startPingBypassHopEntryNode(area);
    startPingBypassExitNode(area);
}

std::string DelayDetectionManager::getBypassEntryNodeIp(const std::string& area) const {
    auto custom = getGameCustomConf();
    if (!custom) return {};
    for (const auto& server : custom->getAreaServers()) {
        if (server && server->getArea() == area) return server->getAddress();
    }
    auto server = custom->getServer();
    return server ? server->getAddress() : std::string();
}

std::shared_ptr<MultiLinkVO> DelayDetectionManager::getBypassMultiLink(const std::string& area) const {
    auto custom = getGameCustomConf();
    if (!custom) return nullptr;
    for (const auto& link : custom->getMultiAreaLinks()) {
        if (link && link->getArea() == area) return link;
    }
    return custom->getMultiLink();
}

void DelayDetectionManager::startPingBypassHopEntryNode(const std::string& area) {
    if (!isBypassMultiLink()) {
        startEntryNode(m_bypass, area, getBypassEntryNodeIp(area));
        return;
    }
    auto link = getBypassMultiLink(area);
    if (!link) {
        HXLOG_ERROR("start ping bypass entry node failed, multi link info is null, area=%s", area.c_str());
        return;
    }
    startMultiLinkEntryNodes(m_bypass, area, link);
}

void DelayDetectionManager::startPingBypassExitNode(const std::string& area) {
    if (isBypassMultiLink()) {
        HXLOG_DEBUG("start ping bypass hop exit node, area=%s", area.c_str());
        startExitDetector(m_bypass, m_bypassControlSessionManager, area);
        return;
    }
    const std::string entry = getBypassEntryNodeIp(area);
    HXLOG_DEBUG("start ping bypass normal exit node, area=%s, entryIp=%s", area.c_str(), entry.c_str());
    m_bypass.exitGetter = startExitGetter(area, entry);
}

// --- detection point and game server --------------------------------------------

void DelayDetectionManager::startPingDetectionPointFromBypass(const std::string& ip, const std::string& area) {
    if (!isBypassActive()) return;
    auto destination = icmpDestination(ip, area);
    if (!destination) return;
    // A detector still in place (a retry that was already due) is replaced
    // with its figures kept.
    delaySteps::stopDetectionPoint(m_bypass);
    auto detector = newDetectionPoint(destination, isBypassMultiLink());
    detector->setCallback(&stopOnGiveUp);
    if (auto session =
            openRelayFlow(RelayProbe::bypassPoint, m_bypassControlSessionManager, detector, destination)) {
        m_bypass.detectionPoint = detector;
        m_bypass.detectionPointSession = session;
        // An earlier failed start's retry would replace this one.
        cancelTimer(m_bypassDetectionPointRetryTimer);
        return;
    }
    // A fresh wait each time: two failures in a row must not stack retries.
    armTimer(m_bypassDetectionPointRetryTimer, kRetryMs,
             &DelayDetectionManager::onBypassDetectionPointRetryTimer);
}

void DelayDetectionManager::onBypassDetectionPointRetryTimer(uint64_t generation) {
    if (!current(generation) || m_detectionPointIp.empty() || m_area.empty()) return;
    startPingDetectionPointFromBypass(m_detectionPointIp, m_area);
}

void DelayDetectionManager::startPingGameServerFromBypass(const std::shared_ptr<EndPointAdapter>& target,
                                                          const EndPointAdapter& game) {
    HXLOG_DEBUG("start from byass ping game server: area count=%d", m_roundIndex);
    if (!m_bypassControlSessionManager) return;
    // The figures are the game's, named by the game's own relay kind.
    auto detector = newGameDetector(target, game, m_isMultiLink);
    if (auto session = openGameFlow(RelayFlow::bypassGame, detector, target)) {
        m_bypass.gameDetector = detector;
        m_bypass.gameSession = session;
    }
}

// --- the Riot game server -------------------------------------------------------------

void DelayDetectionManager::startPingRiotGameFromBypass() {
    auto settings = conf();
    if (!settings || !m_ioContext || !m_riotEndpoint || !isBypassActive()) return;
    // The detector it replaces no longer owes a completion.
    if (stopPingRiotGameFromBypass() && m_activeRiotDetectors > 0) --m_activeRiotDetectors;
    auto detector = newRiotGameDetector(settings->getInterval());
    const bool lol = m_riotProbeCount != 0;
    if (lol) {
        const uint64_t generation = m_generation.load();
        // Only the detector in place counts: a replaced one's late (posted)
        // completion must not end its successor's run.
        const RiotGameDetector* self = detector.get();
        detector->setDelayCallback([this, generation, self](uint32_t, uint32_t) {
            if (current(generation) && m_riotBypassDetector.get() == self) onRiotBypassComplete();
        });
    }
    detector->setFrom(fromOf(isBypassMultiLink()));
    EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, m_riotEndpoint->getProtocol(), m_riotArea, false,
                           false);
    source.setGameId(m_gameId);
    std::shared_ptr<MultiLinkVO> link;
    auto output = relayTransport(RelayFlow::bypassRiot, *m_riotEndpoint, source, link, true);
    if (!output) return;
    auto session = pairRiotFlow(RelayFlow::bypassRiot, detector, output);
    // Counted only once it runs, as the tunnel's: the choice waits for it.
    if (lol) {
        ++m_activeRiotDetectors;
        m_riotBypassCounted = true;
    }
    HXLOG_DEBUG("start from bypass detection Roit game: active=%d", static_cast<int>(m_activeRiotDetectors));
    m_riotBypassDetector = detector;
    m_riotBypassSession = session;
    detector->uploadUdpMessage({}, m_riotEndpoint);
}

// The bypass's delay is kept for the result only; it feeds no callback.
void DelayDetectionManager::onRiotBypassComplete() {
    HXLOG_DEBUG("Riot game bypass detection complete callback, active=%d", static_cast<int>(m_activeRiotDetectors));
    if (!std::exchange(m_riotBypassCounted, false)) return;
    countRiotDetectorDone();
}

bool DelayDetectionManager::stopPingRiotGameFromBypass() {
    const bool counted = std::exchange(m_riotBypassCounted, false);
    if (m_riotBypassDetector) {
        DelayDetectionResult::keep(m_results.bypassRiot, m_riotBypassDetector->getResult());
        m_riotBypassDetector->shutdown();
        m_riotBypassDetector.reset();
    }
    closeSession(m_riotBypassSession);
    return counted;
}

// --- stop and keep ------------------------------------------------------------------

void DelayDetectionManager::stopBypass() {
    delaySteps::stopAll(m_bypass);
    stopPingRiotGameFromBypass();
    cancelTimer(m_bypassStartTimer);
    m_bypassDetectionStarted = false;
    cancelTimer(m_bypassDetectionPointRetryTimer);
    if (auto manager = std::move(m_bypassControlSessionManager)) manager->stop();
    m_bypass.entryNodeIp.clear();
}

}  // namespace hxproxy
