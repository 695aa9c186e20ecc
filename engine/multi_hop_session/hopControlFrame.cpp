/*
 * Builds and parses the hop control channel's frames: a six-byte header (two magic bytes, kind,
 * flag, 16-bit big-endian length) followed by an AES-128-CBC payload. HopControlCipher hands each
 * call to run, which performs one complete OpenSSL encrypt or decrypt. compose encrypts a message
 * with that cipher and writes header and ciphertext into a new buffer. HopControlFrameReader
 * collects stream reads in m_pending and, on each next(), takes one complete frame from m_offset
 * and decrypts its body with the cipher it holds by reference, so that cipher must outlive the
 * reader.
 */
#include "engine/multi_hop_session/hopControlFrame.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "engine/common/bufferManager.h"

namespace hxproxy {

namespace {

// AES block size: decrypt rejects lengths that are not whole blocks, and run reserves two blocks
// of slack in its output.
constexpr size_t kBlock = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool run(bool encrypt, const ControlKey& key, const ControlKey& iv, const uint8_t* data, size_t len,
         std::vector<uint8_t>& out) {
    // OpenSSL takes lengths as int, so an input whose output plus two blocks of slack could pass
    // INT_MAX is refused before any work.
    if (len > size_t(INT_MAX) - 2 * kBlock) return false;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1)
        return false;
    // The update step may write up to one block less a byte beyond len, and the final step one
    // more padding block, so len + 32 bytes always suffice.
    out.resize(len + 2 * kBlock);
    int written = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data, int(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // On failure `out` is emptied, so callers never see partial output.
        out.clear();
        return false;
    }
    // Trimmed to what was written: encrypting 20 bytes gives 16 from the update and 16 from the
    // padding block, 32 in all.
    out.resize(size_t(written) + size_t(tail));
    return true;
}

}  // namespace

bool HopControlCipher::encrypt(const uint8_t* data, size_t len, std::vector<uint8_t>& out) const {
    return run(true, m_key, m_iv, data, len, out);
}

bool HopControlCipher::decrypt(const uint8_t* data, size_t len, std::vector<uint8_t>& out) const {
    // Padded CBC ciphertext is always whole blocks, so empty or ragged input fails here without
    // calling OpenSSL.
    if (len == 0 || len % kBlock != 0) {
        out.clear();
        return false;
    }
    return run(false, m_key, m_iv, data, len, out);
}

BufferPtr HopControlFrame::compose(uint8_t kind, const std::string& message, const HopControlCipher& cipher) {
    std::vector<uint8_t> payload;
    if (!message.empty() &&
        !cipher.encrypt(reinterpret_cast<const uint8_t*>(message.data()), message.size(), payload))
        return nullptr;
    // The header's length field holds 16 bits: a 65,530-byte message pads to 65,536 bytes, one
    // over 0xFFFF, and yields null.
    if (payload.size() > kMaxPayload) return nullptr;
    BufferPtr frame = newBuffer(uint32_t(kHeaderSize + payload.size()));
    const uint8_t header[kHeaderSize] = {
        kMagic0, kMagic1, kind, kEncrypted, uint8_t(payload.size() >> 8), uint8_t(payload.size() & 0xFF)};
    frame->write(header, kHeaderSize);
    if (!payload.empty()) frame->write(payload.data(), payload.size());
    return frame;
}

void HopControlFrameReader::append(const uint8_t* data, size_t len) {
    // Consumed bytes are dropped before new ones are added, so m_pending keeps only the unread
    // tail plus this read.
    if (m_offset == m_pending.size()) {
        m_pending.clear();
        m_offset = 0;
    } else if (m_offset > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(m_offset));
        m_offset = 0;
    }
    m_pending.insert(m_pending.end(), data, data + len);
}

void HopControlFrameReader::dropAll(size_t left, size_t length) {
    droppedBytes = left;
    namedLength = length;
    clear();
}

void HopControlFrameReader::clear() {
    m_pending.clear();
    m_offset = 0;
}

HopControlFrameReader::Result HopControlFrameReader::next() {
    const size_t left = m_pending.size() - m_offset;
    const uint8_t* p = m_pending.data() + m_offset;
    // Each magic byte is checked as soon as it has arrived, so a stream out of step is caught from
    // its first byte; the named length is read only once six bytes are present, else 0.
    if ((left >= 1 && p[0] != HopControlFrame::kMagic0) || (left >= 2 && p[1] != HopControlFrame::kMagic1)) {
        // Without a frame boundary nothing after it can be trusted.
        dropAll(left, left >= HopControlFrame::kHeaderSize ? size_t(p[4]) << 8 | p[5] : 0);
        return Result::wrongBuffer;
    }
    if (left < HopControlFrame::kHeaderSize) return Result::needMore;
    const size_t length = size_t(p[4]) << 8 | p[5];
    // A frame naming 32 bytes needs 38 buffered bytes before it is taken.
    if (left < HopControlFrame::kHeaderSize + length) return Result::needMore;
    kind = p[2];
    flag = p[3];
    const uint8_t* body = p + HopControlFrame::kHeaderSize;
    // The offset advances before decryption, so a frame that fails to decrypt is still consumed
    // and the next call moves on to the following frame.
    m_offset += HopControlFrame::kHeaderSize + length;
    payload.clear();
    // Frames with another flag, or with no body, return with an empty payload.
    if (flag != HopControlFrame::kEncrypted || length == 0) return Result::frame;
    return m_cipher.decrypt(body, length, payload) ? Result::frame : Result::decryptFailed;
}

}  // namespace hxproxy
