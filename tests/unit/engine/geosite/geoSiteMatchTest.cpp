/*
 * Tests GeoSiteMatch, which reads a serialised GeoSiteList from a file, builds a matcher for a
 * country code when addGeoSite names it, and reports which built code matches a domain name. The
 * fixture writes each list into its own temporary directory, and serialise turns Site and Rule
 * values into the protobuf list. Every test runs under four matcher type names with the same
 * expectations, covering rule types, codes, duplicates, skipped rules, releasing and reloading,
 * and unusable files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/geosite/geoSiteMatch.h"
#include "engine/geosite/matcherGroup.h"
#include "proto/geosite.pb.h"

namespace Router {
namespace {

using routercommon::Domain;

// type is a plain int so a test can store values outside Domain::Type, such as 7.
struct Rule {
    int type;
    std::string value;
};

struct Site {
    std::string code;
    std::vector<Rule> rules;
};

// Every domain gets an "ads" attribute, which DuplicateCodes reads back to check that getDomains
// returns the full records.
std::string serialise(const std::vector<Site>& sites) {
    routercommon::GeoSiteList list;
    for (const Site& site : sites) {
        routercommon::GeoSite* entry = list.add_entries();
        entry->set_country_code(site.code);
        for (const Rule& rule : site.rules) {
            Domain* domain = entry->add_domains();
            domain->set_type(static_cast<Domain::Type>(rule.type));
            domain->set_value(rule.value);
            Domain::Attribute* attribute = domain->add_attributes();
            attribute->set_key("ads");
            attribute->set_bool_value(true);
        }
    }
    return list.SerializeAsString();
}

class GeoSiteMatchTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so pattern then holds the new directory's
        // path; the ASSERT stops the test if creation fails.
        char pattern[] = "/tmp/geositeTestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string writeList(const std::string& bytes, const std::string& name = "geosite.dat") {
        const std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string writeSites(const std::vector<Site>& sites) { return writeList(serialise(sites)); }

    // cn has one rule of each of the four types and us a single root domain.
    std::string standardList() {
        return writeSites({
            {"cn",
             {{Domain::RootDomain, "example.cn"},
              {Domain::Full, "a.example.org"},
              {Domain::Plain, "ads"},
              {Domain::Regex, "^x[0-9]+\\.net$"}}},
            {"us", {{Domain::RootDomain, "example.com"}}},
        });
    }

    std::string m_dir;
};

INSTANTIATE_TEST_SUITE_P(MatcherTypes, GeoSiteMatchTest,
                         ::testing::Values("mph", "hybrid", "linear", "other"));

// Root domains match themselves and their subdomains but not "xexample.com"; Full matches only the
// exact name; Plain matches anywhere; the regex is anchored, so "x12.net.cn" misses. code starts
// as "stale" to show that a miss resets it to "".
TEST_P(GeoSiteMatchTest, ClassifiesNamesByCode) {
    GeoSiteMatch geo(GetParam(), standardList());
    EXPECT_TRUE(geo.addGeoSite("cn"));
    EXPECT_TRUE(geo.addGeoSite("us"));
    struct Case {
        const char* name;
        bool matched;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"mail.example.cn", true, "cn"},   {"example.cn", true, "cn"},  {"a.example.org", true, "cn"},
        {"adsrv.example.net", true, "cn"}, {"x12.net", true, "cn"},     {"a.example.com", true, "us"},
        {"example.com", true, "us"},       {"example.net", false, ""},  {"b.a.example.org", false, ""},
        {"x12.net.cn", false, ""},         {"xexample.com", false, ""}, {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string code = "stale";
        EXPECT_EQ(geo.match(c.name, code), c.matched) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(geo.match(c.name), c.matched) << c.name;
    }
}

TEST_P(GeoSiteMatchTest, CodesCompareByteForByte) {
    GeoSiteMatch geo(GetParam(), standardList());
    // Upper-case CN is not in the list: addGeoSite still returns true but builds no matcher, so cn
    // names stay unmatched; an empty code returns false.
    EXPECT_TRUE(geo.addGeoSite("CN"));
    EXPECT_EQ(geo.indexMatcher("CN"), nullptr);
    EXPECT_FALSE(geo.match("mail.example.cn"));
    EXPECT_FALSE(geo.addGeoSite(""));
}

TEST_P(GeoSiteMatchTest, AddingACodeTwiceBuildsOnce) {
    GeoSiteMatch geo(GetParam(), standardList());
    ASSERT_TRUE(geo.addGeoSite("cn"));
    const auto first = geo.indexMatcher("cn");
    ASSERT_NE(first, nullptr);
    // Four rules in cn give four entries; the second add returns the same pointer, so nothing is
    // rebuilt.
    EXPECT_EQ(first->size(), 4u);
    EXPECT_TRUE(geo.addGeoSite("cn"));
    EXPECT_EQ(geo.indexMatcher("cn"), first);
}

TEST_P(GeoSiteMatchTest, RulesThatCannotBecomeMatchersAreSkipped) {
    GeoSiteMatch geo(
        GetParam(),
        writeSites({
            {"bad", {{Domain::RootDomain, "bad host.com"}, {Domain::RootDomain, "caf\xC3\xA9.fr"}}},
            {"mixed",
             {{Domain::Regex, "(unclosed"},
              {7, "seven.com"},
              {Domain::RootDomain, "Good.COM"},
              {Domain::RootDomain, ""}}},
        }));
    geo.addGeoSites({"bad", "mixed"});
    ASSERT_NE(geo.indexMatcher("bad"), nullptr);
    EXPECT_EQ(geo.indexMatcher("bad")->size(), 0u);
    ASSERT_NE(geo.indexMatcher("mixed"), nullptr);
    EXPECT_EQ(geo.indexMatcher("mixed")->size(), 1u);
    std::string code;
    EXPECT_TRUE(geo.match("www.good.com", code));
    EXPECT_EQ(code, "mixed");
    EXPECT_FALSE(geo.match("seven.com"));
    EXPECT_FALSE(geo.match("bad host.com"));
}

TEST_P(GeoSiteMatchTest, ReleasedListKeepsBuiltCodes) {
    GeoSiteMatch geo(GetParam(), standardList());
    ASSERT_TRUE(geo.addGeoSite("cn"));
    ASSERT_EQ(geo.getDomains("us").size(), 1u);
    // Releasing keeps built codes working but makes unbuilt ones unavailable, and getDomains finds
    // nothing afterwards; a second release is accepted.
    geo.releaseGeoSiteList();
    EXPECT_FALSE(geo.addGeoSite("us"));
    EXPECT_TRUE(geo.getDomains("us").empty());
    EXPECT_TRUE(geo.match("mail.example.cn"));
    EXPECT_FALSE(geo.match("a.example.com"));
    geo.releaseGeoSiteList();

    // A later load reads a fresh list.
    geo.loadGeoSiteList(standardList());
    EXPECT_TRUE(geo.addGeoSite("us"));
    EXPECT_TRUE(geo.match("a.example.com"));

    // removeGeoSite returns how many codes it dropped: 1, then 0 once us is gone.
    EXPECT_EQ(geo.removeGeoSite("us"), 1u);
    EXPECT_EQ(geo.removeGeoSite("us"), 0u);
    EXPECT_FALSE(geo.match("a.example.com"));
    geo.clear();
    EXPECT_FALSE(geo.match("mail.example.cn"));
}

TEST_P(GeoSiteMatchTest, DuplicateCodes) {
    GeoSiteMatch geo(GetParam(), writeSites({
                                     {"dup", {}},
                                     {"dup", {{Domain::Full, "one.com"}, {Domain::Plain, "kw"}}},
                                     {"dup", {{Domain::Full, "two.com"}}},
                                 }));
    // getDomains joins the rules of every entry named dup in file order, the empty first entry
    // adding none.
    const auto domains = geo.getDomains("dup");
    ASSERT_EQ(domains.size(), 3u);
    EXPECT_EQ(domains[0]->value(), "one.com");
    EXPECT_EQ(domains[1]->value(), "kw");
    EXPECT_EQ(domains[2]->value(), "two.com");
    EXPECT_EQ(domains[1]->attributes(0).key(), "ads");
    EXPECT_TRUE(geo.getDomains("").empty());
    EXPECT_TRUE(geo.getDomains("none").empty());

    EXPECT_TRUE(geo.addGeoSite("dup"));
    // The built matcher takes one.com but not two.com, so building does not use every entry that
    // getDomains returns.
    EXPECT_TRUE(geo.match("one.com"));
    EXPECT_FALSE(geo.match("two.com"));
}

TEST_P(GeoSiteMatchTest, UnusableFilesLeaveNoSites) {
    const std::string good = serialise({{"cn", {{Domain::RootDomain, "example.cn"}}}});
    std::string badUtf8 = serialise({{"c\xff", {{Domain::RootDomain, "example.cn"}}}});
    // Each path is missing, a directory, empty, or holds bytes that do not parse as a whole list;
    // cutting three bytes off a good list or appending one byte is enough to reject it.
    const std::vector<std::string> paths = {
        m_dir + "/missing.dat",
        writeList("", "empty.dat"),
        writeList(good.substr(0, good.size() - 3), "truncated.dat"),
        writeList(std::string("\x0a\xff\xff\xff\xff\x0f", 6), "length.dat"),
        writeList(good + "\xff", "trailing.dat"),
        writeList(badUtf8, "utf8.dat"),
        m_dir,
    };
    for (const std::string& path : paths) {
        GeoSiteMatch geo(GetParam(), path);
        EXPECT_FALSE(geo.addGeoSite("cn")) << path;
        EXPECT_FALSE(geo.match("example.cn")) << path;
        EXPECT_TRUE(geo.getDomains("cn").empty()) << path;
    }
}

TEST_P(GeoSiteMatchTest, ConstructedWithoutAList) {
    GeoSiteMatch geo(GetParam());
    EXPECT_FALSE(geo.addGeoSite("cn"));
    int calls = 0;
    // The callback has a printf-style signature; a valid load is expected to call it zero times.
    geo.setCallback([&calls](const char*, va_list) { ++calls; });
    geo.loadGeoSiteList(standardList());
    EXPECT_TRUE(geo.addGeoSite("cn"));
    EXPECT_TRUE(geo.match("x1.net"));
    EXPECT_EQ(calls, 0);
}

TEST(GeoSiteSharedTest, ProcessWideInstance) {
    // The shared instance starts null in this process, and the test resets it so later tests find
    // it null again.
    EXPECT_EQ(dispatcher::g_geoSiteMatch, nullptr);
    dispatcher::g_geoSiteMatch = std::make_shared<GeoSiteMatch>("mph");
    EXPECT_FALSE(dispatcher::g_geoSiteMatch->match("a.com"));
    dispatcher::g_geoSiteMatch.reset();
}

TEST(GeoSiteProtoTest, DomainTypeNames) {
    EXPECT_EQ(Domain::Type_Name(Domain::Plain), "Plain");
    EXPECT_EQ(Domain::Type_Name(Domain::Regex), "Regex");
    EXPECT_EQ(Domain::Type_Name(Domain::RootDomain), "RootDomain");
    EXPECT_EQ(Domain::Type_Name(Domain::Full), "Full");
    Domain::Type type{};
    EXPECT_TRUE(Domain::Type_Parse("RootDomain", &type));
    // Type_Parse maps the name to the enum number that serialised lists store, 2 for RootDomain.
    EXPECT_EQ(type, 2);
}

}  // namespace
}  // namespace Router
