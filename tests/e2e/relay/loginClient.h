// The login engine driven as a client against hx-relay over a real TCP or
// TLS connection: every callback recorded, bytes pumped with bounded waits.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/loginProtocol.h"

namespace hxtest {

struct TlsOptions {
    std::string caFile;
    std::string serverName;  // checked against the certificate when set, else the IP
};

class LoginClient {
public:
    using Bytes = std::vector<uint8_t>;

    LoginClient();
    ~LoginClient();
    LoginClient(const LoginClient&) = delete;
    LoginClient& operator=(const LoginClient&) = delete;

    // Opens a new connection (closing the previous one); false with
    // `error()` set when it or the TLS handshake fails.
    bool connect(const std::string& address, uint16_t port,
                 const std::optional<TlsOptions>& tls = std::nullopt);
    void disconnect();
    // Raw bytes on the connection, bypassing the engine.
    bool writeRaw(const Bytes& bytes);
    // Reads until `done` or the peer closes or `timeout`; false on timeout.
    bool pump(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Reads until the peer closes; true when it did within `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Bytes that arrived but were not handed to the engine (raw mode).
    Bytes& raw() { return m_raw; }
    void setRawMode(bool raw) { m_rawMode = raw; }
    bool closedByPeer() const { return m_closed; }
    const std::string& error() const { return m_error; }

    hxproxy::handshake* session() { return m_hs; }
    int count(const std::string& event) const;

    std::vector<std::string> events;
    std::vector<Bytes> sessionTokens, tunnelTokens;
    std::vector<std::pair<uint16_t, uint16_t>> dataPorts, connections;
    std::vector<std::string> dns;
    std::vector<uint16_t> masqPorts;
    std::vector<std::vector<uint16_t>> portLists[3];

private:
    int readSome(uint8_t* buffer, size_t size);
    bool writeAll(const uint8_t* data, size_t len);
    static int onSend(hxproxy::handshake*, void* user, const uint8_t* data, size_t len);

    hxproxy::handshake_ctx* m_ctx = nullptr;
    hxproxy::handshake* m_hs = nullptr;
    int m_fd = -1;
    SSL_CTX* m_sslCtx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_closed = false;
    bool m_rawMode = false;
    Bytes m_raw;
    std::string m_error;
};

}  // namespace hxtest
