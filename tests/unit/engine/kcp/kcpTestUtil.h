// Helpers shared by the KCP engine tests: datagram builders and an output
// recorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kcp/ikcpExt.h"

namespace kcptest {

// Appends `v` little-endian, low byte first: 0x1234 appends 0x34, then 0x12.
inline void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
// Appends `v` as four little-endian bytes, lowest first, the same order put16 uses.
inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads four little-endian bytes starting at `at`; the caller must make sure at + 4 <= s.size().
// Each char is cast through uint8_t so that a negative char cannot spread set bits into the higher
// bytes.
inline uint32_t get32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}
inline uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// One segment of the extended protocol (26-byte header).
struct ExtSeg {
    uint32_t conv = 1;
    uint16_t sid = 0;
    uint8_t cmd = 81;
    uint8_t frg = 0;
    uint16_t wnd = 128;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    std::string payload;
    uint8_t count = 1;
    int32_t lenOverride = -1;  // declared length, when it should lie

    // Layout of the 26-byte header: conv 4, sid 2, cmd 1, frg 1, wnd 2, ts 4, sn 4, una 4, then
    // one word holding the length and count. The payload follows it.
    std::string bytes() const {
        std::string s;
        put32(s, conv);
        put16(s, sid);
        s.push_back(static_cast<char>(cmd));
        s.push_back(static_cast<char>(frg));
        put16(s, wnd);
        put32(s, ts);
        put32(s, sn);
        put32(s, una);
        // A non-negative lenOverride replaces the real payload size in the header. The payload
        // appended below is still the real one.
        const uint32_t len =
            lenOverride >= 0 ? static_cast<uint32_t>(lenOverride) : static_cast<uint32_t>(payload.size());
        // The low 24 bits hold the length and the top byte holds count. For example, len 300 and
        // count 1 give 0x0100012C.
        put32(s, (len & 0xFFFFFF) | (static_cast<uint32_t>(count) << 24));
        return s + payload;
    }
};

// Decoded extended header at an offset of a datagram.
struct ExtHeader {
    uint32_t conv, ts, sn, una, len, count;
    uint16_t sid, wnd;
    uint8_t cmd, frg;
};

// The offsets mirror the layout written by ExtSeg::bytes(). The caller needs at + 26 <= d.size().
inline ExtHeader decodeExt(const std::string& d, std::size_t at = 0) {
    ExtHeader h{};
    h.conv = get32(d, at);
    h.sid = get16(d, at + 4);
    h.cmd = static_cast<uint8_t>(d[at + 6]);
    h.frg = static_cast<uint8_t>(d[at + 7]);
    h.wnd = get16(d, at + 8);
    h.ts = get32(d, at + 10);
    h.sn = get32(d, at + 14);
    h.una = get32(d, at + 18);
    const uint32_t w = get32(d, at + 22);
    h.len = w & 0xFFFFFF;
    h.count = w >> 24;
    return h;
}

// Every segment's command in a datagram.
inline std::vector<uint8_t> extCommands(const std::string& d) {
    std::vector<uint8_t> cmds;
    std::size_t at = 0;
    // Steps over each segment as 26 header bytes plus its declared length. The walk stops once
    // fewer than 26 bytes remain, so a lying length can end it early or skip data.
    while (at + 26 <= d.size()) {
        const ExtHeader h = decodeExt(d, at);
        cmds.push_back(h.cmd);
        at += 26 + h.len;
    }
    return cmds;
}

struct Recorder {
    std::vector<std::string> datagrams;
};

// Matches the extended engine's output callback. The third argument is ignored, and `user` must
// point to a Recorder. It always reports success.
inline int recordExt(const char* buf, int len, uint32_t, void* user) {
    static_cast<Recorder*>(user)->datagrams.emplace_back(buf, static_cast<std::size_t>(len));
    return 0;
}

}  // namespace kcptest
