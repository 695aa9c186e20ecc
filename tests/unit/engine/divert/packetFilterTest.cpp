// The packet filter fed through the divert record: tags of flows for both
// document forms, the cn2 lines, IPv6 resolution, relay servers, learned host
// names, DNS rules, answer replacements, host overrides, the HTTP-intercept
// set and clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/divert/routeManager.h"
#include "engine/dns/dnsManager.h"
#include "engine/host/domainsHttpIntercept.h"
#include "engine/http/superProxyStart.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/divert/logLines.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

using hxtest::endpoint;

// Game id used for the client config, the divert record and every filter in this suite.
constexpr uint32_t kGame = 7;
// IP protocol numbers as the endpoints carry them.
constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

// One expected outcome: destination text, port, protocol and the tag lookUpRoute must return.
struct Flow {
    const char* dst;
    uint16_t port;
    uint8_t protocol;
    const char* tag;
};

// Builds a PacketFilter through DivertVO and buildDivertComponents from a document assembled from
// the shared fixtures. The GeoSite file lives as long as the fixture.
class PacketFilterTest : public ::testing::Test {
protected:
    // Host overrides are stubbed for the whole suite, so no test resolves real names.
    static void SetUpTestSuite() { hxtest::stubHostOverrides(); }
    static void TearDownTestSuite() { PacketFilter::setDomainsModifyFactory(nullptr); }

    // The cn2 flags and the learned-name table are process-wide, so each test starts with all
    // lines down and no learned names.
    void SetUp() override {
        setLines(false, false, false);
        DnsResIpToDomain::instance()->clear();
    }

    // Writes the three flags into this game's entry in the shared client configuration.
    // LinesUpAndTheDownloadLineNeedsBothFlags changes them after parsing, so they take effect at
    // lookup time.
    static void setLines(bool cn2, bool downloadConnected, bool downloadUp) {
        ClientConfig& config = ClientConfigure::instance()->getClientConfig(kGame);
        config.m_cn2Connected = cn2;
        config.m_cn2DownloadConnected = downloadConnected;
        config.m_cn2DownloadUp = downloadUp;
    }

    // Joins the node members, the divert part, the client list, the replacements and both database
    // paths into one object. extra must start with a comma.
    std::string document(const std::string& divert, const std::string& extra = "") {
        return std::string("{") + hxtest::kNodeMembers + "," + divert + "," + hxtest::kClientDivert + "," +
               hxtest::kReplacements + R"(,"mmdbPath":")" + hxtest::geoDatabase() + R"(","geositePath":")" +
               m_geoSite.path() + "\"" + extra + "}";
    }

    // Each call replaces the record and components kept in the fixture. A refused parse is only an
    // EXPECT failure, so the build still runs and the caller checks the filter.
    std::shared_ptr<PacketFilter> parse(const std::string& text,
                                        const std::string& nodeMembers = hxtest::kNodeMembers) {
        m_divert = std::make_unique<DivertVO>();
        rapidjson::Document doc = hxtest::json(text);
        EXPECT_TRUE(m_divert->parse(doc, kGame, hxtest::accNode(nodeMembers)));
        m_built = buildDivertComponents(*m_divert);
        return m_built.packetFilter;
    }

    // The source takes the destination's family, chosen by whether the text contains a colon.
    // Besides returning the tag, the helper checks that it was stored on the destination endpoint.
    // kept hands that endpoint back for domain checks.
    static std::string tagOf(PacketFilter& filter, const std::string& dst, uint16_t port, uint8_t protocol,
                             std::shared_ptr<EndPointAdapter>* kept = nullptr) {
        auto src = endpoint(dst.find(':') == std::string::npos ? "10.0.0.2" : "fd00::2", 50000, protocol);
        auto to = endpoint(dst, port, protocol);
        std::string tag = filter.lookUpRoute(src, to);
        EXPECT_EQ(to->getEndPointType(), tag) << dst;
        if (kept) *kept = to;
        return tag;
    }

    // Checks each flow and labels any failure with the group name and the flow.
    static void expectFlows(PacketFilter& filter, const std::vector<Flow>& flows, const std::string& what) {
        for (const Flow& f : flows) {
            EXPECT_EQ(tagOf(filter, f.dst, f.port, f.protocol), f.tag)
                << what << ": " << f.dst << ":" << f.port << "/" << int(f.protocol);
        }
    }

    hxtest::GeoSiteFile m_geoSite;
    std::unique_ptr<DivertVO> m_divert;
    DivertComponents m_built;
};

TEST_F(PacketFilterTest, NewFormFlowsWithTheLinesDown) {
    hxtest::LogLines logs;
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->getServerArea(), "main");
    expectFlows(*filter,
                {
                    // five-tuple rules
                    {"198.51.100.99", 3074, kUdp, "main"},       // "tunnel" is the server area
                    {"198.51.100.7", 80, kTcp, "cn2_download"},  // a tuple answer skips the line checks
                    {"198.51.100.99", 8443, kTcp, "cdn"},        // outTagV6 over outTag
                    {"198.51.100.99", 9000, kTcp, "block"},      // mOutTag over both
                    {"198.51.100.99", 1, kTcp, "main"},          // negative protocol: no rule
                    {"198.51.100.99", 2, kTcp, "main"},          // fractional protocol: no rule
                    {"198.51.100.99", 3, kTcp, "main"},          // no tag: no rule
                                                                 // address answers
                    {"198.51.100.99", 443, kTcp, "main"},        // unknown: the default, then the area
                    {"198.51.100.20", 443, kTcp, "main"},        // cn2 down
                    {"198.51.100.21", 443, kTcp, "local"},       // cn2 download down
                    {"198.51.100.30", 443, kTcp, "jp"},
                    {"198.51.100.40", 443, kTcp, "block"},  // a non-string element is skipped
                    {"10.9.1.1", 443, kTcp, "local"},       // prefix
                    {"10.2.3.4", 443, kTcp, "local"},       // GeoIP code cn
                    {"10.3.3.4", 443, kTcp, "main"},        // GeoIP code without a rule
                    {"198.51.100.50", 443, kTcp, "hk"},     // client list
                    {"198.51.100.51", 443, kTcp, "local"},  // client list, mOutTag
                    {"198.51.100.52", 443, kTcp, "main"},   // client entry without outTag
                    {"198.51.100.53", 443, kTcp, "main"},   // client entry whose ip is no array
                    {"198.51.100.1", 443, kTcp, "hk"},      // before the refused entry
                    {"198.51.100.9", 443, kTcp, "main"},    // after it: not added
                                                            // IPv6
                    {"2001:db8:6::1", 443, kTcp, "local"},  // "local" skips the resolution
                    {"2001:db8:5::1", 443, kTcp, "main"},   // IPv6 text in "ip" is skipped
                    {"2001:db8:8::1", 443, kTcp, "main"},   // "us" has no IPv6 exit: multi link
                    {"2001:db8:7::1", 443, kTcp, "main"},   // unknown
                    {"2001:db8:9::1", 53, kUdp, "main"},    // tuple "us", resolved
                    {"2001:db8:9::2", 53, kUdp, "local"},   // tuple "local" stays
                },
                "new form");
    // The download address goes to local and is logged that way, because SetUp left the download
    // line down.
    EXPECT_TRUE(logs.has("cn2 download is down, ip 198.51.100.21:443 to local, game id:7"));
    EXPECT_TRUE(logs.has("set ip vector failed, ec:"));
    EXPECT_TRUE(logs.has("tuple lookUpRoute ip 198.51.100.7:80 to cn2_download"));
}

// One filter, four line states. The cn2 address gets cn2 only while m_cn2Connected is set, and the
// area main otherwise. The download address gets cn2_download only when connected and up are both
// set, and local otherwise.
TEST_F(PacketFilterTest, LinesUpAndTheDownloadLineNeedsBothFlags) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    struct Case {
        bool cn2, downloadConnected, downloadUp;
        const char* cn2Tag;
        const char* downloadTag;
    } cases[] = {
        {true, true, true, "cn2", "cn2_download"},
        {true, true, false, "cn2", "local"},
        {false, false, true, "main", "local"},
        {true, false, true, "cn2", "local"},
    };
    for (const auto& c : cases) {
        setLines(c.cn2, c.downloadConnected, c.downloadUp);
        EXPECT_EQ(tagOf(*filter, "198.51.100.20", 443, kTcp), c.cn2Tag) << c.cn2;
        EXPECT_EQ(tagOf(*filter, "198.51.100.21", 443, kTcp), c.downloadTag)
            << c.downloadConnected << c.downloadUp;
    }
}

// A node with only the main server has no IPv6 path, so IPv6 destinations that would have been
// resolved go local, while the IPv4 rules still apply.
TEST_F(PacketFilterTest, IpvSixWithoutAnExitGoesLocal) {
    auto filter = parse(document(hxtest::kNewDivert), hxtest::kPlainNodeMembers);
    ASSERT_TRUE(filter);
    expectFlows(*filter,
                {{"2001:db8:7::1", 443, kTcp, "local"},
                 {"2001:db8:9::1", 53, kUdp, "local"},
                 {"198.51.100.30", 443, kTcp, "jp"}},
                "no IPv6 path");
}

// Each relay address is local whatever the divert rules say. The loop's texts must match the
// filter's log lines character for character.
TEST_F(PacketFilterTest, EveryRelayServerIsLocal) {
    hxtest::LogLines logs;
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    for (const std::string& address : hxtest::kRelayAddresses)
        EXPECT_EQ(tagOf(*filter, address, 443, kTcp), "local") << address;
    for (const char* line : {"server ip:192.0.2.10", "cn2 server ip:192.0.2.21",
                             "cn2 down load server ip:192.0.2.22", "hap server ip:192.0.2.30",
                             "mulkti link server ip:192.0.2.40", "multi area link server ip:192.0.2.50"})
        EXPECT_TRUE(logs.has(line)) << line;
}

TEST_F(PacketFilterTest, LearnedHostNameOnlyOnTheAddressBranch) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    DnsResIpToDomain::instance()->update("198.51.100.30", "jp.learned.test");
    DnsResIpToDomain::instance()->update("198.51.100.7", "tuple.learned.test");
    std::shared_ptr<EndPointAdapter> dst;
    EXPECT_EQ(tagOf(*filter, "198.51.100.30", 443, kTcp, &dst), "jp");
    EXPECT_EQ(dst->getDomain(), "jp.learned.test");
    EXPECT_EQ(tagOf(*filter, "198.51.100.7", 80, kTcp, &dst), "cn2_download");
    EXPECT_EQ(dst->getDomain(), "") << "five-tuple answers learn no name";
    EXPECT_EQ(tagOf(*filter, "198.51.100.31", 443, kTcp, &dst), "main");
    EXPECT_EQ(dst->getDomain(), "") << "an address the map does not know";
}

// Resetting m_addressV4 leaves a destination with no address, and the filter returns and stores
// main. A null destination also gives main, while a null source does not stop the lookup by
// destination.
TEST_F(PacketFilterTest, DestinationsWithoutAnAddressAreUnknown) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    auto src = endpoint("10.0.0.2", 1, kTcp);
    auto dst = endpoint("198.51.100.30", 443, kTcp);
    dst->m_addressV4.reset();
    EXPECT_EQ(filter->lookUpRoute(src, dst), "main");
    EXPECT_EQ(dst->getEndPointType(), "main");
    EXPECT_EQ(filter->lookUpRoute(src, nullptr), "main");
    EXPECT_EQ(filter->lookUpRoute(nullptr, endpoint("198.51.100.30", 443, kTcp)), "jp");
}

// Old form on a node without an IPv6 path. Tuples are read from inside route, the top-level divert
// tuple is ignored, and the route default is hk, because it is the first string default (the
// earlier 5 is not a string).
TEST_F(PacketFilterTest, OldFormReadsRouteTuplesAndDefaults) {
    auto filter = parse(document(hxtest::kOldDivert), hxtest::kPlainNodeMembers);
    ASSERT_TRUE(filter);
    expectFlows(*filter,
                {
                    {"198.51.100.99", 3074, kUdp, "jp"},  // tuple inside "route"
                    {"198.51.100.99", 9000, kTcp, "hk"},  // "divert"."tuple" is not read
                    {"198.51.100.99", 443, kTcp, "hk"},   // first string "default"
                    {"10.9.1.1", 443, kTcp, "local"},
                    {"198.51.100.60", 443, kTcp, "local"},
                    {"198.51.100.40", 443, kTcp, "block"},
                    {"198.51.100.20", 443, kTcp, "main"},  // cn2 down
                    {"198.51.100.50", 443, kTcp, "hk"},    // client list
                    {"192.0.2.10", 443, kTcp, "local"},
                    {"2001:db8::20", 443, kTcp, "local"},  // IPv6 text skipped; no IPv6 path
                },
                "old form");
    // Requests are looked up in domain_name_parse and responses in domain_name_data, and x.a.test
    // matches a.test. A name in neither takes the parse default local and sets usedDefault.
    // usedDefault is shared across these calls, so EXPECT_FALSE shows the first two calls left it
    // unset.
    bool usedDefault = false;
    EXPECT_EQ(filter->matchDnsDomain("x.a.test", true, usedDefault), "local");
    EXPECT_EQ(filter->matchDnsDomain("b.test", true, usedDefault), "local");
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(filter->matchDnsDomain("r.test", false, usedDefault), "tunnel");
    EXPECT_EQ(filter->matchDnsDomain("jp.test", false, usedDefault), "jp");
    EXPECT_EQ(filter->matchDnsDomain("other.test", true, usedDefault), "local") << "DNS default";
    EXPECT_TRUE(usedDefault);
}

TEST_F(PacketFilterTest, OldFormTagsTakeTheUnionAndTheLastOccurrenceWins) {
    const std::string divert = R"("divert":{"domain_name":{
        "domain_name_parse":[
          {"local":[],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],"jp":["x.test"]},
          {"local":[],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],"hk":["x.test","y.test"]},
          {"local":[],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],"jp":["y.test"]}],
        "domain_name_data":[]},
      "route":[]})";
    auto filter = parse(document(divert), hxtest::kPlainNodeMembers);
    ASSERT_TRUE(filter);
    bool usedDefault = false;
    // "jp" hands over {x, y} again at its second occurrence, after "hk".
    EXPECT_EQ(filter->matchDnsDomain("x.test", true, usedDefault), "jp");
    EXPECT_EQ(filter->matchDnsDomain("y.test", true, usedDefault), "jp");
    // With no DNS default, a request falls to tunnel. With no route default, an address also falls
    // to tunnel, which resolves to the area main.
    EXPECT_EQ(filter->matchDnsDomain("z.test", true, usedDefault), "tunnel") << "no default: tunnel";
    EXPECT_EQ(tagOf(*filter, "198.51.100.99", 443, kTcp), "main") << "no route default: tunnel";
}

// Requests read dns.servers and responses read the routing rules, each with its own GeoSite codes.
// A request for a name whose code appears only under routing gets an empty tag and no default. A
// response name found nowhere gets the default tunnel.
TEST_F(PacketFilterTest, NewFormDnsRulesAndGeoSite) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    struct Case {
        const char* name;
        bool isRequest;
        const char* tag;
        bool usedDefault;
    } cases[] = {
        {"a.test", true, "local", false},
        {"hk.test", true, "hk", false},            // mOutTag
        {"www.example.cn", true, "local", false},  // request GeoSite
        {"r.test", false, "local", false},
        {"www.example.us", false, "local", false},  // response GeoSite
        {"www.example.us", true, "", false},        // code only in the other kind's table
        {"nothing.test", false, "tunnel", true},    // the DNS default covers answers too
    };
    for (const auto& c : cases) {
        bool usedDefault = false;
        EXPECT_EQ(filter->matchDnsDomain(c.name, c.isRequest, usedDefault), c.tag) << c.name;
        EXPECT_EQ(usedDefault, c.usedDefault) << c.name;
    }
}

// Drives the filter directly, skipping DivertVO's check, in this order: create the five-tuple
// manager, parse, then read the server addresses. Every malformed member must be passed over
// without throwing.
TEST_F(PacketFilterTest, ShapesTheReadersDoNotExpectAreSkipped) {
    // The divert record's check refuses most of these; the filter must not
    // rely on it (the HTTP service hands documents over directly).
    const std::string text = R"({"divert":{"apiVersion":"2",
        "tuple":{"outTag":"block","protocol":6},
        "dns":{"servers":["server",{"mOutTag":"block","domains":["ignored.test"]},
                          {"outTag":"hk","domains":"x.test","geosite":"cn"},
                          {"outTag":"local","domains":[1,"ok.test",{}]}],
               "defaultOutTag":"local","hosts":{}},
        "routing":{"rules":[3,{"outTag":5,"ip":["198.51.100.5"]},{"outTag":"jp","ip":"198.51.100.6","geoip":"cn"}],
                   "defaultOutTag":7}},
      "clientDivert":{"ip":{}},"dnsResponseReplace":{},"mmdbPath":5,"geositePath":""})";
    PacketFilter filter(kGame);
    auto node = hxtest::accNode(hxtest::kPlainNodeMembers);
    filter.createQuintupleRouteManager(node);
    filter.parseConfig(hxtest::json(text), false, false);
    filter.parseServerIps(node);
    bool usedDefault = false;
    // Only the last server's string domain counts. The mOutTag-only server is ignored, so its name
    // takes the default local.
    EXPECT_EQ(filter.matchDnsDomain("ok.test", true, usedDefault), "local");
    EXPECT_EQ(filter.matchDnsDomain("ignored.test", true, usedDefault), "local") << "only the default";
    EXPECT_TRUE(usedDefault);
    // A routing default that is no string: no default at all.
    EXPECT_EQ(filter.getRouteManager()->lookUpIpRoute("198.51.100.5"), "");
    EXPECT_EQ(tagOf(filter, "198.51.100.6", 443, kTcp), "main");
    EXPECT_TRUE(filter.getAnswerReplacements().empty());

    // Documents whose divert member is not an object, whose parts have the wrong types, or that
    // are not objects at all still yield a filter that answers with the area.
    for (const char* divert : {R"({"divert":5})", R"({"divert":{"route":7,"domain_name":[]}})", "[]", "{}"}) {
        PacketFilter other(kGame);
        other.createQuintupleRouteManager(node);
        other.parseConfig(hxtest::json(divert), false, false);
        other.parseServerIps(node);
        EXPECT_EQ(tagOf(other, "198.51.100.6", 443, kTcp), "main") << divert;
    }
}

// The cases are a relative mmdb path with a directory for GeoSite, then a symlink with a path
// through "..". All are refused, so neither the GeoIP code cn nor the GeoSite code cn can match.
TEST_F(PacketFilterTest, PathsMustBeAbsoluteRegularFiles) {
    hxtest::LogLines logs;
    const std::filesystem::path dir = std::filesystem::path(m_geoSite.path()).parent_path();
    const std::string link = (dir / "geo-link.mmdb").string();
    // The link is made in the GeoSite fixture's directory, so it is removed along with it.
    std::filesystem::create_symlink(hxtest::geoDatabase(), link);
    const std::string relative = std::filesystem::relative(hxtest::geoDatabase(), "/").string();
    struct Case {
        std::string mmdb, geoSite;
    } cases[] = {
        {relative, dir.string()},                                                  // relative path, directory
        {link, dir.string() + "/../" + dir.filename().string() + "/geosite.dat"},  // symlink, dot-dot
    };
    for (const auto& c : cases) {
        std::string text = std::string("{") + hxtest::kNodeMembers + "," + hxtest::kNewDivert +
                           R"(,"mmdbPath":")" + c.mmdb + R"(","geositePath":")" + c.geoSite + "\"}";
        auto filter = parse(text);
        ASSERT_TRUE(filter);
        EXPECT_EQ(tagOf(*filter, "10.2.3.4", 443, kTcp), "main") << c.mmdb;
        bool usedDefault = false;
        EXPECT_EQ(filter->matchDnsDomain("www.example.cn", true, usedDefault), "tunnel") << c.geoSite;
    }
    EXPECT_TRUE(logs.has("mmdbPath refused"));
    EXPECT_TRUE(logs.has("geositePath refused"));
}

TEST_F(PacketFilterTest, FiveTupleTableHoldsValidRulesAndTheTemplate) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    auto table = filter->getQuintupleRouteManager();
    ASSERT_TRUE(table);
    // The count depends on whether the test host has a default gateway, which adds one rule.
    const size_t gatewayRule = getDefaultGateway().empty() ? 0 : 1;
    EXPECT_EQ(table->routeCount(), 6 + gatewayRule);
    EXPECT_EQ(tagOf(*filter, "198.51.100.33", 443, kTcp), "main");
    // Binding the address to template.test lets the destDomain rule for that name match, turning
    // main into jp.
    table->updateDomainIp("198.51.100.33", "template.test");
    EXPECT_EQ(tagOf(*filter, "198.51.100.33", 443, kTcp), "jp");
}

// With a dispatcher object, the builder leaves the routing tables, client list and GeoIP database
// unread. The replacements and host overrides are still read, and relay servers still resolve to
// local.
TEST_F(PacketFilterTest, DispatcherLeavesTheTablesUnread) {
    std::string divert = hxtest::kNewDivert;
    divert.insert(divert.find("\"apiVersion\""), R"("dispatcher":{},)");
    auto filter =
        parse(document(divert, R"(,"dnsCache":[{"domainName":"cache.test","localIp":["10.8.0.1"]}])"));
    ASSERT_TRUE(filter);
    ASSERT_TRUE(m_built.hasDispatcher());
    EXPECT_EQ(filter->getQuintupleRouteManager()->routeCount(), 0u) << "not even the gateway rule";
    expectFlows(*filter,
                {
                    {"198.51.100.99", 3074, kUdp, "main"},
                    {"198.51.100.30", 443, kTcp, "main"},
                    {"198.51.100.50", 443, kTcp, "main"},  // client list unread
                    {"10.2.3.4", 443, kTcp, "main"},       // no GeoIP database
                    {"192.0.2.10", 443, kTcp, "local"},    // relay servers still are
                },
                "dispatcher");
    bool usedDefault = false;
    EXPECT_EQ(filter->matchDnsDomain("www.example.cn", true, usedDefault), "");
    EXPECT_EQ(filter->getAnswerReplacements().count("pinned.test"), 1u);
    EXPECT_TRUE(filter->getDomainsModify());
    // The override table is polled, because the stub answer may arrive after parse returns.
    EXPECT_TRUE(hxtest::waitFor([&] { return filter->getHostLocalIp("10.8.0.1") == "198.51.100.77"; }));
}

// Of the three pinned.test entries, the dnsResponseReplace one is kept. bad.test is logged and
// dropped. empty.test, with both texts empty, is absent, while the CDN entry cdn.test is kept with
// both empty. six.test comes from the DNS hosts.
TEST_F(PacketFilterTest, AnswerReplacementsFirstEntryWinsAndAddressesAreChecked) {
    hxtest::LogLines logs;
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    const PacketFilter::AnswerReplacements expected = {
        {"*.wild.test", {"", "2001:db8::7"}},
        {"cdn.test", {"", ""}},  // a CDN entry may rewrite nothing
        {"pinned.test", {"203.0.113.5", ""}},
        {"six.test", {"", "2001:db8::9"}},
    };
    EXPECT_EQ(filter->getAnswerReplacements(), expected);
    EXPECT_TRUE(logs.has("bad.test skipped, invalid address"));
    EXPECT_TRUE(logs.has("cdn domain:cdn.test to host:"));
    EXPECT_TRUE(logs.has("domain:six.test to host: ipv4=, ipv6=2001:db8::9"));
}

// A filter that was never parsed answers empty text in both directions. After parsing with a
// dnsCache entry, the local address maps to the stub answer and the stub answer maps back to the
// cache domain. Calling initDomainsModify again keeps the first object.
TEST_F(PacketFilterTest, HostOverridesAnswerOnlyOnceCreated) {
    PacketFilter fresh(kGame);
    EXPECT_EQ(fresh.getHostLocalIp("10.8.0.1"), "");
    EXPECT_EQ(fresh.getHostTunnelIp("198.51.100.77"), "");

    auto filter = parse(
        document(hxtest::kNewDivert, R"(,"dnsCache":[{"domainName":"cache.test","localIp":["10.8.0.1"]}])"));
    ASSERT_TRUE(filter);
    EXPECT_TRUE(hxtest::waitFor([&] { return filter->getHostLocalIp("10.8.0.1") == "198.51.100.77"; }));
    EXPECT_EQ(filter->getHostTunnelIp("198.51.100.77"), "cache.test");
    auto first = filter->getDomainsModify();
    filter->initDomainsModify(hxtest::json("{}"));
    EXPECT_EQ(filter->getDomainsModify(), first) << "created once";
}

// Turns the HTTP intercept on for video.test in the shared client configuration, and after each
// test undoes it, including the service's running flag.
class HttpInterceptTest : public PacketFilterTest {
protected:
    void SetUp() override {
        PacketFilterTest::SetUp();
        ClientConfigure::instance()->m_httpFilterRpcAddress = "127.0.0.1";
        ClientConfigure::instance()->m_httpInterceptDomains = {"video.test"};
    }
    void TearDown() override {
        SuperProxyStart::instance()->m_running = false;
        ClientConfigure::instance()->m_httpFilterRpcAddress.clear();
        ClientConfigure::instance()->m_httpInterceptDomains.clear();
    }
    // Addresses in the network-order 32-bit form that inet_addr returns.
    static std::vector<uint32_t> addresses(std::initializer_list<const char*> texts) {
        std::vector<uint32_t> out;
        for (const char* t : texts) out.push_back(inet_addr(t));
        return out;
    }
};

// The intercept set is created at parse only while the service runs. Adding addresses for
// video.test records both and pins the tag jp for them. A subdomain adds nothing, and an empty
// list leaves the count at two.
TEST_F(HttpInterceptTest, SetExistsWhileTheServiceRuns) {
    SuperProxyStart::instance()->m_running = true;
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    auto intercept = filter->getDomainsHttpIntercept();
    ASSERT_TRUE(intercept);
    EXPECT_TRUE(intercept->hasDomain("video.test"));

    filter->addHttpInterceptIps("video.test", addresses({"198.51.100.88", "198.51.100.89"}), "jp");
    EXPECT_TRUE(intercept->hasAddress("198.51.100.88"));
    EXPECT_TRUE(intercept->hasAddress("198.51.100.89"));
    EXPECT_EQ(tagOf(*filter, "198.51.100.88", 443, kTcp), "jp");

    filter->addHttpInterceptIps("sub.video.test", addresses({"198.51.100.90"}), "");
    EXPECT_FALSE(intercept->hasAddress("198.51.100.90")) << "exact domain text only";
    filter->addHttpInterceptIps("video.test", {}, "jp");
    EXPECT_EQ(intercept->addressCount(), 2u);
}

// Without the running service, no set is created and added addresses pin no route. With the
// service address also cleared, initHttpIntercept still creates none.
TEST_F(HttpInterceptTest, NoSetWithoutTheService) {
    auto filter = parse(document(hxtest::kNewDivert));
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->getDomainsHttpIntercept());
    filter->addHttpInterceptIps("video.test", addresses({"198.51.100.88"}), "jp");
    EXPECT_EQ(tagOf(*filter, "198.51.100.88", 443, kTcp), "main") << "no route pinned without the set";

    ClientConfigure::instance()->m_httpFilterRpcAddress.clear();
    filter->initHttpIntercept();
    EXPECT_FALSE(filter->getDomainsHttpIntercept()) << "no service address";
}

// The filter is built with the intercept on, then the service flag and address are reset so later
// tests are unaffected. clear runs twice and must leave the same state each time: tuple rules,
// learned names, host overrides, the intercept set, DNS tables, GeoSite and GeoIP are gone, while
// the server area and the four replacements remain.
TEST_F(PacketFilterTest, ClearEmptiesTablesAndLearnedNamesTwice) {
    SuperProxyStart::instance()->m_running = true;
    ClientConfigure::instance()->m_httpFilterRpcAddress = "127.0.0.1";
    auto filter = parse(document(hxtest::kNewDivert));
    SuperProxyStart::instance()->m_running = false;
    ClientConfigure::instance()->m_httpFilterRpcAddress.clear();
    ASSERT_TRUE(filter);
    ASSERT_TRUE(filter->getDomainsHttpIntercept());
    DnsResIpToDomain::instance()->update("198.51.100.30", "jp.learned.test");

    for (int round = 0; round < 2; ++round) {
        filter->clear();
        EXPECT_EQ(filter->getQuintupleRouteManager()->routeCount(), 0u);
        EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("198.51.100.30"), "");
        EXPECT_FALSE(filter->getDomainsModify());
        EXPECT_FALSE(filter->getDomainsHttpIntercept());
        EXPECT_EQ(filter->getHostLocalIp("10.8.0.1"), "");
        bool usedDefault = false;
        EXPECT_EQ(filter->matchDnsDomain("a.test", true, usedDefault), "")
            << "request table and default gone";
        EXPECT_EQ(filter->matchDnsDomain("www.example.cn", true, usedDefault), "") << "GeoSite gone";
        std::shared_ptr<EndPointAdapter> dst;
        EXPECT_EQ(tagOf(*filter, "198.51.100.30", 443, kTcp, &dst), "main");
        EXPECT_EQ(dst->getDomain(), "");
        EXPECT_EQ(tagOf(*filter, "10.2.3.4", 443, kTcp), "main") << "GeoIP database released";
        // What stays.
        EXPECT_EQ(filter->getServerArea(), "main");
        EXPECT_EQ(filter->getAnswerReplacements().size(), 4u);
    }

    // clear on a filter that was never parsed, called twice, must not fail.
    PacketFilter bare(kGame);
    bare.clear();
    bare.clear();
}

}  // namespace
}  // namespace hxproxy
