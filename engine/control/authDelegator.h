// The adapter between a control session and the login protocol engine: it
// owns the engine's context and session, fills the login fields from the
// session and the configuration, sends the engine's packets through the
// session and turns the engine's callbacks into calls on it.
//
// Threads: the control session's loop only; the callbacks run inside the
// calls into the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hxproxy {

class ControlSession;
struct handshake;
struct handshake_ctx;

class AuthDelegator {
public:
    // Throws std::runtime_error when the engine's context or session cannot
    // be created.
    explicit AuthDelegator(ControlSession* session);
    // Sends a final Terminate-Request through the control session, which
    // must still hold its stream.
    ~AuthDelegator();
    AuthDelegator(const AuthDelegator&) = delete;
    AuthDelegator& operator=(const AuthDelegator&) = delete;

    // Fills the login fields and sends the Configure-Request; throws
    // std::runtime_error "handshake configure failed." when the engine refuses
    // the authentication type or the texts (nothing is sent then).
    void configure(const std::string& user, const std::string& password, const std::string& area,
                   uint16_t authType, uint16_t mtu, uint32_t gameId);
    // Resumes the last login with its session id and token.
    void reconnect(uint32_t id, const uint8_t* token, size_t len);
    void input(const uint8_t* data, size_t len);
    void heartbeat();
    // For a new connection of the same control session.
    void reset();

private:
    static int onSend(handshake* hs, void* user, const uint8_t* data, size_t len);
    static void onLog(const char* text, int level);
    static void onAuthSuccess(handshake* hs, void* user);
    static void onAuthFailure(handshake* hs, void* user);
    static void onTerminate(handshake* hs, void* user);
    static void onSessionToken(handshake* hs, void* user, const uint8_t* data, size_t len);
    static void onTunnelToken(handshake* hs, void* user, const uint8_t* data, size_t len);
    static void onHeartbeat(handshake* hs, void* user);
    static void onDataPorts(handshake* hs, void* user, uint16_t tcp, uint16_t udp);
    static void onConnections(handshake* hs, void* user, uint16_t tcp, uint16_t udp);
    static void onGameAreaDns(handshake* hs, void* user, const char* text, size_t len);
    static void onReconnectSuccess(handshake* hs, void* user);
    static void onReconnectFailure(handshake* hs, void* user);
    static void onDnsMasqPort(handshake* hs, void* user, uint16_t port);
    static void onTcpPorts(handshake* hs, void* user, const uint16_t* ports, size_t count);
    static void onUdpPorts(handshake* hs, void* user, const uint16_t* ports, size_t count);
    static void onFakeTcpPorts(handshake* hs, void* user, const uint16_t* ports, size_t count);

    std::shared_ptr<handshake> m_session;
    handshake_ctx* m_ctx = nullptr;
    ControlSession* m_owner;
};

}  // namespace hxproxy
