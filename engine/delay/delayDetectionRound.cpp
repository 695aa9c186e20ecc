// The delay detection manager's life on the engine's loop: start, the first
// round, entry and exit nodes, the default-gateway watch, the teardown with
// its final result, and the current-delay query.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/common/asioTimer.h"
#include "engine/common/common.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/delayDetectionSteps.h"
#include "engine/delay/detectionPointPing.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/gameCustomConf.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/gameDetectionDstSelector.h"
#include "engine/delay/gatewayDelayDetector.h"
#include "engine/delay/hostDelayDetector.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/publicDelayDetector.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

using delaySteps::cancelTimer;
using delaySteps::fromOf;
using delaySteps::ticks;

// Passes when no loop is set yet (before start) or when the caller runs on the loop's own thread.
// It checks nothing in builds where `assert` compiles away.
void DelayDetectionManager::assertOnLoop() const {
    assert(!m_ioContext || m_ioContext->get_executor().running_in_this_thread());
}

// Queues `task` on the loop, tagged with the generation read at queue time rather than at run
// time. When it runs, the task is skipped unless `current(generation)` still holds, so work queued
// before `stop` bumps `m_generation` does nothing. Without a loop nothing is queued at all.
template <typename F>
void DelayDetectionManager::post(F&& task) {
    if (!m_ioContext) return;
    const uint64_t generation = m_generation.load();
    boost::asio::post(*m_ioContext, [this, generation, task = std::forward<F>(task)]() mutable {
        if (current(generation)) task();
    });
}

// --- life cycle -------------------------------------------------------------

bool DelayDetectionManager::start(IoPtr io, std::shared_ptr<IntermediaryBase> intermediary) {
    // On refusal (wrong accelerator mode for `m_gameId`, or a null loop or intermediary) no member
    // is touched and false is returned.
    if (!checkAccMode(m_gameId, false) || !io || !intermediary) return false;
    m_ioContext = std::move(io);
    m_intermediary = std::move(intermediary);
    m_switchAreaHook = &DelayDetectionManager::runSwitchDetectionArea;
    m_detectServerHook = &DelayDetectionManager::runDetectGameServer;
    m_finishRiotHook = &DelayDetectionManager::runFinishRiotGameDetection;
    m_bypassConnectedHook = &DelayDetectionManager::runBypassConnected;
    m_bypassSignedInHook = &DelayDetectionManager::runBypassSignedIn;
    // Set before the posts below, so a `setGameCustomConfig` call from now on queues its own apply
    // instead of relying on this start.
    m_runStarted = true;
    // Both queued tasks share this generation: a `stop` before they run turns both into no-ops.
    const uint64_t generation = m_generation.load();
    // Queued rather than called, because `armStartTimer` asserts it runs on the loop thread.
    post([this, generation] { armStartTimer(generation); });
    // A bypass configuration given before this start applies once a round runs.
    if (getGameCustomConf()) post([this, generation] { applyCustomConfig(generation); });
    return true;
}

// Returns early while `m_startTimer` is set, so a repeated call within one run does not queue a
// second first round.
void DelayDetectionManager::armStartTimer(uint64_t generation) {
    assertOnLoop();
    if (m_startTimer) return;
    m_startTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // A one-shot wait of `kStartDelayMs`; a cancel (non-zero error) or a stale generation ends it
    // without running a round.
    m_startTimer->async_wait(ticks(kStartDelayMs),
                             [this, generation](const boost::system::error_code& error) {
                                 if (error || !current(generation)) return;
                                 runDetection();
                             });
}

// Parses the text into a fresh `GameCustomConf` first, then swaps it in under `m_mutex`, the same
// lock `stopDetection` and `stop` take to drop it. The method returns false when the accelerator
// mode check fails or the text does not parse.
bool DelayDetectionManager::setGameCustomConfig(const std::string& operations) {
    if (!checkAccMode(m_gameId, true)) return false;
    auto custom = std::make_shared<GameCustomConf>(m_gameId);
    // A failed parse also drops any earlier good configuration, so the run is left with none
    // rather than the old one.
    if (!custom->parse(operations)) {
        HXLOG_DEBUG("parse game custom config failed");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_customConf.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_customConf = std::move(custom);
    }
    // Before start the only loop known is none or an earlier run's: start
    // applies what is kept.
    if (!m_runStarted) return true;
    // The apply is posted with the current generation, so a `stop` before it runs cancels it.
    const uint64_t generation = m_generation.load();
    post([this, generation] { applyCustomConfig(generation); });
    return true;
}

// Polls every `kRetryMs` until the first round has set `m_detectionStarted`, then calls
// `createControlSessionManager` once and stops polling. For example, a configuration given before
// the start timer fires waits one or more `kRetryMs` periods and is applied on the first poll
// after `runDetection`.
void DelayDetectionManager::applyCustomConfig(uint64_t generation) {
    assertOnLoop();
    if (m_detectionStarted) {
        createControlSessionManager();
        return;
    }
    // One timer per manager is reused for every poll. It is created lazily here and cancelled by
    // `stop`.
    if (!m_customConfigTimer) m_customConfigTimer = std::make_shared<AsioTimer>(*m_ioContext);
    m_customConfigTimer->async_wait(ticks(kRetryMs),
                                    [this, generation](const boost::system::error_code& error) {
                                        // A cancelled wait or a stale generation ends the polling
                                        // chain.
                                        if (error || !current(generation)) return;
                                        applyCustomConfig(generation);
                                    });
}

// Returns the text built by `m_results` only when a round had started for this game. Otherwise it
// returns an empty string: on a game id mismatch, a failed mode check, or a stop before the first
// round.
std::string DelayDetectionManager::stop(uint32_t gameId) {
    std::string result;
    // This clearing runs whenever the id matches, even when the mode check below then rejects the
    // stop.
    if (gameId == m_gameId.load()) {
        // The Riot state belongs to the run that parsed the game. Ended
        // before the teardown, which then stops the uploader it kept.
        m_riotDetectionEnabled = false;
        if (isRiotGameDetectionStarted()) finishRiotGameDetection();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_riotArea.clear();
    }
    // A rejected mode or a different game id leaves the run untouched.
    if (!checkAccMode(gameId, false)) return result;
    if (gameId != m_gameId.load()) {
        HXLOG_DEBUG("stop game id not match, expect:%d, actual:%d", m_gameId.load(), gameId);
        return result;
    }
    assertOnLoop();
    // Tasks and waits of this run that are still queued do nothing now.
    ++m_generation;
    // These two timers belong to the run even before any round starts, so they are cancelled
    // outside the `m_detectionStarted` branch.
    cancelTimer(m_startTimer);
    cancelTimer(m_customConfigTimer);
    // Cleared before `stopDetection`, so a pending `applyCustomConfig` poll cannot treat this run
    // as having started a round.
    if (m_detectionStarted) {
        m_detectionStarted = false;
        stopDetection();
        // Read only after `stopDetection`, which recomputes `m_isBypassMultiLink` from the
        // configuration it takes, so the built result uses this run's bypass setting.
        bool bypassMultiLink = m_isBypassMultiLink;
        result = m_results.build(m_isMultiLink, bypassMultiLink);
    }
    // After this, `setGameCustomConfig` keeps its configuration for the next `start` instead of
    // posting to this loop.
    m_runStarted = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_conf.reset();
    // A bypass configuration given before any round belongs to this run too.
    m_customConf.reset();
    return result;
}

// Tears a round down in a set order. Readiness is cleared first, then timers are cancelled, then
// every detector is stopped; the gateway, public and direct-point detectors keep their figures in
// `m_results` through `stopAndKeep`. Finally the bypass setting is derived from the configuration
// taken here.
void DelayDetectionManager::stopDetection() {
    // With readiness cleared, `getCurrentDelay` answers "not ready" and a pending `onNetworkWatch`
    // returns without re-arming.
    m_isReady = false;
    // The next run's detectors are tagged from round 0 again.
    m_roundIndex = 0;
    // Without alternatives, no later probe result can move a detection point.
    m_pointIps.reset();
    cancelTimer(m_networkSwitchTimer);
    cancelTimer(m_tunnelDetectionPointRetryTimer);
    cancelTimer(m_bypassStartTimer);
    cancelTimer(m_bypassDetectionPointRetryTimer);
    cancelTimer(m_riotTimer);
    cancelTimer(m_realTimeReportTimer);
    if (m_detectionDstSelector) m_detectionDstSelector->stop();
    m_detectionDstSelector.reset();
    if (m_delayUploader) m_delayUploader->stop();
    m_delayUploader.reset();
    m_detectionPointUploader.reset();
    stopPingGameServerFromDirect();
    m_gameServerIp.clear();
    m_gameServerEndpoint.reset();
    m_detectionTargetIp.clear();
    m_unreachableGameServers.clear();
    m_detectionTargetCache.clear();
    m_gameServerRound = 0;
    m_controlSessionManager.reset();
    // The intermediary is dropped, so a later run needs a fresh one from `start`.
    m_intermediary.reset();
    m_bestGateway.clear();
    m_area.clear();
    m_detectionPointIp.clear();
    stopPingGateway();
    stopPingPublic();
    stopPingDetectionPointFromDirect();
    delaySteps::stopDetectionPoint(m_tunnel);
    delaySteps::stopEntries(m_tunnel);
    delaySteps::stopExit(m_tunnel, m_isMultiLink);
    delaySteps::stopGameServer(m_tunnel);
    // Host detectors are stopped and forgotten; their figures are not kept in `m_results`.
    for (auto& [address, detector] : m_hostDetectors) detector->stop();
    m_hostDetectors.clear();
    delaySteps::stopAll(m_bypass);
    // The configuration is moved out under the lock, so a concurrent `setGameCustomConfig` either
    // lands before the move or in an empty slot after it.
    std::shared_ptr<GameCustomConf> custom;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        custom = std::move(m_customConf);
        m_customConf.reset();
    }
    // A run without a bypass reports none of an earlier run's.
    m_isBypassMultiLink = custom && custom->isMultiLink();
    stopBypass();
    // A later run gets the loop back with no stopped state.
    if (m_ioContext && m_ioContext->stopped()) m_ioContext->restart();
}

// --- the first round -----------------------------------------------------------

void DelayDetectionManager::runDetection() {
    // Without a configuration this returns before `m_detectionStarted` is set. `applyCustomConfig`
    // then keeps polling, and `stop` builds no result.
    assertOnLoop();
    auto settings = conf();
    if (!settings) {
        HXLOG_DEBUG("delay detection config is null");
        return;
    }
    // Set before the node lookup, so even a round that finds no accelerator node counts as started
    // and `stop` builds a result.
    m_detectionStarted = true;
    auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
    if (!node) return;
    std::string mainArea;
    // The main area comes from the multi-link record or the server node, depending on the link
    // kind. It stays empty when that record is missing.
    if (m_isMultiLink) {
        if (auto link = node->getMultiLink()) mainArea = link->getArea();
    } else if (auto server = node->getServerNode()) {
        mainArea = server->getArea();
    }
    HXLOG_DEBUG("main area is: %s", mainArea.c_str());
    setMainArea(mainArea);
    m_area = mainArea;
    // An exception from any step below ends the round with `m_isReady` still false. Detectors
    // already started keep running until `stop`, and the network watch is armed only if its step
    // was reached.
    try {
        startPingGateway();
        startPingPublic();
        // An empty pick (unknown area, or no ips for it) starts no detection point and leaves
        // `m_detectionPointIp` empty.
        const std::string ip = pickDetectionPoint(m_area);
        if (!ip.empty()) {
            startPingDetectionPointFromDirect(ip);
            startPingDetectionPointFromTunnel(ip, m_area);
            m_detectionPointIp = ip;
        }
        startPingMultiHopEntryNode(m_area);
        startPingExitNode(m_area);
        // The watch carries the generation of this run, so a later `stop` ends it.
        armNetworkWatch(m_generation.load());
        startRealTimeReport();
    } catch (const std::exception& failure) {
        HXLOG_ERROR("run delay detection failed, message:%s", failure.what());
        return;
    }
    // Set only once every step above returned, so the network watch and `getCurrentDelay` act only
    // on a fully started round.
    m_isReady.exchange(true);
    // A Riot detection asked for before this round gets its detectors now.
    if (isRiotGameDetectionStarted() && m_riotEndpoint && !m_riotDirectDetector)
        switchDetectionArea(getRiotDetectionArea(), m_riotEndpoint, true);
}

// An empty gateway starts no detector and leaves `m_bestGateway` empty. Any later non-empty
// gateway then differs from it, so `onNetworkWatch` starts a new round.
void DelayDetectionManager::startPingGateway() {
    m_bestGateway = getDefaultGateway();
    if (m_bestGateway.empty()) {
        HXLOG_ERROR("best gw is empty");
        return;
    }
    HXLOG_DEBUG("best gw addr: %s", m_bestGateway.c_str());
    auto detector = std::make_shared<GatewayDelayDetector>();
    // Dereferences `conf()`, relying on `runDetection` having returned early when there was none.
    detector->init(m_ioContext, conf()->getInterval(), m_bestGateway, {}, "");
    m_gatewayDetector = detector;
    detector->start();
}

// Starts one detector per configured public server, each probing its single port with the server's
// protocol. Each is given `stopOnGiveUp` as its callback. Detectors are appended, so
// `stopPingPublic` must clear the list before this runs again.
void DelayDetectionManager::startPingPublic() {
    const auto settings = conf();
    for (const auto& server : settings->getPublicServers()) {
        HXLOG_DEBUG("ping public ip=%s, port=%d, protocol=%s", server.ip.c_str(), server.port,
                    server.protocol.c_str());
        auto detector = std::make_shared<PublicDelayDetector>();
        const uint16_t ports[] = {server.port};
        detector->init(m_ioContext, settings->getInterval(), server.ip, ports, server.protocol);
        detector->setCallback(&delaySteps::stopOnGiveUp);
        m_publicDetectors.push_back(detector);
        detector->start();
    }
}

// The tag "tunnel" is replaced by the game's own area from its base record. An unknown area or an
// area without ips gives an empty string.
std::string DelayDetectionManager::pickDetectionPoint(const std::string& area) {
    std::string tag = area;
    if (tag == "tunnel") {
        auto base = ConfigManagerAgg::instance()->getGameBaseE(m_gameId);
        tag = base ? base->getGameArea() : std::string();
    }
    const auto settings = conf();
    if (!settings || !settings->hasArea(tag)) return {};
    const auto& ips = settings->getArea(tag).detectionIps;
    HXLOG_DEBUG("detection point ip size:%d", static_cast<int>(ips.size()));
    if (ips.empty()) return {};
    // A generator of its own, seeded with the time in seconds: picks within
    // one second agree, and nothing else in the process is reseeded.
    const int64_t seconds = m_pickClock ? m_pickClock()
                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
    // Example: seconds 1000 seeds `minstd_rand`, whose first output is 1000 × 48271 = 48271000.
    // With three ips, 48271000 % 3 = 1, so the second ip is picked.
    std::minstd_rand generator(static_cast<uint32_t>(seconds));
    return ips[generator() % ips.size()];
}

// Stores the new detector in `m_directDetectionPoint` and starts it. Callers that want the earlier
// detector's figures kept stop it first.
void DelayDetectionManager::startPingDetectionPointFromDirect(const std::string& ip) {
    auto detector = std::make_shared<DetectionPointPing>();
    detector->init(m_ioContext, conf()->getInterval(), ip, {}, "");
    detector->setIndex(m_roundIndex);
    const uint64_t generation = m_generation.load();
    // Only an unreachable event from a current run acts. It keeps the detector's result in
    // `m_results.directDetectionPoint` and then stops the detector; every other event is ignored
    // here.
    detector->setCallback(
        [this, generation](std::shared_ptr<DelayDetector> self, const DelayDetector::Event& event) {
            if (!self || event.code != DelayDetector::kUnreachableCode || !current(generation)) return;
            DelayDetectionResult::keep(m_results.directDetectionPoint, self->getResult());
            self->stop();
        });
    m_directDetectionPoint = detector;
    detector->start();
}

// Accepts only a dotted IPv4 literal; anything else gives null. The destination uses port 0, the
// ICMP protocol, `area` as its endpoint type and the manager's game id.
std::shared_ptr<EndPointAdapter> DelayDetectionManager::icmpDestination(const std::string& address,
                                                                        const std::string& area) const {
    boost::system::error_code error;
    const auto v4 = boost::asio::ip::make_address_v4(address, error);
    if (error) return nullptr;
    auto destination =
        std::make_shared<EndPointAdapter>(v4, 0, EndPointAdapter::kProtocolIcmp, area, false, false);
    destination->setGameId(m_gameId);
    return destination;
}

// A null manager gives null with the detector left unbound. Otherwise the ICMP output from
// `icmpOutput` is handed to `startRelayFlow`.
std::shared_ptr<Session> DelayDetectionManager::openRelayFlow(
    RelayProbe probe, const std::shared_ptr<ControlSessionManager>& manager,
    const std::shared_ptr<TunnelIcmpDetector>& detector,
    const std::shared_ptr<EndPointAdapter>& destination) {
    if (!manager) return nullptr;
    return startRelayFlow(probe, manager, detector, icmpOutput(manager, *destination), destination);
}

// Binds the detector and the output to one new `Session` in both directions, then sets the flow
// binding, the flow check for `probe` and the out tag. Last, it calls `uploadUdpMessage` once with
// an empty payload toward the destination. A null output returns null before anything is bound.
std::shared_ptr<Session> DelayDetectionManager::startRelayFlow(
    RelayProbe probe, const std::shared_ptr<ControlSessionManager>& manager,
    const std::shared_ptr<TunnelIcmpDetector>& detector, const std::shared_ptr<OutputTransportBase>& output,
    const std::shared_ptr<EndPointAdapter>& destination) {
    if (!output) return nullptr;
    auto session = std::make_shared<Session>(m_ioContext, detector, output);
    output->setSession(session);
    detector->setSession(session);
    detector->setFlowBinding(bindingOf(manager, *destination));
    detector->setFlowCheck(flowCheckOf(probe, detector));
    detector->setOutTag(destination->getEndPointType());
    detector->uploadUdpMessage({}, destination);
    return session;
}

std::shared_ptr<OutputTransportBase> DelayDetectionManager::relayTransport(RelayFlow flow,
                                                                           const EndPointAdapter& target,
                                                                           const EndPointAdapter& source,
                                                                           std::shared_ptr<MultiLinkVO>& link,
                                                                           bool record) {
    // Both bypass flows use the bypass manager and its multi-link setting. Both riot flows ask for
    // UDP, the two game flows for ICMP.
    const bool bypass = flow == RelayFlow::bypassGame || flow == RelayFlow::bypassRiot;
    const bool udp = flow == RelayFlow::tunnelRiot || flow == RelayFlow::bypassRiot;
    const auto& manager = bypass ? m_bypassControlSessionManager : m_controlSessionManager;
    if (!manager) return nullptr;
    // A path that is not multi-link gets its session straight from the manager, and `link` stays
    // untouched.
    if (!(bypass ? isBypassMultiLink() : m_isMultiLink)) {
        return udp ? manager->createUdpSession(target, source) : manager->createIcmpSession(target, source);
    }
    // Another session standing in would measure another path under this
    // area's name. The Riot flows say nothing of a session of another kind.
    auto control = manager->getConnectedControlSession(target);
    if (!control) {
        switch (flow) {
            case RelayFlow::tunnelGame:
                HXLOG_ERROR("get control session failed");
                break;
            case RelayFlow::tunnelRiot:
                HXLOG_ERROR("get riot tunnel control session failed");
                break;
            case RelayFlow::bypassGame:
                HXLOG_ERROR("get bypass control session failed");
                break;
            case RelayFlow::bypassRiot:
                HXLOG_ERROR("get riot bypass control session failed");
                break;
        }
        return nullptr;
    }
    // Only a hop control session carries node info and builds the transport. The riot flows fail
    // here without a log line.
    auto hop = std::dynamic_pointer_cast<HopControlSession>(control);
    if (!hop) {
        if (flow == RelayFlow::tunnelGame) HXLOG_ERROR("dynamic cast to hop control sessin error");
        if (flow == RelayFlow::bypassGame) HXLOG_ERROR("bypass dynamic cast to hop control session error");
        return nullptr;
    }
    // `link` is filled for the caller even when `record` is false. Only with `record` is it also
    // appended to the bypass or tunnel link list of the results.
    link = hop->getNodeInfo();
    if (link && record) (bypass ? m_results.bypassLinkInfos : m_results.tunnelLinkInfos).push_back(link);
    return udp ? hop->createUdpTransport(target, source) : hop->createIcmpTransport(target, source);
}

// The source is the IPv4 any-address on port 0, with the target's protocol and endpoint type.
// `record` is passed as true, so each multi-link game flow adds its link to the results.
std::shared_ptr<Session> DelayDetectionManager::openGameFlow(
    RelayFlow flow, const std::shared_ptr<GameDelayDetector>& detector,
    const std::shared_ptr<EndPointAdapter>& target) {
    EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, target->getProtocol(),
                           target->getEndPointType(), false, false);
    source.setGameId(m_gameId);
    std::shared_ptr<MultiLinkVO> link;
    auto output = relayTransport(flow, *target, source, link, true);
    // A detector is told its multi-link record only when the transport came from a hop control
    // session.
    if (link) detector->setMultiLinkInfo(link);
    // Only `RelayFlow::bypassGame` selects the bypass probe and manager; every other flow uses the
    // tunnel ones.
    const bool bypass = flow == RelayFlow::bypassGame;
    return startRelayFlow(bypass ? RelayProbe::bypassGame : RelayProbe::tunnelGame,
                          bypass ? m_bypassControlSessionManager : m_controlSessionManager, detector, output,
                          target);
}

void DelayDetectionManager::startPingDetectionPointFromTunnel(const std::string& ip,
                                                              const std::string& area) {
    // Without an intermediary nothing starts and no retry is armed.
    if (!m_intermediary) {
        HXLOG_ERROR("intermediary is null");
        return;
    }
    auto destination = icmpDestination(ip, area);
    // A target that is not an IPv4 literal ends here, also without a retry.
    if (!destination) return;
    // A detector still in place (a retry that was already due) is replaced
    // with its figures kept.
    delaySteps::stopDetectionPoint(m_tunnel);
    auto detector = newDetectionPoint(destination, m_isMultiLink);
    // The two callbacks below ignore events from a run that has since been stopped.
    const uint64_t generation = m_generation.load();
    detector->setCallback(
        [this, generation](std::shared_ptr<DelayDetector> self, const DelayDetector::Event& event) {
            // An unreachable event keeps this detector's figures in
            // `m_results.tunnelDetectionPoint` and stops it.
            if (!self || event.code != DelayDetector::kUnreachableCode || !current(generation)) return;
            DelayDetectionResult::keep(m_results.tunnelDetectionPoint, self->getResult());
            self->stop();
        });
    detector->setProbeCallback(
        [this, generation](std::shared_ptr<TunnelDetectionPoint> self, AreaDetectionIps::Probe probe) {
            // Probe results feed `onDetectionPointProbe`, which may move the point to another ip
            // of its area.
            if (self && current(generation)) onDetectionPointProbe(self, probe);
        });
    // A new gateway or a retry replaces the point, not the game server it
    // stands in for.
    if (m_detectionPointUploader) detector->setDelayUploader(m_detectionPointUploader);
    if (auto session =
            openRelayFlow(RelayProbe::tunnelPoint, m_controlSessionManager, detector, destination)) {
        m_tunnel.detectionPoint = detector;
        m_tunnel.detectionPointSession = session;
        auto settings = conf();
        if (settings && settings->hasArea(area)) {
            // Records the area's ip list together with the ip now in use; `onDetectionPointProbe`
            // settles moves against it.
            m_pointIps.emplace(settings->getArea(area).detectionIps, ip);
        } else {
            // Nothing to move it to: it stays on its ip.
            HXLOG_DEBUG("area %s not exist", area.c_str());
            m_pointIps.reset();
        }
        // An earlier failed start's retry would replace this one.
        cancelTimer(m_tunnelDetectionPointRetryTimer);
        return;
    }
    // On a failed flow the same ip and area are retried after `kRetryMs`, read back from
    // `m_detectionPointIp` and `m_area`.
    armTimer(m_tunnelDetectionPointRetryTimer, kRetryMs,
             &DelayDetectionManager::onTunnelDetectionPointRetryTimer);
}

// Builds the detector with an empty target in `init`. Its area is the destination's endpoint type,
// its index the current round, and its from-tag follows `multiLink`.
std::shared_ptr<TunnelDetectionPoint> DelayDetectionManager::newDetectionPoint(
    const std::shared_ptr<EndPointAdapter>& destination, bool multiLink) {
    auto detector = std::make_shared<TunnelDetectionPoint>(destination);
    detector->init(m_ioContext, conf()->getInterval(), "", {}, "");
    detector->setArea(destination->getEndPointType());
    detector->setIndex(m_roundIndex);
    detector->setFrom(fromOf(multiLink));
    return detector;
}

void DelayDetectionManager::onTunnelDetectionPointRetryTimer(uint64_t generation) {
    // Returns for a stale run, or when `switchDetectionPoint` has since cleared the ip (its new
    // area had none).
    if (!current(generation) || m_detectionPointIp.empty() || m_area.empty()) return;
    startPingDetectionPointFromTunnel(m_detectionPointIp, m_area);
}

void DelayDetectionManager::onDetectionPointProbe(const std::shared_ptr<TunnelDetectionPoint>& point,
                                                  AreaDetectionIps::Probe probe) {
    // Probes from a point that has already been replaced, or arriving when no alternatives were
    // recorded, are ignored.
    if (point != m_tunnel.detectionPoint || !m_pointIps) return;
    applyPointStep(
        *point, m_pointIps->settle(probe, DelayStatistics::answerOrder(), pointWitnesses(point->getArea())));
}

// Collects the latest answer time seen by other detectors, keeping the maximum for each group. The
// game and riot tunnel detectors count toward `area` only when they measure the same area.
// Entries, the exit getter and the exit detector count toward `path`. Example: entries answering
// last at 5 and 9 and an exit at 7 give a `path` witness of 9.
AreaDetectionIps::Witnesses DelayDetectionManager::pointWitnesses(const std::string& area) const {
    AreaDetectionIps::Witnesses witnesses;
    const auto latest = [](uint64_t& witness, const DelayStatistics& statistics) {
        witness = std::max(witness, statistics.lastAnswer());
    };
    if (auto game = std::dynamic_pointer_cast<TunnelIcmpDetector>(m_tunnel.gameDetector);
        game && game->getArea() == area)
        latest(witnesses.area, game->statistics());
    if (m_riotTunnelDetector && getRiotDetectionArea() == area)
        latest(witnesses.area, m_riotTunnelDetector->statistics());
    for (const auto& entry : m_tunnel.entries)
        if (entry) latest(witnesses.path, entry->statistics());
    if (m_tunnel.exitGetter) latest(witnesses.path, m_tunnel.exitGetter->statistics());
    if (auto exit = std::dynamic_pointer_cast<TunnelIcmpDetector>(m_tunnel.exitDetector))
        latest(witnesses.path, exit->statistics());
    return witnesses;
}

// Ips the step drops are erased from the configuration, so later picks for this area skip them. An
// empty `moveTo` leaves the point on its current ip; otherwise it is retargeted in place, not
// replaced.
void DelayDetectionManager::applyPointStep(TunnelDetectionPoint& point, const AreaDetectionIps::Step& step) {
    const std::string area = point.getArea();
    const std::string old = point.getTarget();
    if (!step.erased.empty()) {
        if (auto settings = conf()) settings->eraseDetectionIp(area, step.erased);
    }
    if (step.moveTo.empty()) return;
    HXLOG_DEBUG("detection point of %s moves: %s", area.c_str(), step.why);
    HXLOG_DEBUG("change detection point from %s to %s", old.c_str(), step.moveTo.c_str());
    point.setDetectionIp(step.moveTo);
}

// Starts the direct and tunnel points, plus the bypass point when a bypass is active, for a
// freshly picked ip of `area`.
void DelayDetectionManager::switchDetectionPoint(const std::string& area) {
    const std::string ip = pickDetectionPoint(area);
    if (ip.empty()) {
        // Else a pending retry or a later bypass start would measure the
        // earlier area's point under this area's name.
        m_detectionPointIp.clear();
        cancelTimer(m_tunnelDetectionPointRetryTimer);
        cancelTimer(m_bypassDetectionPointRetryTimer);
        return;
    }
    HXLOG_DEBUG("the area detection ip=%s", ip.c_str());
    startPingDetectionPointFromDirect(ip);
    startPingDetectionPointFromTunnel(ip, area);
    if (isBypassActive()) startPingDetectionPointFromBypass(ip, area);
    m_detectionPointIp = ip;
}

// --- entry and exit nodes -------------------------------------------------------

std::string DelayDetectionManager::getEntryNodeIp(const std::string& area) {
    // A matching per-area server node wins. "tunnel", or an area with no node of its own, falls
    // back to the main server node; with neither, the result is empty.
    auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
    if (!node) return {};
    auto server = node->getServerNode();
    if (area != "tunnel") {
        for (const auto& areaServer : node->getAreaServerNodes()) {
            if (areaServer && areaServer->getArea() == area) return areaServer->getAddress();
        }
    }
    return server ? server->getAddress() : std::string();
}

// Same lookup as `getEntryNodeIp`, over the per-area multi-link records, falling back to the
// node's main multi-link.
std::shared_ptr<MultiLinkVO> DelayDetectionManager::getEntryMultiLink(const std::string& area) {
    auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
    if (!node) return nullptr;
    if (area != "tunnel") {
        for (const auto& link : node->getAreaLinks()) {
            if (link && link->getArea() == area) return link;
        }
    }
    return node->getMultiLink();
}

void DelayDetectionManager::startPingMultiHopEntryNode(const std::string& area) {
    if (m_isMultiLink) {
        auto link = getEntryMultiLink(area);
        if (!link) {
            HXLOG_ERROR("start ping multi hop entry node failed, multi link info is null");
            return;
        }
        startMultiLinkEntryNodes(m_tunnel, area, link);
        return;
    }
    const std::string ip = getEntryNodeIp(area);
    // An empty ip starts nothing here without logging, unlike `startEntryNode`.
    if (!ip.empty()) startEntryNode(m_tunnel, area, ip);
}

// A single entry node: the path is no multi-link one.
void DelayDetectionManager::startEntryNode(RelayPathDetectors& path, const std::string& area,
                                           const std::string& ip) {
    if (ip.empty()) {
        HXLOG_ERROR("start ping entry node failed, no server node");
        return;
    }
    HXLOG_DEBUG("ping non multi link entry node=%s", ip.c_str());
    // Records the ip and appends one detector on `kEntryPorts`, tagged as a path that is not
    // multi-link.
    path.entryNodeIp = ip;
    path.entries.push_back(startEntryDetector(area, ip, kEntryPorts, fromOf(false)));
}

std::shared_ptr<EntryDelayDetector> DelayDetectionManager::startEntryDetector(const std::string& area,
                                                                              const std::string& ip,
                                                                              std::span<const uint16_t> ports,
                                                                              const std::string& from) {
    auto detector = std::make_shared<EntryDelayDetector>();
    // Exceptions from `init` are logged and swallowed; the detector is still configured, started
    // and returned.
    try {
        detector->init(m_ioContext, conf()->getInterval(), ip, ports, "");
    } catch (const boost::system::system_error& failure) {
        HXLOG_ERROR("init entry node \"%s\" ping object thow system error exception: code=%d, msg=%s",
                    ip.c_str(), failure.code().value(), failure.code().message().c_str());
    } catch (const std::exception& failure) {
        HXLOG_ERROR("init entry node \"%s\" ping object thow standard exception: msg=%s", ip.c_str(),
                    failure.what());
    }
    detector->setArea(area);
    detector->setIndex(m_roundIndex);
    detector->setFrom(from);
    detector->start();
    return detector;
}

// Appends one detector per hop, each on `kMultiLinkEntryPort`; null hops are skipped.
void DelayDetectionManager::startMultiLinkEntryNodes(RelayPathDetectors& path, const std::string& area,
                                                     const std::shared_ptr<MultiLinkVO>& link) {
    if (!link) {
        HXLOG_ERROR("start ping multi hop entry node failed, multi link info is null");
        return;
    }
    const uint16_t ports[] = {kMultiLinkEntryPort};
    for (const auto& hop : link->getLinks()) {
        if (hop) path.entries.push_back(startEntryDetector(area, hop->getServerIp(), ports, fromOf(true)));
    }
}

// Returns true on every path, including when no server node exists or the multi-link exit fails to
// start.
bool DelayDetectionManager::startPingExitNode(const std::string& area) {
    HXLOG_DEBUG("start ping exit node, area=%s, hop=%d", area.c_str(), m_isMultiLink ? 1 : 0);
    if (m_isMultiLink) {
        startPingMultiLinkExitNode(area);
        return true;
    }
    auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
    auto server = node ? node->getServerNode() : nullptr;
    if (!server) {
        HXLOG_ERROR("start ping exit node failed, no server node");
        return true;
    }
    // Without multi-link, the exit figure comes from an `ExitDelayGetter` that queries the entry
    // server on `kEntryPorts`.
    m_tunnel.exitGetter = startExitGetter(area, server->getAddress());
    return true;
}

std::shared_ptr<ExitDelayGetter> DelayDetectionManager::startExitGetter(const std::string& area,
                                                                        const std::string& entry) {
    auto getter = std::make_shared<ExitDelayGetter>();
    getter->init(m_ioContext, conf()->getInterval(), entry, kEntryPorts, "");
    getter->setArea(area);
    getter->setIndex(m_roundIndex);
    getter->setFrom("no-multi");
    getter->start();
    return getter;
}

std::shared_ptr<ExitDelayDetector> DelayDetectionManager::newExitDetector(
    const std::shared_ptr<EndPointAdapter>& destination, const std::string& from) {
    auto detector = std::make_shared<ExitDelayDetector>(destination);
    detector->init(m_ioContext, conf()->getInterval(), "", {}, "");
    detector->setArea(destination->getEndPointType());
    detector->setIndex(m_roundIndex);
    detector->setFrom(from);
    return detector;
}

// Needs both the intermediary and the tunnel control session manager; either missing gives false
// with no retry.
bool DelayDetectionManager::startPingMultiLinkExitNode(const std::string& area) {
    if (!m_intermediary || !m_controlSessionManager) {
        HXLOG_ERROR("m_intermediary is nullptr,start detection exit node failed!");
        return false;
    }
    return startExitDetector(m_tunnel, m_controlSessionManager, area);
}

// The exit of a multi-link path, measured over a flow through `manager`.
bool DelayDetectionManager::startExitDetector(RelayPathDetectors& path,
                                              const std::shared_ptr<ControlSessionManager>& manager,
                                              const std::string& area) {
    auto destination = icmpDestination(ExitDelayDetector::kExitAddress, area);
    if (!destination) return false;
    auto detector = newExitDetector(destination, fromOf(true));
    const RelayProbe probe = &path == &m_bypass ? RelayProbe::bypassExit : RelayProbe::tunnelExit;
    auto session = openRelayFlow(probe, manager, detector, destination);
    if (!session) {
        HXLOG_ERROR("ping module create exit node used transport failed");
        return false;
    }
    HXLOG_DEBUG("ping exit node: %s", ExitDelayDetector::kExitAddress);
    path.exitDetector = detector;
    path.exitSession = session;
    return true;
}

// Unlike `startPingMultiHopEntryNode`, this passes a possibly null link or empty ip on, and the
// callee logs it.
void DelayDetectionManager::startPingNodes(const std::string& area) {
    if (m_isMultiLink) {
        startMultiLinkEntryNodes(m_tunnel, area, getEntryMultiLink(area));
    } else {
        startEntryNode(m_tunnel, area, getEntryNodeIp(area));
    }
    startPingExitNode(area);
}

// --- the default-gateway watch ----------------------------------------------------

void DelayDetectionManager::armNetworkWatch(uint64_t generation) {
    cancelTimer(m_networkSwitchTimer);
    m_networkSwitchTimer = std::make_shared<AsioTimer>(*m_ioContext);
    m_networkSwitchTimer->async_wait(
        ticks(kNetworkWatchMs), [this, generation](const boost::system::error_code& error) {
            // A cancel ends the watch silently; other errors are logged and also end it, since
            // nothing re-arms.
            if (error == boost::asio::error::operation_aborted || !current(generation)) return;
            if (error) {
                HXLOG_ERROR("ping module check network switching timer erorr,code=%d, msg=%s", error.value(),
                            error.message().c_str());
                return;
            }
            onNetworkWatch(generation);
        });
}

// Once the round is no longer ready, this returns without re-arming and the watch ends. An empty
// or unchanged gateway just re-arms.
void DelayDetectionManager::onNetworkWatch(uint64_t generation) {
    assertOnLoop();
    if (!m_isReady) return;
    const std::string gateway = getDefaultGateway();
    if (gateway.empty() || gateway == m_bestGateway) {
        armNetworkWatch(generation);
        return;
    }
    try {
        HXLOG_DEBUG("ping module check network switching, best gateway ip changed, old=%s, new=%s",
                    m_bestGateway.c_str(), gateway.c_str());
        // Incremented before any restart, so every detector started below carries the new index;
        // for example, round 0's detectors are replaced by round 1's.
        ++m_roundIndex;
        stopPingGateway();
        startPingGateway();
        stopPingPublic();
        startPingPublic();
        delaySteps::stopEntries(m_tunnel);
        startPingMultiHopEntryNode(m_area);
        delaySteps::stopExit(m_tunnel, m_isMultiLink);
        startPingExitNode(m_area);
        // The bypass path is restarted only while a bypass is active, using its own multi-link
        // setting.
        if (isBypassActive()) {
            delaySteps::stopEntries(m_bypass);
            startPingBypassHopEntryNode(m_area);
            delaySteps::stopExit(m_bypass, isBypassMultiLink());
            startPingBypassExitNode(m_area);
        }
        // The points measured so far keep their results when the new
        // round's points replace them.
        if (!pickDetectionPoint(m_area).empty()) {
            stopPingDetectionPointFromDirect();
            delaySteps::stopDetectionPoint(m_tunnel);
            delaySteps::stopDetectionPoint(m_bypass);
        }
        switchDetectionPoint(m_area);
        // Set here too, since `startPingGateway` above has already read the gateway afresh.
        m_bestGateway = gateway;
    } catch (const std::exception& failure) {
        HXLOG_ERROR("ping module check network switching failed,exception=%s", failure.what());
        // A failure leaves the watch un-armed, so no later gateway change is followed in this run.
        return;
    }
    armNetworkWatch(generation);
}

// --- stop and keep ------------------------------------------------------------------

using delaySteps::stopAndKeep;

// `stopAndKeep` stops the gateway detector and keeps its figures in `m_results.gateway`.
void DelayDetectionManager::stopPingGateway() {
    stopAndKeep(m_gatewayDetector, m_results.gateway);
}

void DelayDetectionManager::stopPingPublic() {
    // Each public detector's figures are kept in `m_results.publics` before the list is cleared,
    // so a restart appends to an empty list.
    for (auto& detector : m_publicDetectors) stopAndKeep(detector, m_results.publics);
    m_publicDetectors.clear();
}

void DelayDetectionManager::stopPingDetectionPointFromDirect() {
    stopAndKeep(m_directDetectionPoint, m_results.directDetectionPoint);
}

// --- current figures ----------------------------------------------------------------

std::shared_ptr<std::string> DelayDetectionManager::getCurrentDelay() {
    using Json = nlohmann::json;
    auto settings = conf();
    // Compact output; invalid UTF-8 in any string is replaced instead of throwing.
    auto text = [](const Json& doc) {
        return std::make_shared<std::string>(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    if (!settings || !settings->isEnable()) return text(Json{{"error", "Delay detection is not enabled"}});
    // Both error answers come before `assertOnLoop`, so they may be given from any thread.
    if (!m_isReady) return text(Json{{"error", "Delay detection is not ready"}});
    assertOnLoop();
    // Each entry gives the target, the summary timestamp and the delay.
    auto point = [](DelayDetector& detector) {
        const DelaySummary summary = detector.getSummary();
        return Json{
            {"ip", detector.getTarget()}, {"ts", static_cast<int64_t>(summary.ts)}, {"delay", summary.delay}};
    };
    // A key appears only when its detectors exist; for example, with no host detectors there is no
    // "host_list".
    Json doc = Json::object();
    Json hosts = Json::array();
    for (const auto& [address, detector] : m_hostDetectors) hosts.push_back(point(*detector));
    if (!hosts.empty()) doc["host_list"] = std::move(hosts);
    if (m_gatewayDetector) doc["gw"] = point(*m_gatewayDetector);
    Json entries = Json::array();
    for (const auto& detector : m_tunnel.entries) entries.push_back(point(*detector));
    if (!entries.empty()) doc["entry_node"] = std::move(entries);
    // On a multi-link path the exit detector's figure is used; otherwise the exit getter's, when
    // present.
    if (m_isMultiLink && m_tunnel.exitDetector) {
        HXLOG_DEBUG("from exit node get delay");
        doc["exit_node"] = point(*m_tunnel.exitDetector);
    } else if (m_tunnel.exitGetter) {
        HXLOG_DEBUG("from entry node get exit node delay");
        doc["exit_node"] = point(*m_tunnel.exitGetter);
    }
    if (m_tunnel.detectionPoint) doc["dp"] = point(*m_tunnel.detectionPoint);
    if (m_tunnel.gameDetector) doc["game_server"] = point(*m_tunnel.gameDetector);
    return text(doc);
}

// Does nothing without a loop or a configuration. Addresses already watched are skipped, so their
// detectors keep running with their figures.
void DelayDetectionManager::startHostDetection(const std::vector<std::string>& addresses) {
    auto settings = conf();
    if (!m_ioContext || !settings) return;
    assertOnLoop();
    for (const auto& address : addresses) {
        if (m_hostDetectors.count(address)) continue;
        auto detector = std::make_shared<HostDelayDetector>();
        detector->init(m_ioContext, settings->getInterval(), address, {}, "");
        m_hostDetectors.emplace(address, detector);
        detector->start();
    }
}

// Unknown addresses are ignored. Stopped detectors' figures are dropped, not kept in `m_results`.
void DelayDetectionManager::stopHostDetection(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        auto it = m_hostDetectors.find(address);
        if (it == m_hostDetectors.end()) continue;
        it->second->stop();
        m_hostDetectors.erase(it);
    }
}

}  // namespace hxproxy
