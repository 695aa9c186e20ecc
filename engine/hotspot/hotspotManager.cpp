/*
 * Runs the LAN-sharing manager's lifecycle. initial reads the game's mode and divert components
 * and, in mode 16, starts the process-wide userspace stack. It also arms a repeating console-check
 * timer and, when tunnel settings exist, a P2P tunnel whose activity keeps the console counted as
 * alive. tunConnected opens the LAN side at once when a game id is known, and otherwise re-checks
 * every scan interval. Each console-check tick advances the shared tick counter, reports a console
 * that went silent, sweeps a batch of expired sessions and drops closed waiting inputs. deInitial
 * sets m_stopped first, so late ticks and callbacks do nothing, and then tears everything down.
 */
#include "engine/hotspot/hotspotManager.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/json_util.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/config/tun_vo.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/tunMessage.h"
#include "engine/divert/hotspotConfigMgr.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipStack.h"
#include "engine/p2pTunnel/p2pTunnelManager.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/flowListener.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

// What a console's connectivity test asks for.
constexpr const char* kNsUserAgentMark = "NX NIFM";
constexpr const char* kNsMakerDomain = "nintendo.net";
constexpr const char* kNsTestDomain = "nintendowifi.net";
constexpr const char* kGeneralTestHost = "www.google.com";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A session that never had an output has no remote endpoint to match.
bool matches(const Session& session, uint8_t protocol, uint16_t port, uint32_t destIp) {
    // The protocol must always agree, while port 0 and destIp 0 act as wildcards. A nonzero destIp
    // never matches an IPv6 remote. For example, protocol 17 with port 0 and destIp 0 matches
    // every UDP session that has a remote endpoint.
    try {
        const EndPointAdapter remote = session.getRemoteEndpoint();
        if (remote.getProtocol() != protocol) return false;
        if (port != 0 && remote.getPort() != port) return false;
        return destIp == 0 || (!remote.isIpv6() && remote.getIpv4() == destIp);
    } catch (const std::exception&) {
        return false;
    }
}

// The timer is marked stopped before it is cancelled, so a handler already queued sees isStopped
// and returns. The reset leaves the member null, which hasScanTimer and hasNsCheckTimer report. A
// null timer is ignored.
void stopTimer(std::shared_ptr<AsioTimer>& timer) {
    if (!timer) return;
    timer->setStopped(true);
    timer->cancel();
    timer.reset();
}

}  // namespace

HotspotManager::HotspotManager(IoContextPtr io, UploadCallback uploadCallback)
    : m_uploadCallback(std::move(uploadCallback)), m_ioContext(std::move(io)) {}

HotspotManager::~HotspotManager() = default;

void HotspotManager::initial(uint32_t gameId) {
    // Cleared first, because a manager reused after deInitial would otherwise ignore every
    // callback.
    m_stopped = false;
    m_gameId = gameId;
    // The order matters. The mode decides whether the stack starts, and initDivertConfig must fill
    // m_hotspotConfigMgr before its 4G flag seeds m_basicFlow.
    checkModeType();
    initDivertConfig();
    if (m_modeType == 16) lwipStackInit();
    if (m_hotspotConfigMgr) m_basicFlow.exchange(m_hotspotConfigMgr->getIs4G());
    startNsCheckTimer();
    if (m_p2pTunnelManager) {
        // A repeated initial replaces the tunnel; the old one must let go of us.
        m_p2pTunnelManager->deInitial();
        m_p2pTunnelManager.reset();
    }
    if (ConfigManagerAgg::instance()->getP2pTunnelVO() && m_ioContext) {
        m_p2pTunnelManager = std::make_shared<P2pTunnelManager>(m_ioContext);
        m_p2pTunnelManager->initial(m_gameId, nullptr, true);
        // The callback holds a strong reference, so the tunnel keeps the manager alive until
        // deInitial resets the tunnel. Tunnel activity only extends the console's alive deadline;
        // it never marks the console up.
        m_p2pTunnelManager->setActiveCallback([self = shared_from_this()] {
            if (!self->m_stopped) self->refreshNsAlive();
        });
    }
    HXLOG_DEBUG("HotspotManager::initial %d, m_hotspotConfigMgr:%p", m_gameId,
                static_cast<void*>(m_hotspotConfigMgr.get()));
}

void HotspotManager::checkModeType() {
    const uint32_t mode = ClientConfigure::instance()->getClientConfig(m_gameId).m_mode;
    // Client mode 17 maps to manager mode 18. Any other mode is logged and leaves m_modeType
    // unchanged: 16 by default, or the value from an earlier initial.
    if (mode == 16) {
        m_modeType = 16;
    } else if (mode == 17) {
        m_modeType = 18;
    } else {
        HXLOG_ERROR("hotspot manager initial mode type,but it didn't support the mode type %d", mode);
    }
}

void HotspotManager::initDivertConfig() {
    auto divert = divertComponents::of(m_gameId);
    // With no components for the game, the filter, settings and dispatcher from before are kept.
    // The dispatcher is replaced only when the components report one.
    if (!divert) {
        HXLOG_ERROR("divertVO is nullptr, game id:%d", m_gameId);
        return;
    }
    m_hotspotConfigMgr = divert->hotspotConfigMgr;
    m_packetFilter = divert->packetFilter;
    m_hasDispatcher = divert->hasDispatcher();
    if (m_hasDispatcher) m_dispatcher = divert->dispatcher;
}

void HotspotManager::lwipStackInit() {
    if (!m_ioContext) {
        HXLOG_ERROR("HotspotManager::lwipStackInit without an event loop");
        return;
    }
    auto tun = ConfigManagerAgg::instance()->getTunVO();
    // Without tun settings, a default-constructed TunVO supplies the addresses.
    const TunVO defaults;
    const TunVO& settings = tun ? *tun : defaults;
    const std::string ip = settings.getTunIp();
    const std::string gateway = settings.getTunGateway();
    const std::string mask = settings.getTunMask();
    // inet_addr yields network byte order, and text it cannot parse yields INADDR_NONE. The output
    // callback's strong reference is released only by netifDeinitialize in deInitial.
    LwipStack::instance()->netifInitialize(
        m_ioContext, inet_addr(ip.c_str()), inet_addr(gateway.c_str()), inet_addr(mask.c_str()),
        [self = shared_from_this()](const BufferPtr& buffer) { return self->netifOutput(buffer); });
    HXLOG_DEBUG("HotspotManager::lwipStackInit, tunIp:%s, tunGW:%s, tunMask:%s", ip.c_str(), gateway.c_str(),
                mask.c_str());
}

int8_t HotspotManager::netifOutput(const BufferPtr& buffer) {
    // Packets are forwarded to the control sessions only in mode 16, with an intermediary set and
    // the manager running. In any other case nothing is forwarded and -2 is returned to the stack.
    if (buffer && m_modeType == 16 && m_intermediary && !m_stopped) {
        m_intermediary->onTunMessage(TunMessageType::kPacketToControl, buffer, m_gameId);
        return 0;
    }
    HXLOG_ERROR("contruct buffer from pbuf failed buffer, modeType %d, intermediary: %p", m_modeType,
                static_cast<void*>(m_intermediary.get()));
    return -2;
}

void HotspotManager::startNsCheckTimer() {
    stopTimer(m_nsCheckTimer);
    if (!m_ioContext) return;
    m_nsCheckTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // Held weakly, so the cycling handler never keeps a timer alive that stopTimer has already
    // replaced.
    std::weak_ptr<AsioTimer> timer = m_nsCheckTimer;
    // A tick already queued when deInitial ran finds the manager stopped or gone.
    m_nsCheckTimer->async_cycle_wait_times(TimeType(kNsCheckTicks), [weak = weak_from_this(), timer] {
        auto self = weak.lock();
        auto held = timer.lock();
        if (!self || self->m_stopped || !held || held->isStopped()) return;
        self->onNsCheckTick();
    });
}

void HotspotManager::onNsCheckTick() {
    // Advanced before the checks, so the console deadline and the session timeouts compare against
    // this tick's count.
    ++tickTockCounts;
    checkNsDisconnected();
    sweepSessions();
    dropClosedPendingInputs();
}

// Sessions otherwise leave the table only when replaced: an expired one is
// stopped, and once closed and past its grace it is dropped.
void HotspotManager::sweepSessions() {
    if (m_sessions.empty()) return;
    // The sweep resumes at the key where the last batch stopped, and a cursor whose key is gone
    // restarts it from the beginning. For example, with 250 sessions three ticks examine 100, 100
    // and 50. The third pass reaches the end and leaves the cursor empty, so the fourth starts
    // over.
    auto it = m_sweepCursor.empty() ? m_sessions.end() : m_sessions.find(m_sweepCursor);
    if (it == m_sessions.end()) it = m_sessions.begin();
    const uint64_t now = tickTockCounts.load();
    std::vector<std::string> finished;
    // An expired session is stopped on one pass and dropped on a later pass once it is closed and
    // still past its timeout. A null entry is dropped at once.
    for (uint32_t examined = 0; it != m_sessions.end() && examined < kSweepBatch; ++it, ++examined) {
        Session* session = it->second.get();
        if (!session) {
            finished.push_back(it->first);
            continue;
        }
        if (!session->isTimeout(now)) continue;
        if (!session->isClosed()) {
            session->stop();
        } else {
            finished.push_back(it->first);
        }
    }
    // Keys are collected and erased only after the loop, because erasing inside it would
    // invalidate the iterator the cursor is read from.
    m_sweepCursor = it != m_sessions.end() ? it->first : std::string();
    std::vector<std::shared_ptr<Session>> dropped;
    for (const std::string& key : finished) {
        auto found = m_sessions.find(key);
        if (found == m_sessions.end()) continue;
        std::shared_ptr<Session> session = std::move(found->second);
        m_sessions.erase(found);
        if (m_sweepCursor == key) m_sweepCursor.clear();
        if (session) {
            // Each dropped session is released but kept alive in dropped until forgetUdpFlows has
            // matched its flow entries.
            session->release();
            dropped.push_back(std::move(session));
        }
    }
    if (!finished.empty()) forgetUdpFlows(dropped);
}

bool HotspotManager::tunConnected() {
    // Returns true in every case, including after deInitial and without an event loop. A fresh
    // scan timer replaces any earlier one, so a repeated report restarts the scan instead of
    // running two.
    if (m_stopped) return true;
    HXLOG_DEBUG("HotspotManager::tunConnected");
    stopTimer(m_scanTimer);
    if (!m_ioContext) return true;
    m_scanTimer = std::make_shared<AsioTimer>(*m_ioContext);
    if (m_gameId != 0) {
        startHotspot();
    } else {
        startScanTimer();
    }
    return true;
}

void HotspotManager::startScanTimer() {
    HXLOG_DEBUG("start hotspot scan timer");
    // A timer that stopTimer has stopped is never re-armed. Each expiry either opens the LAN side
    // or arms the next one-shot wait, so the scan repeats every kScanTicks until a game id is set.
    if (!m_scanTimer || m_scanTimer->isStopped()) return;
    m_scanTimer->setStopped(false);
    std::weak_ptr<AsioTimer> timer = m_scanTimer;
    m_scanTimer->async_wait(TimeType(kScanTicks),
                            [weak = weak_from_this(), timer](const boost::system::error_code& error) {
                                auto self = weak.lock();
                                auto held = timer.lock();
                                if (error || !self || self->m_stopped || !held || held->isStopped()) return;
                                // A later tunConnected replaced this timer.
                                if (held != self->m_scanTimer) return;
                                if (self->m_gameId != 0) {
                                    self->startHotspot();
                                } else {
                                    self->startScanTimer();
                                }
                            });
}

void HotspotManager::startHotspot() {
    HXLOG_DEBUG("HotspotManager::startHotspot");
    // m_startCount counts openings, and the budget of kMaxDetectedRelayListeners restarts with
    // each one.
    ++m_startCount;
    m_detectedRelayListeners = 0;
    configHttpServerAcceptor();
    config_tcp_server_acceptor();
    configUdpListener();
}

bool HotspotManager::initGameFilter(const std::string& config) {
    // Always reports success. The process-wide filter gets the game id and event loop, and
    // deInitial clears it.
    ProtocolFilter::instance()->initial(m_gameId, config, m_ioContext);
    return true;
}

std::string HotspotManager::checkIp(std::shared_ptr<EndPointAdapter> source,
                                    std::shared_ptr<EndPointAdapter> destination, uint32_t* value,
                                    bool flag) {
    (void)value;
    (void)flag;
    // Without a filter, every flow is routed as tunnel. The value and flag parameters are ignored.
    if (!m_packetFilter) {
        HXLOG_ERROR("HotspotManager::checkIp, filter is nullptr, so return tunnel type divert");
        return "tunnel";
    }
    return m_packetFilter->lookUpRoute(source, destination);
}

bool HotspotManager::setDivertOption(const std::string& operations) {
    // The filter takes the new rules before matching sessions are stopped, so flows opened after
    // the stop already see them. The method always returns true.
    if (m_packetFilter) m_packetFilter->processOperations(operations);
    // Names are resolved again under the new answers.
    if (replacesNameAnswers(operations)) m_domainIps.clear();
    stopSessionsByDivertOption(operations);
    return true;
}

void HotspotManager::stopSessionsByDivertOption(const std::string& text) {
    rapidjson::Document doc;
    // Malformed JSON or a missing operations array stops nothing. An operation counts only when it
    // is a divert add with a non-block outTag and an unsigned protocol; any other entry is
    // skipped, and the loop continues.
    if (!json::parse(doc, text) || !doc.IsObject()) return;
    auto operations = doc.FindMember("operations");
    if (operations == doc.MemberEnd() || !operations->value.IsArray()) return;
    for (const rapidjson::Value& element : operations->value.GetArray()) {
        const rapidjson::Value* type = json::member(element, "type");
        if (!type || !type->IsString() || std::string(type->GetString()) != "divert") continue;
        const rapidjson::Value* value = json::member(element, "value");
        const rapidjson::Value* option = json::member(value, "option");
        if (!option || !option->IsString()) {
            HXLOG_ERROR("divert option do not have option");
            continue;
        }
        const std::string optionText = option->GetString();
        if (optionText != "add") {
            HXLOG_DEBUG("option is:%s", optionText.c_str());
            continue;
        }
        const rapidjson::Value* outTag = json::member(value, "outTag");
        if (!outTag || !outTag->IsString()) {
            HXLOG_ERROR("do not have outtag");
            continue;
        }
        const std::string tag = outTag->GetString();
        if (tag == "block") continue;
        const rapidjson::Value* protocolValue = json::member(value, "protocol");
        if (!protocolValue || !protocolValue->IsUint()) {
            HXLOG_ERROR("do not have protocol");
            continue;
        }
        // Only the low byte is kept, so 273 becomes 17.
        const uint8_t protocol = static_cast<uint8_t>(protocolValue->GetUint() & 0xff);
        uint16_t port = 0;
        if (const rapidjson::Value* destPort = json::member(value, "destPort");
            destPort && destPort->IsUint()) {
            // Truncated to 16 bits, so 65553 becomes 17.
            port = static_cast<uint16_t>(destPort->GetUint());
        }
        // The address narrows the match only when it is a valid IPv4 text.
        uint32_t destIp = 0;
        if (const rapidjson::Value* ipValue = json::member(value, "destIp"); ipValue && ipValue->IsString()) {
            const std::string ipText = ipValue->GetString();
            in_addr parsed{};
            if (inet_pton(AF_INET, ipText.c_str(), &parsed) == 1) {
                // Converted to host order before it is compared with the session's remote address.
                destIp = ntohl(parsed.s_addr);
            } else {
                HXLOG_ERROR("divert option destIp is not an IPv4 address:%s", ipText.c_str());
            }
        }
        // Matching sessions are stopped, not erased; the sweep removes them later. For example,
        // protocol 6 with destPort 443 and no valid destIp stops each TCP session to port 443,
        // whether the remote is IPv4 or IPv6.
        for (auto& [key, session] : m_sessions) {
            if (!session) continue;
            if (!matches(*session, protocol, port, destIp)) continue;
            session->stop();
            HXLOG_INFO("stop session port:%d outtag:%s", port, tag.c_str());
        }
    }
}

void HotspotManager::switchBasicFlow(bool on) {
    // The flag is stored for sessions created later and also pushed to each existing session.
    m_basicFlow.exchange(on);
    for (auto& [key, session] : m_sessions) {
        if (session) session->switchBasicFlow(on);
    }
}

void HotspotManager::addSession(const std::string& key, std::shared_ptr<Session> session) {
    // After deInitial a session is closed instead of filed, so none is left in the table after
    // teardown.
    if (m_stopped) {
        if (session) session->close();
        return;
    }
    auto& slot = m_sessions[key];
    // Filing the same pointer again keeps it open. A different session under the key is closed
    // before it is replaced.
    if (slot && slot != session) slot->close();
    slot = std::move(session);
}

void HotspotManager::checkNsConnected(const std::string& userAgent, const std::string& hostName) {
    // Any one marker is enough: the console's mark or the maker's domain in the user agent, a test
    // or maker domain in the host, or a host exactly equal to the general test host.
    const bool console = contains(userAgent, kNsUserAgentMark) || contains(userAgent, kNsMakerDomain) ||
                         contains(hostName, kNsTestDomain) || contains(hostName, kNsMakerDomain) ||
                         hostName == kGeneralTestHost;
    if (!console) return;
    // Each recognised request moves the deadline to now plus kNsAliveTicks, but only the first
    // request after a silence uploads an up report. For example, a request at tick 1000 sets the
    // deadline to 1600, and the down report comes at the first check past 1600.
    m_nsDownCount = tickTockCounts.load() + kNsAliveTicks;
    if (m_nsIsUp) return;
    EventUpLoad::instance()->uploadMessage(0, "NS_UPLOAD", buildNsInfo(true, hostName, userAgent));
    m_nsIsUp = true;
    HXLOG_INFO("ns is connected, user agent:%s, hostName:%s", userAgent.c_str(), hostName.c_str());
}

void HotspotManager::refreshNsAlive() {
    // max keeps any later deadline that a request has already set. Unlike checkNsConnected, this
    // never marks the console up or uploads a report.
    m_nsDownCount = std::max(m_nsDownCount, tickTockCounts.load() + kNsAliveTicks);
}

void HotspotManager::checkNsDisconnected() {
    const uint64_t now = tickTockCounts.load();
    // The check is strict: while now equals m_nsDownCount the console still counts as up. The down
    // report carries an empty host name and user agent.
    if (!m_nsIsUp || now <= m_nsDownCount) return;
    EventUpLoad::instance()->uploadMessage(0, "NS_UPLOAD", buildNsInfo(false, std::string(), std::string()));
    m_nsIsUp = false;
    HXLOG_INFO("ns is disconnected, tickcount:%d, nsDownCount:%d.", static_cast<int>(now),
               static_cast<int>(m_nsDownCount));
}

std::string HotspotManager::buildNsInfo(bool isUp, const std::string& hostName,
                                        const std::string& userAgent) {
    // Example output: {"nsInfo":{"isUp":false,"hostName":"","userAgent":""}}. Lengths are passed
    // explicitly, so each written string is bounded by size().
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("nsInfo");
    writer.StartObject();
    writer.Key("isUp");
    writer.Bool(isUp);
    writer.Key("hostName");
    writer.String(hostName.c_str(), static_cast<rapidjson::SizeType>(hostName.size()));
    writer.Key("userAgent");
    writer.String(userAgent.c_str(), static_cast<rapidjson::SizeType>(userAgent.size()));
    writer.EndObject();
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

void HotspotManager::deInitial() {
    HXLOG_DEBUG("HotspotManager::deInitial, m_gameId:%d", m_gameId);
    // Set first, so tunnel, timer and stack callbacks that arrive during the teardown below do
    // nothing.
    m_stopped = true;
    if (m_p2pTunnelManager) {
        m_p2pTunnelManager->deInitial();
        m_p2pTunnelManager.reset();
    }
    m_gameId = 0;
    m_basicFlow.exchange(false);
    m_nsIsUp = false;
    m_nsDownCount = 0;
    m_httpServerIp.clear();
    m_tcpListenerIps.clear();
    m_udpListenerIps.clear();
    stopUdpListeners();
    stopTcpSide();
    m_hotspotConfigMgr.reset();
    stopTimer(m_scanTimer);
    stopTimer(m_nsCheckTimer);
    // Taken out first: closing a session may call back into the manager.
    auto sessions = std::move(m_sessions);
    // A moved-from unordered_map is valid but in an unspecified state, so it is cleared
    // explicitly.
    m_sessions.clear();
    m_sweepCursor.clear();
    for (auto& [key, session] : sessions) {
        if (session) session->close();
    }
    m_pendingInputs.clear();
    m_intermediary.reset();
    m_dispatcher.reset();
    m_hasDispatcher = false;
    if (m_packetFilter) {
        m_packetFilter->clear();
        m_packetFilter.reset();
    }
    ProtocolFilter::instance()->clear();
    m_domainIps.clear();
    m_relayServerIps.clear();
    m_startedRelayServers.clear();
    m_unknownRelayServers.clear();
    // The loop is only set by the constructor. After this, a repeated initial logs an error in
    // lwipStackInit and starts no timer or tunnel, and tunConnected returns early.
    m_ioContext.reset();
    // Drops the stack's output callback and with it its hold on this manager.
    if (m_modeType == 16) LwipStack::instance()->netifDeinitialize();
}

}  // namespace hxproxy
