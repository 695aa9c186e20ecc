/*
 * Tests groups that each hold many rules of one kind under numeric ids: full, domain, keyword, a
 * simple list tried in add order, and ACAutomatonMatcherGroup, which takes full, domain and
 * keyword rules together and needs build before matching. Each case checks match, which returns
 * every id in the group's own order, against matchAny. A seeded random cross-check builds all
 * groups from shared patterns and compares their results with the single matchers asked one by
 * one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/geosite/acAutomatonMatcherGroup.h"
#include "engine/geosite/domainMatcherGroup.h"
#include "engine/geosite/fullMatcherGroup.h"
#include "engine/geosite/regexMatcher.h"
#include "engine/geosite/simpleMatcherGroup.h"
#include "engine/geosite/substrMatcherGroup.h"

namespace Router {
namespace {

using Ids = MatchIds;

TEST(FullMatcherGroupTest, SamePatternKeepsAddOrder) {
    FullMatcherGroup group;
    // The repeated pattern keeps both ids in add order; matching is exact and case-sensitive.
    group.add(FullMatcher("example.com"), 7);
    group.add(FullMatcher("other.com"), 8);
    group.add(FullMatcher("example.com"), 3);
    EXPECT_EQ(group.match("example.com"), (Ids{7, 3}));
    EXPECT_EQ(group.match("Example.com"), Ids{});
    EXPECT_TRUE(group.matchAny("other.com"));
    EXPECT_FALSE(group.matchAny("a.other.com"));
}

TEST(DomainMatcherGroupTest, LongestPatternFirst) {
    DomainMatcherGroup group;
    group.add(DomainMatcher("example.com"), 1);
    group.add(DomainMatcher("mail.example.com"), 2);
    group.add(DomainMatcher(".dotted.org"), 3);
    group.add(DomainMatcher("example.com"), 4);
    // Longer patterns report first and equal patterns in add order; the leading dot of
    // ".dotted.org" is ignored, the empty pattern 5 matches nothing, and a trailing dot on the
    // name breaks the match.
    group.add(DomainMatcher(""), 5);
    struct Case {
        const char* name;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"mail.example.com", {2, 1, 4}},
        {"x.mail.example.com", {2, 1, 4}},
        {"example.com", {1, 4}},
        {"ample.com", {}},
        {"com", {}},
        {"example.com.", {}},
        {"xexample.com", {}},
        {"dotted.org", {3}},
        {"a.dotted.org", {3}},
        {".example.com", {1, 4}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group.match(c.name), c.ids) << c.name;
        EXPECT_EQ(group.matchAny(c.name), !c.ids.empty()) << c.name;
    }
}

TEST(SubstrMatcherGroupTest, KeywordsAnywhere) {
    SubstrMatcherGroup group;
    group.add(SubstrMatcher("ads"), 1);
    group.add(SubstrMatcher("track"), 2);
    EXPECT_EQ(group.match("adstracker.com"), (Ids{1, 2}));
    // A keyword found twice is reported once; matching is case-sensitive, as "ADS.com" shows.
    EXPECT_EQ(group.match("ads.ads.com"), (Ids{1}));
    EXPECT_EQ(group.match("example.com"), Ids{});
    EXPECT_FALSE(group.matchAny("ADS.com"));

    SubstrMatcherGroup withEmpty;
    // An empty keyword occurs in every name, the empty name included.
    withEmpty.add(SubstrMatcher(""), 9);
    EXPECT_TRUE(withEmpty.matchAny(""));
    EXPECT_TRUE(withEmpty.matchAny("any.name"));
    EXPECT_EQ(withEmpty.match(""), (Ids{9}));

    EXPECT_EQ(SubstrMatcherGroup().match("x"), Ids{});
}

TEST(SimpleMatcherGroupTest, TriesInAddOrder) {
    SimpleMatcherGroup group;
    group.add(std::make_shared<RegexMatcher>("^cdn[0-9]+\\."), 1);
    group.add(std::make_shared<SubstrMatcher>("cdn"), 2);
    // The null entry at id 3 is never reported.
    group.add(nullptr, 3);
    EXPECT_EQ(group.match("cdn7.example.com"), (Ids{1, 2}));
    EXPECT_EQ(group.match("mycdn.example.com"), (Ids{2}));
    EXPECT_TRUE(group.matchAny("cdn1.x"));
    EXPECT_FALSE(group.matchAny("example.com"));
}

class ACAutomatonTest : public ::testing::Test {
protected:
    ACAutomatonMatcherGroup m_group;
};

TEST_F(ACAutomatonTest, KeywordsCompareByCharacterClass) {
    m_group.addSubstrMatcher(SubstrMatcher("Ads"), 1);
    m_group.addSubstrMatcher(SubstrMatcher("a_b"), 2);
    m_group.build();
    struct Case {
        const char* name;
        Ids ids;
    };
    // Letters compare without case, and the test expects '_', '*' and '~' to be interchangeable
    // while '-' is not.
    const std::vector<Case> cases = {
        {"myads.example.org", {1}},
        {"MYADS.EXAMPLE.ORG", {1}},
        {"a*b", {2}},
        {"a~b", {2}},
        {"a-b", {}},
        {"ad.example", {}},
        // Twice in the name, reported once.
        {"ads.ads", {1}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_group.match(c.name), c.ids) << c.name;
        EXPECT_EQ(m_group.matchAny(c.name), !c.ids.empty()) << c.name;
    }
}

TEST_F(ACAutomatonTest, AnchoredDomainAndFullRules) {
    m_group.addDomainMatcher(DomainMatcher("example.com"), 1);
    m_group.addFullMatcher(FullMatcher("a.example.com"), 2);
    m_group.addFullMatcher(FullMatcher("example.com"), 3);
    m_group.addSubstrMatcher(SubstrMatcher("mple"), 4);
    m_group.build();
    struct Case {
        const char* name;
        Ids ids;
    };
    // Full ids come first, then domain, then keyword, e.g. "example.com" gives 3, 1, 4;
    // "example.co" still holds "mple", and "xexample.com" is no subdomain.
    const std::vector<Case> cases = {
        {"example.com", {3, 1, 4}},   {"x.example.com", {1, 4}},
        {"a.example.com", {2, 1, 4}}, {"xexample.com", {4}},
        {"example.co", {4}},          {"exampl.com", {}},
        {".example.com", {1, 4}},     {"com", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_group.match(c.name), c.ids) << c.name;
        EXPECT_EQ(m_group.matchAny(c.name), !c.ids.empty()) << c.name;
    }
}

TEST_F(ACAutomatonTest, EmptyKeywordOccursInEveryName) {
    m_group.addSubstrMatcher(SubstrMatcher(""), 1);
    m_group.addSubstrMatcher(SubstrMatcher("b"), 2);
    m_group.build();
    for (const char* name : {"", "a", "bbb", "a.b.c", "zzzz"}) {
        EXPECT_TRUE(m_group.matchAny(name)) << name;
        const Ids ids = m_group.match(name);
        // The empty keyword is counted exactly once per name; for "ab" the keyword b reports
        // before it.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 1u), 1) << name;
    }
    EXPECT_EQ(m_group.match("ab"), (Ids{2, 1}));
}

TEST(ACAutomatonEmptyTest, NoRulesMatchesNothing) {
    ACAutomatonMatcherGroup group;
    group.build();
    EXPECT_FALSE(group.matchAny(""));
    EXPECT_FALSE(group.matchAny("example.com"));
    EXPECT_EQ(group.match("example.com"), Ids{});
}

// Random rule sets over a tiny alphabet, so that patterns overlap a lot,
// checked against the single matchers one by one.
std::string randomText(std::mt19937& rng, size_t maxLength) {
    // The alphabet includes '.', so patterns form short labels that overlap often; length 0 is
    // possible, giving empty patterns and names.
    static const char alphabet[] = "ab.c";
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, 3);
    std::string text(length(rng), ' ');
    for (char& c : text) {
        c = alphabet[pick(rng)];
    }
    return text;
}

// Groups report ids in their own orders, so both sides are sorted before comparing.
Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(MatcherGroupCrossCheckTest, GroupsAgreeWithSingleMatchers) {
    // A fixed seed keeps every run on the same patterns; id % 3 picks full, domain or keyword for
    // each of the 30 ids.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        FullMatcherGroup full;
        DomainMatcherGroup domain;
        SubstrMatcherGroup substr;
        ACAutomatonMatcherGroup ac;
        std::vector<std::pair<MatcherPtr, uint32_t>> all;
        for (uint32_t id = 1; id <= 30; ++id) {
            const std::string pattern = randomText(rng, 5);
            switch (id % 3) {
                case 0: {
                    auto m = std::make_shared<FullMatcher>(pattern);
                    full.add(*m, id);
                    ac.addFullMatcher(*m, id);
                    all.emplace_back(m, id);
                    break;
                }
                case 1: {
                    // The trie takes patterns the way the list parser hands them
                    // over: no leading dot, no empty labels.
                    if (pattern.empty() || pattern.front() == '.' || pattern.back() == '.' ||
                        pattern.find("..") != std::string::npos) {
                        // continue here skips the rest of this loop pass, so the id goes into no
                        // group and not into all, leaving gaps in the ids.
                        continue;
                    }
                    auto m = std::make_shared<DomainMatcher>(pattern);
                    domain.add(*m, id);
                    ac.addDomainMatcher(*m, id);
                    all.emplace_back(m, id);
                    break;
                }
                default: {
                    auto m = std::make_shared<SubstrMatcher>(pattern);
                    substr.add(*m, id);
                    ac.addSubstrMatcher(*m, id);
                    all.emplace_back(m, id);
                    break;
                }
            }
        }
        ac.build();
        // Names run up to 9 characters, longer than the 5-character patterns, so subdomain and
        // keyword hits occur.
        for (int probe = 0; probe < 200; ++probe) {
            const std::string name = randomText(rng, 9);
            Ids expected;
            // The expected ids come from asking each single matcher on its own.
            for (const auto& [matcher, id] : all) {
                if (matcher->match(name)) {
                    expected.push_back(id);
                }
            }
            // The three separate groups together must find the same ids as the single matchers,
            // and so must the automaton.
            Ids linear = full.match(name);
            for (const Ids& part : {domain.match(name), substr.match(name)}) {
                linear.insert(linear.end(), part.begin(), part.end());
            }
            EXPECT_EQ(sorted(linear), sorted(expected)) << "name " << name;
            EXPECT_EQ(sorted(ac.match(name)), sorted(expected)) << "name " << name;
            EXPECT_EQ(ac.matchAny(name), !expected.empty()) << "name " << name;
            EXPECT_EQ(full.matchAny(name) || domain.matchAny(name) || substr.matchAny(name),
                      !expected.empty())
                << "name " << name;
        }
    }
}

}  // namespace
}  // namespace Router
