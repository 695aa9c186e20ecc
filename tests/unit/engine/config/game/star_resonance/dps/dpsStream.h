// Builds damage-meter streams from the byte rules: varints, message bodies
// of the five kinds, plain and LZ4-compressed frames.
#pragma once

#include <lz4.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace dpsstream {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes varint(uint64_t value) {
    Bytes out;
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes pattern() {
    return {0x06, 0x00, 0x36};
}

// One message: varint(v) then the v - 4 bytes of its body.
inline Bytes message(const Bytes& body) {
    return cat({varint(body.size() + 4), body});
}

// A plain frame is one message whose body a parser reads.
inline Bytes plainFrame(const Bytes& body) {
    return message(body);
}

// FF FF, the declared length, one LZ4 block of the message list.
inline Bytes compressedBody(const Bytes& list, int64_t declared = -1) {
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(list.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(list.data()),
                                       reinterpret_cast<char*>(block.data()), static_cast<int>(list.size()),
                                       static_cast<int>(block.size()));
    if (n <= 0) throw std::runtime_error("lz4 compression failed");
    block.resize(static_cast<size_t>(n));
    const uint32_t d = declared < 0 ? static_cast<uint32_t>(list.size()) : static_cast<uint32_t>(declared);
    return cat({{0xff, 0xff, uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)}, block});
}

inline Bytes compressedFrame(const Bytes& list, int64_t declared = -1) {
    return message(compressedBody(list, declared));
}

// Identity form A: 36, varint id, four bytes, 07, name length, name.
inline Bytes identityA(uint64_t id, const std::string& name, const Bytes& prefix = {}) {
    return cat({prefix, {0x36}, varint(id), {0, 0, 0, 0, 0x07, uint8_t(name.size())}, text(name)});
}

// Identity form B: 04 8D, seven bytes, varint id, name length, name, padding.
inline Bytes identityB(uint64_t id, const std::string& name, size_t lengthByte = SIZE_MAX) {
    const uint8_t k = lengthByte == SIZE_MAX ? uint8_t(name.size()) : uint8_t(lengthByte);
    Bytes b = cat({{0x04, 0x8d, 0, 0, 0, 0, 0, 0, 0}, varint(id), {k}, text(name), {0}});
    while (b.size() < 14) b.push_back(0);
    return b;
}

// Summon owner: 40 36, varint summon id, eight FF, 07 02 06, owner (16-bit LE).
inline Bytes summon(uint64_t summonId, uint16_t owner) {
    return cat({{0x40, 0x36},
                varint(summonId),
                {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                {0x07, 0x02, 0x06, uint8_t(owner), uint8_t(owner >> 8)}});
}

// A hit: 4, 56, target, type, effect, source, five bytes, critical flag, the
// type's skip, one unused varint, the amount.
inline Bytes hit(uint64_t source, uint64_t target, uint64_t amount, uint64_t type = 4) {
    static const size_t kSkip[4] = {8, 12, 10, 14};
    const size_t skip = (type & 0x0f) >= 4 && (type & 0x0f) <= 7 ? kSkip[(type & 0x0f) - 4] : 8;
    return cat({varint(4), varint(56), varint(target), varint(type), varint(1), varint(source), Bytes(5, 0),
                varint(0), Bytes(skip, 0), varint(0), varint(amount)});
}

// A heal: 05 38, varint id, 03, varint id, four varints, the amount.
inline Bytes heal(uint64_t id, uint64_t amount) {
    return cat({{0x05, 0x38}, varint(id), {0x03}, varint(id), {0, 0, 0, 0}, varint(amount)});
}

}  // namespace dpsstream
