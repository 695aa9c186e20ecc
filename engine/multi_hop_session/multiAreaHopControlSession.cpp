/*
 * Control session for the multi-area, multi-link hop mode. It sets its own heartbeat limits,
 * reports status events to the delegator under one event name, and turns a successful login into
 * starting the data side. A nonzero code reported through reportStatus also stops the control
 * channel.
 */
#include "engine/multi_hop_session/multiAreaHopControlSession.h"

#include "engine/flow/clientSessionDelegator.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr const char* kTryAccEvent = "MULTI_LINK_AREA_TRYACC_EVENT";

}  // namespace

MultiAreaHopControlSession::MultiAreaHopControlSession(clientSessionDelegator* delegator,
                                                       boost::shared_ptr<boost::asio::io_context> io,
                                                       uint32_t gameId)
    : HopControlSession(delegator, std::move(io), gameId, kMode) {
    m_heartBeatInterval = kHeartBeatInterval;
    m_heartBeatMaxTimes = kHeartBeatMaxTimes;
}

void MultiAreaHopControlSession::tunConnected(const BufferPtr&) {
    // This mode has no tunnel-connected or tunnel-error events, so these calls are only logged.
    HXLOG_ERROR("multi area hop do not have tunConnected event");
}

void MultiAreaHopControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("multi area hop do not have tunError event");
}

void MultiAreaHopControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    if (m_delegator) {
        std::string type = "multiLink";
        m_delegator->uploadMessage(code, kTryAccEvent, reportEvent(code, eventName, type));
    }
    // A zero code reports success and keeps the channel; any other code stops it after the report.
    if (code != 0) stopControlChannel();
}

void MultiAreaHopControlSession::onForceOffline(uint32_t code) {
    m_state = kStopped;
    HXLOG_ERROR("hop multi area user force offline, mode:%d, gameid:%d, area:%s", m_mode, m_gameId,
                area().c_str());
    // The code is reported offset by 300000, so 5 becomes 300005.
    reportStatus(code + 300000, "FORCE_OFFLINE");
}

void MultiAreaHopControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    m_state = kStopped;
    HXLOG_ERROR("hop multi area user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode,
                m_gameId, code + 200000, message.c_str());
    // Auth failures are offset by 200000 instead, so 5 becomes 200005, in the log and the report
    // alike.
    reportStatus(code + 200000, "AUTH_FAILED");
}

void MultiAreaHopControlSession::composeUserArea() {
    writeUserArea();
}

void MultiAreaHopControlSession::composeUserToken() {
    writeUserToken();
}

void MultiAreaHopControlSession::onConnected() {
    m_connectId = generateGUID();
    checkDataPorts();
    // The previous state is read before it becomes kConnected: only a session coming from kChainUp
    // tells the delegator and starts MTU detection and multi-link.
    if (m_state == kChainUp && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    m_heartBeatCount = 0;
    if (m_state == kChainUp) {
        startMtuDetection();
        startMultiLink();
    }
    m_state = kConnected;
    followLogin();
    reportOnceInService();
    applyHeartBeatConfig();
    startTimer();
    // Code 0 reports success and leaves the control channel up.
    reportStatus(0, "AUTH_SUCCESS");
    HXLOG_DEBUG("hop multi area user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId,
                area().c_str(), getServerIp().c_str());
}

}  // namespace hxproxy
