// Small GeoIP databases written at test time by Debian's MaxMind DB writer
// (Perl), with records in the engine's light hex/XOR country encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hxtest {

struct MmdbRecord {
    std::string network;  // "10.1.0.0/16", "2001:db8::/32"
    std::string value;    // stored as the record's only UTF-8 string
};

// Writes the database to `path`; throws std::runtime_error with the writer's
// output when it fails. `writerScript` is tests/support/writeMmdb.pl.
void writeMmdb(const std::string& writerScript, const std::string& path,
               const std::vector<MmdbRecord>& records);

// Two hex digits of key, then each character XORed with the key as two hex digits.
std::string encodeCountry(const std::string& text, uint8_t key);

}  // namespace hxtest
