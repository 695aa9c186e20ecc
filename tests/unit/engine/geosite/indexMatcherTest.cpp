/*
 * Runs the same typed tests over the linear and mph index matchers: ids count from 1 in add order,
 * a null matcher gets 0, match lists ids grouped by matcher kind, and matchers whose reported kind
 * is not their class are tried one by one. A last test records where the two differ on letter
 * case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/geosite/linearIndexMatcher.h"
#include "engine/geosite/mphIndexMatcher.h"
#include "engine/geosite/regexMatcher.h"

namespace Router {
namespace {

using Ids = MatchIds;

// A matcher that claims a kind without being that kind's class.
class OddMatcher : public IMatcher {
public:
    // Reports any kind but matches only the exact name "odd", so an index that handled it by its
    // kind's pattern rules would give different results.
    explicit OddMatcher(MatcherType type) : m_type(type) {}
    MatcherType type() const override { return m_type; }
    std::string pattern() const override { return "odd"; }
    std::string toString() const override { return "odd"; }
    bool match(std::string_view name) const override { return name == "odd"; }

private:
    MatcherType m_type;
};

template <typename T>
class IndexMatcherTest : public ::testing::Test {
protected:
    T m_index;
};

using Implementations = ::testing::Types<LinearIndexMatcher, MphIndexMatcher>;
TYPED_TEST_SUITE(IndexMatcherTest, Implementations);

TYPED_TEST(IndexMatcherTest, IdsFollowAddOrder) {
    EXPECT_EQ(this->m_index.size(), 0u);
    EXPECT_EQ(this->m_index.add(std::make_shared<RegexMatcher>("x")), 1u);
    EXPECT_EQ(this->m_index.add(std::make_shared<FullMatcher>("a.com")), 2u);
    EXPECT_EQ(this->m_index.add(std::make_shared<SubstrMatcher>("k")), 3u);
    EXPECT_EQ(this->m_index.add(nullptr), 0u);
    EXPECT_EQ(this->m_index.size(), 3u);
    EXPECT_TRUE(this->m_index.build());
}

TYPED_TEST(IndexMatcherTest, GroupsInTheirOrder) {
    this->m_index.add(std::make_shared<DomainMatcher>("example.com"));
    this->m_index.add(std::make_shared<SubstrMatcher>("ads"));
    this->m_index.add(std::make_shared<RegexMatcher>("^cdn[0-9]+\\."));
    this->m_index.add(std::make_shared<FullMatcher>("ads.example.com"));
    this->m_index.build();
    struct Case {
        const char* name;
        Ids ids;
    };
    // For "ads.example.com" the full rule 4 comes first, then domain 1, then keyword 2, so results
    // follow kind order, not add order; the regex 3 comes last for "cdn7.example.com".
    const std::vector<Case> cases = {
        {"ads.example.com", {4, 1, 2}},
        {"cdn7.example.com", {1, 3}},
        {"cdn7.other.org", {3}},
        {"other.org", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(this->m_index.match(c.name), c.ids) << c.name;
        EXPECT_EQ(this->m_index.matchAny(c.name), !c.ids.empty()) << c.name;
    }
}

TYPED_TEST(IndexMatcherTest, EmptyMatchesNothing) {
    this->m_index.build();
    EXPECT_FALSE(this->m_index.matchAny(""));
    EXPECT_FALSE(this->m_index.matchAny("example.com"));
    EXPECT_EQ(this->m_index.match("example.com"), Ids{});
}

TYPED_TEST(IndexMatcherTest, KindWithoutItsClassIsTriedOneByOne) {
    this->m_index.add(std::make_shared<OddMatcher>(MatcherType::Full));
    this->m_index.add(std::make_shared<OddMatcher>(MatcherType::Domain));
    this->m_index.add(std::make_shared<OddMatcher>(MatcherType::Substr));
    this->m_index.add(std::make_shared<OddMatcher>(static_cast<MatcherType>(9)));
    this->m_index.build();
    // All four, including the out-of-range kind 9, match "odd" through their own match; "odd.com"
    // misses, though a domain or keyword rule for "odd" would take it.
    EXPECT_EQ(this->m_index.match("odd"), (Ids{1, 2, 3, 4}));
    EXPECT_FALSE(this->m_index.matchAny("odd.com"));
}

TEST(IndexMatcherDifferenceTest, CaseHandlingDiffers) {
    LinearIndexMatcher linear;
    MphIndexMatcher mph;
    for (IIndexMatcher* index : std::vector<IIndexMatcher*>{&linear, &mph}) {
        index->add(std::make_shared<FullMatcher>("Example.COM"));
        index->add(std::make_shared<SubstrMatcher>("Ads"));
        index->build();
    }
    struct Case {
        const char* name;
        bool linear;
        bool mph;
    };
    // Linear compares exactly, while mph takes "example.com" but not "Example.COM" for the full
    // rule and finds "Ads" in both spellings of the name.
    const std::vector<Case> cases = {
        {"Example.COM", true, false},
        {"example.com", false, true},
        {"myads.net", false, true},
        {"myAds.net", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linear.matchAny(c.name), c.linear) << c.name;
        EXPECT_EQ(mph.matchAny(c.name), c.mph) << c.name;
    }
}

}  // namespace
}  // namespace Router
