/*
 * Tests the dispatcher's text helpers. For PortList it covers parsing comma-separated ports,
 * ranges and negated ports, admission through contains(), copying, and the packed value parseRange
 * returns. It also covers splitTrimmed, trimSpaces and splitEvery, PrefixLenToMask, and
 * Ipv4ToUint. Parsed ranges are flattened into plain Range values so whole lists can be compared
 * at once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/dispatcherUtil.h"
#include "engine/common/portList.h"
#include "engine/common/textSplit.h"

namespace dispatcher {
namespace {

// A value copy of one parsed range; the defaulted operator== lets whole vectors of them be
// compared directly.
struct Range {
    uint32_t low;
    uint32_t high;
    bool negated;
    bool operator==(const Range&) const = default;
};

std::vector<Range> rangesOf(const PortList& list) {
    std::vector<Range> out;
    for (const auto& r : list.ranges()) {
        out.push_back({r->low, r->high, r->negated});
    }
    return out;
}

struct ParseCase {
    const char* text;
    bool ok;
    std::vector<Range> ranges;
};

TEST(PortListTest, ParsesTextIntoRanges) {
    // A failed parse returns false but keeps the ranges read before the bad token, and stops
    // there, so 443 never appears after abc. Port 0 and ports above 65535 are refused on their
    // own, yet range bounds are taken modulo 65536, so 70000-80000 becomes 4464-14464. 0-0 fails
    // because it packs to 0, the same value parseRange gives for garbage. A missing side copies
    // the other side, negation works only on single ports, blank pieces are skipped, and 200-100
    // is kept unswapped.
    const std::vector<ParseCase> cases = {
        {"80, 443 ,8000-9000,!53",
         true,
         {{80, 80, false}, {443, 443, false}, {8000, 9000, false}, {53, 53, true}}},
        {"80,abc,443", false, {{80, 80, false}}},
        {"80,0,443", false, {{80, 80, false}}},
        {"80,70000,443", false, {{80, 80, false}}},
        {"80,65536", false, {{80, 80, false}}},
        {"65535", true, {{65535, 65535, false}}},
        {"70000-80000", true, {{4464, 14464, false}}},
        {"0-0", false, {}},
        {"0-100", true, {{0, 100, false}}},
        {"80-", true, {{80, 80, false}}},
        {"-80", true, {{80, 80, false}}},
        {"1-2-3", false, {}},
        {"!1000-2000", false, {}},
        {"", true, {}},
        {" , , ", true, {}},
        {"+80,99999999999999999999", false, {{80, 80, false}}},
        {"200-100", true, {{200, 100, false}}},
    };
    for (const auto& c : cases) {
        PortList list;
        EXPECT_EQ(list.parse(c.text), c.ok) << c.text;
        EXPECT_EQ(rangesOf(list), c.ranges) << c.text;
    }
}

TEST(PortListTest, AdmitsPortsByRange) {
    struct Case {
        const char* text;
        uint32_t port;
        bool admitted;
    };
    // A negated port is refused. Once a list holds a negated entry, ports outside every positive
    // range pass as well. An empty list admits nothing, range ends are inclusive, and the
    // unswapped 200-100 admits neither 150 nor 200.
    const std::vector<Case> cases = {
        {"80,!81", 80, true},      {"80,!81", 1000, true},    {"80,!81", 81, false},
        {"!53", 53, false},        {"!53", 54, true},         {"!53", 0, true},
        {"200-100", 150, false},   {"200-100", 200, false},   {"", 80, false},
        {"8000-9000", 8000, true}, {"8000-9000", 9000, true}, {"8000-9000", 9001, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortList(c.text).contains(c.port), c.admitted) << c.text << " port " << c.port;
    }
}

TEST(PortListTest, CopyIsIndependent) {
    PortList original("80,443");
    PortList copy(original);
    // parse appends to the ranges already present instead of replacing them, which gives three,
    // while the copy keeps its own two.
    original.parse("53");
    EXPECT_EQ(copy.ranges().size(), 2u);
    EXPECT_EQ(original.ranges().size(), 3u);
    copy = original;
    EXPECT_EQ(rangesOf(copy), rangesOf(original));
}

TEST(PortListTest, ParseRangePacksHighAndLow) {
    // The high bound sits in the upper 16 bits and the low bound in the lower ones, so 10-20 packs
    // to 20 * 65536 + 10. A single port fills both halves, and both 0-0 and unparsable text give
    // 0.
    EXPECT_EQ(PortList::parseRange("10-20"), 20u * 65536 + 10);
    EXPECT_EQ(PortList::parseRange("0-0"), 0u);
    EXPECT_EQ(PortList::parseRange("a-b"), 0u);
    EXPECT_EQ(PortList::parseRange("5"), 5u * 65536 + 5);
}

TEST(TextSplitTest, SplitAndTrim) {
    using V = std::vector<std::string>;
    using hxproxy::splitEvery;
    using hxproxy::splitTrimmed;
    using hxproxy::trimSpaces;
    // splitTrimmed drops pieces that are empty after trimming and trims only the space character,
    // so a tab stays. It accepts a multi-character separator, and with an empty separator it
    // returns the whole trimmed text as one piece.
    EXPECT_EQ(splitTrimmed("a,,b", ","), (V{"a", "b"}));
    EXPECT_EQ(splitTrimmed(" a ", ","), (V{"a"}));
    EXPECT_EQ(splitTrimmed("", ","), V{});
    EXPECT_EQ(splitTrimmed("a::b:: c ::", "::"), (V{"a", "b", "c"}));
    EXPECT_EQ(splitTrimmed("a\t, b", ","), (V{"a\t", "b"}));
    EXPECT_EQ(splitTrimmed(" a b ", ""), (V{"a b"}));
    EXPECT_EQ(trimSpaces("  a b  "), "a b");
    EXPECT_EQ(trimSpaces("\ta "), "\ta");
    EXPECT_EQ(trimSpaces("   "), "");
    // Every piece kept, empty ones and the last one too.
    EXPECT_EQ(splitEvery("1-2", '-'), (V{"1", "2"}));
    EXPECT_EQ(splitEvery("a//b/", '/'), (V{"a", "", "b", ""}));
    EXPECT_EQ(splitEvery("", ':'), V{""});
}

TEST(DispatcherUtilTest, PrefixMasks) {
    // A prefix length of 0 gives an all-zero mask, and lengths above 32 saturate at all ones.
    EXPECT_EQ(PrefixLenToMask(0), 0u);
    EXPECT_EQ(PrefixLenToMask(1), 0x80000000u);
    EXPECT_EQ(PrefixLenToMask(24), 0xFFFFFF00u);
    EXPECT_EQ(PrefixLenToMask(32), 0xFFFFFFFFu);
    EXPECT_EQ(PrefixLenToMask(40), 0xFFFFFFFFu);
}

TEST(DispatcherUtilTest, Ipv4TextToHostOrder) {
    EXPECT_EQ(Ipv4ToUint("10.0.0.1"), 0x0A000001u);
    EXPECT_EQ(Ipv4ToUint("255.255.255.255"), 0xFFFFFFFFu);
    // Each invalid text must throw std::invalid_argument with a message starting ipv4_exception: .
    // rfind at position 0 tests that prefix, and ADD_FAILURE records any text that did not throw.
    for (const char* bad : {"10.0.0", "10.0.0.256", "", "::1", "a.b.c.d"}) {
        try {
            Ipv4ToUint(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("ipv4_exception: ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace dispatcher
