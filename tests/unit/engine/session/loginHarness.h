// Test harness for the login protocol engine: a recorder behind every
// callback and helpers that build the peer's frames byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/loginProtocol.h"

namespace hxtest {

using Bytes = std::vector<uint8_t>;

struct LoginRecorder {
    std::vector<Bytes> sent;
    std::vector<std::string> events;
    std::vector<Bytes> sessionTokens;
    std::vector<Bytes> tunnelTokens;
    std::vector<std::pair<uint16_t, uint16_t>> dataPorts;
    std::vector<std::pair<uint16_t, uint16_t>> connections;
    std::vector<std::string> dns;
    std::vector<uint16_t> masqPorts;
    std::vector<std::vector<uint16_t>> portLists[3];
    int reconnectVerdict = 0;
    uint32_t checkedId = 0;
    Bytes checkedToken;
    // Feeds every sent packet to this session (a peer engine), when set.
    hxproxy::handshake* peer = nullptr;

    size_t count(const std::string& event) const {
        size_t n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }
};

inline std::vector<std::pair<int, std::string>>& loginLogs() {
    static std::vector<std::pair<int, std::string>> logs;
    return logs;
}

inline bool loggedContaining(const std::string& text) {
    for (const auto& [level, line] : loginLogs()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

hxproxy::handshake_ctx* makeLoginContext(bool withTunnelToken = true);

inline LoginRecorder& recorderOf(void* user) {
    return *static_cast<LoginRecorder*>(user);
}

// A frame [proto][code][id][u16 length][body].
inline Bytes lcpFrame(uint8_t proto, uint8_t code, uint8_t id, const Bytes& body = {}) {
    const size_t length = body.size() + 4;
    Bytes out{proto, code, id, uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace hxtest
