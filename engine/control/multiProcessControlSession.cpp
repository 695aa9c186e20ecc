/*
 * Implements the control session of a game added while the engine runs. Each status is uploaded
 * under its own event name. A non-zero status is kept in m_lastError, stops the channel and
 * triggers reportDisconnected. That uploads "DISCONNECTED" with the last error and then drops the
 * delegator, so every later upload and connect notice is skipped. stop and the destructor end in
 * the same once-only report.
 */
#include "engine/control/multiProcessControlSession.h"

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/authDelegator.h"
#include "engine/session/handshake.h"
#include "engine/control/nodeLogin.h"

namespace hxproxy {

MultiProcessControlSession::MultiProcessControlSession(clientSessionDelegator* delegator,
                                                       boost::shared_ptr<boost::asio::io_context> io,
                                                       uint32_t gameId)
    : ControlSession(delegator, std::move(io), gameId, kMode) {}

MultiProcessControlSession::~MultiProcessControlSession() {
    // Covers a session destroyed without a stop or a failure; nothing is sent if it was already
    // reported.
    reportDisconnected();
}

void MultiProcessControlSession::reportDisconnected() {
    if (!m_delegator) return;
    // m_lastError is 0 when the session ends without any failure, as on a plain stop.
    m_delegator->uploadEvent(m_lastError, "DISCONNECTED", int32_t(m_gameId), "", "");
    // Silent from now on.
    m_delegator = nullptr;
    m_lastError = 0;
}

void MultiProcessControlSession::tunConnected(const BufferPtr&) {
    HXLOG_ERROR("multi process has no tunConnected event");
}

void MultiProcessControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("multi process has no tunError event");
}

void MultiProcessControlSession::onForceOffline(uint32_t reason) {
    m_lastError = reason;
    m_state = kIdle;
    // reportStatus replaces the raw reason with the offset code. For reason 5 that means
    // FORCE_OFFLINE with 300005, a stopped channel, then DISCONNECTED with 300005.
    reportStatus(reason + 300000, "FORCE_OFFLINE");
    HXLOG_ERROR("user force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiProcessControlSession::onAuthFailed(uint32_t code, const std::string&) {
    // Kept for the eventual DISCONNECTED report. Nothing is uploaded now, and kRelogin asks for a
    // new login.
    m_lastError = code;
    m_state = kRelogin;
    HXLOG_ERROR("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiProcessControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    if (code != 0) m_lastError = code;
    if (m_delegator) m_delegator->uploadEvent(code, eventName, int32_t(m_gameId), "", "");
    // A success is only reported; the session stays up.
    if (code == 0) return;
    stopControlChannel();
    reportDisconnected();
}

void MultiProcessControlSession::getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                                             std::string& area) {
    nodeLogin::fill(*this, nodeLogin::Secret::authToken, user, password, loginType, area);
}

void MultiProcessControlSession::onConnected() {
    if (!isPlainDataPort()) reportUseTls();
    // The delegator is gone after any failure report, so only a session that has not yet reported
    // its end tells it about a connect.
    if (m_state == kLoginSent && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    enterConnected();
    startMtuDetection();
    reportStatus(0, "CONNECTED");
    HXLOG_DEBUG("user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId,
                m_areaNodeVO ? m_areaNodeVO->getArea().c_str() : "",
                m_areaNodeVO ? m_areaNodeVO->getAddress().c_str() : "");
}

void MultiProcessControlSession::stop() {
    // Errors from closing the stream are logged so that the rest of the teardown still runs.
    try {
        m_authDelegator.reset();
        closeStream(false);
        m_stream.reset();
    } catch (const std::exception& e) {
        HXLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
    // The timer is flagged stopped, cancelled and released.
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    m_intermediary.reset();
    // The probes hold the session: left running they would keep it alive.
    m_portProbe.stop();
    stopMtuSession();
    stopPingProxy();
    m_connected = false;
    m_state = kIdle;
    // Once: a session that already reported its end stays silent.
    reportDisconnected();
    HXLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

}  // namespace hxproxy
