/*
 * Implements the control session of one further area server. Tun events are not expected and are
 * only logged. Every status, success included, is uploaded through the delegator together with a
 * JSON quality document naming the area and the address, and any non-zero status stops the control
 * channel. A refused login only asks for a relogin, while a forced offline goes idle and reports
 * an offset code. Sign-in uses the auth token.
 */
#include "engine/control/multiAreaControlSession.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/nodeLogin.h"

namespace hxproxy {

MultiAreaControlSession::MultiAreaControlSession(clientSessionDelegator* delegator,
                                                 boost::shared_ptr<boost::asio::io_context> io,
                                                 uint32_t gameId)
    : ControlSession(delegator, std::move(io), gameId, kMode) {}

void MultiAreaControlSession::tunConnected(const BufferPtr&) {
    HXLOG_ERROR("multi area do not have tunConnected event");
}

void MultiAreaControlSession::tunError(const BufferPtr&) {
    HXLOG_ERROR("multi area do not have tunError event");
}

void MultiAreaControlSession::onForceOffline(uint32_t reason) {
    // The session is idle before the report stops its channel. The code is offset, so reason 5 is
    // reported as 300005 under FORCE_OFFLINE.
    m_state = kIdle;
    reportStatus(reason + 300000, "FORCE_OFFLINE");
    HXLOG_ERROR("user force offline, mode:%d, gameid:%d, area:%s", m_mode, m_gameId,
                m_areaNodeVO ? m_areaNodeVO->getArea().c_str() : "");
}

void MultiAreaControlSession::onAuthFailed(uint32_t code, const std::string& text) {
    // A fresh login on the next tick.
    m_state = kRelogin;
    HXLOG_ERROR("user auth failed, mode:%d, gameid:%d, area:%s, ip:%s, errorCode:%d, message:%s", m_mode,
                m_gameId, m_areaNodeVO ? m_areaNodeVO->getArea().c_str() : "",
                m_areaNodeVO ? m_areaNodeVO->getAddress().c_str() : "", int(code), text.c_str());
}

// Built with a rapidjson Writer, so strings are escaped and are taken by their length. Without a
// node, an AUTH_SUCCESS report gives
// {"type":"multiArea","eventName":"AUTH_SUCCESS","errorCode":0,"address":"","area":""}.
std::string MultiAreaControlSession::qualityDocument(uint32_t code, const std::string& eventName) const {
    const std::string address = m_areaNodeVO ? m_areaNodeVO->getAddress() : std::string();
    const std::string area = m_areaNodeVO ? m_areaNodeVO->getArea() : std::string();
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("type");
    w.String("multiArea");
    w.Key("eventName");
    w.String(eventName.c_str(), rapidjson::SizeType(eventName.size()));
    w.Key("errorCode");
    w.Uint(code);
    w.Key("address");
    w.String(address.c_str(), rapidjson::SizeType(address.size()));
    w.Key("area");
    w.String(area.c_str(), rapidjson::SizeType(area.size()));
    w.EndObject();
    return text.GetString();
}

void MultiAreaControlSession::reportStatus(uint32_t code, const std::string& eventName) {
    if (m_delegator) {
        // A connect timeout is filed under the try-acc event name, and every other status under
        // the quality event.
        const char* name =
            eventName == "CONNECTING_TIMEOUT" ? "MULTI_AREA_TRYACC_EVENT" : "MULTI_AREA_QUALITY_EVENT";
        m_delegator->uploadEvent(code, name, int32_t(m_gameId),
                                 m_areaNodeVO ? m_areaNodeVO->getAddress() : "",
                                 qualityDocument(code, eventName));
    }
    // Only failures drop the channel; the AUTH_SUCCESS from onConnected (code 0) is only reported.
    if (code != 0) stopControlChannel();
}

void MultiAreaControlSession::getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                                          std::string& area) {
    nodeLogin::fill(*this, nodeLogin::Secret::authToken, user, password, loginType, area);
}

void MultiAreaControlSession::onConnected() {
    if (!isPlainDataPort()) reportUseTls();
    // Only an answer to a first login tells the delegator. The state is checked before
    // enterConnected runs, and the success report follows it.
    if (m_state == kLoginSent && m_delegator) m_delegator->onSessionConnected(m_mode, m_gameId);
    enterConnected();
    reportStatus(0, "AUTH_SUCCESS");
    startMtuDetection();
    HXLOG_DEBUG("user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId,
                m_areaNodeVO ? m_areaNodeVO->getArea().c_str() : "",
                m_areaNodeVO ? m_areaNodeVO->getAddress().c_str() : "");
}

}  // namespace hxproxy
