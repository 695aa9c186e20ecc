// MD5 message digest (RFC 1321); the data channel's payload scrambler derives
// its key stream from it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace hxproxy {

class MD5 {
public:
    MD5();
    MD5(const void* data, uint32_t length);

    void init();
    void update(const unsigned char* data, uint32_t length);
    void update(const char* data, uint32_t length);
    MD5& finalize();
    const unsigned char* digest() const { return m_digest; }
    // Empty until finalised.
    std::string toHexString() const;

private:
    void transform(const unsigned char block[64]);

    bool m_finalized = false;
    unsigned char m_buffer[64] = {};
    uint32_t m_count[2] = {0, 0};
    uint32_t m_state[4] = {};
    unsigned char m_digest[16] = {};
};

std::ostream& operator<<(std::ostream& out, const MD5& md5);
std::string md5Hex(const std::string& text);

}  // namespace hxproxy
