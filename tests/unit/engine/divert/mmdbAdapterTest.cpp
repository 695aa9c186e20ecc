/*
 * Tests MmdbAdapter's static country decoder and its lookups against the shared fixture database.
 * As the decode cases show, a record text is a two-digit hex key followed by two-digit hex pairs,
 * each XORed with the key. Decoding stops at a zero byte, drops a trailing half pair, fails on any
 * non-hex digit and keeps at most 32 characters. Lookups in either address family return the
 * decoded text or an empty string, and an adapter whose file failed to open logs a line on every
 * lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/divert/mmdbAdapter.h"
#include "tests/unit/engine/divert/geoFixture.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using hxproxy::MmdbAdapter;
using hxtest::encodeCountry;

// Feeds the record text through the static decoder with its explicit length.
std::string decode(const std::string& text) {
    return MmdbAdapter::decodeCountry(text.data(), text.size());
}

TEST(MmdbAdapterDecode, RecordTexts) {
    struct Case {
        std::string record;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"4", ""},
        {"41", ""},                               // key only
        {"412", ""},                              // key and half a pair
        {encodeCountry("c", 0x41), "c"},          // one character
        {encodeCountry("cn", 0x41) + "2", "cn"},  // a trailing half pair is ignored
        {encodeCountry("CN", 0xff), "CN"},
        {"zz2022", ""},                          // key not hex
        {"41" + std::string("2z"), ""},          // a pair not hex spoils the text
        {encodeCountry("cn", 0x41) + "zz", ""},  // even after good pairs
        {"41"
         "20"
         "41"
         "23",
         "a"},         // a zero ends the text
        {"0x41", ""},  // no prefixes, two digits each
        {"00"
         "41"
         "42",
         "AB"},  // key 0 leaves the bytes as they are
        {"4A"
         "2B"
         "28",
         "ab"},  // either case of hex digit
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.record), c.expected) << c.record;
}

// Lengths on both sides of the cap: 1, 31 and 32 pass unchanged, while 33 and 200 are cut to 32.
TEST(MmdbAdapterDecode, LengthCapsAtThirtyTwo) {
    for (size_t n : {size_t(1), size_t(31), size_t(32), size_t(33), size_t(200)}) {
        const std::string text(n, 'q');
        EXPECT_EQ(decode(encodeCountry(text, 0x33)), std::string(std::min<size_t>(n, 32), 'q')) << n;
    }
}

TEST(MmdbAdapter, LooksUpCountriesOfBothFamilies) {
    // Log capture starts before the adapter opens, so its success line is recorded.
    hxtest::LogLines log;
    MmdbAdapter adapter(hxtest::geoDatabase());
    ASSERT_TRUE(adapter.isOpen());
    EXPECT_TRUE(log.has("success."));
    struct Case {
        const char* address;
        std::string country;
    } cases[] = {
        {"10.1.2.3", "cn.sh"},
        {"10.2.255.255", "cn"},
        {"10.3.0.0", "us"},
        {"10.4.1.1", ""},                    // record of two characters
        {"10.5.1.1", std::string(32, 'x')},  // capped
        {"10.6.1.1", "a"},                   // zero inside
        {"10.7.1.1", ""},                    // key not hex
        {"10.8.1.1", ""},                    // not covered
        {"2001:db8:1::5", "cn.sh"},
        {"2001:db8:2:ffff::1", "cn"},
        {"2001:db8:3::1", ""},
        {"not an address", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(adapter.lookupCountry(c.address), c.country) << c.address;
    EXPECT_FALSE(log.has("mmdb is not open."));
}

// A missing path and a file that is not a database both leave the adapter closed and log the same
// failure line.
TEST(MmdbAdapter, MissingOrBrokenFileLogsAtEveryLookup) {
    hxtest::LogLines log;
    const std::string broken = hxtest::geoDatabase() + ".broken";
    {
        // The broken file is placed next to the shared database, so it lands in the same temporary
        // directory.
        FILE* f = fopen(broken.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("not a database", f);
        fclose(f);
    }
    for (const std::string& path : {std::string("/nonexistent/geo.mmdb"), broken}) {
        MmdbAdapter adapter(path);
        EXPECT_FALSE(adapter.isOpen());
        EXPECT_TRUE(log.has("open " + path + " failed, init mmdb failed."));
    }
    MmdbAdapter adapter("/nonexistent/geo.mmdb");
    // Counts are taken relative to the lines logged so far, because this test's earlier adapters
    // may have logged already; two lookups must add exactly two.
    const size_t before = log.count("mmdb is not open.");
    EXPECT_EQ(adapter.lookupCountry("10.1.2.3"), "");
    EXPECT_EQ(adapter.lookupCountry("10.1.2.3"), "");
    EXPECT_EQ(log.count("mmdb is not open."), before + 2);
    std::remove(broken.c_str());
}

}  // namespace
