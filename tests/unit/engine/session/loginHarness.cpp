/*
 * Backs every callback of the login engine with a LoginRecorder reached through the session's user
 * pointer, so tests read events, tokens, ports and sent packets after each call. Most handlers
 * just append what they were given. onSend also hands the packet to the recorder's peer session
 * when one is set, which lets two engines talk within one call. makeLoginContext builds a context
 * from these handlers, adds the port-list and DNS-masquerade handlers, and sets trace logging so
 * log lines land in loginLogs().
 */
#include "tests/unit/engine/session/loginHarness.h"

namespace hxtest {

using namespace hxproxy;

namespace {

// Synchronous: the peer handles the packet inside the sender's send callback; with no peer the
// packet is only recorded.
void deliverToPeer(LoginRecorder& r, const uint8_t* data, size_t len) {
    if (r.peer) handshake_input(r.peer, data, len);
}

int onSend(handshake*, void* user, const uint8_t* data, size_t len) {
    auto& r = recorderOf(user);
    r.sent.emplace_back(data, data + len);
    deliverToPeer(r, data, len);
    // Reports every byte as sent, so the engine never sees a short write.
    return int(len);
}
void onLog(const char* text, int level) {
    // Logs go to one process-wide list, since this callback gets no user pointer; test fixtures
    // clear it in SetUp.
    loginLogs().emplace_back(level, text);
}
void onAuthSuccess(handshake*, void* user) {
    recorderOf(user).events.push_back("auth_success");
}
void onAuthFailure(handshake*, void* user) {
    recorderOf(user).events.push_back("auth_failure");
}
void onTerminate(handshake*, void* user) {
    recorderOf(user).events.push_back("terminate");
}
void onSessionToken(handshake*, void* user, const uint8_t* d, size_t n) {
    recorderOf(user).sessionTokens.emplace_back(d, d + n);
}
void onTunnelToken(handshake*, void* user, const uint8_t* d, size_t n) {
    recorderOf(user).tunnelTokens.emplace_back(d, d + n);
}
void onHeartbeat(handshake*, void* user) {
    recorderOf(user).events.push_back("heartbeat");
}
void onDataPorts(handshake*, void* user, uint16_t tcp, uint16_t udp) {
    recorderOf(user).dataPorts.emplace_back(tcp, udp);
}
void onConnections(handshake*, void* user, uint16_t tcp, uint16_t udp) {
    recorderOf(user).connections.emplace_back(tcp, udp);
}
void onDns(handshake*, void* user, const char* text, size_t len) {
    recorderOf(user).dns.emplace_back(text, len);
}
// Records the id and token the server side is asked to check, then returns the preset verdict; in
// the server test 0 yields an Ack and 1 a Nak.
int onReconnectCheck(handshake*, void* user, uint32_t id, const uint8_t* token, size_t len) {
    auto& r = recorderOf(user);
    r.checkedId = id;
    r.checkedToken.assign(token, token + len);
    return r.reconnectVerdict;
}
void onReconnectSuccess(handshake*, void* user) {
    recorderOf(user).events.push_back("reconnect_success");
}
void onReconnectFailure(handshake*, void* user) {
    recorderOf(user).events.push_back("reconnect_failure");
}
void onMasq(handshake*, void* user, uint16_t port) {
    recorderOf(user).masqPorts.push_back(port);
}
// portLists[0] collects TCP port lists, [1] UDP and [2] fake-TCP; each call adds one list.
void onTcpPorts(handshake*, void* user, const uint16_t* p, size_t n) {
    recorderOf(user).portLists[0].emplace_back(p, p + n);
}
void onUdpPorts(handshake*, void* user, const uint16_t* p, size_t n) {
    recorderOf(user).portLists[1].emplace_back(p, p + n);
}
void onFakePorts(handshake*, void* user, const uint16_t* p, size_t n) {
    recorderOf(user).portLists[2].emplace_back(p, p + n);
}

}  // namespace

handshake_ctx* makeLoginContext(bool withTunnelToken) {
    // The tunnel-token handler may be left out (nullptr) to show a success still goes through
    // without it.
    handshake_ctx* ctx =
        handshake_ctx_create(onSend, onLog, onAuthSuccess, onAuthFailure, onTerminate, onSessionToken,
                             withTunnelToken ? onTunnelToken : nullptr, onHeartbeat, onDataPorts,
                             onConnections, onDns, onReconnectCheck, onReconnectSuccess, onReconnectFailure);
    handshake_ctx_set_dns_masq_port_cb(ctx, onMasq);
    handshake_ctx_set_tcp_ports_cb(ctx, onTcpPorts);
    handshake_ctx_set_udp_ports_cb(ctx, onUdpPorts);
    handshake_ctx_set_faketcp_ports_cb(ctx, onFakePorts);
    // Trace level makes the engine log every packet, which tests search with loggedContaining.
    handshake_ctx_add_option_int(ctx, "log_level", HS_LOG_TRACE);
    handshake_ctx_apply_log_level(ctx);
    return ctx;
}

}  // namespace hxtest
