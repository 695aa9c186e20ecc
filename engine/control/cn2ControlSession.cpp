/*
 * Specialises the control session for a game's cn2 and cn2-download links. Each mode writes only
 * its own availability flag in the game's client config: the flag goes up on login or a token
 * reconnect and down on close, failure or a change of server. Trouble moves the area node to its
 * next server and starts again rather than reporting outward. fillOptionInfo adds endpoint
 * options, then confuse tags chosen by the mode's bit.
 */
#include "engine/control/cn2ControlSession.h"

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/nodeLogin.h"

namespace hxproxy {

namespace {

// Masks tested against the game session config's confuse fields, one bit per mode.
constexpr uint32_t kCn2ConfuseBit = 2;
constexpr uint32_t kCn2DownloadConfuseBit = 4;
// Applied after a token reconnect in place of the heartbeat values a full login would receive.
constexpr uint32_t kTokenKeepAliveSeconds = 15;
constexpr uint32_t kTokenKeepAliveMisses = 4;

}  // namespace

Cn2ControlSession::Cn2ControlSession(clientSessionDelegator* delegator,
                                     boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId,
                                     uint32_t mode)
    : ControlSession(delegator, std::move(io), gameId, mode) {}

// The flag lives in the game's client config, which other parts of the engine read.
void Cn2ControlSession::setCn2Flag(bool up) {
    if (m_mode == kCn2Mode)
        Singleton<ClientConfigure>::instance()->getClientConfig(m_gameId).m_cn2Connected = up;
}

void Cn2ControlSession::setCn2DownloadFlag(bool up) {
    if (m_mode == kCn2DownloadMode)
        Singleton<ClientConfigure>::instance()->getClientConfig(m_gameId).m_cn2DownloadConnected = up;
}

uint32_t Cn2ControlSession::confuseBit() const {
    if (m_mode == kCn2Mode) return kCn2ConfuseBit;
    if (m_mode == kCn2DownloadMode) return kCn2DownloadConfuseBit;
    return 0;
}

void Cn2ControlSession::tunConnected(const BufferPtr&) {
    HXLOG_ERROR("cn2 has no tunConnected event");
}

void Cn2ControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("cn2 has no tunError event");
}

// Setting idle before stopping makes any later reportStatus return at once instead of moving to
// the next server.
void Cn2ControlSession::closeSilently() {
    setCn2Flag(false);
    m_state = kIdle;
    stopControlChannel();
    setCn2DownloadFlag(false);
}

void Cn2ControlSession::onForceOffline(uint32_t) {
    closeSilently();
    HXLOG_ERROR("cn2 force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void Cn2ControlSession::onAuthFailed(uint32_t, const std::string&) {
    closeSilently();
    HXLOG_ERROR("cn2 auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

// A failed token resume falls back to a full login through connect on the same node, marked as a
// relogin.
void Cn2ControlSession::onReconnectFailed() {
    setCn2Flag(false);
    m_state = kRelogin;
    connect();
    setCn2DownloadFlag(false);
    HXLOG_WARN("cn2 token reconnect failed, control session reinit");
}

// A resumed token gets no new heartbeat values, so the fixed 15 and 4 are set here and the miss
// count starts over.
void Cn2ControlSession::onReconnectSuccess() {
    setCn2Flag(true);
    m_state = kConnected;
    m_tickPeriod = kTokenKeepAliveSeconds;
    m_maxMissedTicks = kTokenKeepAliveMisses;
    m_missedTicks = 0;
    onChannelBack(false);
    setCn2DownloadFlag(true);
    HXLOG_DEBUG("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void Cn2ControlSession::reportStatus(uint32_t, const std::string&) {
    if (m_state == kIdle || !m_areaNodeVO) return;
    // A connected session tries to resume its token on the next server; any other state signs in
    // afresh. For example, kConnected becomes kReconnect, while kRelogin stays kRelogin.
    m_state = m_state == kConnected ? kReconnect : kRelogin;
    m_areaNodeVO->nextNode();
    start(m_areaNodeVO);
    setCn2DownloadFlag(false);
}

void Cn2ControlSession::getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                                    std::string& area) {
    // Cn2 links sign in with the node password rather than the user's account.
    nodeLogin::fill(*this, nodeLogin::Secret::nodePassword, user, password, loginType, area);
}

// Only moves to the next server and marks a relogin; the new connection is started elsewhere.
void Cn2ControlSession::markReconnect() {
    setCn2DownloadFlag(false);
    if (m_areaNodeVO) m_areaNodeVO->nextNode();
    m_state = kRelogin;
    HXLOG_INFO("cn2 change server, mode:%d, gameid:%d", m_mode, m_gameId);
}

void Cn2ControlSession::onConnected() {
    // The TLS report is sent only when the data port is not plain.
    if (!isPlainDataPort()) reportUseTls();
    setCn2Flag(true);
    if (m_delegator) {
        std::string type = "cn2";
        m_delegator->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", reportEvent(0, "AUTH_SUCCESS", type));
        m_delegator->onSessionConnected(m_mode, m_gameId);
    }
    // The session enters the connected state before the download flag goes up.
    enterConnected();
    setCn2DownloadFlag(true);
    HXLOG_INFO("user auth success, mode:%d, gameid:%d, state:%d", m_mode, m_gameId, m_state);
}

void Cn2ControlSession::fillOptionInfo(OptionInfo& opt, EndPointAdapter& dst, EndPointAdapter& src) {
    // The transport options come first and return the protocol that the later tag choices test.
    const uint8_t protocol = fillTransportOptions(opt, dst);
    // Unlike the other sessions the gateway rewrite comes after the option,
    // which so names the tun gateway.
    if (protocol != EndPointAdapter::kProtocolUdp || isDnsPort(dst.getPort()))
        opt.addSourceEndpoint(dst.getAddressString(), dst.getPort());
    if (protocol == EndPointAdapter::kProtocolIcmp && dst.getAddressString() == "10.10.10.1")
        dst.setAddress("127.0.0.1");
    const std::string srcAddress = src.getAddressString();
    if (!srcAddress.empty()) opt.addDestEndpoint(srcAddress, src.getPort());
    // Forced TLS adds no confuse tags at all.
    if (forceTls()) return;

    const uint32_t bit = confuseBit();
    // Bit 0 means a mode other than the two cn2 ones, which get no tags.
    if (bit == 0) return;
    if (protocol == EndPointAdapter::kProtocolTcp) {
        // A TCP tag needs the game's confuse field to include this mode's bit. For example,
        // confuse 6 is tagged in both modes, and confuse 2 only in cn2.
        if (m_gameSessionConfigVO && (m_gameSessionConfigVO->getConfuse() & bit))
            opt.addSessionTag(newSessionTag());
    } else if (protocol == EndPointAdapter::kProtocolUdp) {
        // DNS ignores the game's UDP confuse field: it is tagged exactly when the pollution
        // checker is off.
        if (isDnsPort(dst.getPort())) {
            if (!DnsPollutionChecker::instance()->isEnabled()) opt.addUdpSessionTag(newSessionTag());
        } else if (m_gameSessionConfigVO && (m_gameSessionConfigVO->getUdpConfuse() & bit)) {
            opt.addUdpSessionTag(newSessionTag());
        }
    }
}

}  // namespace hxproxy
