// XOR scrambling of the payload of a relay frame (6-byte header: byte 3 mode,
// bytes 4-5 big-endian payload length). Modes 4 and 7 are scrambled; the mask
// depends only on header bytes, so the same call scrambles and descrambles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/common/buffer.h"

namespace hxproxy {

// The protocol constants shared with the relay: every peer must use the
// same values, so they live here and nowhere else.
struct ScrambleConstants {
    static constexpr uint8_t kFirstByte = 0x5A;
    static constexpr uint8_t kLastByte = 0xC3;
    static constexpr std::array<uint8_t, 8> kMixing = {0x48, 0x78, 0x9E, 0x37, 0x79, 0xB9, 0x2D, 0x61};
};

constexpr size_t kScrambleHeaderSize = 6;

inline bool isScrambledMode(uint8_t mode) noexcept {
    return mode == 4 || mode == 7;
}

// The 16-byte mask for a header's mode and length bytes.
std::array<uint8_t, 16> scrambleMask(uint8_t mode, uint8_t lengthHigh, uint8_t lengthLow);

// In place over a frame that starts at frame.data(). A frame shorter than its
// header plus its length field is left untouched: nothing beyond the given
// bytes is ever read or written, and the caller's own size check rejects it.
void scramblePayload(std::span<uint8_t> frame) noexcept;

// The same over a buffer's content; offset and size are not changed.
void scramblePayload(BufferPtr& buffer) noexcept;

}  // namespace hxproxy
