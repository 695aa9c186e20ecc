#include "engine/client/socks5Client.h"
#include "engine/client/controlObject.h"
#include "engine/client/tunInput.h"

#include "engine/client/engineRevision.h"
#include "engine/management/managementPort.h"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/publicDns.h"
#include "engine/config/acc_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/tun_vo.h"
#include "engine/client/divertStore.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/tunnel_selector/regionProbe.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/udpPingManagerVO.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/rpcDivertManager.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/pingTrafficSink.h"
#include "engine/flow/riotGameDetection.h"
#include "engine/hook/hookManager.h"
#include "engine/hotspot/hotspotInput.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/http/httpManager.h"
#include "engine/http/superProxyStart.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/multi_hop_session/hopControlSession.h"
#include "engine/ping/callbackTimer.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/ping/networkDetectionManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/rpc/rpcManager.h"
#include "engine/control/controlSession.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/hookControlSession.h"
#include "engine/control/localControlSession.h"
#include "engine/tun/mac/macGwInfo.h"
#include "engine/vpn/vpnControlManager.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace {

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 3;
constexpr int kVersionPatch = 5;

// The uplink of a run that brings up a tun, known from the run's start on:
// the relay connections opened before the tun is up would otherwise follow
// its routes into the tun, where the userspace stack resets them.
class UplinkForRun {
public:
    explicit UplinkForRun(bool tun) {
        if (!tun || !hxplatform::netif::uplinkInterface().empty()) return;
        const std::string uplink = MacGWInfo().uplink();
        if (uplink.empty()) return;
        hxplatform::netif::setUplinkInterface(uplink);
        m_set = true;
    }
    ~UplinkForRun() {
        if (m_set) hxplatform::netif::setUplinkInterface("");
    }
    UplinkForRun(const UplinkForRun&) = delete;
    UplinkForRun& operator=(const UplinkForRun&) = delete;

private:
    bool m_set = false;
};

// Runs one step of the stop sequence on its own, so that a failing step never
// skips the steps after it (the tun and DNS teardown above all).
template <typename Step>
void guardedStep(Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        HXLOG_ERROR("stop proxy failed, message:%s", e.what());
    }
}

}  // namespace

// The loop of one run. Its objects hold the loop, and the handlers they left
// pending when the run ended hold them: shutting the loop's services down
// destroys those handlers, so the run's objects and then the loop can go.
class EngineLoop : public boost::asio::io_context {
public:
    using boost::asio::io_context::shutdown;
};

// The process-wide slots of the folders below, installed before any start so
// that no run meets an empty one.
socks5Client::socks5Client(UploadCallback uploadCallback) : m_uploadCallback(std::move(uploadCallback)) {
    // Creating the registry installs its game lookup, report identity and product line.
    ConfigManagerAgg::instance();
    // Game configurations read from now on measure their regions.
    RegionProbe::setFactory([] { return UdpPingManagerVO::create(); });
    // The flows' managers find each game's divert components from now on.
    DivertStore::instance();
    // Each session takes the sink it finds when it is created.
    PingTrafficSink::install(DelayDetectionManager::instance());
    RiotGameDetection::setProvider([]() -> RiotGameDetection* { return DelayDetectionManager::instance(); });
    PingTrafficDelayUploader::setKcpLookup([](uint32_t gameId) {
        auto kcp = ConfigManagerAgg::instance()->getKcpVO(gameId);
        return kcp && kcp->isEnableKcp();
    });
}

socks5Client::~socks5Client() {
    // The observer list and the sink holder keep raw references to this client.
    SessionInfoManager::instance()->detach(this);
    EventUpLoad::instance()->clearSinksOf(this);
    // Timers must go before the loop they wait on.
    releaseTimers();
}

void socks5Client::releaseTimers() {
    m_cn2DownloadReportTimer.reset();
    m_speedReportTimer.reset();
}

socks5Client::IoContextPtr socks5Client::getIoContext() const {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return m_io;
}

std::string socks5Client::getResolverAddress() const {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return m_resolverAddress;
}

bool socks5Client::isRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void socks5Client::setRunning(bool running) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = running;
    }
    if (!running) m_condition.notify_all();
}

std::shared_ptr<ControlSessionManager> socks5Client::getControlSessionManager(uint32_t gameId) const {
    auto it = m_controlSessionManagers.find(gameId);
    return it == m_controlSessionManagers.end() ? nullptr : it->second;
}

// Every start observes the session information once: the stop sequence's
// reset detaches every observer, and a run after a disconnect is started
// without a new initial.
void socks5Client::observeSessionInfo() {
    auto* manager = SessionInfoManager::instance();
    if (!manager->isAttached(this)) manager->attach(this);
}

void socks5Client::initial(const LogCallback& logCallback) {
    observeSessionInfo();
    Singleton<NuvixLog>::instance()->init(logCallback);
    HXLOG_INFO("current commit id: %s", engineRevision());
    HXLOG_INFO("current branch: %s", "HEAD");
    EventUpLoad::instance()->setSinks(
        [this](uint32_t type, const std::string& name, const std::string& text) {
            uploadMessage(type, name, text);
        },
        [this](uint32_t code, const std::string& eventName, int32_t value, const std::string& extra,
               const std::string& message) { uploadEvent(code, eventName, value, extra, message); },
        this);
    m_localControlSession.reset();
    setInputManager(nullptr);
    m_dataProcessDelegator.reset();
    m_intermediary.reset();
    // Timers are released before the loop: a timer must not outlive it.
    releaseTimers();
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_io.reset();
    }
    m_httpManager.reset();
    m_dataProcessStarted = false;
    m_divertStarted = false;
    m_tunBuilder = nullptr;
    m_startCallback = nullptr;
    m_stopping = false;
    HXLOG_INFO("receive initial action");
}

void socks5Client::raise(const std::string& eventName, uint32_t code) {
    uploadEvent(code, eventName, -1, std::string(), std::string());
}

void socks5Client::setInputManager(std::shared_ptr<InputManager> inputManager) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_inputManager = std::move(inputManager);
}

std::shared_ptr<InputManager> socks5Client::getInputManager() const {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    return m_inputManager;
}

// A run that ended without its "IDLE" (a handler threw) is not followed by
// the front's initial: its packet path must not stand in for the next run's.
void socks5Client::releaseLastRun() {
    m_localControlSession.reset();
    setInputManager(nullptr);
    m_dataProcessDelegator.reset();
    m_intermediary.reset();
    m_httpManager.reset();
    m_signedInBeforePacketPath.clear();
    m_dataProcessStarted = false;
    m_divertStarted = false;
    // Its protocol rulers and BitTorrent tag too (a start that failed early
    // never stopped).
    ProtocolFilter::instance()->clear();
}

bool socks5Client::start(std::string& config, TunBuilderBase* tunBuilder,
                         const StartCallback& startCallback) {
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_starting) {
            // Two runs would share the registry, the tun and the routes.
            HXLOG_ERROR("start refused, an earlier start is still running");
            return false;
        }
        m_starting = true;
        m_stopRequested = false;
    }
    observeSessionInfo();
    releaseLastRun();
    bool result = false;
    boost::shared_ptr<EngineLoop> loop;
    try {
        result = runStart(config, tunBuilder, startCallback, loop);
    } catch (const std::exception& e) {
        // A throwing handler must not take the helper down with it: the run
        // ends as a disconnect, with the system settings restored.
        HXLOG_ERROR("main run failed, message:%s", e.what());
        doStop();
        raise("DISCONNECTED", kDisconnectedCode);
        setRunning(false);
        result = false;
    }
    if (loop) loop->shutdown();
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_starting = false;
    m_stopRequested = false;
    return result;
}

bool socks5Client::runStart(std::string& config, TunBuilderBase* tunBuilder,
                            const StartCallback& startCallback, boost::shared_ptr<EngineLoop>& loop) {
    auto* registry = ConfigManagerAgg::instance();
    // A Riot game's configuration turns ping-traffic matching off for its
    // run, and only a started detection's stop turns it on again: an
    // earlier run with detection off, or one whose start failed, must not
    // leave it off for this one. This run's parse sets it again.
    DelayDetectionManager::instance()->setRiotGameDetectionEnabled(false);
    if (!registry->parse(config)) {
        raise("CONFIG_VPN_FAILED", kConfigFailedCode);
        HXLOG_ERROR("parse proxy vpn config failed");
        return false;
    }
    if (!parseConfig(config)) {
        raise("CONFIG_VPN_FAILED", kConfigFailedCode);
        HXLOG_ERROR("initial proxy vpn config failed");
        return false;
    }
    auto gameBase = registry->getGameBaseE(m_gameId);
    uint32_t accMode = gameBase ? gameBase->getAccMode() : 0;
    HXLOG_INFO("proxy start, version:%d.%d.%d, mode:%d, id:%d", kVersionMajor, kVersionMinor, kVersionPatch,
               accMode, m_gameId);
    if (tunBuilder) m_tunBuilder = tunBuilder;
    if (startCallback) {
        m_startCallback = startCallback;
        ClientConfigure::instance()->getClientConfig(m_gameId).m_socketProtect = [this](int fd, bool mobile) {
            return onSocketCreated(fd, mobile);
        };
    }

    loop = boost::make_shared<EngineLoop>();
    IoContextPtr io = loop;
    releaseTimers();
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_io = io;
        if (m_stopRequested) {
            // A stop arrived while the loop did not exist yet: it runs first.
            m_stopping = true;
            boost::asio::post(*io, [this] { doStop(); });
        }
    }
    RpcDivertManager::instance()->setIoContext(io);
    ProtocolFilter::instance()->initial(m_gameId, config, io);
    boost::asio::post(*io, [this] {
        if (!isOverseasProductLine()) resolveDohHost();
        auto divert = DivertStore::instance()->componentsOf(m_gameId);
        if (divert) {
            DnsPollutionChecker::instance()->initial(getIoContext(), divert->dnsPollutionConfigMgr);
        } else {
            HXLOG_WARN("no divertVo, can not initial dns pollution checker");
        }
    });

    m_mode = accMode;
    m_proxyMode = translateAccMode(accMode);
    const UplinkForRun uplink(InputManager::bringsUpTun(m_proxyMode));
    if (!createControlSession(m_proxyMode, m_gameId)) {
        HXLOG_ERROR("create control session failed");
        raise("CONFIG_VPN_FAILED", kConfigFailedCode);
        return false;
    }
    openManagementPort();
    // Running before the event goes out: whoever reacts to "CONNECTING" may
    // already ask whether the engine runs.
    setRunning(true);
    m_stopping = false;
    raise("CONNECTING");
    io->run();
    raise("IDLE");
    HXLOG_INFO("proxy exit.");
    setRunning(false);
    return true;
}

bool socks5Client::createControlSession(proxyModeType mode, uint32_t gameId) {
    auto accNode = ConfigManagerAgg::instance()->getAccNodeE(gameId);
    std::shared_ptr<ControlBase> control =
        m_controlFactory ? m_controlFactory(this, getIoContext(), mode, gameId, accNode)
                         : makeControlObject(this, getIoContext(), mode, gameId, accNode);
    if (!control) {
        HXLOG_ERROR("create control session failed");
        return false;
    }
    auto manager = std::make_shared<ControlSessionManager>(gameId);
    m_controlSessionManagers[gameId] = manager;
    manager->setIoContext(getIoContext());
    if (auto selector = ConfigManagerAgg::instance()->getTunnelSelectorE(gameId))
        UdpPingManagerVO::attach(selector->udpPingManager(), manager);
    std::string area;
    if (accNode && accNode->getServerNode()) {
        area = accNode->getServerNode()->getArea();
    } else if (accNode && accNode->getMultiLink()) {
        area = accNode->getMultiLink()->getArea();
    }
    manager->addControlSession(area, control);
    return true;
}

bool socks5Client::onSocketCreated(int32_t fd, bool mobile) {
    if (!m_startCallback) return true;
    return m_startCallback(fd, mobile);
}

bool socks5Client::postIfRunning(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (!m_io || m_io->stopped()) return false;
    boost::asio::post(*m_io, std::move(task));
    return true;
}

void socks5Client::stop() {
    HXLOG_INFO("receive stop action");
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_io && !m_io->stopped()) {
            m_stopping = true;
            boost::asio::post(*m_io, [this] { doStop(); });
            return;
        }
        if (m_starting) {
            // Start has not made its loop yet; it runs the stop first thing.
            m_stopping = true;
            m_stopRequested = true;
            HXLOG_INFO("stop requested while starting");
            return;
        }
    }
    HXLOG_INFO("already stopped");
}

void socks5Client::doStop() {
    HXLOG_INFO("socks5Client::stop:%d", m_gameId);
    try {
        auto* delay = DelayDetectionManager::instance();
        if (delay->isGameEnabled(m_gameId)) {
            std::string result = delay->stop(m_gameId);
            if (!result.empty()) {
                HXLOG_DEBUG("stat result: %s", result.c_str());
                uploadMessage(0, "DELAY_DETECTION_RES", result);
            }
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("stop delay detection failed, message:%s", e.what());
    }
    guardedStep([this] { closeManagementPort(); });
    guardedStep([this] {
        for (auto* timer : {&m_cn2DownloadReportTimer, &m_speedReportTimer}) {
            if (*timer) {
                (*timer)->setStopped(true);
                (*timer)->cancel();
            }
        }
    });
    guardedStep([this] {
        if (m_dataProcessDelegator) m_dataProcessDelegator->deInitial();
    });
    guardedStep([this] { uploadAccStopInfo(); });
    guardedStep([this] {
        if (m_httpManager) m_httpManager->deInitial();
    });
    for (auto& [gameId, manager] : m_controlSessionManagers) {
        guardedStep([&manager = manager] {
            if (manager) manager->stop();
        });
    }
    guardedStep([this] {
        if (m_localControlSession) m_localControlSession->clearRunning();
    });
    guardedStep([this] {
        if (m_intermediary) m_intermediary->clear();
    });
    guardedStep([this] {
        if (m_inputManager) m_inputManager->stop();
    });
    guardedStep([this] { takeDownNfsStack(); });
    guardedStep([] { DnsPollutionChecker::instance()->deInitial(); });
    // Not every packet path clears the rulers it was started with.
    guardedStep([] { ProtocolFilter::instance()->clear(); });
    guardedStep([] { RpcDivertManager::instance()->stop(); });
    guardedStep([] {
        ConfigManagerAgg::instance()->clearGames();
        DivertStore::instance()->clear();
    });
    guardedStep([this] {
        IoContextPtr io = getIoContext();
        if (io && !io->stopped()) io->stop();
    });
    guardedStep([] {
        SuperProxyStart::instance();
        SuperProxyStart::destroyInstance();
    });
    guardedStep([] { SessionInfoManager::instance()->reset(); });
    guardedStep([] { static_cast<ClientConfig*>(ClientConfigure::instance())->ClientConfig::reset(); });
    guardedStep([] { DnsResIpToDomain::instance()->clear(); });
}

bool socks5Client::pause() {
    HXLOG_INFO("receive pause action");
    return postIfRunning([this] {
        for (auto& [gameId, manager] : m_controlSessionManagers) {
            if (manager) manager->pause();
        }
    });
}

bool socks5Client::resume(const std::string& localIp) {
    HXLOG_INFO("receive resume action:%s", localIp.c_str());
    bool posted = postIfRunning([this] {
        for (auto& [gameId, manager] : m_controlSessionManagers) {
            if (manager) manager->resume();
        }
    });
    if (!posted) return false;
    if (!localIp.empty()) {
        // The loop's readers of the local address run on the loop thread, so
        // the write goes there too, after the resume task.
        postIfRunning([localIp] { ClientConfigure::instance()->m_localAddress = localIp; });
    }
    return true;
}

void socks5Client::onSessionConnected(uint32_t mode, uint32_t gameId) {
    HXLOG_DEBUG("client session connected:%d", mode);
    switch (mode) {
        case kProxyModeTunnel:
        case kProxyModeVpn:
        case kProxyModeRpc:
        case kProxyModeNfs:
        case kProxyModeClassify:
        case kProxyModeLocal:
        case kProxyModeHook:
        case kProxyModeMacShare:
        case kProxyModeNfsVpn:
        case kProxyModeVpnClassify:
        case kProxyModeHotspotVpn:
        case kProxyModeVpnNoInput:
        case kProxyModeHotspot:
            if (!m_dataProcessStarted) startDataProcess(mode, gameId);
            startSpeedReportTimer();
            break;
        case kProxyModeRegisterManager:
            // An added game's session joins the running packet path, or the
            // packet path when it starts.
            if (auto manager = getControlSessionManager(gameId); manager && m_intermediary) {
                m_intermediary->setControlSessionManager(manager, gameId);
                manager->setIntermediary(m_intermediary);
            } else if (manager) {
                m_signedInBeforePacketPath.insert(gameId);
            }
            break;
        case kProxyModeUnused7:
        case kProxyModeCn2:
        case kProxyModeCn2Download:
        case kProxyModeHaProxy:
            break;
        default:
            HXLOG_ERROR("unknow mode connected");
            break;
    }
}

// The delay detection's probes through the relay follow a new login of the
// game's sessions: a relay that lost the old one knows none of their flows.
// Only the probes whose flow rode the login replaced move.
void socks5Client::onSessionSignedIn(uint32_t, uint32_t gameId) {
    if (gameId == m_gameId && m_dataProcessStarted) DelayDetectionManager::instance()->onTunnelSignedIn();
}

void socks5Client::startDataProcess(uint32_t mode, uint32_t gameId) {
    // Links of the main game report the links' mode 0; when one of them signs
    // in first, the run still gets the pipeline of its main session's mode.
    const uint32_t mainMode = static_cast<uint32_t>(m_proxyMode);
    if (mode == kProxyModeTunnel && mainMode != kProxyModeTunnel && gameId == m_gameId) {
        HXLOG_INFO("data process starts with the main mode %d", mainMode);
        mode = mainMode;
    }
    IoContextPtr io = getIoContext();

    std::shared_ptr<DataProcessDelegator> delegator;
    if (m_dataProcessFactory) {
        delegator = m_dataProcessFactory(io, mode, gameId);
    } else {
        switch (mode) {
            case kProxyModeNfs:
            case kProxyModeLocal:
            case kProxyModeNfsVpn:
                break;
            case kProxyModeRpc:
                delegator = std::make_shared<RpcManager>(io, gameId);
                break;
            case kProxyModeHook:
                delegator = std::make_shared<HookManager>(io);
                break;
            case kProxyModeHotspotVpn:
            case kProxyModeHotspot:
                HXLOG_DEBUG("new HotspotManager %d", mode);
                delegator = std::make_shared<HotspotManager>(io, m_uploadCallback);
                break;
            case kProxyModeMacShare: {
                auto lwip = std::make_shared<LwipManager>(io);
                lwip->setMacShareMode(true);
                lwip->setShareDeviceAddressSource([] { return TunInput::getShareSettings().shareDeviceIp; });
                HXLOG_INFO("set lwip is mac share mode");
                delegator = std::move(lwip);
                break;
            }
            default:
                delegator = std::make_shared<LwipManager>(io);
                break;
        }
    }
    m_dataProcessDelegator = delegator;

    auto inputManager = std::make_shared<InputManager>(mode, m_gameId);
    if (m_inputFactory) inputManager->setInputFactory(m_inputFactory);
    inputManager->setHotspotInputMaker([](InputManager& parent, const IoContextPtr& loop) {
        return std::make_shared<HotspotInput>(&parent, loop);
    });
    if (delegator && isOneOf(mode, {kProxyModeTunnel, kProxyModeVpn, kProxyModeClassify, kProxyModeMacShare,
                                    kProxyModeVpnClassify, kProxyModeVpnNoInput})) {
        std::weak_ptr<DataProcessDelegator> weak = delegator;
        inputManager->setClassifier([weak](const uint8_t* data, uint32_t length) {
            auto held = weak.lock();
            return held ? held->checkDataHost(data, length) : std::string();
        });
    }

    auto intermediary = std::make_shared<Intermediary>();
    m_intermediary = intermediary;
    m_localControlSession = std::make_shared<LocalControlSession>(io, this);
    m_localControlSession->updateConfig();
    // A run that sees no flow in its first minute is reported to the front.
    intermediary->setPseudoAccelerationCheck(
        std::make_shared<CallbackTimer>(io, [this] { onPseudoAcceleration(); }));

    auto manager = getControlSessionManager(gameId);
    intermediary->setDataProcessDelegator(delegator);
    intermediary->setInputManager(inputManager);
    intermediary->setControlSessionManager(manager, gameId);
    intermediary->setLocalControlSession(m_localControlSession);
    if (auto* detection = DelayDetectionManager::instance(); detection->isGameEnabled(gameId)) {
        detection->setControlSessionManager(manager);
        detection->start(io, intermediary);
    }

    inputManager->setIntermediary(intermediary);
    if (delegator) delegator->setIntermediary(intermediary);
    if (manager) {
        manager->setIntermediary(intermediary);
        manager->addControlSession("local", m_localControlSession);
        if (mode == kProxyModeLocal || mode == kProxyModeNfs) manager->onLocalModeStart(io);
    }
    joinPacketPath(intermediary);
    m_localControlSession->setIntermediary(intermediary);
    if (m_tunBuilder) inputManager->setTunBuilder(m_tunBuilder);
    startNetworkDetection(io, intermediary);

    if (mode == kProxyModeNfsVpn) bringUpNfsStack(io, intermediary);
    inputManager->initial(io, gameId);
    // Published once set up: the front reads its connect info from its own thread.
    setInputManager(inputManager);
    if (delegator) {
        try {
            delegator->initial(m_gameId);
        } catch (const std::runtime_error& e) {
            HXLOG_ERROR("data process delegator initial failed, error:%s", e.what());
            // The control session that reported its sign-in goes on with its
            // own state once the report returns: the stop comes after that.
            if (io) {
                m_stopping = true;
                boost::asio::post(*io, [this] { doStop(); });
            } else {
                doStop();
            }
            return;
        }
        // Flows the HTTP-filter service hands back come in beside the main component.
        if (ClientConfigure::instance()->m_httpFilterServicePort != 0) {
            auto http = std::make_shared<HttpManager>(io, delegator);
            http->setIntermediary(intermediary);
            http->initial(m_gameId);
            m_httpManager = std::move(http);
        }
    }
    m_dataProcessStarted = true;
    if (!io) return;
    boost::asio::post(*io, [this, gameId] {
        startGameLinks(gameId);
        auto* registry = ConfigManagerAgg::instance();
        auto switches = registry->getGameFunctionSwitchVO(gameId);
        auto gameBase = registry->getGameBaseE(gameId);
        const uint32_t accMode = gameBase ? gameBase->getAccMode() : 0;
        if (switches && !switches->getRouteProcessLookupSwitch() && (accMode == 8 || accMode == 9)) {
            uploadEvent(0, "DISABLE_GAME_DELAY_DETECTOR", -1, std::string(), std::string());
        }
    });
}

void socks5Client::joinPacketPath(const std::shared_ptr<Intermediary>& intermediary) {
    for (auto& [gameId, manager] : m_controlSessionManagers) {
        if (!manager || gameId == m_gameId) continue;
        // Added before there was a local session to register.
        if (manager->getSessions().count("local") == 0)
            manager->addControlSession("local", m_localControlSession);
        if (m_signedInBeforePacketPath.count(gameId) != 0) {
            intermediary->setControlSessionManager(manager, gameId);
            manager->setIntermediary(intermediary);
        }
    }
    m_signedInBeforePacketPath.clear();
}

void socks5Client::startNetworkDetection(const IoContextPtr& io,
                                         const std::shared_ptr<Intermediary>& intermediary) {
    auto* settings = ClientConfigure::instance();
    if (settings->getClientConfig(m_gameId).m_multiNetLinkConfig.empty()) return;
    // An empty "multiLink" list describes no multi-link path.
    auto node = ConfigManagerAgg::instance()->getAccNodeE(m_gameId);
    auto links = node ? node->getMultiLink() : nullptr;
    if (links && links->getLinkCount() != 0) return;
    if (settings->getClientConfig(m_gameId).m_mode == 7) return;
    auto manager = std::make_shared<NetworkDetectionManager>(io, this, m_gameId);
    manager->setIntermediary(intermediary);
    intermediary->setNetworkDetectionManager(manager);
    manager->start(0);
    HXLOG_INFO("start multi tunnel detection");
}

void socks5Client::bringUpNfsStack(const IoContextPtr& io, const std::shared_ptr<Intermediary>& intermediary) {
    if (!io) return;
    auto tun = ConfigManagerAgg::instance()->getTunVO();
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    const std::string ip = settings.getTunIp();
    const std::string gateway = settings.getTunGateway();
    const std::string mask = settings.getTunMask();
    auto* stack = LwipStack::instance();
    if (stack->isInitialized()) {
        // Someone else's interface (lwIP has one per process): not ours to take down.
        HXLOG_ERROR("nfs input finds the shared stack up already");
        return;
    }
    std::weak_ptr<Intermediary> weak = intermediary;
    const uint32_t gameId = m_gameId;
    stack->netifInitialize(io, inet_addr(ip.c_str()), inet_addr(gateway.c_str()), inet_addr(mask.c_str()),
                           [weak, gameId](const BufferPtr& packet) -> int8_t {
                               auto hub = weak.lock();
                               if (!hub || !packet) return -2;
                               hub->onTunMessage(TunMessageType::kPacketToControl, packet, gameId);
                               return 0;
                           });
    m_nfsStackUp = stack->isInitialized();
    if (!m_nfsStackUp) HXLOG_ERROR("nfs input without a stack, ip:%s", ip.c_str());
}

void socks5Client::takeDownNfsStack() {
    if (!m_nfsStackUp) return;
    m_nfsStackUp = false;
    LwipStack::instance()->netifDeinitialize();
}

void socks5Client::onSessionClosed() {
    HXLOG_DEBUG("client session closed");
    doStop();
}

void socks5Client::deInitial() {
    HXLOG_INFO("receive deInitial action");
    m_startCallback = nullptr;
    m_divertStarted = false;
    m_dataProcessStarted = false;
    m_controlSessionManagers.clear();
    m_signedInBeforePacketPath.clear();
    m_localControlSession.reset();
    setInputManager(nullptr);
    m_dataProcessDelegator.reset();
    m_httpManager.reset();
    m_intermediary.reset();
    releaseTimers();
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_io.reset();
    }
    ConfigManagerAgg::instance()->clearGames();
    DivertStore::instance()->clear();
    EventUpLoad::instance()->clearSinks();
    Singleton<NuvixLog>::instance()->shutdown();
    ClientConfigure::instance()->reset();
}

ConnectInfo socks5Client::getConnectInfo() {
    if (m_stopping) {
        HXLOG_ERROR("vpn is stopped, can not get connect info");
        return ConnectInfo();
    }
    std::shared_ptr<InputManager> inputManager = getInputManager();
    return inputManager ? inputManager->getConnectInfo() : ConnectInfo();
}

void socks5Client::handleCommand(EngineCommand& command) {
    using Name = EngineCommand::Name;
    auto gameBase = ConfigManagerAgg::instance()->getGameBaseE(m_gameId);
    if (gameBase && (command.name == Name::dnsRequestDispatch || command.name == Name::dnsResponseDispatch)) {
        uint32_t accMode = gameBase->getAccMode();
        auto lwip = std::dynamic_pointer_cast<LwipManager>(m_dataProcessDelegator);
        if (!lwip || (accMode != 2 && accMode != 8)) return;
        if (command.name == Name::dnsRequestDispatch) {
            command.verdict = lwip->dispatchDnsRequest(command.host, BufferPtr());
        } else {
            command.verdict = lwip->dispatchDomain(command.host);
        }
        return;
    }
    if (command.name == Name::waitingToStop) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(15),
                               [this] { return !m_running; });
    }
}

}  // namespace hxproxy

namespace hxproxy {

void socks5Client::setManagementSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_managementMutex);
    m_managementSocketPath.assign(path);
}

void socks5Client::openManagementPort() {
    auto io = getIoContext();
    if (!io) return;
    auto handlers = ManagementPort::defaultHandlers();
    handlers.changeConfig = [this](const std::string& text) { setConfig(text); };
    auto port = ManagementPort::open(*io, m_managementSocketPath, std::move(handlers));
    std::lock_guard<std::mutex> lock(m_managementMutex);
    m_managementPort = std::move(port);
}

void socks5Client::closeManagementPort() {
    std::shared_ptr<ManagementPort> port;
    {
        std::lock_guard<std::mutex> lock(m_managementMutex);
        port.swap(m_managementPort);
    }
    if (port) port->close();
}

}  // namespace hxproxy
