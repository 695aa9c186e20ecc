/*
 * Scrambles a relay frame's payload in place by XOR with a 16-byte mask, the MD5 digest of a key
 * built from fixed constants and the header's mode and length bytes. XOR with the same mask undoes
 * itself, so a second call restores the payload.
 */
#include "engine/common/scramblePayload.h"

#include <cstring>

#include "engine/common/md5Digest.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

std::array<uint8_t, 16> scrambleMask(uint8_t mode, uint8_t lengthHigh, uint8_t lengthLow) {
    // Key layout: first constant, mode, length high, length low, eight mixing bytes, then mode,
    // length high, length low and the last constant, 16 bytes in all.
    std::array<uint8_t, 16> key{};
    key[0] = ScrambleConstants::kFirstByte;
    key[1] = mode;
    key[2] = lengthHigh;
    key[3] = lengthLow;
    for (size_t i = 0; i < ScrambleConstants::kMixing.size(); ++i) key[4 + i] = ScrambleConstants::kMixing[i];
    key[12] = mode;
    key[13] = lengthHigh;
    key[14] = lengthLow;
    key[15] = ScrambleConstants::kLastByte;
    return md5Digest({key});
}

void scramblePayload(std::span<uint8_t> frame) noexcept {
    if (frame.size() < kScrambleHeaderSize) return;
    const uint8_t mode = frame[3];
    if (!isScrambledMode(mode)) return;
    // Big-endian: bytes 0x01, 0x02 give length 258.
    const size_t length = (size_t(frame[4]) << 8) | frame[5];
    if (length == 0) return;
    // This cannot underflow, because the size was checked against the header above.
    if (frame.size() - kScrambleHeaderSize < length) {
        HXLOG_DEBUG("scramble skipped, frame size:%zu, length:%zu", frame.size(), length);
        return;
    }
    std::array<uint8_t, 16> mask;
    try {
        mask = scrambleMask(mode, frame[4], frame[5]);
    } catch (const std::exception& e) {
        HXLOG_ERROR("scramble mask failed, message:%s", e.what());
        return;
    }
    uint8_t* payload = frame.data() + kScrambleHeaderSize;
    uint64_t m0, m1;
    std::memcpy(&m0, mask.data(), 8);
    std::memcpy(&m1, mask.data() + 8, 8);
    size_t i = 0;
    // Whole 16-byte blocks are XORed as two 64-bit words, with memcpy avoiding unaligned access.
    // The tail loop keeps the mask position with i & 15: length 20 does one block, then bytes 16
    // to 19 with mask[0] to mask[3].
    for (; i + 16 <= length; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, payload + i, 8);
        std::memcpy(&b, payload + i + 8, 8);
        a ^= m0;
        b ^= m1;
        std::memcpy(payload + i, &a, 8);
        std::memcpy(payload + i + 8, &b, 8);
    }
    for (; i < length; ++i) payload[i] ^= mask[i & 15];
}

void scramblePayload(BufferPtr& buffer) noexcept {
    if (!buffer) return;
    scramblePayload(std::span<uint8_t>(buffer->data(), buffer->size()));
}

}  // namespace hxproxy
