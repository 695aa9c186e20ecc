/*
 * Drives the login handshake engine as a client over a real TCP socket, or TLS when options are
 * given, and records every engine callback in the `LoginClient`'s public vectors. Each callback
 * gets the client back from the user pointer set at `handshake_create`. `connect` must come first.
 * `pump` then reads bytes and hands them to `handshake_input`, or in raw mode keeps them in
 * `m_raw`. The engine's outgoing bytes go out through `onSend` and `writeAll` on the same
 * connection.
 */
#include "tests/e2e/relay/loginClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace hxtest {

using namespace hxproxy;

namespace {
// The user pointer is always the `LoginClient` passed to `handshake_create`, so each callback
// writes into that client.
LoginClient& of(void* user) {
    return *static_cast<LoginClient*>(user);
}
void onAuthSuccess(handshake*, void* u) {
    of(u).events.push_back("auth_success");
}
void onAuthFailure(handshake*, void* u) {
    of(u).events.push_back("auth_failure");
}
void onTerminate(handshake*, void* u) {
    of(u).events.push_back("terminate");
}
// Token bytes are copied out, so they stay readable after the callback returns.
void onSessionToken(handshake*, void* u, const uint8_t* d, size_t n) {
    of(u).sessionTokens.emplace_back(d, d + n);
}
void onTunnelToken(handshake*, void* u, const uint8_t* d, size_t n) {
    of(u).tunnelTokens.emplace_back(d, d + n);
}
void onHeartbeat(handshake*, void* u) {
    of(u).events.push_back("heartbeat");
}
void onDataPorts(handshake*, void* u, uint16_t t, uint16_t p) {
    of(u).dataPorts.emplace_back(t, p);
}
void onConnections(handshake*, void* u, uint16_t t, uint16_t p) {
    of(u).connections.emplace_back(t, p);
}
void onDns(handshake*, void* u, const char* text, size_t len) {
    of(u).dns.emplace_back(text, len);
}
void onReconnectSuccess(handshake*, void* u) {
    of(u).events.push_back("reconnect_success");
}
void onReconnectFailure(handshake*, void* u) {
    of(u).events.push_back("reconnect_failure");
}
void onMasq(handshake*, void* u, uint16_t port) {
    of(u).masqPorts.push_back(port);
}
// `portLists` index 0 holds TCP port lists, 1 UDP lists and 2 fake-TCP lists; each call adds one
// list.
void onTcpPorts(handshake*, void* u, const uint16_t* p, size_t n) {
    of(u).portLists[0].emplace_back(p, p + n);
}
void onUdpPorts(handshake*, void* u, const uint16_t* p, size_t n) {
    of(u).portLists[1].emplace_back(p, p + n);
}
void onFakePorts(handshake*, void* u, const uint16_t* p, size_t n) {
    of(u).portLists[2].emplace_back(p, p + n);
}
}  // namespace

LoginClient::LoginClient() {
    m_ctx = handshake_ctx_create(onSend, nullptr, onAuthSuccess, onAuthFailure, onTerminate, onSessionToken,
                                 onTunnelToken, onHeartbeat, onDataPorts, onConnections, onDns, nullptr,
                                 onReconnectSuccess, onReconnectFailure);
    handshake_ctx_set_dns_masq_port_cb(m_ctx, onMasq);
    handshake_ctx_set_tcp_ports_cb(m_ctx, onTcpPorts);
    handshake_ctx_set_udp_ports_cb(m_ctx, onUdpPorts);
    handshake_ctx_set_faketcp_ports_cb(m_ctx, onFakePorts);
    // `this` is the user pointer every callback receives, which is why copying is deleted.
    m_hs = handshake_create(m_ctx, this);
}

// Closes the connection before freeing the handshake, and frees the handshake before the context
// it was created from.
LoginClient::~LoginClient() {
    disconnect();
    handshake_free(m_hs);
    handshake_ctx_free(m_ctx);
    if (m_sslCtx) SSL_CTX_free(m_sslCtx);
}

int LoginClient::count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events) n += e == event;
    return n;
}

// Frees the TLS object before closing the socket it uses; resetting both lets repeated calls do
// nothing.
void LoginClient::disconnect() {
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool LoginClient::connect(const std::string& address, uint16_t port, const std::optional<TlsOptions>& tls) {
    disconnect();
    // A new connection starts with the closed flag and the raw bytes reset.
    m_closed = false;
    m_raw.clear();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        m_error = std::string("connect: ") + strerror(errno);
        return false;
    }
    if (!tls) return true;
    // The TLS context is made on the first TLS connect and reused by later ones; it refuses
    // anything older than TLS 1.2.
    if (!m_sslCtx) {
        m_sslCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_sslCtx, TLS1_2_VERSION);
    }
    SSL_CTX_set_verify(m_sslCtx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(m_sslCtx, tls->caFile.c_str(), nullptr) != 1) {
        m_error = "cannot load CA file";
        return false;
    }
    m_ssl = SSL_new(m_sslCtx);
    SSL_set_fd(m_ssl, m_fd);
    // With a server name, it is sent as SNI and the certificate must match it; without one, the
    // certificate must match the IP address that was dialled.
    if (!tls->serverName.empty()) {
        SSL_set_tlsext_host_name(m_ssl, tls->serverName.c_str());
        SSL_set1_host(m_ssl, tls->serverName.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), address.c_str());
    }
    if (SSL_connect(m_ssl) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        // The error holds both the OpenSSL error text and the certificate verification result, so
        // a failure in either shows.
        m_error = std::string("TLS: ") + text +
                  " verify: " + X509_verify_cert_error_string(SSL_get_verify_result(m_ssl));
        return false;
    }
    return true;
}

// Tells the engine every byte was sent (`len`) or reports failure with -1; partial sends are never
// reported.
int LoginClient::onSend(handshake*, void* user, const uint8_t* data, size_t len) {
    return of(user).writeAll(data, len) ? int(len) : -1;
}

bool LoginClient::writeAll(const uint8_t* data, size_t len) {
    while (len > 0) {
        // `MSG_NOSIGNAL` turns a write to a closed peer into an error instead of a SIGPIPE;
        // partial writes move the pointer on and loop.
        const int n = m_ssl ? SSL_write(m_ssl, data, int(len)) : int(::send(m_fd, data, len, MSG_NOSIGNAL));
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

bool LoginClient::writeRaw(const Bytes& bytes) {
    return writeAll(bytes.data(), bytes.size());
}

// Returns 0 or less when the peer closes or on error; `pump` treats both as closed.
int LoginClient::readSome(uint8_t* buffer, size_t size) {
    if (m_ssl) return SSL_read(m_ssl, buffer, int(size));
    return int(::recv(m_fd, buffer, size, 0));
}

bool LoginClient::pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, so each poll waits only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[4096];
    while (!done()) {
        if (m_closed || m_fd < 0) return done();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
        // while any are pending.
        if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
            pollfd p{m_fd, POLLIN, 0};
            // On a poll timeout or error the loop goes round again, and the deadline check then
            // ends it.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
        }
        const int n = readSome(buffer, sizeof buffer);
        if (n <= 0) {
            // The loop continues after a close, and the check at its top then returns whether
            // `done` was reached.
            m_closed = true;
            continue;
        }
        if (m_rawMode) {
            m_raw.insert(m_raw.end(), buffer, buffer + n);
        } else {
            handshake_input(m_hs, buffer, size_t(n));
        }
    }
    return true;
}

bool LoginClient::waitClosed(std::chrono::milliseconds timeout) {
    // Returns `m_closed` rather than pump's result, so a close without `done` still counts.
    pump([this] { return m_closed; }, timeout);
    return m_closed;
}

}  // namespace hxtest
