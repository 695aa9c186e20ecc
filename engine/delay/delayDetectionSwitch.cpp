// Following the game: the area switch and the game-server detection the
// sessions' ping-traffic matches ask for, the detection-target choice and
// the game-server detectors with their game-delay uploaders. All on the
// engine's loop, like the round.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/delay/directGameServerPing.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/gameDetectionDstSelector.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/delayDetectionSteps.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

using delaySteps::fromOf;
using delaySteps::stopAndKeep;
using delaySteps::stopOnGiveUp;

// Entry that takes the manager by reference and hands the area, server and riot flag straight on
// to doSwitchDetectionArea.
void DelayDetectionManager::runSwitchDetectionArea(DelayDetectionManager& self, const std::string& area,
                                                   const std::shared_ptr<EndPointAdapter>& server,
                                                   bool riot) {
    self.doSwitchDetectionArea(area, server, riot);
}

// Same parameters as runSwitchDetectionArea, but the riot flag is ignored: only the area and
// server reach doDetectGameServer.
void DelayDetectionManager::runDetectGameServer(DelayDetectionManager& self, const std::string& area,
                                                const std::shared_ptr<EndPointAdapter>& server, bool) {
    self.doDetectGameServer(area, server);
}

// Tears down the tunnel's entries, exit, direct detection-point ping and detection point, then the
// bypass path's when it is active, with each detector's last result kept in its list. The new
// round is posted rather than started here.
void DelayDetectionManager::doSwitchDetectionArea(const std::string& area,
                                                  const std::shared_ptr<EndPointAdapter>& server, bool riot) {
    HXLOG_DEBUG("switch detection area to %s, game server ip=%s", area.c_str(),
                server ? server->getAddressString().c_str() : "");
    // Nothing runs before the first round.
    if (!m_ioContext || !m_detectionStarted) {
        // Every way out of a request clears m_isDetecting, including this one where nothing ran.
        m_isDetecting = false;
        return;
    }
    assertOnLoop();
    delaySteps::stopEntries(m_tunnel);
    delaySteps::stopExit(m_tunnel, m_isMultiLink);
    stopPingDetectionPointFromDirect();
    delaySteps::stopDetectionPoint(m_tunnel);
    // The stand-in stream belongs to the old area's game server.
    m_detectionPointUploader.reset();
    // A riot switch leaves the game-server detectors running and only stops and drops the shared
    // game-delay uploader; any other switch stops the direct, tunnel and bypass game-server pings.
    if (riot) {
        if (m_delayUploader) m_delayUploader->stop();
        m_delayUploader.reset();
    } else {
        stopPingGameServers();
    }
    if (isBypassActive()) {
        delaySteps::stopDetectionPoint(m_bypass);
        delaySteps::stopEntries(m_bypass);
        delaySteps::stopExit(m_bypass, isBypassMultiLink());
    }
    // The round runs on the loop after the triggering task: the loop is the
    // one thread that touches the detector members.
    const uint64_t generation = m_generation.load();
    // The generation is read now, so a round whose generation has moved on by the time the task
    // runs is skipped entirely.
    boost::asio::post(*m_ioContext, [this, generation, area, server, riot] {
        if (current(generation)) runSwitchRound(area, server, riot);
    });
}

// Resets the per-round game-server counter and bumps the round index, so results of the new round
// carry index N+1 and num starting at 0. A throw skips the remaining starts, but m_area and
// m_isDetecting are still updated.
void DelayDetectionManager::runSwitchRound(const std::string& area,
                                           const std::shared_ptr<EndPointAdapter>& game, bool riot) {
    m_gameServerRound = 0;
    ++m_roundIndex;
    try {
        switchDetectionPoint(area);
        startPingNodes(area);
        startRealTimeReport();
        if (isBypassActive()) startPingBypassNodes(area);
        if (riot) startRiotGameDetectors(area);
        // Game-server selection only runs for a non-riot switch that was given a server; riot
        // rounds use their own detectors.
        if (!riot && game) selectGameDetectionTarget(game, area);
    } catch (const std::exception& failure) {
        HXLOG_ERROR("switch detection area failed, exception=%s", failure.what());
    }
    m_area = area;
    m_isDetecting = false;
}

// Unlike an area switch, this keeps entries, exit and detection point running and only replaces
// the game-server probes. m_isDetecting is cleared later, when the selection answers or finds the
// server listed as unreachable.
void DelayDetectionManager::doDetectGameServer(const std::string& area,
                                               const std::shared_ptr<EndPointAdapter>& server) {
    if (!m_ioContext || !m_detectionStarted) {
        m_isDetecting = false;
        return;
    }
    assertOnLoop();
    stopPingGameServers();
    selectGameDetectionTarget(server, area);
    startRealTimeReport();
}

void DelayDetectionManager::stopPingGameServerFromDirect() {
    stopAndKeep(m_directGameDetector, m_results.directGameServer);
}

// Stops all three game-server detectors whether or not the bypass is active; stopping an absent
// one does nothing.
void DelayDetectionManager::stopPingGameServers() {
    stopPingGameServerFromDirect();
    delaySteps::stopGameServer(m_tunnel);
    delaySteps::stopGameServer(m_bypass);
    // Until the next selection answers, a bypass start has no target: the
    // stopped one stood in for the earlier server, in the earlier area.
    m_detectionTargetIp.clear();
}

// A server already listed as unreachable ends the request before m_gameServerIp changes. A cached
// target answers synchronously: if icmpDestination yields null, found is false and the failure
// branch runs as if no target existed.
void DelayDetectionManager::selectGameDetectionTarget(const std::shared_ptr<EndPointAdapter>& game,
                                                      const std::string& area) {
    const std::string address = game->getAddressString();
    for (const auto& unreachable : m_unreachableGameServers) {
        if (unreachable == address) {
            m_isDetecting = false;
            return;
        }
    }
    m_gameServerIp = address;
    m_gameServerEndpoint = game;
    auto cached = m_detectionTargetCache.find(address);
    if (cached != m_detectionTargetCache.end()) {
        auto target = icmpDestination(cached->second, area);
        onGameIpSelectResult(target != nullptr, target, *game);
        return;
    }
    // Any earlier selector is stopped before being replaced, and the callback is dropped if the
    // generation has changed meanwhile.
    if (m_detectionDstSelector) m_detectionDstSelector->stop();
    m_detectionDstSelector = std::make_shared<GameDetectionDstSelector>(m_ioContext, m_controlSessionManager);
    const uint64_t generation = m_generation.load();
    m_detectionDstSelector->start(
        *game, area,
        [this, generation](bool found, std::shared_ptr<EndPointAdapter> target, EndPointAdapter& server) {
            if (current(generation)) onGameIpSelectResult(found, target, server);
        });
}

// Keyed by game-server address; a later target for the same server overwrites the earlier one.
void DelayDetectionManager::cacheDetectionTarget(const std::string& gameServer, const std::string& target) {
    m_detectionTargetCache[gameServer] = target;
}

std::shared_ptr<PingTrafficDelayUploader> DelayDetectionManager::createDelayUploader(
    const EndPointAdapter& game, uint32_t type) {
    // Returns null when the game has no ping-traffic matcher configuration; callers then set no
    // uploader.
    auto matchers = ConfigManagerAgg::instance()->getPingTrafficMatcherManagerVO(m_gameId);
    // Only a game with ping-traffic matching uploads game delays.
    if (!matchers) return nullptr;
    auto uploader = std::make_shared<PingTrafficDelayUploader>();
    // The uploader reads the loss rate through this callback, which captures the manager itself.
    uploader->init(game, type, [this] { return getEntryNodeLossRate(); });
    return uploader;
}

// Three cases: a found target starts direct, tunnel and (if active) bypass probes and caches it;
// success without a target returns early, keeping the selector and leaving the round counter
// unchanged; failure lists the server once, lets the detection point feed the uploader, and
// records failure results.
void DelayDetectionManager::onGameIpSelectResult(bool success, const std::shared_ptr<EndPointAdapter>& target,
                                                 const EndPointAdapter& game) {
    const std::string gameIp = game.getAddressString();
    if (success && target) {
        startPingGameServerFromDirect(target->getAddressString(), game);
        startPingGameServerFromTunnel(target, game);
        if (isBypassActive()) startPingGameServerFromBypass(target, game);
        m_detectionTargetIp = target->getAddressString();
        cacheDetectionTarget(gameIp, m_detectionTargetIp);
    } else if (success) {
        HXLOG_ERROR("invalid detection dest");
        m_isDetecting = false;
        return;
    } else {
        HXLOG_ERROR("game server \"%s\" not found available detection target", gameIp.c_str());
        bool listed = false;
        for (const auto& unreachable : m_unreachableGameServers) listed = listed || unreachable == gameIp;
        if (!listed) m_unreachableGameServers.push_back(gameIp);
        if (m_tunnel.detectionPoint) {
            // The detection point's probes stand in for the server's delay.
            if (auto uploader = createDelayUploader(game, PingTrafficDelayUploader::kDetectPoint)) {
                m_delayUploader = uploader;
                m_detectionPointUploader = uploader;
                m_tunnel.detectionPoint->setDelayUploader(uploader);
                HXLOG_DEBUG("set detection point delay uploader, divertType=%s",
                            game.getEndPointType().c_str());
            }
        }
        // The direct result uses area "local"; the single tunnel-style result string is pushed to
        // both the tunnel and bypass lists.
        m_results.directGameServer.push_back(buildGameServerFailResult(game, gameIp, false));
        const std::string tunnel = buildGameServerFailResult(game, gameIp, true);
        m_results.tunnelGameServer.push_back(tunnel);
        m_results.bypassGameServer.push_back(tunnel);
    }
    // Released after this answer returned, never inside the selector's own call.
    if (auto selector = std::move(m_detectionDstSelector)) {
        boost::asio::post(*m_ioContext, [selector] { selector->stop(); });
    }
    // The detectors above were set up with the counter's old value, so the first answer of a round
    // reports num 0 and the next one 1.
    ++m_gameServerRound;
    m_isDetecting = false;
}

// All delay fields are -1 with loss 1.0 over one probe. ordered_json keeps keys in insertion
// order, and the replace handler substitutes invalid UTF-8 instead of throwing; "protocol" is left
// out for protocols other than TCP and UDP.
std::string DelayDetectionManager::buildGameServerFailResult(const EndPointAdapter& game,
                                                             const std::string& ip, bool tunnel) const {
    nlohmann::ordered_json doc;
    doc["area"] = tunnel ? game.getEndPointType() : std::string("local");
    doc["index"] = m_roundIndex;
    doc["num"] = m_gameServerRound;
    doc["ping_ip"] = ip;
    doc["ping_method"] = "icmp";
    doc["game_server_ip"] = ip;
    doc["ping_dst"] = "game_server";
    doc["ping_count"] = 1;
    doc["pack_loss"] = 1.0;
    for (const char* key : {"delay_min", "delay_middle", "delay_avg", "delay_max", "delay_stdev"})
        doc[key] = -1;
    doc["process_name"] = game.m_processName;
    if (game.getProtocol() == EndPointAdapter::kProtocolTcp) doc["protocol"] = "tcp";
    if (game.getProtocol() == EndPointAdapter::kProtocolUdp) doc["protocol"] = "udp";
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Pings `ip`, the chosen detection target, while its results name the game server's own address.
void DelayDetectionManager::startPingGameServerFromDirect(const std::string& ip,
                                                          const EndPointAdapter& game) {
    auto detector = std::make_shared<DirectGameServerPing>();
    detector->init(m_ioContext, conf()->getInterval(), ip, {}, "");
    detector->setGameServerIp(game.getAddressString());
    detector->setProcessName(game.m_processName);
    detector->setProtocol(game.getProtocol());
    detector->setIndex(m_roundIndex);
    detector->setNum(m_gameServerRound);
    // On an unreachable event the detector stops itself; its result is taken when it is later
    // replaced.
    detector->setCallback(&stopOnGiveUp);
    m_directGameDetector = detector;
    detector->start();
}

// A relay path's game-server detector: probes to `target`, results naming
// the game server with its process and protocol.
std::shared_ptr<GameDelayDetector> DelayDetectionManager::newGameDetector(
    const std::shared_ptr<EndPointAdapter>& target, const EndPointAdapter& game, bool multiLink) {
    // The area comes from the target's endpoint type, and "from" is "multi" or "no-multi" by the
    // path's multi-link flag.
    auto detector = std::make_shared<GameDelayDetector>(target);
    detector->init(m_ioContext, conf()->getInterval(), "", {}, "");
    detector->setArea(target->getEndPointType());
    detector->setFrom(fromOf(multiLink));
    detector->setGameServerIp(game.getAddressString());
    detector->setProcessName(game.m_processName);
    detector->setProtocol(game.getProtocol());
    detector->setIndex(m_roundIndex);
    detector->setNum(m_gameServerRound);
    detector->setCallback(&stopOnGiveUp);
    return detector;
}

void DelayDetectionManager::startPingGameServerFromTunnel(const std::shared_ptr<EndPointAdapter>& target,
                                                          const EndPointAdapter& game) {
    auto detector = newGameDetector(target, game, m_isMultiLink);
    if (auto uploader = createDelayUploader(game, PingTrafficDelayUploader::kGeneral)) {
        m_delayUploader = uploader;
        detector->setDelayUploader(uploader);
        m_detectionPointUploader.reset();
        if (m_tunnel.detectionPoint) m_tunnel.detectionPoint->setDelayUploader(nullptr);
    }
    if (auto session = openGameFlow(RelayFlow::tunnelGame, detector, target)) {
        m_tunnel.gameDetector = detector;
        m_tunnel.gameSession = session;
    }
}

// Worst loss among the tunnel's entry detectors, e.g. 0.1 and 0.3 give 0.3; with no entries the
// rate is 0.
float DelayDetectionManager::getEntryNodeLossRate() const {
    float rate = 0.0f;
    for (const auto& detector : m_tunnel.entries) {
        if (detector) rate = std::max(rate, detector->getLossRate());
    }
    return rate;
}

}  // namespace hxproxy
