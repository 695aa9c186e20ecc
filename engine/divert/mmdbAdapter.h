// One GeoIP database (MaxMind DB format, memory-mapped, read only) that turns
// an address into the country text stored, lightly encoded, in its records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct MMDB_s;

namespace hxproxy {

class MmdbAdapter {
public:
    static constexpr size_t kMaxCountryLength = 32;

    explicit MmdbAdapter(const std::string& path);
    ~MmdbAdapter();
    MmdbAdapter(const MmdbAdapter&) = delete;
    MmdbAdapter& operator=(const MmdbAdapter&) = delete;

    bool isOpen() const { return m_opened; }

    // Empty when the database is not open, does not cover the address or
    // holds no decodable text for it. Safe to call from several threads.
    std::string lookupCountry(const std::string& address) const;

    // A record's text: two hex digits of key, then pairs of hex digits each
    // giving one character XORed with the key; at most 32 characters, ending
    // at the first zero. Anything malformed gives an empty text.
    static std::string decodeCountry(const char* data, size_t size);

private:
    std::unique_ptr<MMDB_s> m_db;
    bool m_opened = false;
};

}  // namespace hxproxy
