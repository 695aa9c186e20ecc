/*
 * Wraps an OpenSSL EVP MD5 context: init prepares it, update feeds bytes, finalize fixes the
 * 16-byte digest once, and toHexString renders it. The constructor that takes data and a length
 * runs all three steps.
 */
#include "engine/config/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace hxproxy {

void MD5::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

MD5::MD5() {
    init();
}

MD5::MD5(const void* data, uint32_t length) {
    init();
    update(static_cast<const unsigned char*>(data), length);
    finalize();
}

MD5::~MD5() = default;
MD5::MD5(MD5&&) noexcept = default;
MD5& MD5::operator=(MD5&&) noexcept = default;

void MD5::init() {
    // The context is created once and reused; each init restarts the digest, so one object can
    // hash several messages in turn.
    if (!m_ctx) m_ctx.reset(EVP_MD_CTX_new());
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("md5: init failed");
    m_finalized = false;
}

void MD5::update(const unsigned char* data, uint32_t length) {
    // After finalize the digest is fixed; feeding more needs init first.
    if (m_finalized || length == 0) return;
    if (EVP_DigestUpdate(m_ctx.get(), data, length) != 1) throw std::runtime_error("md5: update failed");
}

void MD5::update(const char* data, uint32_t length) {
    update(reinterpret_cast<const unsigned char*>(data), length);
}

MD5& MD5::finalize() {
    if (m_finalized) return *this;
    unsigned int len = 0;
    // Throws unless OpenSSL reports exactly 16 bytes.
    if (EVP_DigestFinal_ex(m_ctx.get(), m_digest, &len) != 1 || len != sizeof m_digest)
        throw std::runtime_error("md5: final failed");
    m_finalized = true;
    return *this;
}

std::string MD5::toHexString() const {
    if (!m_finalized) return std::string();
    // Each snprintf writes two hex digits plus a terminator, so the last call needs the 33rd byte;
    // the string keeps only the first 32.
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + i * 2, 3, "%02x", m_digest[i]);
    return std::string(out, 32);
}

std::ostream& operator<<(std::ostream& out, const MD5& md5) {
    return out << md5.toHexString();
}

std::string md5Hex(const std::string& text) {
    return MD5(text.data(), static_cast<uint32_t>(text.size())).toHexString();
}

}  // namespace hxproxy
