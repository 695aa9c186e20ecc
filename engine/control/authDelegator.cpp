/*
 * Binds the login protocol engine to one control session. The constructor builds the engine
 * context with static callbacks and creates the engine session with the control session as its
 * user pointer, so each callback casts that pointer back and forwards to the session. configure
 * fills the login fields from its arguments, the client defaults and the game's records, then
 * packs the Configure-Request; its bytes leave through onSend. input feeds received bytes to the
 * engine, which answers by firing the callbacks synchronously. reconnect, heartbeat and reset
 * reuse the same session and context.
 */
#include "engine/control/authDelegator.h"

#include <stdexcept>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/flow/proxyMode.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/controlSession.h"
#include "engine/session/loginConstant.h"
#include "engine/session/loginProtocol.h"
#include "engine/session/sessionToken.h"

namespace hxproxy {

namespace {

// The user pointer is the ControlSession given to handshake_create in the constructor.
ControlSession* owner(void* user) {
    return static_cast<ControlSession*>(user);
}

// The engine's log level for the facility's current one.
long engineLogLevel() {
    // Facility levels 1 to 4 map to debug through error. Anything else falls back to warn: level 0
    // gives HS_LOG_WARN.
    switch (Singleton<NuvixLog>::instance()->getLevel()) {
        case 1:
            return HS_LOG_DEBUG;
        case 2:
            return HS_LOG_INFO;
        case 3:
            return HS_LOG_WARN;
        case 4:
            return HS_LOG_ERROR;
        default:
            return HS_LOG_WARN;
    }
}

// Sizes the buffer to len and skips the write for an empty message, so a zero length still yields
// a valid, empty buffer.
BufferPtr copyToBuffer(const uint8_t* data, size_t len) {
    BufferPtr buffer = newBuffer(uint32_t(len));
    if (len) buffer->write(data, len);
    return buffer;
}

}  // namespace

AuthDelegator::AuthDelegator(ControlSession* session) : m_owner(session) {
    // The nullptr fills the one callback slot this adapter does not handle.
    m_ctx = handshake_ctx_create(&AuthDelegator::onSend, &AuthDelegator::onLog, &AuthDelegator::onAuthSuccess,
                                 &AuthDelegator::onAuthFailure, &AuthDelegator::onTerminate,
                                 &AuthDelegator::onSessionToken, &AuthDelegator::onTunnelToken,
                                 &AuthDelegator::onHeartbeat, &AuthDelegator::onDataPorts,
                                 &AuthDelegator::onConnections, &AuthDelegator::onGameAreaDns, nullptr,
                                 &AuthDelegator::onReconnectSuccess, &AuthDelegator::onReconnectFailure);
    // Nothing else has been allocated yet, so throwing here leaks nothing.
    if (!m_ctx) throw std::runtime_error("handshake ctx crate failed.");
    // These four callbacks have their own setters and are registered before the session is created
    // from the context.
    handshake_ctx_set_dns_masq_port_cb(m_ctx, &AuthDelegator::onDnsMasqPort);
    handshake_ctx_set_tcp_ports_cb(m_ctx, &AuthDelegator::onTcpPorts);
    handshake_ctx_set_udp_ports_cb(m_ctx, &AuthDelegator::onUdpPorts);
    handshake_ctx_set_faketcp_ports_cb(m_ctx, &AuthDelegator::onFakeTcpPorts);
    handshake_ctx_add_option_int(m_ctx, "log_level", engineLogLevel());
    // Applies the level just added as an option; the option alone does not set it.
    handshake_ctx_apply_log_level(m_ctx);
    handshake* hs = handshake_create(m_ctx, session);
    if (!hs) {
        // The destructor will not run after a throw from the constructor, so the context is
        // released here and m_ctx is cleared.
        handshake_ctx_free(m_ctx);
        m_ctx = nullptr;
        throw std::runtime_error("handshake_create failed. Out of memory.");
    }
    // handshake_free becomes the deleter, so the engine session is released with the last
    // reference.
    m_session.reset(hs, &handshake_free);
}

AuthDelegator::~AuthDelegator() {
    // A non-null context means construction finished, so the session exists and can still send its
    // Terminate-Request before the context goes.
    if (m_ctx) {
        handshake_terminate(m_session.get());
        handshake_ctx_free(m_ctx);
    }
}

void AuthDelegator::configure(const std::string& user, const std::string& password, const std::string& area,
                              uint16_t authType, uint16_t mtu, uint32_t gameId) {
    // A fresh login: its reply alone names the masquerade port, and says
    // nothing when the relay has none.
    m_owner->setDnsMasqPort(0);
    handshake* hs = m_session.get();
    // Nothing has been sent yet when this throws, and the masquerade port has already been
    // cleared.
    if (handshake_set_auth(hs, authType, user.c_str(), password.c_str()) != 0)
        throw std::runtime_error("handshake configure failed.");
    handshake_set_mtu(hs, mtu);

    // Tunnel name and client mode always come from client config slot 0, whatever gameId is.
    ClientConfig& defaults = Singleton<ClientConfigure>::instance()->getClientConfig(0);
    if (!defaults.m_tunnelId.empty()) handshake_set_tunnel_name(hs, defaults.m_tunnelId.c_str());
    handshake_set_client_mode(hs, proxyModeTypeToString(int32_t(defaults.m_mode)));

    auto* registry = Singleton<ConfigManagerAgg>::instance();
    if (auto limits = registry->getGameSessionConfigVO(gameId)) {
        // A zero limit or timeout is skipped, leaving the engine's own value for it.
        if (uint32_t v = limits->getTcpMaxConnections()) handshake_set_connections_tcp(hs, uint16_t(v));
        if (uint32_t v = limits->getUdpMaxConnections()) handshake_set_connections_udp(hs, uint16_t(v));
        if (uint32_t v = limits->getIcmpMaxConnections()) handshake_set_connections_icmp(hs, uint16_t(v));
        if (uint32_t v = limits->getConnectionIdleTimeoutTcp())
            handshake_set_tcp_timeout_connected(hs, uint16_t(v));
        if (uint32_t v = limits->getConnectionIdleTimeoutUdp())
            handshake_set_udp_timeout_connected(hs, uint16_t(v));
    }
    if (auto client = registry->getClientVO()) {
        handshake_set_product_line(hs, client->getProductLineType().c_str());
        handshake_set_client_version(hs, client->getProductLineVersion().c_str());
    }
    // The same area text serves as both game area and shunt identifier.
    handshake_set_game_area(hs, area.c_str());
    handshake_set_shunt_identifier(hs, area.c_str());
    // Without a base record the login goes without zone id and flag.
    if (auto base = registry->getGameBaseE(gameId)) {
        handshake_set_acce_area_id(hs, base->getZoneId());
        handshake_set_acce_identifier(hs, base->getZoneFlag().c_str());
    }
    // Packing sends the request at once through onSend, so the control session must already hold
    // its stream.
    pack_configure_request(hs, kLoginProtocolConstant.data(), kLoginProtocolConstant.size());
}

void AuthDelegator::reconnect(uint32_t id, const uint8_t* token, size_t len) {
    // The session is recovered from its terminated state before the reconnect request with the
    // stored id and token is packed.
    handshake_recover(m_session.get());
    handshake_reconnect_magic(m_session.get(), kLoginProtocolConstant.data(), kLoginProtocolConstant.size(),
                              id, token, len);
}

void AuthDelegator::input(const uint8_t* data, size_t len) {
    // Received bytes are dropped if the engine session is gone.
    if (m_session) handshake_input(m_session.get(), data, len);
}

void AuthDelegator::heartbeat() {
    handshake_heartbeat(m_session.get());
}

void AuthDelegator::reset() {
    // Reuses the existing context and owner, so the callbacks keep reaching the same
    // ControlSession.
    handshake_reset(m_session.get(), m_ctx, m_owner);
}

int AuthDelegator::onSend(handshake*, void* user, const uint8_t* data, size_t len) {
    // Returns the session's send result to the engine unchanged.
    return owner(user)->sendControlMessage(copyToBuffer(data, len));
}

// Unknown levels are dropped silently.
void AuthDelegator::onLog(const char* text, int level) {
    switch (level) {
        case HS_LOG_TRACE:
            HXLOG_TRACE("%s", text);
            break;
        case HS_LOG_DEBUG:
            HXLOG_DEBUG("%s", text);
            break;
        case HS_LOG_INFO:
            HXLOG_INFO("%s", text);
            break;
        case HS_LOG_WARN:
            HXLOG_WARN("%s", text);
            break;
        case HS_LOG_ERROR:
            HXLOG_ERROR("%s", text);
            break;
        default:
            break;
    }
}

void AuthDelegator::onAuthSuccess(handshake* hs, void* user) {
    // The heartbeat interval and miss limit from the reply are handed over before the success
    // handler runs.
    owner(user)->setHeartbeat(handshake_get_heartbeat_interval(hs), handshake_get_heartbeat_maxtimes(hs));
    owner(user)->onAuthSuccess();
}

void AuthDelegator::onAuthFailure(handshake* hs, void* user) {
    // Engine error codes are offset by 200000 to keep them apart from the session's own codes:
    // engine code 3 is reported as 200003.
    owner(user)->onAuthFailed(200000 + handshake_get_error_code(hs), handshake_strerror(hs));
}

void AuthDelegator::onTerminate(handshake* hs, void* user) {
    const uint32_t cause = handshake_get_terminate_cause(hs);
    HXLOG_INFO("handshake_force_offline:%d", int(cause));
    // Causes 4 to 6 move to another server, and 0 or 1 force the session offline. Cause 2, 3 or
    // anything above 6 is only logged.
    if (cause >= 4 && cause <= 6) {
        owner(user)->markReconnect();
    } else if (cause <= 1) {
        owner(user)->onForceOffline(handshake_get_terminate_error_code(hs));
    }
}

void AuthDelegator::onSessionToken(handshake*, void* user, const uint8_t* data, size_t len) {
    // A short token leaves no session id: recovery then signs in afresh.
    auto token = SessionToken::parse(data, len);
    if (!token) {
        // 0xFFFFFFFF with no token marks that there is no session id to reconnect with.
        owner(user)->setSessionToken(0xFFFFFFFF, nullptr, 0);
        return;
    }
    HXLOG_DEBUG("read token:%u", token->id);
    owner(user)->setSessionToken(token->id, token->token.data(), token->token.size());
}

void AuthDelegator::onTunnelToken(handshake*, void* user, const uint8_t* data, size_t len) {
    // The tunnel token is copied into a session buffer before being handed over.
    owner(user)->setAuthToken(copyToBuffer(data, len));
}

void AuthDelegator::onHeartbeat(handshake*, void* user) {
    owner(user)->resetMissedTicks();
}

void AuthDelegator::onDataPorts(handshake*, void* user, uint16_t tcp, uint16_t udp) {
    HXLOG_DEBUG("tcp data port: %d, udp data port: %d", tcp, udp);
    owner(user)->setDataPort(tcp, udp);
}

void AuthDelegator::onConnections(handshake*, void* user, uint16_t tcp, uint16_t udp) {
    HXLOG_DEBUG("tcp_connections: %d, udp_connections: %d", tcp, udp);
    owner(user)->setConnections(tcp, udp);
}

void AuthDelegator::onGameAreaDns(handshake*, void*, const char* text, size_t len) {
    // Only logged. A null text is ignored.
    if (text) HXLOG_DEBUG("game area dns: %.*s len: %d", int(len), text, int(len));
}

void AuthDelegator::onReconnectSuccess(handshake*, void* user) {
    owner(user)->onReconnectSuccess();
}

void AuthDelegator::onReconnectFailure(handshake*, void* user) {
    owner(user)->onReconnectFailed();
}

void AuthDelegator::onDnsMasqPort(handshake*, void* user, uint16_t port) {
    // Sets the port the configure step cleared; a reply without one leaves it at 0.
    owner(user)->setDnsMasqPort(port);
    HXLOG_DEBUG("fetch dns masq port: %u", unsigned(port));
}

void AuthDelegator::onTcpPorts(handshake*, void* user, const uint16_t* ports, size_t count) {
    // The first argument selects the list: 0 for TCP, 1 for UDP and 2 for fake TCP. An empty list
    // is not passed on, so the session keeps the ports it had.
    if (count) owner(user)->setDataPorts(0, ports, count);
}

void AuthDelegator::onUdpPorts(handshake*, void* user, const uint16_t* ports, size_t count) {
    if (count) owner(user)->setDataPorts(1, ports, count);
}

void AuthDelegator::onFakeTcpPorts(handshake*, void* user, const uint16_t* ports, size_t count) {
    if (count) owner(user)->setDataPorts(2, ports, count);
}

}  // namespace hxproxy
