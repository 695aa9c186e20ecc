/*
 * Runs one further path of a multi-link game: it takes the main session's connect id before
 * connecting and composes that id into its connect info, and it reconnects after any failed status
 * unless stopped. On login it starts heartbeats, the timer and MTU detection and uploads
 * AUTH_SUCCESS with its hop list. A forced offline parks it in kStopped, where reportStatus and
 * joinMainLogin no longer connect, and each MTU result goes first to the callback the main session
 * set.
 */
#include "engine/multi_hop_session/multiLinkControlSession.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/controlChannelMessage.h"

namespace hxproxy {

namespace {

// Event name for every upload from this session, status reports and the login report alike.
constexpr const char* kAreaTryAccEvent = "MULTI_LINK_AREA_TRYACC_EVENT";

}  // namespace

MultiLinkControlSession::MultiLinkControlSession(clientSessionDelegator* delegator,
                                                 boost::shared_ptr<boost::asio::io_context> io,
                                                 uint32_t gameId, uint32_t mode)
    : HopControlSession(delegator, std::move(io), gameId, mode) {}

MultiLinkControlSession::~MultiLinkControlSession() {
    m_mtuCallback = nullptr;
    m_mainConnectId.clear();
}

void MultiLinkControlSession::startWithConnectId(std::shared_ptr<LinkInfo> link,
                                                 const std::string& connectId) {
    // Stored before start, so any login that start begins composes the main session's id
    // (composeConnectInfo, freshLoginConnectId) instead of an empty one.
    m_mainConnectId = connectId;
    start(std::move(link));
}

void MultiLinkControlSession::joinMainLogin(const std::string& connectId) {
    m_mainConnectId = connectId;
    // Forced off line, a path stays down until the main session stops.
    if (m_state == kStopped) return;
    // Already in under this login: a repeated call with the same id changes nothing.
    if (m_state == kConnected && getAcceptedConnectId() == connectId) return;
    HXLOG_INFO("multilink joins the main login %s, server:%s, state:%d, mode:%d, gameid:%d",
               connectId.c_str(), getServerIp().c_str(), m_state, m_mode, m_gameId);
    // A probe of the old login's data ports would end in onConnected.
    m_portProbe.stop();
    // A path still in its first attempt stays a first login; any other state, such as kConnected
    // or kReconnect, logs in again as kRelogin.
    const bool firstLogin = m_state == kConnecting || m_state == kLoginSent;
    m_state = firstLogin ? kConnecting : kRelogin;
    // The join has the whole time-out, not what an earlier attempt left.
    m_heartBeatCount = 0;
    connect();
}

void MultiLinkControlSession::tunConnected(const BufferPtr&) {
    HXLOG_ERROR("multilink do not have tunConnected event");
}

void MultiLinkControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("multilink do not have tunError event");
}

void MultiLinkControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    if (m_delegator) {
        std::string type = "multiLink";
        m_delegator->uploadMessage(code, kAreaTryAccEvent, reportEvent(code, eventName, type));
    }
    // Every status is uploaded, success included; only a nonzero code on a session not stopped
    // reconnects, from kConnected as kReconnect and from any other state as kRelogin, e.g. a
    // time-out in kLoginSent gives kRelogin.
    if (code == 0 || m_state == kStopped) return;
    m_state = m_state == kConnected ? kReconnect : kRelogin;
    HXLOG_DEBUG("reconnect to multilink proxy server:%s, mode:%d, gameid:%d", getServerIp().c_str(), m_mode,
                m_gameId);
    connect();
}

void MultiLinkControlSession::onForceOffline(uint32_t) {
    m_state = kStopped;
    stopControlChannel();
    HXLOG_ERROR("multilink force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiLinkControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    // Only the state changes; no connect starts here. The logged code is offset by 200000, so 3
    // shows as 200003.
    m_state = kRelogin;
    HXLOG_ERROR("multilink user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode, m_gameId,
                code + 200000, message.c_str());
}

void MultiLinkControlSession::composeConnectInfo() {
    if (!m_connect) {
        HXLOG_ERROR("compose connect info failed.");
        return;
    }
    auto* info = m_connect->mutable_connect_info();
    // The main session's id, not this session's own m_connectId.
    info->set_connect_id(m_mainConnectId);
    info->set_flag_2(false);
    info->set_value_3(1800);
}

void MultiLinkControlSession::onMtuDetection(uint16_t mtu) {
    // The main session gets the MTU before this session stores it and rebuilds its tunnel.
    if (m_mtuCallback) m_mtuCallback(mtu);
    m_mtu = mtu;
    // Every result sets up again; a failed set-up waits for the next one.
    createTunnelConnection();
    HXLOG_DEBUG("mtu detection:%d, mode:%d", m_mtu, m_mode);
}

void MultiLinkControlSession::composeUserArea() {
    writeUserArea();
}

void MultiLinkControlSession::composeUserToken() {
    writeUserToken();
}

void MultiLinkControlSession::onConnected() {
    m_connectId = generateGUID();
    checkDataPorts();
    // Checked before the state is overwritten: only a login that comes from kChainUp tells the
    // delegator, while relogins and reconnects do not.
    if (m_state == kChainUp && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    m_state = kConnected;
    followLogin();
    // The heartbeat count restarts, so the time-out is counted from this login.
    m_heartBeatCount = 0;
    HXLOG_DEBUG("MultiLinkControlSession::onConnected %s  ", m_connectId.c_str());
    applyHeartBeatConfig();
    startTimer();
    startMtuDetection();
    if (m_delegator) m_delegator->uploadMessage(0, kAreaTryAccEvent, reportLinkEvent(0, "AUTH_SUCCESS"));
    HXLOG_DEBUG("multilink user auth success, mode:%d, gameid:%d, server:%s, area:%s", m_mode, m_gameId,
                getServerIp().c_str(), area().c_str());
}

// Writes one JSON object: type, eventName, errorCode, address, area and path, an array of hop
// addresses. With no m_linkInfo the path is empty, and null hops are skipped, so two hops with the
// second null give a one-entry path.
std::string MultiLinkControlSession::reportLinkEvent(uint32_t errorCode, const std::string& eventName) {
    const std::string address = getServerIp();
    const std::string areaText = area();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String("multiLink");
    w.Key("eventName");
    w.String(eventName.c_str(), rapidjson::SizeType(eventName.size()));
    w.Key("errorCode");
    w.Uint(errorCode);
    w.Key("address");
    w.String(address.c_str(), rapidjson::SizeType(address.size()));
    w.Key("area");
    w.String(areaText.c_str(), rapidjson::SizeType(areaText.size()));
    w.Key("path");
    w.StartArray();
    if (m_linkInfo) {
        for (const auto& hop : m_linkInfo->getHopNodes()) {
            if (!hop) continue;
            const std::string hopAddress = hop->getAddress();
            w.String(hopAddress.c_str(), rapidjson::SizeType(hopAddress.size()));
        }
    }
    w.EndArray();
    w.EndObject();
    return text.GetString();
}

}  // namespace hxproxy
