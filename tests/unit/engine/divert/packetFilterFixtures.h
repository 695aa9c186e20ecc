// Game documents, a GeoSite list, endpoints and a host-override object that
// never leaves the process, for the packet filter suites.
#pragma once

#include <rapidjson/document.h>
#include <stdlib.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/host/domainsModify.h"
#include "proto/geosite.pb.h"
#include "tests/unit/engine/divert/geoFixture.h"

namespace hxtest {

// Parses fixture text into a document and throws with the text when it is not valid JSON, so a
// typo fails the test instead of yielding an empty document.
inline rapidjson::Document json(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError()) throw std::runtime_error("fixture is not JSON: " + text);
    return d;
}

// Every address the record names is a relay server: 192.0.2.10 (main, area
// "main"), 192.0.2.20/.21 (cn2), .22 (cn2 download), .30 (HAP), .40 (multi
// link with a public IPv6 exit), .50 ("jp" area link with one) and .60 ("us"
// area link without).
inline const char* kNodeMembers =
    R"("client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main",)"
    R"("cn2":{"server":{"portList":[443],"server_addr":"192.0.2.20","cn2Addrs":["192.0.2.21"],)"
    R"("bgpAddrs":[],"download_server_addr":"","cn2DownloadAddrs":["192.0.2.22"]}},)"
    R"("haProxy":{"hapAddress":["192.0.2.30"]},)"
    R"("multiLink":[{"server":"192.0.2.40","delay":1,"public_ipv6":"2001:db8:ff::1",)"
    R"("path":[{"ip":"192.0.2.41","tcp_port":[1]}]}],)"
    R"("multiAreaLinks":[{"area":"jp","multiLink":[{"server":"192.0.2.50","delay":1,)"
    R"("public_ipv6":"2001:db8:ff::2","path":[{"ip":"192.0.2.51","tcp_port":[1]}]}]},)"
    R"({"area":"us","multiLink":[{"server":"192.0.2.60","delay":1,"path":[{"ip":"192.0.2.61","tcp_port":[1]}]}]}])";

inline const std::vector<std::string> kRelayAddresses = {"192.0.2.10", "192.0.2.20", "192.0.2.21",
                                                         "192.0.2.22", "192.0.2.30", "192.0.2.40",
                                                         "192.0.2.50", "192.0.2.60"};

// A record with only the main server: no IPv6 path anywhere.
inline const char* kPlainNodeMembers =
    R"("client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main")";

// Wraps the members in braces and parses them into a node record. A refusal throws instead of
// returning a half-filled node.
inline std::shared_ptr<hxproxy::AccNodeE> accNode(const std::string& members) {
    auto node = std::make_shared<hxproxy::AccNodeE>();
    if (!node->parse(json("{" + members + "}"))) throw std::runtime_error("node fixture refused");
    return node;
}

// New form: five-tuple rules, DNS servers and routing rules with GeoSite and
// GeoIP codes, defaults, hosts, and shapes the readers must skip.
inline const char* kNewDivert = R"("divert":{"apiVersion":"2",
  "tuple":[
    {"outTag":"tunnel","protocol":17,"destPort":3074},
    {"outTag":"cn2_download","protocol":6,"destIp":"198.51.100.7","destPort":80},
    {"outTag":"jp","outTagV6":"cdn","protocol":6,"destPort":8443},
    {"outTag":"x","outTagV6":"y","mOutTag":"block","protocol":6,"destPort":9000},
    {"outTag":"us","protocol":17,"destIp":"2001:db8:9::1"},
    {"outTag":"local","protocol":17,"destIp":"2001:db8:9::2"},
    {"outTag":"jp","protocol":6,"destDomain":"template.test"},
    {"outTag":"block","protocol":-6,"destPort":1},
    {"outTag":"block","protocol":6.5,"destPort":2},
    {"protocol":6,"destPort":3},
    "not a rule", 7],
  "dns":{"servers":[
      {"outTag":"local","domains":["a.test","a.test"],"geosite":["cn"]},
      {"outTag":"jp","mOutTag":"hk","domains":["hk.test",5],"geosite":[]}],
    "defaultOutTag":"tunnel",
    "hosts":[{"domain":"pinned.test","ip":"203.0.113.9"},{"domain":"six.test","ipv6":"2001:db8::9"}]},
  "routing":{"defaultOutTag":"tunnel","rules":[
      {"outTag":"local","ip":["10.9.0.0/16","2001:db8:5::1"],"ipv6":["2001:db8:6::/48"],
       "geoip":["cn"],"domain":["r.test"],"geosite":["us"]},
      {"outTag":"cn2","ip":["198.51.100.20"]},
      {"outTag":"cn2_download","ip":["198.51.100.21"]},
      {"outTag":"jp","ip":["198.51.100.30"]},
      {"outTag":"us","ipv6":["2001:db8:8::/48"]},
      {"outTag":"block","ip":["198.51.100.40",5]},
      {"outTag":"hk","ip":["198.51.100.1","198.51.100.1x","198.51.100.9"]},
      [1,2], "rule"]}})";

// Old form: domain lists and address lists under tag members, tuples inside
// "route", defaults from the first string "default".
inline const char* kOldDivert = R"("divert":{
  "domain_name":{
    "domain_name_parse":[
      {"local":["a.test"],"tunnel":[],"cn2":[],"cn2_download":[],"block":[]},
      {"local":["b.test"],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],"default":"local"}],
    "domain_name_data":[
      {"local":[],"tunnel":["r.test"],"cn2":[],"cn2_download":[],"block":[],"jp":["jp.test"]}]},
  "route":[
    {"local":["10.9.0.0/16"],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],
     "tuple":[{"outTag":"jp","protocol":17,"destPort":3074}]},
    {"local":[],"tunnel":[],"cn2":["198.51.100.20","2001:db8::20"],"cn2_download":[],"block":[],"default":5},
    {"local":["198.51.100.60"],"tunnel":[],"cn2":[],"cn2_download":[],"block":["198.51.100.40"],"default":"hk"},
    {"local":[],"tunnel":[],"cn2":[],"cn2_download":[],"block":[],"default":"ignored"}],
  "tuple":[{"outTag":"block","protocol":6,"destPort":9000}]})";

// Client entries: one with a non-string element, one whose mOutTag overrides its outTag, one
// without outTag, one whose ip is a string, and a bare string. The packet filter tests expect only
// the first two to produce routes.
inline const char* kClientDivert = R"("clientDivert":{"ip":[
    {"outTag":"hk","ip":["198.51.100.50",3]},
    {"outTag":"x","mOutTag":"local","ip":["198.51.100.51"]},
    {"ip":["198.51.100.52"]},
    {"outTag":"block","ip":"198.51.100.53"},
    "entry"]})";

// pinned.test appears here, in the custom profile's CDN list and among the DNS hosts. bad.test has
// an invalid address, empty.test has two empty ones, and cdn.test is a CDN entry with an empty
// address.
inline const char* kReplacements = R"("dnsResponseReplace":[
    {"domain":"pinned.test","ip":"203.0.113.5"},
    {"domain":"bad.test","ip":"not an address"},
    {"domain":"empty.test","ip":"","ipv6":""},
    {"domain":"*.wild.test","ipv6":"2001:db8::7"}],
  "customProfile":{"hxproxy_game_config":{"mobile_cdn":{"dnsResponseReplace":[
    {"domain":"cdn.test","ip":""},{"domain":"pinned.test","ip":"203.0.113.6"}]}}})";

// A GeoSite list: "cn" holds example.cn and its subdomains, "us" example.us.
class GeoSiteFile {
public:
    // mkdtemp replaces the Xs in place, so pattern becomes the directory path. The constructor
    // then writes a serialized GeoSiteList with one entry per code.
    GeoSiteFile() {
        char pattern[] = "/tmp/hx-geosite-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        routercommon::GeoSiteList list;
        add(list, "cn", "example.cn");
        add(list, "us", "example.us");
        m_path = m_dir + "/geosite.dat";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // constructor returns.
        std::ofstream(m_path, std::ios::binary) << list.SerializeAsString();
    }
    // Removes the directory and anything tests placed in it, such as symlinks, ignoring errors.
    ~GeoSiteFile() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    // Appends one entry for the code, holding a single RootDomain domain.
    static void add(routercommon::GeoSiteList& list, const std::string& code, const std::string& root) {
        routercommon::GeoSite* site = list.add_entries();
        site->set_country_code(code);
        routercommon::Domain* domain = site->add_domains();
        domain->set_type(routercommon::Domain::RootDomain);
        domain->set_value(root);
    }

    std::string m_dir;
    std::string m_path;
};

// Builds an endpoint in the address's family with an empty domain. make_address throws on text
// that is not an address.
inline std::shared_ptr<hxproxy::EndPointAdapter> endpoint(const std::string& address, uint16_t port,
                                                          uint8_t protocol) {
    const auto a = boost::asio::ip::make_address(address);
    if (a.is_v4())
        return std::make_shared<hxproxy::EndPointAdapter>(a.to_v4(), port, protocol, "", false, false);
    return std::make_shared<hxproxy::EndPointAdapter>(a.to_v6(), port, protocol, "", false, false);
}

// Host overrides whose resolver answers every name with one address.
inline void stubHostOverrides(const std::string& answer = "198.51.100.77") {
    // Replaces the factory PacketFilter uses to create its DomainsModify, so each game's override
    // object answers every name with answer instead of resolving it. The setting is static, and
    // the suites reset it with nullptr in TearDownTestSuite.
    hxproxy::PacketFilter::setDomainsModifyFactory([answer](uint32_t gameId) {
        return std::make_shared<hxproxy::DomainsModify>(
            gameId, [answer](const std::string&) { return std::vector<std::string>{answer}; }, nullptr,
            std::chrono::milliseconds(20));
    });
}

}  // namespace hxtest
