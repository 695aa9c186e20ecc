/*
 * Computes ones'-complement Internet checksums of IPv4 packets. sum16 adds big-endian words, fold
 * wraps carries back into 16 bits, and store16 writes fields in network order. updateIpv4Checksums
 * builds on these for the header and the transport segment. The adjust functions patch a checksum
 * for one changed field, and GetChecksum sums native-order words instead.
 */
#include "engine/common/ipChecksum.h"

#include <arpa/inet.h>

#include <cstring>

namespace hxproxy {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpMinHeader = 4;

uint32_t sum16(const uint8_t* data, size_t length, uint32_t sum) {
    size_t i = 0;
    // Each pair is read high byte first, so the sum comes out in host order on any machine.
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    if (i < length) sum += static_cast<uint32_t>(data[i]) << 8;
    return sum;
}

uint16_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

}  // namespace

uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t initial) {
    // Folding as we go keeps the 32-bit sum from overflowing on any length.
    uint64_t sum = initial;
    constexpr size_t kChunk = 1 << 16;
    // Each chunk adds at most 32768 words of 0xffff, just under 2^31, so sum16's 32-bit total
    // cannot overflow.
    for (size_t done = 0; done < length; done += kChunk) {
        const size_t n = length - done < kChunk ? length - done : kChunk;
        sum = fold(sum + sum16(data + done, n, 0));
    }
    return static_cast<uint16_t>(~fold(sum));
}

bool updateIpv4Checksums(uint8_t* packet, size_t length) {
    if (!packet || length < kIpv4MinHeader || (packet[0] >> 4) != 4) return false;
    // The header length field counts 32-bit words: 5 means 20 bytes, and 15 the largest header of
    // 60.
    const size_t headerLength = (packet[0] & 0x0f) * 4u;
    const size_t total = static_cast<size_t>(packet[2]) << 8 | packet[3];
    if (headerLength < kIpv4MinHeader || total < headerLength || total > length) return false;
    const uint8_t protocol = packet[9];
    // The 0x3f mask skips the reserved and don't-fragment bits, so only the more-fragments bit or
    // a nonzero offset makes a fragment.
    const bool fragment = (packet[6] & 0x3f) != 0 || packet[7] != 0;  // more-fragments or an offset
    uint8_t* segment = packet + headerLength;
    const size_t segmentLength = total - headerLength;

    size_t checksumAt = 0;
    bool pseudoHeader = true;
    if (!fragment) {
        if (protocol == kTcp && segmentLength >= kTcpMinHeader) {
            checksumAt = 16;
        } else if (protocol == kUdp && segmentLength >= kUdpHeader) {
            checksumAt = 6;
        } else if (protocol == kIcmp && segmentLength >= kIcmpMinHeader) {
            checksumAt = 2;
            pseudoHeader = false;
        } else if (protocol == kTcp || protocol == kUdp || protocol == kIcmp) {
            return false;
        }
    }

    // The checksum field is zeroed first because the header sum covers it.
    store16(packet + 10, 0);
    store16(packet + 10, internetChecksum(packet, headerLength));
    if (checksumAt == 0) return true;
    // This is tested before the field is cleared below, since after that a zero could not be told
    // from a cleared field.
    if (protocol == kUdp && segment[6] == 0 && segment[7] == 0) return true;

    store16(segment + checksumAt, 0);
    uint32_t initial = 0;
    if (pseudoHeader) {
        // The pseudo-header is the source and destination addresses (8 bytes from offset 12), the
        // protocol and the segment length, all added as host-order values. The length covers the
        // transport header plus its data.
        initial = sum16(packet + 12, 8, 0) + protocol + static_cast<uint32_t>(segmentLength);
    }
    uint16_t checksum = internetChecksum(segment, segmentLength, initial);
    // In UDP a computed 0 is sent as all ones: 0 means "no checksum".
    if (protocol == kUdp && checksum == 0) checksum = 0xffff;
    store16(segment + checksumAt, checksum);
    return true;
}

uint16_t adjustChecksum(uint16_t checksum, uint16_t before, uint16_t after) {
    // HC' = ~(~HC + ~m + m')
    const uint32_t sum = static_cast<uint16_t>(~ntohs(checksum)) + static_cast<uint16_t>(~before) + after;
    return htons(static_cast<uint16_t>(~fold(sum)));
}

uint16_t adjustChecksum32(uint16_t checksum, uint32_t before, uint32_t after) {
    checksum =
        adjustChecksum(checksum, static_cast<uint16_t>(before >> 16), static_cast<uint16_t>(after >> 16));
    return adjustChecksum(checksum, static_cast<uint16_t>(before), static_cast<uint16_t>(after));
}

uint16_t GetChecksum(const uint8_t* first, uint16_t firstLength, const uint8_t* second,
                     uint16_t secondLength) {
    // Summed as native 16-bit loads: the ones'-complement sum is byte-order
    // independent, so the result goes into the header without a swap.
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < firstLength; i += 2) {
        uint16_t word;
        std::memcpy(&word, first + i, 2);
        sum += word;
    }
    size_t i = 0;
    for (; i + 1 < secondLength; i += 2) {
        uint16_t word;
        std::memcpy(&word, second + i, 2);
        sum += word;
    }
    if (i < secondLength) {
        const uint8_t last[2] = {second[i], 0};
        uint16_t word;
        std::memcpy(&word, last, 2);
        sum += word;
    }
    return static_cast<uint16_t>(~fold(sum));
}

}  // namespace hxproxy
