// MD5 message digest (RFC 1321) fed in pieces; the data channel's payload
// scrambler derives its key stream from the same digest (md5Digest).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

struct evp_md_ctx_st;

namespace hxproxy {

class MD5 {
public:
    MD5();
    MD5(const void* data, uint32_t length);
    ~MD5();
    MD5(MD5&&) noexcept;
    MD5& operator=(MD5&&) noexcept;

    void init();
    void update(const unsigned char* data, uint32_t length);
    void update(const char* data, uint32_t length);
    MD5& finalize();
    const unsigned char* digest() const { return m_digest; }
    // Empty until finalised.
    std::string toHexString() const;

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> m_ctx;
    bool m_finalized = false;
    unsigned char m_digest[16] = {};
};

std::ostream& operator<<(std::ostream& out, const MD5& md5);
std::string md5Hex(const std::string& text);

}  // namespace hxproxy
