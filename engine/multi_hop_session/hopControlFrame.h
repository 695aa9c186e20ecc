// The hop control channel's frame: BC B0, kind, flag, big-endian length and
// the AES-128-CBC (PKCS#7) encrypted message. Writing composes one frame;
// the reader reassembles frames from a stream's reads, however they split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/controlKey.h"

namespace hxproxy {

class HopControlCipher {
public:
    HopControlCipher(const ControlKey& key, const ControlKey& iv) : m_key(key), m_iv(iv) {}

    // 16 × (n / 16 + 1) bytes for n; false only when OpenSSL fails.
    bool encrypt(const uint8_t* data, size_t len, std::vector<uint8_t>& out) const;
    // False unless `len` is a non-zero multiple of 16 and the padding holds.
    bool decrypt(const uint8_t* data, size_t len, std::vector<uint8_t>& out) const;

private:
    ControlKey m_key;
    ControlKey m_iv;
};

class HopControlFrame {
public:
    static constexpr uint8_t kMagic0 = 0xBC;
    static constexpr uint8_t kMagic1 = 0xB0;
    static constexpr uint8_t kEncrypted = 3;
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMaxPayload = 0xFFFF;

    enum Kind : uint8_t {
        kConnect = 1,
        kConnectAck = 2,
        kDisconnect = 3,
        kHeartbeat = 4,
        kHeartbeatAnswer = 5,
        kPush = 6,
        kPushAck = 7,
    };

    // A frame with flag 3 and `message` encrypted (nothing when empty); null
    // when the encrypted message would not fit the 16-bit length.
    static BufferPtr compose(uint8_t kind, const std::string& message, const HopControlCipher& cipher);
};

// Frames out of a byte stream. At most one frame's bytes wait here, so the
// buffer is bounded by the largest frame.
class HopControlFrameReader {
public:
    enum class Result {
        needMore,
        frame,          // `kind`, `flag`, `payload` (decrypted; empty unless flag 3 and length > 0)
        wrongBuffer,    // no magic: everything buffered was dropped
        decryptFailed,  // the frame was skipped
    };

    explicit HopControlFrameReader(const HopControlCipher& cipher) : m_cipher(cipher) {}

    void append(const uint8_t* data, size_t len);
    Result next();
    void clear();

    uint8_t kind = 0;
    uint8_t flag = 0;
    std::vector<uint8_t> payload;
    // Of the last wrongBuffer: bytes dropped and the length the header named.
    size_t droppedBytes = 0;
    size_t namedLength = 0;

private:
    void dropAll(size_t left, size_t length);

    const HopControlCipher& m_cipher;
    std::vector<uint8_t> m_pending;
    size_t m_offset = 0;  // bytes of m_pending already consumed
};

}  // namespace hxproxy
