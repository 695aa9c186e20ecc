// The GeoIP database shared by the divert suites, written once per run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/mmdbFixture.h"

namespace hxtest {

// Builds the database into a fresh temporary directory on the first call and returns its path. The
// function-local static makes later calls reuse it, and its destructor removes the directory when
// the process exits.
inline const std::string& geoDatabase() {
    struct Db {
        std::string dir;
        std::string path;
        Db() {
            char templ[] = "/tmp/hx-geo-XXXXXX";
            dir = mkdtemp(templ);
            path = dir + "/geo.mmdb";
            const uint8_t k = 0x5a;
            std::string zeroInside = encodeCountry("ab", k);
            // Offset 4 skips the two key digits and the first character pair.
            zeroInside.insert(4, "5a");  // a pair that XORs to zero, after "a"
            // Each prefix gets one record text. 10.4 holds a key with no pairs and 10.7 a key that
            // is not hex, which supply the failing lookup cases.
            writeMmdb(HX_MMDB_WRITER, path,
                      {{"10.1.0.0/16", encodeCountry("cn.sh", k)},
                       {"10.2.0.0/16", encodeCountry("cn", 0x13)},
                       {"10.3.0.0/16", encodeCountry("us", 0x7f)},
                       {"10.4.0.0/16", "41"},
                       {"10.5.0.0/16", encodeCountry(std::string(40, 'x'), k)},
                       {"10.6.0.0/16", zeroInside},
                       {"10.7.0.0/16", "4z41"},
                       {"2001:db8:1::/48", encodeCountry("cn.sh", k)},
                       {"2001:db8:2::/48", encodeCountry("cn", k)}});
        }
        ~Db() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    };
    static Db db;
    return db.path;
}

}  // namespace hxtest
