/*
 * Implements the "hap" area server's control session on top of ControlSession. Tun events do not
 * apply here and are only logged. A forced offline or a refused login parks the session idle and
 * stops its channel. A failing status instead moves the area node on to its next server and starts
 * there. Sign-in fills in the node password through nodeLogin, and a successful one uploads an
 * AUTH_SUCCESS notice before entering the connected state.
 */
#include "engine/control/haProxyControlSession.h"

#include "engine/flow/clientSessionDelegator.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/nodeLogin.h"

namespace hxproxy {

HaProxyControlSession::HaProxyControlSession(clientSessionDelegator* delegator,
                                             boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId,
                                             uint32_t mode)
    : ControlSession(delegator, std::move(io), gameId, mode) {}

void HaProxyControlSession::tunConnected(const BufferPtr&) {
    HXLOG_ERROR("ha proxy do not have tunConnected event");
}

void HaProxyControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("ha proxy do not have tunError event");
}

void HaProxyControlSession::onForceOffline(uint32_t) {
    // Idle is set before the channel stops, so any later reportStatus for this session returns
    // without moving to another server.
    m_state = kIdle;
    stopControlChannel();
    HXLOG_ERROR("hap force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HaProxyControlSession::onAuthFailed(uint32_t code, const std::string& text) {
    m_state = kIdle;
    stopControlChannel();
    HXLOG_ERROR("user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode, m_gameId, int(code),
                text.c_str());
}

void HaProxyControlSession::reportStatus(uint32_t code, const std::string&) {
    // Code 0 is success. An idle session, or one without a node, is left as it is. A connected
    // session becomes kReconnect and any other becomes kRelogin, before nextNode picks the
    // following server and start signs in there.
    if (code == 0 || m_state == kIdle || !m_areaNodeVO) return;
    m_state = m_state == kConnected ? kReconnect : kRelogin;
    m_areaNodeVO->nextNode();
    start(m_areaNodeVO);
    HXLOG_DEBUG("reconnect to ha proxy server:%s, mode:%d, gameid:%d", m_areaNodeVO->getAddress().c_str(),
                m_mode, m_gameId);
}

void HaProxyControlSession::getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                                        std::string& area) {
    nodeLogin::fill(*this, nodeLogin::Secret::nodePassword, user, password, loginType, area);
}

void HaProxyControlSession::markReconnect() {
    // The next login goes to the following server when a node is known; kRelogin asks for a fresh
    // login rather than a reconnect.
    if (m_areaNodeVO) m_areaNodeVO->nextNode();
    m_state = kRelogin;
}

void HaProxyControlSession::onConnected() {
    if (!isPlainDataPort()) {
        // The log gives the current node's TCP data-port count, or 0 without a node.
        const size_t ports = m_areaNodeVO ? m_areaNodeVO->getCurrentNode()->tcpDataPorts().size() : 0;
        HXLOG_ERROR("port unreachable, tcp port size:%d", int(ports));
        reportUseTls();
    }
    if (m_delegator) {
        std::string type = "hap";
        m_delegator->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", reportEvent(0, "AUTH_SUCCESS", type));
    }
    // Only an answer to a first login (kLoginSent) tells the delegator; the state is read before
    // enterConnected runs.
    if (m_state == kLoginSent && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    enterConnected();
    const std::string area = m_areaNodeVO ? m_areaNodeVO->getArea() : std::string();
    const std::string server = m_areaNodeVO ? m_areaNodeVO->getAddress() : std::string();
    HXLOG_INFO("user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId, area.c_str(),
               server.c_str());
}

}  // namespace hxproxy
