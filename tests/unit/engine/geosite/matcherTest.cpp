/*
 * Pins down how the single geosite matchers and their helpers behave. FullMatcher, DomainMatcher,
 * SubstrMatcher and RegexMatcher are checked through match(), type(), pattern() and toString().
 * Further tests cover invalid and runaway regexes, how normalizeDomain lowers or rejects names,
 * how makeMatcher refuses unusable rules, and hasPrefix and hasSuffix. Most tests are tables run
 * in one loop, and each failure message names the rule text or input so the failing row can be
 * found.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/geosite/matcher.h"
#include "engine/geosite/matcherFactory.h"
#include "engine/geosite/regexMatcher.h"

namespace Router {
namespace {

// One table row: a shared matcher, the name passed to match(), and the answer it must give.
struct MatchCase {
    MatcherPtr matcher;
    const char* name;
    bool expected;
};

TEST(MatcherTest, SingleMatchersByKind) {
    auto full = std::make_shared<FullMatcher>("example.com");
    auto domain = std::make_shared<DomainMatcher>("example.com");
    auto substr = std::make_shared<SubstrMatcher>("ads");
    auto emptySubstr = std::make_shared<SubstrMatcher>("");
    auto anchored = std::make_shared<RegexMatcher>("^ads\\.");
    auto loose = std::make_shared<RegexMatcher>("ads");
    // The full, domain and keyword matchers all compare case-sensitively, as the Example.com,
    // EXAMPLE.COM and ADS rows show. A domain rule needs the name to equal it or to end with a dot
    // followed by it, so xexample.com and a trailing dot fail. An empty keyword matches any name,
    // even the empty one. A regex is searched anywhere in the name unless it is anchored, so the
    // loose ads pattern hits bads.example.com.
    const std::vector<MatchCase> cases = {
        {full, "example.com", true},
        {full, "a.example.com", false},
        {full, "Example.com", false},
        {domain, "example.com", true},
        {domain, "a.b.example.com", true},
        {domain, "example.com.", false},
        {domain, "xexample.com", false},
        {domain, "mailexample.com", false},
        {domain, "example.co", false},
        {domain, "EXAMPLE.COM", false},
        {domain, "", false},
        {substr, "myads.example.org", true},
        {substr, "ad.example.org", false},
        {substr, "ADS.example", false},
        {emptySubstr, "", true},
        {emptySubstr, "anything", true},
        {anchored, "ads.example.com", true},
        {anchored, "bads.example.com", false},
        {loose, "bads.example.com", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.matcher->match(c.name), c.expected) << c.matcher->toString() << " on " << c.name;
    }
}

TEST(MatcherTest, KindsPatternsAndRuleTexts) {
    const std::vector<std::pair<MatcherPtr, std::pair<MatcherType, const char*>>> cases = {
        {std::make_shared<FullMatcher>("a.com"), {MatcherType::Full, "full:a.com"}},
        {std::make_shared<DomainMatcher>("example.com"), {MatcherType::Domain, "domain:example.com"}},
        {std::make_shared<SubstrMatcher>("ads"), {MatcherType::Substr, "keyword:ads"}},
        {std::make_shared<RegexMatcher>("(a|b)\\.com"), {MatcherType::Regex, "regex:(a|b)\\.com"}},
    };
    for (const auto& [matcher, expected] : cases) {
        EXPECT_EQ(matcher->type(), expected.first);
        EXPECT_EQ(matcher->toString(), expected.second);
        // Rebuilds the expected rule text from its prefix, up to and including the colon, plus
        // pattern(). This shows toString is exactly that prefix followed by the pattern, with the
        // regex row keeping its backslash.
        EXPECT_EQ(expected.second,
                  std::string(expected.second).substr(0, std::string(expected.second).find(':') + 1) +
                      matcher->pattern());
    }
    // The numeric values of MatcherType are pinned at 0 to 3, and the factory test below casts 7
    // to get a kind outside them.
    EXPECT_EQ(static_cast<int>(MatcherType::Full), 0);
    EXPECT_EQ(static_cast<int>(MatcherType::Domain), 1);
    EXPECT_EQ(static_cast<int>(MatcherType::Substr), 2);
    EXPECT_EQ(static_cast<int>(MatcherType::Regex), 3);
}

TEST(MatcherTest, BadRegexIsRefusedAtConstruction) {
    // An unbalanced group and a reversed character range both throw from the constructor, not at
    // match time.
    EXPECT_THROW(RegexMatcher("(unclosed"), boost::regex_error);
    EXPECT_THROW(RegexMatcher("[z-a]"), boost::regex_error);
}

TEST(MatcherTest, RegexThatExhaustsTheMatcherIsANonMatch) {
    // Catastrophic backtracking makes Boost give up with an exception; a
    // lookup must answer, not throw.
    RegexMatcher heavy("(a*)*b");
    const std::string name(4096, 'a');
    // result starts true, so if match threw before the assignment ran, EXPECT_FALSE fails as well
    // as EXPECT_NO_THROW; the 4096-character name holds no b at all.
    bool result = true;
    EXPECT_NO_THROW(result = heavy.match(name));
    EXPECT_FALSE(result);
}

TEST(MatcherTest, NormalizeDomain) {
    // Valid names come back lowered, and an ASCII xn-- label passes untouched. A name with an
    // underscore, a space, a non-ASCII byte or an asterisk gives the empty string, and so does an
    // empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Example.COM", "example.com"},
        {"example.com", "example.com"},
        {"xn--fiqs8s.cn", "xn--fiqs8s.cn"},
        {"ex_ample.com", ""},
        {"a b.com", ""},
        {" ", ""},
        {"caf\xC3\xA9.com", ""},
        {"", ""},
        {"a*.com", ""},
        {"A-1.B", "a-1.b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalizeDomain(in), out) << in;
    }
}

TEST(MatcherTest, FactoryRefusesUnusableRules) {
    struct Case {
        MatcherType kind;
        const char* text;
        const char* rule;  // toString of the result, "" for none
    };
    // Full rules keep their case, so A.com stays as written. Domain rules go through
    // normalizeDomain and are dropped when it returns empty. An empty keyword is still a rule. An
    // invalid regex yields null instead of throwing, and the unknown kind 7 yields null.
    const std::vector<Case> cases = {
        {MatcherType::Full, "A.com", "full:A.com"},
        {MatcherType::Domain, "Example.COM", "domain:example.com"},
        {MatcherType::Domain, "bad host", ""},
        {MatcherType::Domain, "", ""},
        {MatcherType::Substr, "", "keyword:"},
        {MatcherType::Regex, "^a+$", "regex:^a+$"},
        {MatcherType::Regex, "(unclosed", ""},
        {static_cast<MatcherType>(7), "x", ""},
    };
    for (const auto& c : cases) {
        const MatcherPtr matcher = makeMatcher(c.kind, c.text);
        // A null result is compared as the empty rule text, so refusals and accepted rules fit in
        // one table.
        EXPECT_EQ(matcher ? matcher->toString() : "", c.rule) << c.text;
    }
}

TEST(MatcherTest, PrefixAndSuffix) {
    // Both checks are case-sensitive. An empty prefix or suffix matches any text, and a text
    // shorter than the suffix, such as com against .com, does not.
    EXPECT_TRUE(hasPrefix("domain:a.com", "domain:"));
    EXPECT_TRUE(hasPrefix("x", ""));
    EXPECT_FALSE(hasPrefix("dom", "domain:"));
    EXPECT_FALSE(hasPrefix("Domain:a", "domain:"));
    EXPECT_TRUE(hasSuffix("a.example.com", ".com"));
    EXPECT_FALSE(hasSuffix("com", ".com"));
    EXPECT_TRUE(hasSuffix("", ""));
}

}  // namespace
}  // namespace Router
