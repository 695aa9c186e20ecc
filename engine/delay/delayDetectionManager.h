// Per-game latency detection: gateway, public servers, the area's detection
// point directly and through the tunnel, entry and exit nodes, and the
// collected results raised when acceleration stops. Everything but init and
// the session-facing answers runs on the engine's loop: the round and every
// restart are loop tasks carrying the run's generation, so a task of an
// earlier run does nothing.
//
// A runtime bypass configuration gives the manager control sessions of its
// own to a second relay path, measured like the tunnel once one of them has
// connected.
//
// The sessions' game traffic moves detection to a new area or game server;
// the game-server detectors feed game-delay uploaders, and a real-time
// report is posted a set time after the latest (re)start. For the Riot
// titles, dedicated detectors replay the game's probe directly, through the
// tunnel and through the bypass, and when they are done one of the direct
// and tunnel uploaders is kept.
// The relay probes keep to a flow of their session's current login and every path
// in service, looked at at each interval and at each sign-in.
// Every trigger is recorded (getStarts).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/delay/areaDetectionIps.h"
#include "engine/delay/delayDetectionResult.h"
#include "engine/delay/relayFlow.h"
#include "engine/delay/relayPathDetectors.h"
#include "engine/flow/clientSessionDelegator.h"
#include "engine/flow/pingTrafficSink.h"
#include "engine/flow/riotGameDetection.h"
#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;
class ControlBase;
class ControlSessionManager;
class DelayDetectionConf;
class DelayDetector;
class EndPointAdapter;
class EntryDelayDetector;
class ExitDelayDetector;
class ExitDelayGetter;
class GameDelayDetector;
class GameDetectionDstSelector;
class HttpClient;
class PingTrafficDelayUploader;
class RiotGameDetector;
class RiotGameDirectDetector;
class GameCustomConf;
class InputTransportBase;
class LoginGeneration;
class IntermediaryBase;
class MultiLinkVO;
class OutputTransportBase;
class Session;
class TunnelDetectionPoint;
class TunnelIcmpDetector;

class DelayDetectionManager : public Singleton<DelayDetectionManager>,
                              public RiotGameDetection,
                              public PingTrafficSink,
                              public clientSessionDelegator {
public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;
    using Clock = std::function<int64_t()>;  // seconds

    static constexpr uint32_t kStartDelayMs = 5000;
    static constexpr uint32_t kNetworkWatchMs = 10000;
    static constexpr uint32_t kRetryMs = 1000;
    static constexpr uint16_t kEntryPorts[] = {9993, 9995, 9997};
    static constexpr uint16_t kMultiLinkEntryPort = 9950;
    static constexpr uint32_t kBypassStartMs = 10000;

    virtual ~DelayDetectionManager() = default;

    // --- life cycle (engine client) ---------------------------------------
    // Parses the start document's "delay_detection"; false when detection
    // does not apply (logged) or a started run still holds its own.
    bool init(const std::string& config, uint32_t gameId);
    // False for a game without base data or in the VPN acceleration mode.
    bool checkAccMode(uint32_t gameId, bool custom) const;
    bool isGameEnabled(uint32_t gameId) const;
    void setControlSessionManager(std::shared_ptr<ControlSessionManager> manager);
    // On the loop: the first round runs five seconds later.
    bool start(IoPtr io, std::shared_ptr<IntermediaryBase> intermediary);
    // A runtime bypass configuration; kept and applied once a round started.
    bool setGameCustomConfig(const std::string& operations);
    std::shared_ptr<GameCustomConf> getGameCustomConf() const;
    // On the loop: ends detection; the final result text, empty when no
    // round had started.
    std::string stop(uint32_t gameId);
    // A control session of the run's tunnel signed in afresh (after its
    // login was lost, say): every probe through the tunnel moves to a flow
    // of the new login, and the detection ips its point left while no probe
    // was answered come back. The engine client calls it on the loop.
    void onTunnelSignedIn();

    // --- current figures ----------------------------------------------------
    std::shared_ptr<std::string> getCurrentDelay();
    void startHostDetection(const std::vector<std::string>& addresses);
    void stopHostDetection(const std::vector<std::string>& addresses);

    bool isReady() const { return m_isReady.load(); }
    uint32_t getRoundIndex() const { return m_roundIndex; }
    std::string getDetectionPointIp() const { return m_detectionPointIp; }
    std::string getArea() const { return m_area; }
    // Detection-point picks reseed from this clock (seconds); tests set it.
    void setPickClock(Clock clock) { m_pickClock = std::move(clock); }

    // --- session triggers ----------------------------------------------------
    bool acceptsPingTraffic(uint32_t gameId) const override;
    bool isDetecting() const override { return m_isDetecting.load(); }
    bool onGameServerMatched(boost::asio::io_context& io, std::string area,
                             const std::shared_ptr<EndPointAdapter>& server) override;
    void setDetecting(bool detecting) { m_isDetecting.store(detecting); }
    std::string getMainArea() const;
    bool needSwitchArea(const std::string& area) const;
    bool isGameServerChanged(const std::string& area, const std::shared_ptr<EndPointAdapter>& server) const;
    void switchDetectionArea(const std::string& area, const std::shared_ptr<EndPointAdapter>& server,
                             bool riot);
    void detectGameServer(const std::string& area, const std::shared_ptr<EndPointAdapter>& server);
    bool isRiotGameDetectionEnabled() const { return m_riotDetectionEnabled.load(); }

    void enableRiotGameDetection() override { m_riotDetectionEnabled.store(true); }
    std::string getRiotDetectionArea() const override;
    bool isRiotGameDetectionStarted() const override;
    void finishRiotGameDetection() override;
    void startLolDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& endpoint,
                           const BufferPtr& payload, uint32_t probeCount, DelayCallback callback) override;
    void startValorantDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& probe,
                                const std::shared_ptr<EndPointAdapter>& gameServer, const BufferPtr& payload,
                                uint32_t waitMs) override;

    // The switches and game-server detections the sessions asked for.
    struct Start {
        std::string operation;  // "switchDetectionArea" or "detectGameServer"
        std::string area;
        std::string server;  // address:port
        uint32_t gameId = 0;
    };
    // Enables (or disables) detection for a game without a start document.
    void setEnabledGame(uint32_t gameId, bool enabled);
    void setMainArea(const std::string& area);
    // Ready with this current area, as after a round (tests of the triggers).
    void setReadyArea(const std::string& area);
    float getEntryNodeLossRate() const;
    std::shared_ptr<PingTrafficDelayUploader> getDelayUploader() const { return m_delayUploader; }
    // The LOL choice between the two measured averages: the tunnel keeps
    // the game unless the direct path measured something and is faster.
    static bool preferRiotTunnel(uint32_t tunnelDelay, uint32_t directDelay) {
        return directDelay < 1 || (directDelay >= tunnelDelay && tunnelDelay > 0);
    }
    std::string getGameServerIp() const { return m_gameServerIp; }
    std::vector<std::string> getUnreachableGameServers() const { return m_unreachableGameServers; }
    uint32_t getGameServerRound() const { return m_gameServerRound; }
    // The real-time report (built on the loop).
    std::string buildRealTimeReport();
    void startRealTimeReport();
    void setRiotGameDetectionEnabled(bool enabled) { m_riotDetectionEnabled.store(enabled); }
    std::vector<Start> getStarts() const;
    struct RiotCall {
        std::string operation;  // "startLolDetection", "startValorantDetection" or "finishRiotGameDetection"
        std::string area;
        std::string endpoint;    // address:port of the probe target
        std::string gameServer;  // address:port
        size_t payloadSize = 0;
        uint32_t probeCount = 0;
        uint32_t waitMs = 0;
    };
    std::vector<RiotCall> getRiotCalls() const;
    // A measurement of the running LOL detection: the stored callback gets
    // (route, area, delay). False when no callback is stored.
    bool deliverRiotDelay(const std::string& route, int delay);
    // Back to the state of a fresh process (tests; nothing may be running).
    void reset();

    // --- the bypass path ---------------------------------------------------
    // The bypass control sessions' delegate: the first connection starts the
    // bypass measurements 10 s later; once they run, every new login of a
    // bypass session moves the bypass probes onto flows of the current
    // logins. The other three have nothing to do.
    void onSessionConnected(uint32_t mode, uint32_t gameId) override;
    void onSessionSignedIn(uint32_t mode, uint32_t gameId) override;
    void onSessionClosed() override {}
    void uploadEvent(uint32_t, const std::string&, int32_t, const std::string&, const std::string&) override {}
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
    std::shared_ptr<ControlSessionManager> getBypassControlSessionManager() const {
        return m_bypassControlSessionManager;
    }

private:
    friend class DelayDetectionManagerProbe;

    std::shared_ptr<DelayDetectionConf> conf() const;
    void recordStart(const char* operation, const std::string& area,
                     const std::shared_ptr<EndPointAdapter>& server);
    void assertOnLoop() const;
    // A loop task of this run: dropped once stop or a new init moved on.
    template <typename F>
    void post(F&& task);
    bool current(uint64_t generation) const { return generation == m_generation.load(); }

    // The round and its starts.
    void armStartTimer(uint64_t generation);
    void runDetection();
    void startPingGateway();
    void startPingPublic();
    std::string pickDetectionPoint(const std::string& area);
    void startPingDetectionPointFromDirect(const std::string& ip);
    void startPingDetectionPointFromTunnel(const std::string& ip, const std::string& area);
    void onTunnelDetectionPointRetryTimer(uint64_t generation);
    // The tunnel point's probe settled: its area's ips decide where it goes.
    void onDetectionPointProbe(const std::shared_ptr<TunnelDetectionPoint>& point,
                               AreaDetectionIps::Probe probe);
    // What answered on the legs the point's probes cross: a probe through
    // its relay towards `area`, and the relay's own probes.
    AreaDetectionIps::Witnesses pointWitnesses(const std::string& area) const;
    void applyPointStep(TunnelDetectionPoint& point, const AreaDetectionIps::Step& step);
    void switchDetectionPoint(const std::string& area);
    void applyCustomConfig(uint64_t generation);

    // Entry and exit nodes.
    void startPingMultiHopEntryNode(const std::string& area);
    std::string getEntryNodeIp(const std::string& area);
    std::shared_ptr<MultiLinkVO> getEntryMultiLink(const std::string& area);
    bool startPingExitNode(const std::string& area);
    bool startPingMultiLinkExitNode(const std::string& area);
    // Entry and exit nodes of a new area.
    void startPingNodes(const std::string& area);
    // The detectors of both relay paths, started with this round's index.
    void startEntryNode(RelayPathDetectors& path, const std::string& area, const std::string& ip);
    void startMultiLinkEntryNodes(RelayPathDetectors& path, const std::string& area,
                                  const std::shared_ptr<MultiLinkVO>& link);
    bool startExitDetector(RelayPathDetectors& path, const std::shared_ptr<ControlSessionManager>& manager,
                           const std::string& area);
    std::shared_ptr<EntryDelayDetector> startEntryDetector(const std::string& area, const std::string& ip,
                                                           std::span<const uint16_t> ports,
                                                           const std::string& from);
    std::shared_ptr<TunnelDetectionPoint> newDetectionPoint(const std::shared_ptr<EndPointAdapter>& destination,
                                                            bool multiLink);
    std::shared_ptr<GameDelayDetector> newGameDetector(const std::shared_ptr<EndPointAdapter>& target,
                                                       const EndPointAdapter& game, bool multiLink);
    std::shared_ptr<ExitDelayGetter> startExitGetter(const std::string& area, const std::string& entry);
    std::shared_ptr<ExitDelayDetector> newExitDetector(const std::shared_ptr<EndPointAdapter>& destination,
                                                       const std::string& from);

    // The relay probes, each in its slot of a relay path.
    enum class RelayProbe : uint8_t {
        tunnelPoint,
        tunnelExit,
        tunnelGame,
        tunnelRiot,
        bypassPoint,
        bypassExit,
        bypassGame,
        bypassRiot,
    };
    // Relay start-up: the detector's flow through the control-session manager.
    std::shared_ptr<Session> openRelayFlow(RelayProbe probe,
                                           const std::shared_ptr<ControlSessionManager>& manager,
                                           const std::shared_ptr<TunnelIcmpDetector>& detector,
                                           const std::shared_ptr<EndPointAdapter>& destination);
    // Pairs the detector with a session over `output`, binds it to the
    // login it opens under, and sends its first probe; null without an
    // output. From then on the probe's flow is looked at at each of its
    // intervals (turnRelayFlow).
    std::shared_ptr<Session> startRelayFlow(RelayProbe probe,
                                            const std::shared_ptr<ControlSessionManager>& manager,
                                            const std::shared_ptr<TunnelIcmpDetector>& detector,
                                            const std::shared_ptr<OutputTransportBase>& output,
                                            const std::shared_ptr<EndPointAdapter>& destination);
    // The game-server and Riot flows of the two relay paths.
    enum class RelayFlow { tunnelGame, tunnelRiot, bypassGame, bypassRiot };
    // Over a multi-link path the flow takes the connected hop session of the
    // target's area, whose description `link` receives and the path's
    // result lists (unless `record` is false: a flow moved to a new login);
    // else the path's manager picks the session. Null when there is no
    // transport.
    std::shared_ptr<OutputTransportBase> relayTransport(RelayFlow flow, const EndPointAdapter& target,
                                                        const EndPointAdapter& source,
                                                        std::shared_ptr<MultiLinkVO>& link,
                                                        bool record = true);
    // A game-server detector's flow through a relay path; null when none.
    std::shared_ptr<Session> openGameFlow(RelayFlow flow, const std::shared_ptr<GameDelayDetector>& detector,
                                          const std::shared_ptr<EndPointAdapter>& target);
    std::shared_ptr<EndPointAdapter> icmpDestination(const std::string& address,
                                                     const std::string& area) const;

    // Game servers: target selection and the game-server detectors.
    void selectGameDetectionTarget(const std::shared_ptr<EndPointAdapter>& game, const std::string& area);
    void cacheDetectionTarget(const std::string& gameServer, const std::string& target);
    void onGameIpSelectResult(bool success, const std::shared_ptr<EndPointAdapter>& target,
                              const EndPointAdapter& game);
    std::string buildGameServerFailResult(const EndPointAdapter& game, const std::string& ip, bool tunnel) const;
    void startPingGameServerFromDirect(const std::string& ip, const EndPointAdapter& game);
    void startPingGameServerFromTunnel(const std::shared_ptr<EndPointAdapter>& target,
                                       const EndPointAdapter& game);
    std::shared_ptr<PingTrafficDelayUploader> createDelayUploader(const EndPointAdapter& game, uint32_t type);
    // The switches run where the detectors are linked: start installs them.
    using SwitchHook = void (*)(DelayDetectionManager&, const std::string&, const std::shared_ptr<EndPointAdapter>&,
                                bool);
    static void runSwitchDetectionArea(DelayDetectionManager& self, const std::string& area,
                                       const std::shared_ptr<EndPointAdapter>& server, bool riot);
    static void runDetectGameServer(DelayDetectionManager& self, const std::string& area,
                                    const std::shared_ptr<EndPointAdapter>& server, bool);
    void doSwitchDetectionArea(const std::string& area, const std::shared_ptr<EndPointAdapter>& server, bool riot);
    void doDetectGameServer(const std::string& area, const std::shared_ptr<EndPointAdapter>& server);
    void runSwitchRound(const std::string& area, const std::shared_ptr<EndPointAdapter>& game, bool riot);
    void stopPingGameServers();
    void stopPingGameServerFromDirect();

    // The Riot game detection: its start, its detectors and the uploader choice.
    void startRiotGameDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& endpoint,
                                const std::shared_ptr<EndPointAdapter>& gameServer, const BufferPtr& payload);
    void clearRiotState();
    using RiotHook = void (*)(DelayDetectionManager&);
    static void runFinishRiotGameDetection(DelayDetectionManager& self);
    void startRiotGameDetectors(const std::string& area);
    void startPingRiotGameFromDirect();
    void startPingRiotGameFromTunnel();
    std::shared_ptr<RiotGameDetector> newRiotGameDetector(uint32_t interval);
    std::shared_ptr<PingTrafficDelayUploader> createRiotDelayUploader(bool direct);
    void startRiotGameDetectionTimer();
    void onRiotGameDetectionTimer(const boost::system::error_code& error);
    void onRiotDetectorComplete(const char* path, const std::string& route, uint32_t delay);
    // One counted LOL detector is done; the last one ends the run.
    void countRiotDetectorDone();
    void chooseRiotDelayUploader();
    void stopPingRiotGameFromDirect();
    void stopPingRiotGameFromTunnel();
    // The bypass path: its own control sessions and the detectors over them.
    // Its start runs where the detectors are linked: start installs it.
    using BypassHook = void (*)(DelayDetectionManager&);
    static void runBypassConnected(DelayDetectionManager& self);
    static void runBypassSignedIn(DelayDetectionManager& self);
    void armBypassStart();
    // A fresh wait on the loop; the handler gets this run's generation.
    void armTimer(std::shared_ptr<AsioTimer>& timer, uint32_t ms,
                  void (DelayDetectionManager::*handler)(uint64_t));
    bool isBypassActive() const;
    bool isBypassMultiLink() const;
    void createControlSessionManager();
    void onBypassStartTimer(uint64_t generation);
    void startBypassDetection();
    void startPingBypassNodes(const std::string& area);
    void startPingBypassHopEntryNode(const std::string& area);
    std::string getBypassEntryNodeIp(const std::string& area) const;
    std::shared_ptr<MultiLinkVO> getBypassMultiLink(const std::string& area) const;
    void startPingBypassExitNode(const std::string& area);
    void startPingDetectionPointFromBypass(const std::string& ip, const std::string& area);
    void onBypassDetectionPointRetryTimer(uint64_t generation);
    void startPingGameServerFromBypass(const std::shared_ptr<EndPointAdapter>& target,
                                       const EndPointAdapter& game);
    void stopBypass();
    // The Riot game server through the bypass, during a Riot detection.
    void startPingRiotGameFromBypass();
    void onRiotBypassComplete();
    // True when the detector stopped was still counted: its caller settles it.
    bool stopPingRiotGameFromBypass();
    void resetBypass();

    // The relay probes' flows (delayDetectionRelayFlows.cpp). A sign-in of
    // a path's session looks at every probe of the path at once.
    void moveTunnelProbes();
    void moveBypassProbes();
    // What a probe's flow is due: nothing, a new flow in its place (it rides
    // a login no longer current or a stand-in, or lacks a path that came
    // into service), or a new flow as it ended.
    enum class FlowDue { none, renewal, ended };
    FlowDue flowDue(const std::shared_ptr<ControlSessionManager>& manager, const EndPointAdapter& destination,
                    const std::shared_ptr<Session>& flow, bool probeClosed, RelayFlowBinding& binding);
    // The probe's session is out of service: the probe is looked at again
    // as soon as it is back. One watch per probe however many flows it
    // opens meanwhile; `watch` is the probe's own note of it.
    void lookAgainWhenBack(RelayProbe probe, const std::shared_ptr<ControlSessionManager>& manager,
                           const EndPointAdapter& destination,
                           const std::shared_ptr<InputTransportBase>& detector,
                           std::weak_ptr<const LoginGeneration>& watch);
    // The look at the flow of the probe in `probe`'s slot, when `caller`
    // (or, null, whatever detector) is in it; a new flow is opened when one
    // is due and can be had.
    RelayFlowTurn turnRelayFlow(RelayProbe probe, const InputTransportBase* caller);
    RelayFlowCheck flowCheckOf(RelayProbe probe, const std::shared_ptr<InputTransportBase>& detector);
    // The login and paths in service of `manager`'s session of the
    // destination's area, which a flow opened now rides.
    static RelayFlowBinding bindingOf(const std::shared_ptr<ControlSessionManager>& manager,
                                      const EndPointAdapter& destination);
    // Pairs `detector` with `output` in place of its session; false without
    // an output (the old flow stays).
    bool moveRelayFlow(RelayProbe probe, const std::shared_ptr<ControlSessionManager>& manager,
                       const std::shared_ptr<TunnelIcmpDetector>& detector, std::shared_ptr<Session>& session,
                       const std::shared_ptr<OutputTransportBase>& output);
    bool moveRiotFlow(RelayFlow flow, const std::shared_ptr<RiotGameDetector>& detector,
                      std::shared_ptr<Session>& session);
    // Pairs a Riot detector with a session over `output`, bound to the login
    // of the path's session the flow opens under.
    std::shared_ptr<Session> pairRiotFlow(RelayFlow flow, const std::shared_ptr<RiotGameDetector>& detector,
                                          const std::shared_ptr<OutputTransportBase>& output);
    std::shared_ptr<OutputTransportBase> icmpOutput(const std::shared_ptr<ControlSessionManager>& manager,
                                                    const EndPointAdapter& destination);
    // The real-time report.
    void onRealTimeReportTimer(uint64_t generation, const boost::system::error_code& error);
    void sendRealTimeReport();

    // The default-gateway watch.
    void armNetworkWatch(uint64_t generation);
    void onNetworkWatch(uint64_t generation);

    // Stop and keep: each detector's last result goes to its list.
    void stopPingGateway();
    void stopPingPublic();
    void stopPingDetectionPointFromDirect();
    void stopDetection();
    void cancelTimers();

    // Set by init; read by the session triggers too.
    std::atomic<uint32_t> m_gameId{0};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<bool> m_isReady{false};
    std::atomic<bool> m_isDetecting{false};
    // From an accepted start to its stop: init keeps the run's configuration.
    std::atomic<bool> m_runStarted{false};
    std::shared_ptr<DelayDetectionConf> m_conf;  // pointer under m_mutex

    // Loop only.
    IoPtr m_ioContext;
    std::shared_ptr<IntermediaryBase> m_intermediary;
    std::shared_ptr<ControlSessionManager> m_controlSessionManager;
    std::shared_ptr<GameCustomConf> m_customConf;  // pointer under m_mutex
    bool m_isMultiLink = false;
    bool m_isBypassMultiLink = false;
    bool m_detectionStarted = false;
    std::string m_startAccTime;
    std::string m_bestGateway;
    std::string m_area;
    std::string m_detectionPointIp;
    uint32_t m_roundIndex = 0;
    Clock m_pickClock;
    // The ips of the area the tunnel's detection point probes, from its
    // start; erasures go to the configuration too.
    std::optional<AreaDetectionIps> m_pointIps;

    std::shared_ptr<DelayDetector> m_gatewayDetector;
    std::vector<std::shared_ptr<DelayDetector>> m_publicDetectors;
    std::shared_ptr<DelayDetector> m_directDetectionPoint;
    std::shared_ptr<DelayDetector> m_directGameDetector;
    std::map<std::string, std::shared_ptr<DelayDetector>> m_hostDetectors;

    std::shared_ptr<AsioTimer> m_startTimer;
    std::shared_ptr<AsioTimer> m_customConfigTimer;
    std::shared_ptr<AsioTimer> m_networkSwitchTimer;
    std::shared_ptr<AsioTimer> m_tunnelDetectionPointRetryTimer;
    std::shared_ptr<AsioTimer> m_riotTimer;
    std::shared_ptr<AsioTimer> m_realTimeReportTimer;

    // The bypass path.
    std::shared_ptr<ControlSessionManager> m_bypassControlSessionManager;
    std::shared_ptr<AsioTimer> m_bypassStartTimer;
    bool m_bypassDetectionStarted = false;  // the bypass start ran
    BypassHook m_bypassConnectedHook = nullptr;
    BypassHook m_bypassSignedInHook = nullptr;
    std::shared_ptr<AsioTimer> m_bypassDetectionPointRetryTimer;
    std::shared_ptr<RiotGameDetector> m_riotBypassDetector;
    std::shared_ptr<Session> m_riotBypassSession;
    bool m_riotBypassCounted = false;  // a LOL detector still owing its completion

    // Game servers of the current area.
    std::string m_gameServerIp;
    std::shared_ptr<EndPointAdapter> m_gameServerEndpoint;
    std::string m_detectionTargetIp;
    std::vector<std::string> m_unreachableGameServers;
    std::map<std::string, std::string> m_detectionTargetCache;
    std::shared_ptr<GameDetectionDstSelector> m_detectionDstSelector;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
    // Fed by the tunnel detection point for a game server without a
    // detection target; each detection point of the area takes it on.
    std::shared_ptr<PingTrafficDelayUploader> m_detectionPointUploader;
    uint32_t m_gameServerRound = 0;
    SwitchHook m_switchAreaHook = nullptr;
    SwitchHook m_detectServerHook = nullptr;

    DelayDetectionResult m_results;
    // The two relay paths' detectors; their stops fill the lists above.
    RelayPathDetectors m_tunnel{{&m_results.tunnelEntry, &m_results.tunnelExit, &m_results.tunnelDetectionPoint,
                                 &m_results.tunnelGameServer}};
    RelayPathDetectors m_bypass{{&m_results.bypassEntry, &m_results.bypassExit, &m_results.bypassDetectionPoint,
                                 &m_results.bypassGameServer}};

    std::string m_mainArea;
    std::vector<Start> m_starts;

    // Riot game detection. Started flag, area and callback are read from the
    // packet path too (under m_mutex); the rest is loop only.
    std::atomic<bool> m_riotDetectionEnabled{false};
    bool m_riotDetectionStarted = false;
    std::string m_riotArea;
    DelayCallback m_riotDelayCallback;
    std::vector<RiotCall> m_riotCalls;
    std::shared_ptr<EndPointAdapter> m_riotEndpoint;
    std::shared_ptr<EndPointAdapter> m_riotGameServer;
    BufferPtr m_riotProbe;
    uint32_t m_riotTimeout = 0;     // ms; 0 for LOL
    uint32_t m_riotProbeCount = 0;  // 0 for Valorant
    uint8_t m_activeRiotDetectors = 0;
    std::shared_ptr<RiotGameDirectDetector> m_riotDirectDetector;
    std::shared_ptr<RiotGameDetector> m_riotTunnelDetector;
    std::shared_ptr<Session> m_riotTunnelSession;
    RiotHook m_finishRiotHook = nullptr;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
