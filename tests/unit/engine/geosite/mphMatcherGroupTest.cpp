/*
 * Exercises MphMatcherGroup, which gathers full and domain rules with their ids, is built once
 * with build(), and then answers lookups. match() returns every id whose rule fits a name, and
 * matchAny() says whether any does. The tests pin the order of returned ids, the lowering of
 * patterns but not of names, empty and unbuilt groups, and the table sizes build chooses. They
 * also check that every key is found in a large table and in a deliberately colliding one, pin the
 * rolling and Murmur hashes, and compare the group with the single matchers on random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/geosite/mphMatcherGroup.h"

namespace Router {
namespace {

using Ids = MatchIds;

TEST(MphMatcherGroupTest, TailsFromLongestToShortest) {
    MphMatcherGroup group;
    group.addFullMatcher(FullMatcher("example.com"), 1);
    group.addDomainMatcher(DomainMatcher("example.com"), 2);
    group.addDomainMatcher(DomainMatcher("b.example.com"), 3);
    group.addDomainMatcher(DomainMatcher("example.com"), 4);
    // Ids come from the longest matching tail first. In the example.com row the full rule's id 1
    // comes before the domain ids 2 and 4, which keep their insertion order, so a.b.example.com
    // gives 3, 2, 4.
    ASSERT_TRUE(group.build());
    struct Case {
        const char* name;
        Ids ids;
    };
    // .example.com counts as lying under example.com, so it gets both domain ids but not the full
    // one; com and the empty name match nothing.
    const std::vector<Case> cases = {
        {"a.b.example.com", {3, 2, 4}},
        {"example.com", {1, 2, 4}},
        {"b.example.com", {3, 2, 4}},
        {"xexample.com", {}},
        {"example.com.", {}},
        {".example.com", {2, 4}},
        {"com", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group.match(c.name), c.ids) << c.name;
        EXPECT_EQ(group.matchAny(c.name), !c.ids.empty()) << c.name;
    }
}

TEST(MphMatcherGroupTest, ExactRuleWithLeadingDotMatchesOnlyItself) {
    MphMatcherGroup group;
    // A full rule with a leading dot matches only the name .ab itself, while the domain rule ab
    // also takes .ab as a name under it.
    group.addFullMatcher(FullMatcher(".ab"), 1);
    group.addDomainMatcher(DomainMatcher("ab"), 2);
    group.build();
    EXPECT_EQ(group.match("x.ab"), (Ids{2}));
    EXPECT_EQ(group.match(".ab"), (Ids{1, 2}));
    // A default-constructed group that was never built answers false instead of failing.
    EXPECT_FALSE(MphMatcherGroup().matchAny(".ab"));
}

TEST(MphMatcherGroupTest, PatternsAreLoweredNamesAreNot) {
    MphMatcherGroup group;
    // The pattern is lowered when it is added, and lookups do not lower the name, so the
    // mixed-case name no longer matches.
    group.addFullMatcher(FullMatcher("Example.COM"), 1);
    group.build();
    EXPECT_TRUE(group.matchAny("example.com"));
    EXPECT_FALSE(group.matchAny("Example.COM"));
}

TEST(MphMatcherGroupTest, EmptyGroupAndEmptyPattern) {
    MphMatcherGroup empty;
    empty.build();
    EXPECT_FALSE(empty.matchAny(""));
    EXPECT_FALSE(empty.matchAny("example.com"));
    EXPECT_EQ(empty.match(""), Ids{});

    MphMatcherGroup unbuilt;
    EXPECT_FALSE(unbuilt.matchAny("example.com"));

    MphMatcherGroup withEmpty;
    // An empty full pattern is a real key. It matches only the empty name, and its presence makes
    // neither x nor a name under a.com match.
    withEmpty.addFullMatcher(FullMatcher(""), 5);
    withEmpty.addFullMatcher(FullMatcher("a.com"), 6);
    withEmpty.build();
    EXPECT_EQ(withEmpty.match(""), (Ids{5}));
    EXPECT_FALSE(withEmpty.matchAny("x"));
    EXPECT_FALSE(withEmpty.matchAny("b.a.com"));
}

TEST(MphMatcherGroupTest, TableSizes) {
    struct Case {
        size_t keys;
        size_t level0;
        size_t level1;
    };
    // The expected sizes fit two rules. level1 is the smallest power of two not below the key
    // count, with at least one slot, and level0 is a quarter of level1, also at least one. So 3
    // keys give 4 and 1, and 100000 keys give 131072 and 32768.
    for (const Case& c : std::vector<Case>{{0, 1, 1}, {3, 1, 4}, {100000, 32768, 131072}}) {
        MphMatcherGroup group;
        for (size_t i = 0; i < c.keys; ++i) {
            group.addFullMatcher(FullMatcher("k" + std::to_string(i)), static_cast<uint32_t>(i + 1));
        }
        group.build();
        EXPECT_EQ(group.level0Size(), c.level0) << c.keys;
        EXPECT_EQ(group.level1Size(), c.level1) << c.keys;
        EXPECT_EQ(group.keyCount(), c.keys);
    }
}

TEST(MphMatcherGroupTest, EveryKeyIsFoundInALargeTable) {
    // A power-of-two key count fills level1 to its last slot.
    MphMatcherGroup group;
    const size_t count = 1 << 14;
    for (size_t i = 0; i < count; ++i) {
        group.addFullMatcher(FullMatcher("host" + std::to_string(i) + ".example"),
                             static_cast<uint32_t>(i + 1));
    }
    group.build();
    ASSERT_EQ(group.level1Size(), count);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "host" + std::to_string(i) + ".example";
        // ASSERT stops at the first key that is missing, so one fault does not flood the output
        // with 16384 failures.
        ASSERT_EQ(group.match(name), (Ids{static_cast<uint32_t>(i + 1)})) << name;
    }
    // host16384.example is one past the last key added, so it must match nothing.
    EXPECT_FALSE(group.matchAny("host" + std::to_string(count) + ".example"));
}

TEST(MphMatcherGroupTest, HashesFollowTheirDefinitions) {
    // The rolling hash of c followed by t is c + 16777619 * hash(t).
    const uint32_t tail = rollingHash(0, "example.com");
    // With the tail example.com, the hash of xexample.com must be 'x' plus 16777619 times the
    // tail's hash, with the arithmetic wrapping modulo 2^32 in uint32_t.
    EXPECT_EQ(rollingHash(0, "xexample.com"), static_cast<uint32_t>('x') + 16777619u * tail);
    // A lone 0xFF byte gives 0xFFFFFFFF, which is what the definition yields if the byte is added
    // as the signed char -1 and the empty tail contributes 0.
    EXPECT_EQ(rollingHash(0, "\xff"), 0xFFFFFFFFu);
    // MurmurHash3 x86_32 reference values.
    EXPECT_EQ(murmurHash(0, ""), 0u);
    EXPECT_EQ(murmurHash(1, ""), 0x514E28B7u);
    EXPECT_EQ(murmurHash(0, "hello"), 0x248BFA47u);
    EXPECT_EQ(murmurHash(0, "The quick brown fox jumps over the lazy dog"), 0x2E4FF723u);
}

TEST(MphMatcherGroupTest, CollidingKeysStillMatch) {
    // 200 keys whose rolling hashes share their low six bits all fall into
    // one of the 64 buckets: far more than a bucket holds in an honest list.
    // The build must finish and keep every key reachable.
    MphMatcherGroup group;
    std::vector<std::string> keys;
    // Candidates k0, k1 and so on are scanned until 200 have their low six bits at zero. About one
    // in 64 qualifies, so roughly 12800 names are tried.
    for (uint32_t i = 0; keys.size() < 200; ++i) {
        std::string key = "k" + std::to_string(i);
        if ((rollingHash(0, key) & 0x3F) == 0) {
            keys.push_back(key);
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        group.addFullMatcher(FullMatcher(keys[i]), static_cast<uint32_t>(i + 1));
    }
    group.build();
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(group.match(keys[i]), (Ids{static_cast<uint32_t>(i + 1)})) << keys[i];
    }
    // k-1 can never be among the keys, because the counter is unsigned and the names start at k0.
    EXPECT_FALSE(group.matchAny("k-1"));
}

TEST(MphMatcherGroupTest, AgreesWithSingleMatchers) {
    // A fixed seed makes every run draw the same patterns and names, so a failure repeats.
    std::mt19937 rng(7);
    static const char alphabet[] = "abAB.";
    auto text = [&rng](size_t maxLength) {
        std::string s(std::uniform_int_distribution<size_t>(1, maxLength)(rng), ' ');
        for (char& c : s) {
            // The distribution stops at index 4, so only the five visible characters of alphabet
            // are drawn and its terminating NUL never is.
            c = alphabet[std::uniform_int_distribution<int>(0, 4)(rng)];
        }
        return s;
    };
    auto lower = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    for (int round = 0; round < 30; ++round) {
        MphMatcherGroup group;
        std::vector<std::pair<MatcherPtr, uint32_t>> reference;
        for (uint32_t id = 1; id <= 40; ++id) {
            const std::string pattern = text(5);
            // Even ids become full rules and odd ids domain rules. The reference matcher gets the
            // lowered pattern because the group lowers patterns when they are added, while names
            // stay as drawn.
            if (id % 2 == 0) {
                group.addFullMatcher(FullMatcher(pattern), id);
                reference.emplace_back(std::make_shared<FullMatcher>(lower(pattern)), id);
            } else if (pattern.front() != '.') {
                // A leading dot makes a domain rule behave like the one without
                // it, as in the label trie; the single matcher differs there.
                group.addDomainMatcher(DomainMatcher(pattern), id);
                reference.emplace_back(std::make_shared<DomainMatcher>(lower(pattern)), id);
            }
        }
        group.build();
        for (int probe = 0; probe < 300; ++probe) {
            const std::string name = text(9);
            Ids expected;
            for (const auto& [matcher, id] : reference) {
                if (matcher->match(name)) {
                    expected.push_back(id);
                }
            }
            Ids got = group.match(name);
            // The group orders ids by tail length, not by id, while expected is filled in
            // ascending id order, so got is sorted before the comparison.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << name;
            EXPECT_EQ(group.matchAny(name), !expected.empty()) << name;
        }
    }
}

}  // namespace
}  // namespace Router
