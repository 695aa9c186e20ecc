// Which datagrams count as the answer to a LAN lookup, and the keys its
// session is filed under.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/dns/dnsParser.h"
#include "engine/hotspot/hotspotDnsAnswer.h"
#include "engine/hotspot/hotspotManager.h"
#include "tests/support/dnsMessage.h"

namespace {

using hxtest::DnsBytes;

// Adapts the pointer-and-length form of HotspotDnsAnswer::matches to two DnsBytes; the query goes
// first and the candidate reply second.
bool matches(const DnsBytes& query, const DnsBytes& reply) {
    return hxproxy::HotspotDnsAnswer::matches(query.data(), query.size(), reply.data(), reply.size());
}

TEST(HotspotDnsAnswerTest, OnlyTheResponseToTheQueryMatches) {
    const DnsBytes query = hxtest::dnsQuery("server.test");
    const DnsBytes answer = hxtest::dnsResponse("server.test", {{1, "198.51.100.20"}});
    DnsBytes otherType = answer;
    // Offset 12 skips the DNS header and "server.test" takes 13 bytes as labels (1+6+1+4 plus the
    // closing zero), so byte 25 is the first byte of the question type, which no longer equals the
    // query's.
    otherType[12 + 13] = 28;  // AAAA asked
    DnsBytes pointerName = answer;
    // Keeps the 12-byte header and then writes 0xC00C, a compression pointer to offset 12, where
    // the question's name would be.
    pointerName.resize(12);
    hxtest::putU16(pointerName, 0xC00C);
    // Header, the 13-byte name and two more bytes, so the question stops before its class is
    // complete.
    DnsBytes truncated(answer.begin(), answer.begin() + 12 + 13 + 2);
    struct Case {
        const char* what;
        DnsBytes reply;
        bool counts;
    };
    // Each case is a label, a reply and whether it must count as the answer; the label is streamed
    // on failure to name the case.
    const std::vector<Case> cases = {
        {"the answer", answer, true},
        {"an empty answer", hxtest::dnsResponse("server.test", {}), true},
        {"the name in other case", hxtest::dnsResponse("SERVER.Test", {{1, "198.51.100.20"}}), true},
        {"another id", hxtest::dnsResponse("server.test", {{1, "198.51.100.20"}}, -1, 0x1235), false},
        {"another name", hxtest::dnsResponse("server.tesu", {{1, "198.51.100.20"}}), false},
        {"a longer name", hxtest::dnsResponse("a.server.test", {{1, "198.51.100.20"}}), false},
        {"another type", otherType, false},
        {"the query itself", query, false},
        {"two questions", hxtest::dnsQuery("server.test", 2), false},
        {"a question by pointer", pointerName, false},
        {"a cut question", truncated, false},
        {"a header only", DnsBytes(answer.begin(), answer.begin() + 12), false},
        {"nothing", DnsBytes(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(matches(query, c.reply), c.counts) << c.what;
    // The engine's own query matches an answer written for it.
    const std::vector<uint8_t> built = hxproxy::DnsParser().buildQuery("server.test");
    // The DNS id is the first two header bytes, big-endian, so the response is built with the id
    // the engine chose.
    const uint16_t id = static_cast<uint16_t>((built[0] << 8) | built[1]);
    EXPECT_TRUE(matches(built, hxtest::dnsResponse("server.test", {{1, "198.51.100.20"}}, -1, id)));
}

TEST(HotspotDnsAnswerTest, SessionKeysAreDrawnFromTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A length of zero yields an empty key rather than failing.
    EXPECT_TRUE(hxproxy::HotspotManager::generateRandomKey(0).empty());
    std::set<std::string> keys;
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string key = hxproxy::HotspotManager::generateRandomKey(10);
        ASSERT_EQ(key.size(), 10u);
        for (char c : key) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << key;
            seen.insert(c);
        }
        keys.insert(key);
    }
    // 200 keys of 10 characters from 62 symbols; every one must be distinct, so a repeated key
    // fails the test.
    EXPECT_EQ(keys.size(), 200u);
    // 2000 characters are drawn in all, so more than 55 of the 62 symbols appearing shows the draw
    // spreads over the whole alphabet.
    EXPECT_GT(seen.size(), 55u);
}

}  // namespace
