/*
 * Drives DefaultDispatcher from divert JSON and reads back the verdict each flow gets: the next
 * step, the endpoint type the dispatcher writes into the destination, and whether a deep-check
 * dispatcher was attached. The fixture gives each test its own temporary data directory. It also
 * saves the shared state the dispatcher reads or replaces, namely the process-wide domain-list
 * match and the three cn2 flags of client config 0. TearDown restores all of it and clears the
 * game lookup. Domain lists are serialized protobuf written to files, and the tests cover rule
 * order, IPv6 area rewriting, DNS dispatch, deep-check activation handoff, configuration errors
 * and when the list file is deleted.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/gameLookup.h"
#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/geosite/geoSiteMatch.h"
#include "proto/geosite.pb.h"
#include "tests/support/dnsMessage.h"
#include "tests/unit/engine/dispatcher/dispatcherTestSupport.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::json;
namespace fs = std::filesystem;

// Outbounds of every kind, rules over ports, networks and a domain-list
// code, and the three default handlers.
const char* kDivert = R"({
  "defaultRoutingHandler": "tunnel",
  "defaultDnsHandler": "tunnel",
  "defaultDomainHandler": "tunnel",
  "dispatcher": {
    "outbounds": [
      {"tag": "direct", "handler": "local"},
      {"tag": "proxy", "handler": "tunnel"},
      {"tag": "line", "handler": "tunnel", "setting": {"divertType": "cn2"}},
      {"tag": "download", "handler": "tunnel", "setting": {"divertType": "cn2_download"}},
      {"tag": "deny", "handler": "block"},
      {"tag": "dc", "handler": "deepCheck", "dynamicSetting": {
        "routing": {"rules": [{"outboundTag": "pass", "dip": ["0.0.0.1"]}]},
        "outbounds": [{"tag": "pass", "handler": "pass"}],
        "dynamicActive": [{"action": "replaceConditionArray", "routingRuleNum": [1], "key": "dip",
                           "valueFrom": "servers"}]}}
    ],
    "routing": {"rules": [
      {"outboundTag": "dc", "dport": "27015-27020", "transportProtocol": "udp"},
      {"outboundTag": "deny", "dip": ["10.9.9.0/24"]},
      {"outboundTag": "line", "dport": "7000-7100"},
      {"outboundTag": "download", "dport": "8000"},
      {"outboundTag": "direct", "domains": ["geosite:games"]},
      {"outboundTag": "direct", "dip": ["192.168.0.0/16"]},
      {"outboundTag": "proxy", "dport": "27015"}
    ]}
  }
})";

std::string domainList(const std::string& code, const std::string& root) {
    routercommon::GeoSiteList list;
    auto* site = list.add_entries();
    site->set_country_code(code);
    auto* domain = site->add_domains();
    domain->set_type(routercommon::Domain_Type_RootDomain);
    domain->set_value(root);
    return list.SerializeAsString();
}

// Node that nodeOf returns for every game id; it is set in the IPv6 test and reset in TearDown.
std::shared_ptr<hxproxy::AccNodeE> g_node;
std::shared_ptr<hxproxy::AccNodeE> nodeOf(uint32_t) {
    return g_node;
}

// What one dispatch decided: nextStep, the endpoint's type afterward, and whether a deep-check
// dispatcher was attached. The defaulted comparison lets EXPECT_EQ compare whole verdicts.
struct Verdict {
    uint32_t nextStep;
    std::string tag;
    bool deepCheck;
    bool operator==(const Verdict&) const = default;
};

// Prints a verdict so a failed EXPECT_EQ shows all three fields.
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
    return out << "{" << v.nextStep << ", " << v.tag << ", " << v.deepCheck << "}";
}

// A flow of a table and the verdict it must get.
struct FlowCase {
    const char* what;
    std::string address;
    uint16_t port;
    uint8_t protocol;
    std::string host;
    Verdict expected;
};

class DefaultDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place. The directory then becomes the data directory, which
        // decides whether a domain-list file is deleted after it is read.
        char templ[] = "/tmp/hx-dispatcher-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        DefaultDispatcher::setDataDirectory(m_dir);
        // Saved because each dispatcher built from a domain list replaces the shared match.
        m_previousSites = LoadGeoSiteMatch();
        auto& config = hxproxy::ClientConfigure::instance()->getClientConfig(0);
        // The cn2 flags are global and some tests change them; TearDown restores them in the same
        // order.
        m_saved = {config.m_cn2Connected, config.m_cn2DownloadConnected, config.m_cn2DownloadUp};
    }
    void TearDown() override {
        auto& config = hxproxy::ClientConfigure::instance()->getClientConfig(0);
        config.m_cn2Connected = m_saved[0];
        config.m_cn2DownloadConnected = m_saved[1];
        config.m_cn2DownloadUp = m_saved[2];
        // Restores what SetUp changed, then removes the directory. Errors are ignored because
        // construction may already have deleted files in it.
        DefaultDispatcher::setDataDirectory(DefaultDispatcher::kDefaultDataDirectory);
        StoreGeoSiteMatch(m_previousSites);
        hxproxy::gameLookup::install(nullptr, nullptr);
        g_node.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Writes the bytes to the name inside m_dir, or inside the given directory, and returns the
    // path.
    std::string writeFile(const std::string& name, const std::string& bytes, const std::string& dir = {}) {
        const std::string path = (dir.empty() ? m_dir : dir) + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::shared_ptr<DefaultDispatcher> make(const std::string& divert, const std::string& geosite = {},
                                            const std::string& area = "hk") {
        // The area is "hk", which is the tag flows get when a tunnel handler decides without a
        // divertType of its own, as the tables show.
        return std::make_shared<DefaultDispatcher>(json(divert), "", geosite, false, area);
    }

    // A flow from 192.168.1.9 to the address, dispatched; the endpoint
    // starts as the stack leaves it ("tunnel").
    static Verdict flow(DefaultDispatcher& d, const std::string& address, uint16_t port, uint8_t protocol,
                        const std::string& host = {}) {
        // The destination endpoint is shared with the outbound, so the dispatcher's choice is read
        // back from dst afterward.
        auto dst = hxtest::endpoint(address, port, protocol);
        auto src = hxtest::endpoint("192.168.1.9", 40000, protocol);
        auto routing = CreateRoutingContext(src, dst, nullptr, host);
        auto outbound = std::make_shared<OutboundContext>();
        outbound->endpoint = dst;
        d.Dispatch(routing, outbound);
        return {outbound->nextStep, dst->getEndPointType(), outbound->deepCheckDispatcher != nullptr};
    }

    std::string m_dir;
    std::shared_ptr<Router::GeoSiteMatch> m_previousSites;
    std::vector<bool> m_saved;
};

// IP protocol numbers for TCP and UDP.
constexpr uint8_t kTcp = 6, kUdp = 17;

TEST_F(DefaultDispatcherTest, FlowsGetTheirTagAndNextStep) {
    // The list lies in m_dir and reads whole, so construction deletes it.
    const std::string list = writeFile("sites.dat", domainList("games", "play.example"));
    auto d = make(kDivert, list);
    ASSERT_TRUE(d->isConfigured());
    EXPECT_FALSE(fs::exists(list));
    // The malformed entry is skipped, and both valid addresses are still taken.
    d->AddServerIps({"198.51.100.7", "not-an-address", "198.51.100.8"});

    auto& config = hxproxy::ClientConfigure::instance()->getClientConfig(0);
    // cn2 is down, and cn2 download is connected but not up. So the line rule falls back to the
    // area and the download rule to local.
    config.m_cn2Connected = false;
    config.m_cn2DownloadConnected = true;
    config.m_cn2DownloadUp = false;

    // UDP 27015 matches both the udp-only deep-check rule and the later proxy rule, which gives
    // step 6 with a checker attached; over TCP only the proxy rule applies and the step is 2.
    // Relay servers go local even at port 27015, where the proxy rule would match, and an IPv6
    // flow goes local while no game node is installed.
    const FlowCase cases[] = {
        {"deep-check and normal rule", "203.0.113.5", 27015, kUdp, "", {6, "hk", true}},
        {"deep-check rule is udp only", "203.0.113.5", 27015, kTcp, "", {2, "hk", false}},
        {"blocked network", "10.9.9.4", 80, kTcp, "", {1, "block", false}},
        {"local network", "192.168.1.10", 80, kTcp, "", {2, "local", false}},
        {"cn2 down goes to the area", "203.0.113.9", 7050, kTcp, "", {2, "hk", false}},
        {"cn2 download down goes local", "203.0.113.9", 8000, kTcp, "", {2, "local", false}},
        {"domain list code", "203.0.113.9", 443, kTcp, "www.play.example", {2, "local", false}},
        {"default domain rule", "203.0.113.9", 443, kTcp, "other.example", {2, "hk", false}},
        {"default address rule", "203.0.113.9", 443, kTcp, "", {2, "hk", false}},
        {"relay server goes local", "198.51.100.7", 443, kTcp, "", {2, "local", false}},
        {"second relay server", "198.51.100.8", 27015, kTcp, "", {2, "local", false}},
        {"ipv6 without the game's node", "2001:db8::1", 443, kTcp, "", {2, "local", false}},
    };
    for (const FlowCase& c : cases) {
        EXPECT_EQ(flow(*d, c.address, c.port, c.protocol, c.host), c.expected) << c.what;
    }

    // With both flags up, the line and download rules keep their divertType tags.
    config.m_cn2Connected = true;
    config.m_cn2DownloadUp = true;
    EXPECT_EQ(flow(*d, "203.0.113.9", 7050, kTcp), (Verdict{2, "cn2", false}));
    EXPECT_EQ(flow(*d, "203.0.113.9", 8000, kTcp), (Verdict{2, "cn2_download", false}));
}

TEST_F(DefaultDispatcherTest, Ipv6FlowsFollowTheGamesNode) {
    // One link with a public IPv6 address, used both as the main link and as the jp area link.
    const std::string v6Link =
        R"({"server":"s","delay":1,"public_ipv6":"2001::1","path":[{"ip":"h","tcp_port":[1]}]})";
    const auto root = json(R"({"client":{"mode":1},"server":{"address":"1.2.3.4","port":443},
        "gl_game_area":"main","multiLink":[)" +
                           v6Link + R"(],
        "multiAreaLinks":[{"area":"jp","multiLink":[)" +
                           v6Link + "]}]}");
    // The node comes from the parsed root; once installed, nodeOf hands it out for any game id.
    g_node = std::make_shared<hxproxy::AccNodeE>();
    ASSERT_TRUE(g_node->parse(root));
    hxproxy::gameLookup::install(&nodeOf, nullptr);
    const std::string list = writeFile("sites.dat", domainList("games", "play.example"));
    auto d = make(R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"tunnel",
        "defaultDomainHandler":"local","dispatcher":{
        "outbounds":[{"tag":"jp","handler":"tunnel","setting":{"divertType":"jp"}}],
        "routing":{"rules":[{"outboundTag":"jp","dport":"9000"}]}}})",
                  list);

    hxtest::LogLines logs;
    // The area tag is resolved through the node's IPv6 link.
    EXPECT_EQ(flow(*d, "2001:db8::1", 443, kTcp), (Verdict{2, "main", false}));
    EXPECT_TRUE(logs.has("dispatch ipv6 divert original=hk, new=main"));
    // An area link with a public IPv6 address keeps its own tag.
    EXPECT_EQ(flow(*d, "2001:db8::1", 9000, kTcp), (Verdict{2, "jp", false}));
    // Local stays local; DNS takes no IPv6 step.
    EXPECT_EQ(flow(*d, "2001:db8::1", 443, kTcp, "a.example"), (Verdict{2, "local", false}));
    EXPECT_EQ(flow(*d, "2001:db8::1", 53, kUdp), (Verdict{2, "hk", false}));

    // A checker refusing the tag sends it to the main link's area, which has
    // a public IPv6 address.
    d->setIpv6TagChecker([](const std::string& tag) { return tag != "jp"; });
    EXPECT_EQ(flow(*d, "2001:db8::1", 9000, kTcp), (Verdict{2, "main", false}));
    // IPv4 flows never take the step.
    EXPECT_EQ(flow(*d, "203.0.113.1", 9000, kTcp), (Verdict{2, "jp", false}));
}

TEST_F(DefaultDispatcherTest, DnsRequestsByHostAndByPacket) {
    const std::string list = writeFile("sites.dat", domainList("games", "play.example"));
    auto d = make(kDivert, list);
    hxtest::LogLines logs;

    std::shared_ptr<hxproxy::EndPointAdapter> endpoint;
    EXPECT_EQ(DefaultDispatcher::DispatchDnsRequest(d.get(), "www.play.example", nullptr, 12, endpoint),
              "local");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->getAddressString(), "0.0.0.0");
    EXPECT_EQ(endpoint->getPort(), 53);
    EXPECT_EQ(endpoint->getProtocol(), 17);
    EXPECT_TRUE(endpoint->m_isGame);
    EXPECT_EQ(endpoint->getGameId(), 12u);
    EXPECT_EQ(endpoint->m_dnsQueryName, "www.play.example");

    endpoint.reset();
    // No rule names this host, so the tunnel default gives the area tag.
    EXPECT_EQ(DefaultDispatcher::DispatchDnsRequest(d.get(), "other.example", nullptr, 12, endpoint), "hk");

    // Without a host the query name comes from the packet.
    const hxtest::DnsBytes query = hxtest::dnsQuery("cdn.play.example");
    // A DNS query packet for the name, built by the test support code.
    const auto packet = hxtest::bufferOf(std::string(query.begin(), query.end()));
    endpoint.reset();
    EXPECT_EQ(DefaultDispatcher::DispatchDnsRequest(d.get(), "", packet, 12, endpoint), "local");
    EXPECT_EQ(endpoint->m_dnsQueryName, "cdn.play.example");
    EXPECT_TRUE(logs.has("host:cdn.play.example"));

    // An endpoint the caller made is routed as it is.
    auto given = hxtest::endpoint("10.9.9.1", 53, kUdp);
    EXPECT_EQ(DefaultDispatcher::DispatchDnsRequest(d.get(), "x.example", nullptr, 12, given), "block");
    EXPECT_TRUE(logs.has("dns dispatches end the session udp 10.9.9.1, host:x.example"));

    // Without a rule changing it, a created endpoint stays local.
    auto unconfigured = make(R"({"dispatcher":{"outbounds":[]}})");
    endpoint.reset();
    EXPECT_EQ(DefaultDispatcher::DispatchDnsRequest(unconfigured.get(), "", packet, 12, endpoint), "local");
}

TEST_F(DefaultDispatcherTest, DeepCheckActivationGoesToTheFirstFlowThatReachesTheRule) {
    auto d = make(kDivert);
    // Activation texts wait until a flow reaches a deep-check rule, and while pending the second
    // text replaces the first.
    d->ActivateDeepCheck(R"({"servers":["203.0.113.60"]})");
    d->ActivateDeepCheck(R"({"servers":["203.0.113.70"]})");
    // A flow that reaches no deep-check rule leaves the text pending.
    EXPECT_EQ(flow(*d, "203.0.113.5", 443, kTcp).nextStep, 2u);
    EXPECT_EQ(d->pendingActivation(), R"({"servers":["203.0.113.70"]})");

    // UDP 27016 lies inside the dc rule's 27015-27020 range, so this flow gets a deep-check
    // dispatcher, which takes the pending text.
    auto dst = hxtest::endpoint("203.0.113.5", 27016, kUdp);
    auto outbound = std::make_shared<OutboundContext>();
    outbound->endpoint = dst;
    d->Dispatch(CreateRoutingContext(nullptr, dst, nullptr, ""), outbound);
    ASSERT_TRUE(outbound->deepCheckDispatcher);
    EXPECT_TRUE(d->pendingActivation().empty());
    auto checker = outbound->deepCheckDispatcher;
    EXPECT_TRUE(checker->isAvailable());

    // The second text won: its address passes, the first one's does not.
    auto check = [&](const std::string& address) {
        auto datagram = hxtest::bufferOf("payload");
        auto ctx = CreateRoutingContext(hxtest::endpoint(address, 27016, kUdp), "", datagram, 1);
        auto out = std::make_shared<OutboundContext>(datagram);
        checker->Dispatch(ctx, out);
        return out->nextStep;
    };
    EXPECT_EQ(check("203.0.113.70"), OutboundContext::kPass);
    EXPECT_EQ(check("203.0.113.60"), 0u);
}

TEST_F(DefaultDispatcherTest, ConfigurationErrors) {
    hxtest::LogLines logs;
    // Empty defaultDomainHandler: the log lists which of the three defaults were given (1,1,0
    // here), and the dispatcher stays unconfigured.
    auto noDomain = make(R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"local",
                            "defaultDomainHandler":"","dispatcher":{"outbounds":[]}})");
    EXPECT_TRUE(logs.has("all configuration needs to specify a default value! 1,1,0"));
    EXPECT_FALSE(noDomain->isConfigured());
    // An unconfigured dispatcher leaves the flow as it came, with step 0 and the endpoint still
    // tunnel.
    Verdict untouched = flow(*noDomain, "203.0.113.9", 443, kTcp);
    EXPECT_EQ(untouched, (Verdict{0, "tunnel", false}));
    EXPECT_TRUE(logs.has("call Dispatch, but m_router("));

    // A dispatcher object without outbounds or routing is still configured once all three defaults
    // exist.
    auto bare = make(R"({"defaultRoutingHandler":"block","defaultDnsHandler":"local",
                        "defaultDomainHandler":"local","dispatcher":{}})");
    EXPECT_TRUE(logs.has("Dispatcher config no outbounds"));
    EXPECT_TRUE(logs.has("Dispatcher config no routing"));
    ASSERT_TRUE(bare->isConfigured());
    // Only the default rules.
    EXPECT_EQ(flow(*bare, "203.0.113.9", 443, kTcp), (Verdict{1, "block", false}));
    EXPECT_EQ(flow(*bare, "203.0.113.9", 443, kTcp, "a.example"), (Verdict{2, "local", false}));

    // A rule whose tag no outbound serves: the normal pass runs no handler.
    auto orphan = make(R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"local",
        "defaultDomainHandler":"local","dispatcher":{"outbounds":[],
        "routing":{"rules":[{"outboundTag":"nobody","dport":"1-65535"}]}}})");
    // The orphan rule has no handler, so the flow falls through to the tunnel default and gets the
    // area tag.
    EXPECT_EQ(flow(*orphan, "203.0.113.9", 443, kTcp), (Verdict{2, "hk", false}));
    EXPECT_TRUE(logs.has("RoutingRouter PickRouteByHandlerType,but the handler is null"));

    // Not a JSON object at all.
    auto nothing = make("[]");
    EXPECT_FALSE(nothing->isConfigured());
}

TEST_F(DefaultDispatcherTest, NoLocalPassPrefersNonLocalRules) {
    auto d = make(kDivert);
    auto dst = hxtest::endpoint("192.168.1.10", 27015, kTcp);
    auto routing = CreateRoutingContext(nullptr, dst, nullptr, "");
    auto outbound = std::make_shared<OutboundContext>();
    outbound->endpoint = dst;
    d->DispatchNoLocal(routing, outbound);
    // The local network rule comes first, but the tunnel rule after it wins.
    EXPECT_EQ(outbound->nextStep, 2u);
    EXPECT_EQ(dst->getEndPointType(), "hk");
}

// A flow carries the name learned for its address (or sniffed from it). When
// no rule names that domain, the rule for its address decides, not the
// domain default; a rule naming the domain still comes first, and a flow no
// address rule covers keeps the domain default.
TEST_F(DefaultDispatcherTest, AFlowWhoseDomainNoRuleNamesFollowsItsAddressRule) {
    auto d = make(R"({
      "defaultRoutingHandler": "tunnel", "defaultDnsHandler": "tunnel", "defaultDomainHandler": "local",
      "dispatcher": {
        "outbounds": [{"tag": "direct", "handler": "local"}, {"tag": "proxy", "handler": "tunnel"},
                      {"tag": "deny", "handler": "block"}],
        "routing": {"rules": [
          {"outboundTag": "proxy", "dip": ["10.91.3.0/24"]},
          {"outboundTag": "direct", "domains": ["full:named.game.test"]},
          {"outboundTag": "deny", "dip": ["10.91.5.0/24"]}
        ]}
      }
    })");
    ASSERT_TRUE(d->isConfigured());
    const FlowCase cases[] = {
        {"name no rule names, TCP", "10.91.3.2", 5201, kTcp, "x.game.test", {2, "hk", false}},
        {"name no rule names, UDP", "10.91.3.2", 9000, kUdp, "x.game.test", {2, "hk", false}},
        {"name no rule names, ICMP", "10.91.3.2", 0, 1, "x.game.test", {2, "hk", false}},
        {"no name", "10.91.3.2", 5201, kTcp, "", {2, "hk", false}},
        {"a rule names the domain", "10.91.3.9", 5201, kTcp, "named.game.test", {2, "local", false}},
        {"no address rule: the domain default", "203.0.113.9", 5201, kTcp, "free.test", {2, "local", false}},
        {"blocked network under a name", "10.91.5.1", 80, kTcp, "x.game.test", {1, "block", false}},
    };
    for (const FlowCase& c : cases)
        EXPECT_EQ(flow(*d, c.address, c.port, c.protocol, c.host), c.expected) << c.what;

    // The stack's host check of a TCP packet: one no-local pass.
    auto dst = hxtest::endpoint("10.91.3.2", 5201, kTcp);
    auto routing = CreateRoutingContext(nullptr, dst, nullptr, "x.game.test");
    // The routing context carries ignoreMask 0x20 for this pass, and the result matches the plain
    // dispatch of the same flow above.
    routing->ignoreMask = 0x20;
    auto outbound = std::make_shared<OutboundContext>();
    outbound->endpoint = dst;
    d->DispatchNoLocal(routing, outbound);
    EXPECT_EQ(dst->getEndPointType(), "hk");
}

TEST_F(DefaultDispatcherTest, DomainListFileIsDeletedOnlyWhenReadWholeInsideTheDataDirectory) {
    hxtest::LogLines logs;
    const std::string first = writeFile("a.dat", domainList("games", "play.example"));
    // The file sits in m_dir and parses whole, so it is read into the shared match and deleted.
    make(kDivert, first);
    EXPECT_FALSE(fs::exists(first));
    const auto firstSites = LoadGeoSiteMatch();
    ASSERT_TRUE(firstSites);
    EXPECT_EQ(firstSites->getDomains("games").size(), 1u);

    // A second game's list replaces the shared one.
    const std::string second = writeFile("b.dat", domainList("other", "x.example"));
    // The new list replaces the shared match entirely, so the earlier "games" code is gone.
    make(kDivert, second);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_NE(LoadGeoSiteMatch(), firstSites);
    EXPECT_TRUE(LoadGeoSiteMatch()->getDomains("games").empty());

    // Outside the data directory: read, kept.
    char templ[] = "/tmp/hx-elsewhere-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string elsewhere = writeFile("c.dat", domainList("games", "play.example"), templ);
    // A file outside the data directory is read, so games is back, but it is kept and the log says
    // so.
    make(kDivert, elsewhere);
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_EQ(LoadGeoSiteMatch()->getDomains("games").size(), 1u);
    EXPECT_TRUE(logs.has("file kept"));
    fs::remove_all(templ);

    // Not a domain list: kept.
    const std::string broken = writeFile("d.dat", "not a domain list");
    // Bytes that do not parse as a domain list leave the file in place.
    make(kDivert, broken);
    EXPECT_TRUE(fs::exists(broken));

    // A subdirectory of the data directory is not the data directory.
    fs::create_directory(m_dir + "/sub");
    const std::string nested = writeFile("e.dat", domainList("games", "play.example"), m_dir + "/sub");
    make(kDivert, nested);
    EXPECT_TRUE(fs::exists(nested));
}

}  // namespace
