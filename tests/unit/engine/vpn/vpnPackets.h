// IPv4 packets for the VPN tests: UDP, TCP and ICMP echo with correct
// checksums, in buffers with head room as the tun hands them over.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/ipChecksum.h"

namespace hxtest::vpn {

// inet_pton's result is not checked, so text that does not parse leaves the zero-initialised
// address and gives 0.0.0.0.
inline uint32_t addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;  // packet byte order
}

// Reads the four address bytes at p, such as the source field at offset 12 of an IPv4 header.
inline std::string addrText(const uint8_t* p) {
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, out, sizeof out);
    return out;
}

// Protocol numbers follow IPv4: 17 UDP, 6 TCP, 1 ICMP; the defaults give a 44-byte UDP datagram of
// 20 header, 8 UDP and 16 payload bytes.
struct PacketSpec {
    uint8_t protocol = 17;
    const char* source = "192.168.1.20";
    const char* destination = "203.0.113.5";
    uint16_t sourcePort = 5000;     // ICMP: identifier
    uint16_t destinationPort = 53;  // ICMP: sequence number
    size_t payload = 16;
    uint8_t tcpFlags = 0x18;
    uint16_t identification = 0x1234;
    bool moreFragments = false;
    uint16_t fragmentOffset = 0;  // in 8-byte units
    uint8_t icmpType = 8;
};

// Only protocol 6 gets a 20-byte transport header; UDP and ICMP get 8, so a 1472-byte ICMP payload
// yields exactly 1500 bytes.
inline std::vector<uint8_t> makePacket(const PacketSpec& s) {
    const size_t transport = s.protocol == 6 ? 20 : 8;
    std::vector<uint8_t> p(20 + transport + s.payload, 0);
    // Version 4 with a 5-word header, so options are never present and the transport header always
    // starts at byte 20.
    p[0] = 0x45;
    const auto total = static_cast<uint16_t>(p.size());
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[4] = uint8_t(s.identification >> 8);
    p[5] = uint8_t(s.identification);
    // The offset shares the 16-bit field with the more-fragments bit 0x2000, so it must stay below
    // 8192 or it spills into the flag bits.
    const uint16_t frag = static_cast<uint16_t>((s.moreFragments ? 0x2000 : 0) | s.fragmentOffset);
    p[6] = uint8_t(frag >> 8);
    p[7] = uint8_t(frag);
    p[8] = 64;
    p[9] = s.protocol;
    const uint32_t src = addr(s.source), dst = addr(s.destination);
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    uint8_t* l4 = &p[20];
    // Payload bytes follow i*7+3 truncated to a byte, which makes a damaged or misplaced payload
    // show up in a comparison.
    for (size_t i = 0; i < s.payload; ++i) l4[transport + i] = uint8_t(i * 7 + 3);
    if (s.protocol == 1) {
        l4[0] = s.icmpType;
        l4[4] = uint8_t(s.sourcePort >> 8);
        l4[5] = uint8_t(s.sourcePort);
        l4[6] = uint8_t(s.destinationPort >> 8);
        l4[7] = uint8_t(s.destinationPort);
    } else {
        l4[0] = uint8_t(s.sourcePort >> 8);
        l4[1] = uint8_t(s.sourcePort);
        l4[2] = uint8_t(s.destinationPort >> 8);
        l4[3] = uint8_t(s.destinationPort);
        if (s.protocol == 17) {
            const auto udpLength = static_cast<uint16_t>(8 + s.payload);
            l4[4] = uint8_t(udpLength >> 8);
            l4[5] = uint8_t(udpLength);
            l4[6] = 0xff;  // any non-zero: a checksum is present
        } else {
            // A data offset of 5 words (no options); byte 14 is the high byte of the window.
            l4[12] = 0x50;
            l4[13] = s.tcpFlags;
            l4[14] = 0xff;
        }
    }
    // The fragment fields are cleared on a copy so updateIpv4Checksums sees a whole datagram; they
    // are then put back before the final pass over the real header.
    if (s.fragmentOffset || s.moreFragments) {
        // Compute the transport checksum as for the whole datagram first.
        std::vector<uint8_t> whole = p;
        whole[6] = whole[7] = 0;
        hxproxy::updateIpv4Checksums(whole.data(), whole.size());
        p = std::vector<uint8_t>(whole.begin(), whole.end());
        p[6] = uint8_t(frag >> 8);
        p[7] = uint8_t(frag);
    }
    hxproxy::updateIpv4Checksums(p.data(), p.size());
    return p;
}

inline hxproxy::BufferPtr toBuffer(const std::vector<uint8_t>& bytes, size_t headroom = 512) {
    // Room is headroom, the bytes and 4096 spare, so builders can grow the packet at either end.
    auto b = hxproxy::BufferAllocated::create(headroom + bytes.size() + 4096, 0);
    b->init_headroom(headroom);
    b->write(bytes.data(), bytes.size());
    return b;
}

// True when every checksum of the packet is what a full recomputation gives.
inline bool checksumsValid(const uint8_t* p, size_t n) {
    std::vector<uint8_t> copy(p, p + n);
    // A packet the checksum routine rejects counts as invalid, as does any byte that differs after
    // recomputation.
    if (!hxproxy::updateIpv4Checksums(copy.data(), copy.size())) return false;
    return std::memcmp(copy.data(), p, n) == 0;
}

// Reads a big-endian 16-bit field, e.g. a port at offset 20 or 22 of a 20-byte IPv4 header.
inline uint16_t port(const uint8_t* p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}

}  // namespace hxtest::vpn
