// DNS rules of a game: the parent walk, request and response tables, GeoSite
// codes through a real list file, the default and the matcher's lifetime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dnsManager.h"
#include "proto/geosite.pb.h"

namespace hxproxy {
namespace {

using routercommon::Domain;

// addDomain with this key in the request table sets the default action that getDefaultAction
// returns and unmatched names fall back to.
constexpr const char* kDefaultKey = "new_default_dns_match_string";

// A lookup result: the tag found and whether matchDomain reported falling back to the default.
struct Answer {
    std::string tag;
    bool usedDefault;
};

Answer match(DnsManager& manager, const std::string& name, bool isRequest) {
    // Starts false because matchDomain only ever sets the flag and never clears it (see
    // UsedDefaultIsNeverCleared).
    bool usedDefault = false;
    std::string tag = manager.matchDomain(name, isRequest, usedDefault);
    return {tag, usedDefault};
}

// A list file with "cn" (example.cn and its subdomains, the full name
// a.example.org) and "us" (example.us), written by the test.
class GeoSiteList {
public:
    GeoSiteList() {
        // mkdtemp replaces the trailing Xs in place, and the directory and list file are removed
        // again in the destructor.
        char pattern[] = "/tmp/dnsManagerTestXXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        routercommon::GeoSiteList list;
        add(list, "cn", {{Domain::RootDomain, "example.cn"}, {Domain::Full, "a.example.org"}});
        add(list, "us", {{Domain::RootDomain, "example.us"}});
        m_path = m_dir + "/geosite.dat";
        // The temporary stream is closed at the end of this statement, so later readers see the
        // whole serialized list.
        std::ofstream(m_path, std::ios::binary) << list.SerializeAsString();
    }
    ~GeoSiteList() { std::filesystem::remove_all(m_dir); }

    const std::string& path() const { return m_path; }
    // Reads the whole file, so a test can compare its contents before and after a load.
    std::string bytes() const {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    // Appends one GeoSite entry with its code and one Domain per (type, value) pair.
    static void add(routercommon::GeoSiteList& list, const std::string& code,
                    const std::vector<std::pair<Domain::Type, std::string>>& rules) {
        routercommon::GeoSite* site = list.add_entries();
        site->set_country_code(code);
        for (const auto& [type, value] : rules) {
            Domain* domain = site->add_domains();
            domain->set_type(type);
            domain->set_value(value);
        }
    }

    std::string m_dir;
    std::string m_path;
};

TEST(DnsManagerTest, ParentWalkCoversSubdomainsOnlyAtLabelBoundaries) {
    DnsManager manager;
    // The walk drops one label at a time. For a.b.example.com it tries a.b.example.com, then
    // b.example.com, then example.com, which answers local. badexample.com has no boundary before
    // example.com, so only the com entry covers it.
    manager.addDomain("example.com", "local", true);
    manager.addDomain("com", "cn2", true);
    manager.addDomain("deep.a.example.com", "block", true);

    const struct {
        const char* name;
        const char* tag;
    } cases[] = {
        {"example.com", "local"},
        {"a.example.com", "local"},
        {"a.b.example.com", "local"},
        {"deep.a.example.com", "block"},
        {"x.deep.a.example.com", "block"},
        {"badexample.com", "cn2"},  // not a subdomain: only the com rule covers it
        {"other.com", "cn2"},
        {"com", "cn2"},
        {"example.com.cn", ""},  // a longer name, not a parent
        {"Example.COM", ""},     // bytes compare: case matters
        {"example.com.", ""},    // no trailing-dot handling
        {"", ""},
        {"..", ""},
        {"a..example.com", "local"},  // the walk passes ".example.com", then "example.com"
    };
    for (const auto& c : cases) {
        Answer answer = match(manager, c.name, true);
        EXPECT_EQ(answer.tag, c.tag) << c.name;
        // No default is set in this test, so usedDefault should be true exactly when no entry
        // matched and the tag is empty.
        EXPECT_EQ(answer.usedDefault, std::string(c.tag).empty()) << c.name;
    }
}

TEST(DnsManagerTest, RequestAndResponseTablesAreIndependent) {
    DnsManager manager;
    manager.addDomain("example.com", "local", true);
    // The same name can hold a different tag in the response table without touching the request
    // entry.
    manager.addDomain("example.com", "tunnel", false);
    manager.addDomain("only-response.net", "block", false);

    EXPECT_EQ(match(manager, "a.example.com", true).tag, "local");
    EXPECT_EQ(match(manager, "a.example.com", false).tag, "tunnel");
    EXPECT_EQ(match(manager, "only-response.net", false).tag, "block");
    EXPECT_EQ(match(manager, "only-response.net", true).tag, "");

    // The last call for a domain wins.
    manager.addDomain("example.com", "cn2", true);
    EXPECT_EQ(match(manager, "example.com", true).tag, "cn2");
    EXPECT_EQ(match(manager, "example.com", false).tag, "tunnel");
}

TEST(DnsManagerTest, DefaultComesFromTheRequestTableForBothKinds) {
    DnsManager manager;
    EXPECT_EQ(manager.getDefaultAction(), "");
    // With no default stored, an unmatched name gets an empty tag but is still flagged as using
    // the default.
    Answer none = match(manager, "unknown.org", false);
    EXPECT_EQ(none.tag, "");
    EXPECT_TRUE(none.usedDefault);

    manager.addDomain(kDefaultKey, "tunnel", true);
    EXPECT_EQ(manager.getDefaultAction(), "tunnel");
    // The default is read from the request table even for response lookups.
    for (bool isRequest : {true, false}) {
        Answer answer = match(manager, "unknown.org", isRequest);
        EXPECT_EQ(answer.tag, "tunnel");
        EXPECT_TRUE(answer.usedDefault);
    }
    // A default written into the response table is no default.
    DnsManager responseOnly;
    // The key only acts as the default in the request table.
    responseOnly.addDomain(kDefaultKey, "local", false);
    EXPECT_EQ(responseOnly.getDefaultAction(), "");
    EXPECT_EQ(match(responseOnly, "unknown.org", true).tag, "");

    // The literal key is a name like any other: it finds its own entry.
    Answer literal = match(manager, kDefaultKey, true);
    EXPECT_EQ(literal.tag, "tunnel");
    EXPECT_FALSE(literal.usedDefault);
}

TEST(DnsManagerTest, UsedDefaultIsNeverCleared) {
    DnsManager manager;
    manager.addDomain("example.com", "local", true);
    bool usedDefault = true;
    // The flag came in true and the match does not reset it.
    EXPECT_EQ(manager.matchDomain("example.com", true, usedDefault), "local");
    EXPECT_TRUE(usedDefault);
    usedDefault = false;
    EXPECT_EQ(manager.matchDomain("example.com", true, usedDefault), "local");
    EXPECT_FALSE(usedDefault);
}

TEST(DnsManagerTest, EntryWithEmptyTagEndsTheWalkAndFallsToDefault) {
    DnsManager manager;
    manager.addDomain("example.com", "local", true);
    // The nearest entry with an empty tag stops the walk before example.com, so x.a.example.com
    // falls to the default.
    manager.addDomain("a.example.com", "", true);
    manager.addDomain(kDefaultKey, "tunnel", true);

    Answer answer = match(manager, "x.a.example.com", true);
    EXPECT_EQ(answer.tag, "tunnel");  // not the parent's "local"
    EXPECT_TRUE(answer.usedDefault);
    // A sibling under example.com does not pass a.example.com, so it still reaches the parent's
    // tag.
    EXPECT_EQ(match(manager, "b.example.com", true).tag, "local");
}

TEST(DnsManagerTest, GeoSiteCodesPerKind) {
    GeoSiteList list;
    DnsManager manager;
    manager.addDomain(kDefaultKey, "tunnel", true);
    manager.setResponseGeoSite("cn", "local");
    manager.setRequestGeoSite("us", "cn2");
    manager.setResponseGeoSite("us", "block");
    // The codes are set before loading, and loading with true builds the groups for them.
    manager.loadGeoSite(list.path(), true);

    // cn only in the response table.
    Answer response = match(manager, "www.example.cn", false);
    EXPECT_EQ(response.tag, "local");
    EXPECT_FALSE(response.usedDefault);
    Answer request = match(manager, "www.example.cn", true);
    // cn matches but names no tag for requests. The result is an empty tag without the default,
    // unlike a name that matches nothing.
    EXPECT_EQ(request.tag, "");  // the other kind's code: empty, not the default
    EXPECT_FALSE(request.usedDefault);

    // us in both tables: each kind its own tag.
    EXPECT_EQ(match(manager, "example.us", true).tag, "cn2");
    EXPECT_EQ(match(manager, "example.us", false).tag, "block");

    // Full-name rule: the name itself only.
    EXPECT_EQ(match(manager, "a.example.org", false).tag, "local");
    // A Full rule covers only its exact name, so a subdomain falls to the default.
    Answer sub = match(manager, "b.a.example.org", false);
    EXPECT_EQ(sub.tag, "tunnel");
    EXPECT_TRUE(sub.usedDefault);

    // A domain rule is looked at before GeoSite.
    manager.addDomain("example.cn", "hap", false);
    EXPECT_EQ(match(manager, "www.example.cn", false).tag, "hap");
}

TEST(DnsManagerTest, GeoSiteWithoutBuiltGroupsOrReadableListAnswersTheDefault) {
    GeoSiteList list;
    // Four combinations. Only the readable list loaded with true builds a group; the other three
    // answer the default.
    for (const std::string& path : {list.path(), std::string("/nonexistent/geosite.dat")}) {
        for (bool build : {true, false}) {
            DnsManager manager;
            manager.addDomain(kDefaultKey, "tunnel", true);
            manager.setResponseGeoSite("cn", "local");
            manager.loadGeoSite(path, build);
            Answer answer = match(manager, "www.example.cn", false);
            const bool expectGroup = build && path == list.path();
            EXPECT_EQ(answer.tag, expectGroup ? "local" : "tunnel") << path << " build " << build;
            EXPECT_EQ(answer.usedDefault, !expectGroup) << path << " build " << build;
        }
    }
}

TEST(DnsManagerTest, LoadGeoSiteLeavesTheListFileAlone) {
    GeoSiteList list;
    const std::string before = list.bytes();
    // The file's modification time is compared down to nanoseconds, so even a rewrite with the
    // same bytes would fail.
    struct stat statBefore {};
    ASSERT_EQ(stat(list.path().c_str(), &statBefore), 0);

    DnsManager manager;
    manager.setRequestGeoSite("cn", "local");
    manager.loadGeoSite(list.path(), true);
    manager.loadGeoSite(list.path(), false);
    manager.clear();

    struct stat statAfter {};
    ASSERT_EQ(stat(list.path().c_str(), &statAfter), 0);
    EXPECT_EQ(list.bytes(), before);
    EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
    EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
}

TEST(DnsManagerTest, ClearEmptiesTablesAndDropsTheMatcher) {
    GeoSiteList list;
    DnsManager manager;
    manager.addDomain(kDefaultKey, "tunnel", true);
    manager.addDomain("req.com", "local", true);
    manager.addDomain("resp.com", "local", false);
    manager.setRequestGeoSite("cn", "cn2");
    manager.setResponseGeoSite("cn", "block");
    manager.loadGeoSite(list.path(), true);

    // Clearing the request tables also removes the default, because the default lives there.
    manager.clearRequestTables();
    EXPECT_EQ(manager.getDefaultAction(), "");
    EXPECT_EQ(match(manager, "req.com", true).tag, "");
    EXPECT_EQ(match(manager, "resp.com", false).tag, "local");
    // The response side of the cn group remains after only the request tables are cleared.
    EXPECT_EQ(match(manager, "x.example.cn", false).tag, "block");
    EXPECT_EQ(match(manager, "x.example.cn", true).tag, "");  // only the response kind names cn now

    manager.addDomain(kDefaultKey, "tunnel", true);
    // Response entries go, so resp.com now falls to the default, which was re-added to the request
    // table just above.
    manager.clearResponseTables();
    EXPECT_EQ(match(manager, "resp.com", false).tag, "tunnel");
    EXPECT_EQ(manager.getDefaultAction(), "tunnel");

    // clear also drops the GeoSite groups, so the name that the cn group matched now has neither a
    // tag nor a default.
    manager.clear();
    Answer answer = match(manager, "x.example.cn", false);
    EXPECT_EQ(answer.tag, "");
    EXPECT_TRUE(answer.usedDefault);

    // Filled again after a clear, as a new configuration does.
    manager.setResponseGeoSite("cn", "local");
    manager.loadGeoSite(list.path(), true);
    EXPECT_EQ(match(manager, "x.example.cn", false).tag, "local");
}

// Lookups on other threads while the engine thread reconfigures: the matcher
// a lookup started with stays alive, every answer is one of the configured.
TEST(DnsManagerTest, LookupsRaceWithChangesSafely) {
    GeoSiteList list;
    DnsManager manager;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                for (const char* name : {"a.b.example.com", "www.example.cn", "zzz.org"}) {
                    bool usedDefault = false;
                    std::string tag = manager.matchDomain(name, true, usedDefault);
                    if (tag != "" && tag != "local" && tag != "tunnel" && tag != "cn2") ++bad;
                }
            }
        });
    }
    // Each round fills both kinds of rule, rebuilds the matcher and clears everything, so readers
    // see every stage.
    for (int round = 0; round < 50; ++round) {
        manager.addDomain("example.com", "local", true);
        manager.addDomain(kDefaultKey, "tunnel", true);
        manager.setRequestGeoSite("cn", "cn2");
        manager.loadGeoSite(list.path(), true);
        manager.clear();
    }
    done = true;
    for (auto& reader : readers) reader.join();
    // A zero count means no reader ever saw a tag outside the configured set.
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace hxproxy
