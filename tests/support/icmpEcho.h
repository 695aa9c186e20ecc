// ICMP echo pieces for tests that ping through the code under test: the
// Internet checksum, an echo request, and the reply made from a request.
#pragma once

#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/common/buffer.h"

namespace hxtest {

inline uint16_t inetChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An ICMP echo request (type, code, checksum, id, sequence 1) carrying data.
inline std::vector<uint8_t> icmpEcho(uint16_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> m = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1};
    m.insert(m.end(), data.begin(), data.end());
    const uint16_t sum = inetChecksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

// An echo request with `size` bytes of patterned data and its own sequence.
inline std::vector<uint8_t> icmpEchoRequest(uint16_t id, uint16_t sequence, size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(sequence * 13 + i * 7);
    std::vector<uint8_t> m = icmpEcho(id, data);
    m[6] = uint8_t(sequence >> 8);
    m[7] = uint8_t(sequence);
    m[2] = m[3] = 0;
    const uint16_t sum = inetChecksum(m.data(), m.size());
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum);
    return m;
}

// Turns an echo request in place into its reply; false for anything else.
inline bool makeEchoReply(hxproxy::BufferAllocated& buf) {
    uint8_t* p = buf.data();
    const size_t size = buf.size();
    if (size < 20 || (p[0] >> 4) != 4) return false;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl < 20 || size < ihl + 8 || p[9] != IPPROTO_ICMP || p[ihl] != ICMP_ECHO) return false;
    uint8_t addr[4];
    std::memcpy(addr, p + 12, 4);
    std::memmove(p + 12, p + 16, 4);
    std::memcpy(p + 16, addr, 4);
    p[ihl] = ICMP_ECHOREPLY;
    p[ihl + 2] = p[ihl + 3] = 0;
    const uint16_t sum = inetChecksum(p + ihl, size - ihl);
    p[ihl + 2] = static_cast<uint8_t>(sum >> 8);
    p[ihl + 3] = static_cast<uint8_t>(sum);
    return true;
}

}  // namespace hxtest
