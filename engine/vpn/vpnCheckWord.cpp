/*
 * Computes SipHash-2-4 over a byte range with a chosen span read as zero, so a package's check
 * word can be computed and checked in place without clearing its stored field. The hash key is the
 * control key with the package key XORed into its first four bytes. The low 16 bits of the hash
 * become the check word, stored little-endian. Writing and validating use the same masked hash, so
 * a word stored by writeVpnCheckWord validates as long as no byte outside the field and no key
 * changes.
 */
#include "engine/vpn/vpnCheckWord.h"

#include <cstring>

#include "engine/vpn/vpnWire.h"

namespace hxproxy {

namespace {

// Every call passes a count from 13 to 32, so neither shift reaches 64.
constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    // The standard SipHash initialization constants, mixed with the two 64-bit key halves.
    SipState(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL),
          v1(k1 ^ 0x646f72616e646f6dULL),
          v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // Two rounds per message word: the "2" of SipHash-2-4.
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // Absorbs the last word, then applies the finalization mark in v2 and four rounds: the "4" of
    // SipHash-2-4.
    uint64_t finish(uint64_t lastBlock) {
        compress(lastBlock);
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// SipHash-2-4 where the bytes [maskFrom, maskTo) read as zero, so that a
// package is hashed in place with its own check field blanked.
uint64_t sipHashMasked(const ControlKey& key, const uint8_t* data, size_t length, size_t maskFrom,
                       size_t maskTo) {
    SipState s(vpnwire::loadLe64(key.data()), vpnwire::loadLe64(key.data() + 8));
    const size_t whole = length & ~size_t(7);
    for (size_t at = 0; at < whole; at += 8) {
        // Blocks wholly outside the mask are hashed straight from the package. Only a block that
        // the mask overlaps is copied and has its masked bytes zeroed: with length 24 and check
        // offset 12, block 8..15 has bytes 12 and 13 zeroed.
        if (at + 8 <= maskFrom || at >= maskTo) {
            s.compress(vpnwire::loadLe64(data + at));
            continue;
        }
        uint8_t block[8];
        std::memcpy(block, data + at, 8);
        for (size_t i = 0; i < 8; ++i)
            if (at + i >= maskFrom && at + i < maskTo) block[i] = 0;
        s.compress(vpnwire::loadLe64(block));
    }
    // The final word holds the length's low byte in its top byte and the 0 to 7 trailing bytes
    // below it, little-endian, masked in the same way.
    uint64_t last = uint64_t(length & 0xff) << 56;
    for (size_t i = whole; i < length; ++i) {
        const uint8_t byte = (i >= maskFrom && i < maskTo) ? 0 : data[i];
        last |= uint64_t(byte) << (8 * (i - whole));
    }
    return s.finish(last);
}

ControlKey packageHashKey(const ControlKey& controlKey, uint32_t packageKey) {
    ControlKey key = controlKey;
    // The package key's bytes are XORed little-endian into key bytes 0 to 3: 0x11223344 XORs 0x44,
    // 0x33, 0x22 and 0x11.
    for (int i = 0; i < 4; ++i) key[size_t(i)] ^= static_cast<uint8_t>(packageKey >> (8 * i));
    return key;
}

}  // namespace

uint64_t sipHash24(const ControlKey& key, const uint8_t* data, size_t length) {
    // An empty mask gives plain SipHash-2-4.
    return sipHashMasked(key, data, length, 0, 0);
}

uint16_t vpnCheckWord(const ControlKey& controlKey, uint32_t packageKey, const uint8_t* package,
                      size_t length, size_t checkOffset) {
    return static_cast<uint16_t>(
        sipHashMasked(packageHashKey(controlKey, packageKey), package, length, checkOffset, checkOffset + 2));
}

void writeVpnCheckWord(const ControlKey& controlKey, uint32_t packageKey, uint8_t* package, size_t length,
                       size_t checkOffset) {
    // A field that does not fit inside the package is left unwritten, and no error is reported.
    if (checkOffset + 2 > length) return;
    vpnwire::storeLe16(package + checkOffset,
                       vpnCheckWord(controlKey, packageKey, package, length, checkOffset));
}

bool vpnCheckWordValid(const ControlKey& controlKey, uint32_t packageKey, const uint8_t* package,
                       size_t length, size_t checkOffset) {
    // A field that does not fit inside the package never counts as valid.
    if (checkOffset + 2 > length) return false;
    return vpnwire::loadLe16(package + checkOffset) ==
           vpnCheckWord(controlKey, packageKey, package, length, checkOffset);
}

}  // namespace hxproxy
