/*
 * Tests how DivertVO parses a game node's divert section and what buildDivertComponents makes from
 * it: a packet filter, an optional dispatcher, and the DNS pollution and hotspot managers. Each
 * case splices its members into a node document built on kNodeMembers. It parses that document
 * with game id 7 and a freshly parsed AccNodeE, then inspects getters or the captured error lines.
 * Separate cases construct DefaultDispatcher, DnsPollutionConfigMgr and HotspotConfigMgr directly.
 */
#include <rapidjson/document.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/client/divertBuilder.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/divert/hotspotConfigMgr.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

rapidjson::Document parsedDoc(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

// Members shared by every node document: client mode, the server endpoint, area "hk" and the
// exclusive flag. The dispatcher cases read area and exclusivity from here.
const std::string kNodeMembers =
    R"("client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"hk",)"
    R"("isExclusiveNode":true)";

// A minimal valid DNS-form divert body, used wherever a case needs the parse to succeed.
const std::string kDnsForm =
    R"("apiVersion":"2","dns":{"servers":[{"outTag":"tunnel","domains":["a.test"]}],"defaultOutTag":"local"},)"
    R"("routing":{"defaultOutTag":"tunnel","rules":[]})";

class DivertTest : public hxtest::LogCapture {
protected:
    // The dispatchers look games up through the registry, as in the program.
    void SetUp() override {
        // The registry is created before capture starts, so nothing logged during its creation
        // reaches a case's error list.
        ConfigManagerAgg::instance();
        LogCapture::SetUp();
    }
    // Each call builds a new node entity from kNodeMembers alone and fails the test if that does
    // not parse.
    std::shared_ptr<AccNodeE> node() {
        auto accNode = std::make_shared<AccNodeE>();
        EXPECT_TRUE(accNode->parse(parsedDoc("{" + kNodeMembers + "}")));
        return accNode;
    }
    // Clears captured lines first, so errorMessages holds only what this parse logs.
    bool parse(const std::string& extra, DivertVO& divert) {
        clear();
        return divert.parse(parsedDoc("{" + kNodeMembers + "," + extra + "}"), 7, node());
    }
};

// Without a divert member, parse returns false without logging, leaves no checked root and builds
// no packet filter.
TEST_F(DivertTest, MissingDivertFailsSilently) {
    DivertVO divert;
    clear();
    EXPECT_FALSE(divert.parse(parsedDoc("{" + kNodeMembers + "}"), 7, node()));
    EXPECT_TRUE(errorMessages().empty());
    EXPECT_EQ(divert.getCheckedRoot(), nullptr);
    EXPECT_EQ(buildDivertComponents(divert).packetFilter, nullptr);
}

// The domain form passes on its own even with a numeric apiVersion. A DNS form with an empty dns
// logs its first missing piece, and a non-object divert is reported like a missing marker.
TEST_F(DivertTest, CheckChoosesTheForm) {
    struct {
        const char* name;
        std::string divert;
        bool ok;
        std::vector<std::string> errors;
    } cases[] = {
        {"neither form", R"({"confVersion":"v1"})", false, {"divert config don't have apiVersion object"}},
        {"domain form judged alone",
         R"({"apiVersion":3,"domain_name":{"domain_name_parse":[],"domain_name_data":[]},"route":[]})",
         true,
         {}},
        {"dns form broken",
         R"({"apiVersion":"2","dns":{}})",
         false,
         {"dns config don't have servers object"}},
        {"divert not an object", R"("x")", false, {"divert config don't have apiVersion object"}},
    };
    for (const auto& c : cases) {
        DivertVO divert;
        EXPECT_EQ(parse("\"divert\":" + c.divert, divert), c.ok) << c.name;
        DivertComponents built = buildDivertComponents(divert);
        EXPECT_EQ(built.packetFilter != nullptr, c.ok) << c.name;
        // The hotspot settings log their own error for a missing layout marker.
        auto errors = errorMessages();
        // On success, the hotspot parse inside buildDivertComponents also logs the missing-marker
        // line, so that line is removed before comparing.
        if (c.ok)
            errors.erase(
                std::remove(errors.begin(), errors.end(), "divert config don't have apiVersion object"),
                errors.end());
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

// A missing divertRpc, or a missing member of it, leaves address empty and port 0 and logs which
// member is absent. Port 65546 is stored as 10 (65546 − 65536), and a negative port is treated as
// absent. hasDivertRpc follows a non-zero port.
TEST_F(DivertTest, DivertRpcSettings) {
    struct {
        std::string rpc;
        std::string address;
        uint16_t port;
        const char* log;
    } cases[] = {
        {"", "", 0, "divert config not have the divertRpc object"},
        {R"(,"divertRpc":{"address":"127.0.0.1"})", "", 0, "divertRpc config not have the port object"},
        {R"(,"divertRpc":{"port":1})", "", 0, "divertRpc config not have the address object"},
        {R"(,"divertRpc":{"address":"127.0.0.1","port":65546})", "127.0.0.1", 10, nullptr},
        {R"(,"divertRpc":{"address":"127.0.0.1","port":-5})", "", 0,
         "divertRpc config not have the port object"},
    };
    for (const auto& c : cases) {
        DivertVO divert;
        ASSERT_TRUE(parse("\"divert\":{" + kDnsForm + "}" + c.rpc, divert)) << c.rpc;
        EXPECT_EQ(divert.getDivertRpcAddress(), c.address) << c.rpc;
        EXPECT_EQ(divert.getDivertRpcPort(), c.port) << c.rpc;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.rpc;
        }
        EXPECT_EQ(divert.hasDivertRpc(), c.port != 0) << c.rpc;
    }
}

// mmdbPath is accepted only as an absolute path to an existing regular file. A symlink, a
// directory, a relative name, a path through "..", and a missing file are all refused and leave it
// empty. A non-string geositePath is ignored, and none of these fails the parse.
TEST_F(DivertTest, PathsMustBeAbsoluteRegularFiles) {
    char dir[] = "/tmp/hx_divert_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/geo.mmdb";
    std::ofstream(file) << "x";
    const std::string link = std::string(dir) + "/link.mmdb";
    std::filesystem::create_symlink(file, link);

    struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {file, true},
        {link, false},
        {dir, false},
        {"geo.mmdb", false},
        {std::string(dir) + "/../" + std::filesystem::path(dir).filename().string() + "/geo.mmdb", false},
        {std::string(dir) + "/missing", false}};
    for (const auto& c : cases) {
        DivertVO divert;
        ASSERT_TRUE(
            parse("\"divert\":{" + kDnsForm + R"(},"mmdbPath":")" + c.path + R"(","geositePath":7)", divert));
        EXPECT_EQ(divert.getMmdbPath(), c.accepted ? c.path : "") << c.path;
        EXPECT_EQ(divert.getGeositePath(), "");
    }
    // Removes the temp directory together with the file and the link.
    std::filesystem::remove_all(dir);
}

// Without a dispatcher member only the packet filter is built, and it carries game id 7 and area
// hk from the node. With one, the dispatcher also takes exclusivity and area from the node; the
// missing defaultDomainHandler shows up as the 0 in the flag triple.
TEST_F(DivertTest, DispatcherBuiltFromNodeEntity) {
    DivertVO without;
    ASSERT_TRUE(parse("\"divert\":{" + kDnsForm + "}", without));
    DivertComponents plain = buildDivertComponents(without);
    EXPECT_FALSE(plain.hasDispatcher());
    ASSERT_NE(plain.packetFilter, nullptr);
    EXPECT_EQ(plain.packetFilter->getGameId(), 7u);
    EXPECT_EQ(plain.packetFilter->getServerArea(), "hk");

    DivertVO with;
    ASSERT_TRUE(
        parse("\"divert\":{" + kDnsForm +
                  R"(,"dispatcher":{"outbounds":[]},"defaultRoutingHandler":"a","defaultDnsHandler":"b"})",
              with));
    DivertComponents dispatched = buildDivertComponents(with);
    ASSERT_TRUE(dispatched.hasDispatcher());
    EXPECT_TRUE(dispatched.dispatcher->isNodeExclusive());
    EXPECT_EQ(dispatched.dispatcher->getArea(), "hk");
    EXPECT_TRUE(logged("all configuration needs to specify a default value! 1,1,0"));
}

TEST_F(DivertTest, ADispatchedGameNeverSendsItsRelayServersThroughTheTunnel) {
    DivertVO divert;
    ASSERT_TRUE(parse("\"divert\":{" + kDnsForm +
                          R"(,"dispatcher":{"outbounds":[{"tag":"proxy","handler":"tunnel"}],)"
                          R"("routing":{"rules":[{"outboundTag":"proxy","dip":["192.0.2.0/24"]}]}},)"
                          R"("defaultRoutingHandler":"tunnel","defaultDnsHandler":"tunnel",)"
                          R"("defaultDomainHandler":"tunnel"})",
                      divert));
    DivertComponents built = buildDivertComponents(divert);
    ASSERT_TRUE(built.hasDispatcher());
    // Builds source and destination endpoints to port 443, dispatches one flow, and returns the
    // endpoint type the dispatcher wrote into the destination.
    const auto verdict = [&](const std::string& address) {
        auto dst = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(address), 443, 6,
                                                     "tunnel", false, false);
        auto src = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("192.168.1.9"), 40000,
                                                     6, "tunnel", false, false);
        auto outbound = std::make_shared<dispatcher::OutboundContext>();
        outbound->endpoint = dst;
        built.dispatcher->Dispatch(dispatcher::CreateRoutingContext(src, dst, nullptr, ""), outbound);
        return dst->getEndPointType();
    };
    // The node's server 192.0.2.10 lies in the tunnelled network; its neighbour does not serve.
    EXPECT_EQ(verdict("192.0.2.10"), "local");
    // An address of the same /24 that is not the node's server follows the proxy rule and is
    // tagged with the node's area.
    EXPECT_EQ(verdict("192.0.2.11"), "hk");
}

// Constructing DefaultDispatcher directly logs each missing part in order. The flag triple shows
// which of the routing, DNS and domain defaults are set, so an empty DNS handler gives 1,0,1.
// Routing without rules logs one line, and an empty rules array logs nothing.
TEST_F(DivertTest, DispatcherConstructionLogs) {
    struct {
        std::string divert;
        std::vector<std::string> errors;
    } cases[] = {
        {R"({"dispatcher":{},"defaultRoutingHandler":"a","defaultDnsHandler":"b","defaultDomainHandler":"c"})",
         {"Dispatcher config no outbounds", "Dispatcher config no routing"}},
        {R"({"dispatcher":{"outbounds":[],"routing":{}},"defaultRoutingHandler":"a","defaultDnsHandler":"","defaultDomainHandler":"c"})",
         {"all configuration needs to specify a default value! 1,0,1"}},
        // A routing object without rules: only the fixed and default rules.
        {R"({"dispatcher":{"outbounds":[],"routing":{}},"defaultRoutingHandler":"a","defaultDnsHandler":"b","defaultDomainHandler":"c"})",
         {"routing json has no member routing or routing->rules"}},
        {R"({"dispatcher":{"outbounds":[],"routing":{"rules":[]}},"defaultRoutingHandler":"a","defaultDnsHandler":"b","defaultDomainHandler":"c"})",
         {}},
    };
    for (const auto& c : cases) {
        clear();
        dispatcher::DefaultDispatcher d(parsedDoc(c.divert), "", "", false, "");
        EXPECT_EQ(errorMessages(), c.errors) << c.divert;
    }
}

// A non-string domain check and a missing ns_server each log and leave their manager null, yet the
// divert parse still succeeds. With both present, both managers are built and plain domain entries
// match regardless of case.
TEST_F(DivertTest, OptionalSettingsNeverFailTheParse) {
    DivertVO divert;
    ASSERT_TRUE(parse(R"("divert":{)" + kDnsForm + R"(,"dnsPollution":{"domainCheck":[1]}})", divert));
    DivertComponents partial = buildDivertComponents(divert);
    EXPECT_EQ(partial.dnsPollutionConfigMgr, nullptr);
    EXPECT_TRUE(logged("divert dns pollution config domain check type is not string"));
    EXPECT_EQ(partial.hotspotConfigMgr, nullptr);
    EXPECT_TRUE(logged("hotspot config not exist"));

    DivertVO full;
    ASSERT_TRUE(parse(
        R"("divert":{)" + kDnsForm +
            R"(,"dnsPollution":{"domainCheck":["a.test"]},"ns_server":{"server_ip":{},"server_port":{}}})",
        full));
    DivertComponents complete = buildDivertComponents(full);
    ASSERT_NE(complete.dnsPollutionConfigMgr, nullptr);
    EXPECT_TRUE(complete.dnsPollutionConfigMgr->matchDomain("A.TEST"));
    ASSERT_NE(complete.hotspotConfigMgr, nullptr);
}

// Both times default to 9999 before any parse and to 3 once a parse omits them. A reg: prefix
// marks a case-sensitive regular expression, and an invalid one is logged and skipped. A zero time
// is kept, while a fractional time keeps the default 3.
TEST_F(DivertTest, DnsPollutionSettings) {
    DnsPollutionConfigMgr fresh;
    EXPECT_EQ(fresh.getDnsNoRespondTime(), 9999);
    EXPECT_EQ(fresh.getDomainVisitFailedTime(), 9999);

    DnsPollutionConfigMgr empty;
    ASSERT_TRUE(empty.parse(parsedDoc(R"({"divert":{"dnsPollution":{"domainCheck":[]}}})")));
    EXPECT_EQ(empty.getDnsNoRespondTime(), 3);
    EXPECT_EQ(empty.getDomainVisitFailedTime(), 3);
    EXPECT_FALSE(empty.matchDomain("a.test"));
    EXPECT_TRUE(logged("dns pollution check, 3, 3"));

    DnsPollutionConfigMgr mgr;
    ASSERT_TRUE(mgr.parse(
        parsedDoc(R"({"divert":{"dnsPollution":{"domainCheck":["reg:.*[.]test","Example.Test","reg:(","reg:"],
                                                           "dnsNoRespondTime":0,"domainVisitFailedTime":2.5}}})")));
    EXPECT_TRUE(mgr.matchDomain("a.test"));
    EXPECT_FALSE(mgr.matchDomain("A.TEST"));
    EXPECT_TRUE(mgr.matchDomain("example.test"));
    EXPECT_TRUE(logged("dns pollution parse reg exception reg:("));
    EXPECT_EQ(mgr.getDnsNoRespondTime(), 0);
    EXPECT_EQ(mgr.getDomainVisitFailedTime(), 3);

    // A missing dnsPollution section and a non-array domainCheck both make parse return false with
    // distinct messages.
    DnsPollutionConfigMgr missing;
    clear();
    EXPECT_FALSE(missing.parse(parsedDoc(R"({"divert":{}})")));
    EXPECT_TRUE(logged("dns pollution config not exist"));
    EXPECT_FALSE(missing.parse(parsedDoc(R"({"divert":{"dnsPollution":{"domainCheck":{}}}})")));
    EXPECT_TRUE(logged("dns pollution config domain check key not exist"));
}

TEST_F(DivertTest, HotspotLayouts) {
    const std::string ns =
        R"("ns_server":{"server_ip":{"1.1.1.1":"p","2.2.2.2":"gone","3.3.3.3":5},
                         "server_port":{"p":[3074,3074,80,-1,1.5,"88",70000]},
                         "relay_server_ip":{"4.4.4.4":"p"},"relay_server_port":{"r":[1]},
                         "tcp_server_ip":{"5.5.5.5":"r","6.6.6.6":"p"},
                         "virtual_ip":["10.0.0.1",1,"10.0.0.1"],
                         "http_server_ip":"192.168.2.1","http_server_port":65616})";

    HotspotConfigMgr flat;
    ASSERT_TRUE(flat.parse(parsedDoc(R"({"client":{"is_4g":1},"divert":{"apiVersion":"2",)" + ns + "}}")));
    // server_ip maps an address to a list name in server_port. Addresses naming an absent list, or
    // given as a non-string, are dropped with a log.
    HotspotConfigMgr::ServerMap servers = flat.getServers();
    ASSERT_EQ(servers.size(), 1u);
    // The port list keeps integers as a set: the duplicate 3074 collapses, 70000 stays, and -1,
    // 1.5 and "88" are dropped.
    EXPECT_EQ(servers["1.1.1.1"], (std::set<int32_t>{80, 3074, 70000}));
    EXPECT_TRUE(logged("vpn hotspot config don't have port list: gone"));
    // Relay addresses look names up in relay_server_port, so "p" is not found there and the relay
    // set is empty.
    EXPECT_TRUE(flat.getRelayServers().empty());
    EXPECT_TRUE(logged("hotspot config don't have port list: p"));
    EXPECT_EQ(flat.getTcpServers().count("6.6.6.6"), 1u);
    EXPECT_TRUE(logged("vpn hotspot config don't have port list:r"));
    // Virtual IPs keep every string, duplicates included, and drop the number.
    EXPECT_EQ(flat.getVirtualIps(), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
    EXPECT_TRUE(flat.getIs4G());
    // A port beyond 16 bits is absent, not its low bits (80).
    EXPECT_EQ(flat.getHttpServerIp(), "");
    EXPECT_EQ(flat.getHttpServerPort(), 0);
    // 65535, the largest 16-bit value, is kept together with its address.
    HotspotConfigMgr http;
    ASSERT_TRUE(http.parse(parsedDoc(
        R"({"divert":{"apiVersion":"2","ns_server":{"server_ip":{},"server_port":{},"http_server_ip":"192.168.2.1","http_server_port":65535}}})")));
    EXPECT_EQ(http.getHttpServerIp(), "192.168.2.1");
    EXPECT_EQ(http.getHttpServerPort(), 65535);

    // In the route layout, the settings come from the route entry's ns_server. is_4g stays false
    // without a client member, a missing virtual_ip is logged, and an http address without a port
    // is not kept.
    HotspotConfigMgr route;
    ASSERT_TRUE(route.parse(parsedDoc(
        R"({"divert":{"apiVersion":"2","domain_name":{},"route":[{"ns_server":{"server_ip":{},"server_port":{},"http_server_ip":"x"}}]}})")));
    EXPECT_FALSE(route.getIs4G());
    EXPECT_EQ(route.getHttpServerIp(), "");
    EXPECT_TRUE(logged("hotspot config not have the virtual_ip object or is not array"));

    // An empty route array counts as no config. A divert without a layout marker logs only the
    // marker error, and server_ip without server_port is illegal.
    clear();
    HotspotConfigMgr emptyRoute;
    EXPECT_FALSE(emptyRoute.parse(parsedDoc(R"({"divert":{"domain_name":{},"route":[]}})")));
    EXPECT_TRUE(logged("hotspot config not exist"));
    HotspotConfigMgr noMarker;
    EXPECT_FALSE(noMarker.parse(parsedDoc(R"({"divert":{}})")));
    EXPECT_EQ(errorMessages(), std::vector<std::string>{"divert config don't have apiVersion object"});
    HotspotConfigMgr illegal;
    EXPECT_FALSE(illegal.parse(parsedDoc(R"({"divert":{"apiVersion":"2","ns_server":{"server_ip":{}}}})")));
    EXPECT_TRUE(logged("hotspot config server_ip or server_port is illegal"));
}

}  // namespace
}  // namespace hxproxy
