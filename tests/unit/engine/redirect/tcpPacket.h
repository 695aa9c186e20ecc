// IPv4 TCP packets for the tun redirect suites, and their checksum checks.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/ipChecksum.h"

namespace hxtest {

using Bytes = std::vector<uint8_t>;

// Returns the address in host byte order, so it compares directly with what get32 reads from a
// packet and can be handed to put32.
inline uint32_t ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

struct TcpPacket {
    uint32_t source = ipv4("10.10.10.2");
    uint32_t destination = ipv4("192.0.2.80");
    uint16_t sourcePort = 50000;
    uint16_t destinationPort = 443;
    uint8_t flags = 0x02;  // SYN
    // The length must be a multiple of 4 because the header length is stored in 32-bit words. For
    // example, 8 option bytes give a 28-byte header and a length field of 7.
    Bytes options;         // IPv4 options, a multiple of 4 bytes
    Bytes payload;

    // With both checksums computed whole.
    Bytes build() const {
        // For example, with no options this is 20, and byte 0 becomes 0x45.
        const size_t headerLength = 20 + options.size();
        // The size is the IP header, a fixed 20-byte TCP header with no TCP options, and the
        // payload. The buffer is zero-filled, so every field not set below, including both
        // checksum fields, stays zero.
        Bytes p(headerLength + 20 + payload.size(), 0);
        p[0] = static_cast<uint8_t>(0x40 | headerLength / 4);
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        // Bytes 6 and 7 carry no fragment offset and no more-fragments bit, so the packet is never
        // seen as a fragment.
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        // Protocol 6 is TCP. checksumsValid also adds this byte into the pseudo-header.
        p[9] = 6;
        put32(&p[12], source);
        put32(&p[16], destination);
        std::copy(options.begin(), options.end(), p.begin() + 20);
        // The TCP header follows the IP options, so with 8 option bytes the ports sit at offsets
        // 28 and 30 instead of 20 and 22.
        uint8_t* tcp = &p[headerLength];
        tcp[0] = uint8_t(sourcePort >> 8);
        tcp[1] = uint8_t(sourcePort);
        tcp[2] = uint8_t(destinationPort >> 8);
        tcp[3] = uint8_t(destinationPort);
        put32(tcp + 4, 0x11223344);
        put32(tcp + 8, 0x55667788);
        // A data offset of 5 words means 20 bytes with no TCP options, so the TCP checksum sits at
        // tcp + 16 and the payload at tcp + 20.
        tcp[12] = 0x50;
        tcp[13] = flags;
        tcp[14] = 0xff;
        tcp[15] = 0xff;
        std::copy(payload.begin(), payload.end(), tcp + 20);
        // This runs last because the sums must cover the finished header and payload, and both
        // checksum fields are still zero here.
        hxproxy::updateIpv4Checksums(p.data(), p.size());
        return p;
    }

    // Writes the value big-endian, the network byte order of addresses, sequence numbers and
    // acknowledgement numbers.
    static void put32(uint8_t* at, uint32_t value) {
        at[0] = uint8_t(value >> 24);
        at[1] = uint8_t(value >> 16);
        at[2] = uint8_t(value >> 8);
        at[3] = uint8_t(value);
    }
};

// These read big-endian values, the reverse of put32. Callers must keep the last byte read inside
// p.
inline uint32_t get32(const Bytes& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
inline uint16_t get16(const Bytes& p, size_t at) {
    return uint16_t(p[at] << 8 | p[at + 1]);
}

// Both checksums verify: the header sums to zero, and so does the segment
// with its pseudo-header.
inline bool checksumsValid(const Bytes& p) {
    // The header length is the low nibble times 4, so 0x45 gives 20 and 0x47 gives 28.
    const size_t headerLength = (p[0] & 0x0f) * 4u;
    if (hxproxy::internetChecksum(p.data(), headerLength) != 0) return false;
    // The segment length comes from the total-length field, not from p.size(), so bytes past that
    // length are not summed.
    const size_t total = get16(p, 2);
    const size_t segment = total - headerLength;
    uint32_t pseudo = 0;
    // Adds the source and destination addresses, bytes 12 to 19, as four 16-bit words.
    for (size_t i = 12; i < 20; i += 2) pseudo += get16(p, i);
    // The protocol byte and the TCP length finish the pseudo-header. For example, a 3-byte payload
    // gives 20 + 3 = 23.
    pseudo += p[9] + static_cast<uint32_t>(segment);
    // The pseudo-header sum is the starting value, so a correct TCP checksum makes the whole sum
    // come out to zero.
    return hxproxy::internetChecksum(p.data() + headerLength, segment, pseudo) == 0;
}

// handleInput may rewrite this buffer in place or empty it. Tests read the result back through
// bytesOf.
inline hxproxy::BufferPtr packetBuffer(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newFrameBuffer();
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

// Copies only the readable range, so a buffer the manager emptied comes back as an empty Bytes.
inline Bytes bytesOf(const hxproxy::BufferPtr& buffer) {
    return Bytes(buffer->c_data(), buffer->c_data_end());
}

}  // namespace hxtest
