/*
 * Table-driven checks of the evalConfig validators, each of which takes JSON text, returns a
 * verdict and logs errors. runTable compares both the verdict and the exact ordered error lines of
 * each case. domainForm and dnsForm build the two divert layouts, and validStart with withPatch
 * gives a complete start document with one member changed. Further cases cover superProxy settings
 * written into the ClientConfigure singleton and the findGlobalConfigValue lookup.
 */
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>

#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/config/evalConfig.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;

// One table row: a name for failure messages, the input text, the expected return, and the
// expected error lines.
struct Case {
    const char* name;
    std::string text;
    bool verdict;
    std::vector<std::string> errors;  // every error line, in order
};

// A rule object holding all five arrays that each domain-form rule needs.
const char* kRule = R"({"local":[],"tunnel":[],"cn2":[],"cn2_download":[],"block":[]})";

// The parse and data lists go inside domain_name, and route is spliced beside it as a whole
// member, so callers can pass another member there instead.
std::string domainForm(const std::string& parse, const std::string& data, const std::string& route) {
    return R"({"divert":{"domain_name":{"domain_name_parse":)" + parse + R"(,"domain_name_data":)" + data +
           "}," + route + "}}";
}

// The routing argument defaults to a valid section; callers replace it to test routing errors.
std::string dnsForm(const std::string& servers,
                    const std::string& routing = R"("routing":{"defaultOutTag":"tunnel","rules":[]})") {
    return R"({"divert":{"apiVersion":"2","dns":{"servers":)" + servers + R"(,"defaultOutTag":"local"},)" +
           routing + "}}";
}

class EvalConfigTest : public LogCapture {
protected:
    // Clears captured lines before each case, so the compared errors belong to that call alone.
    void runTable(const std::vector<Case>& cases, bool (*fn)(const std::string&)) {
        for (const Case& c : cases) {
            clear();
            EXPECT_EQ(fn(c.text), c.verdict) << c.name;
            EXPECT_EQ(errorMessages(), c.errors) << c.name;
        }
    }
};

// A domain_name object selects the domain form, which decides alone even beside a broken dns.
// Otherwise the DNS form is checked, and text that is not JSON or has neither form is reported as
// missing dns. A failed rule logs its first missing array and then the section that failed: a rule
// lacking cn2_download and block reports only cn2_download, and a non-object reports local.
TEST_F(EvalConfigTest, DivertTexts) {
    const std::string rule = kRule;
    const std::string noBlock = R"({"local":[],"tunnel":[],"cn2":[],"cn2_download":[]})";
    // route must sit beside domain_name, not inside it. A non-object domain_name with apiVersion
    // falls to the DNS form with its own "don't have dns" message. In the DNS form, each server
    // needs a string outTag and an array domains or geosite, dns needs servers and defaultOutTag,
    // and routing needs defaultOutTag and rules.
    const std::vector<Case> cases = {
        {"domain form valid", domainForm("[" + rule + "]", "[]", R"("route":[)" + rule + "]"), true, {}},
        {"empty arrays pass", domainForm("[]", "[]", R"("route":[])"), true, {}},
        {"rule without block",
         domainForm("[" + noBlock + "]", "[]", R"("route":[])"),
         false,
         {"divert config don't have  block array", "divert config check domain name parse object failed"}},
        {"cn2_download has one blank",
         domainForm("[]", R"([{"local":[],"tunnel":[],"cn2":[]}])", R"("route":[])"),
         false,
         {"divert config don't have cn2_download array",
          "divert config check domain name data object failed"}},
        {"rule not an object",
         domainForm("[]", "[]", R"("route":[5])"),
         false,
         {"divert config don't have  local array", "divert config check route object failed"}},
        {"route inside domain_name",
         R"({"divert":{"domain_name":{"domain_name_parse":[],"domain_name_data":[],"route":[]}}})",
         false,
         {"divert config don't have route object"}},
        {"missing data",
         R"({"divert":{"domain_name":{"domain_name_parse":[]}}})",
         false,
         {"divert config don't have domain name data object"}},
        {"domain form wins over broken dns",
         R"({"divert":{"apiVersion":"2","dns":5,"domain_name":{"domain_name_parse":[],"domain_name_data":[]},"route":[]}})",
         true,
         {}},
        {"domain_name string selects dns form",
         R"({"divert":{"domain_name":"x","apiVersion":"2"}})",
         false,
         {"divert config don't have dns"}},
        {"neither form", R"({"divert":{"confVersion":5}})", false, {"divert config don't have dns object"}},
        {"not json", "{oops", false, {"divert config don't have dns object"}},
        {"dns form valid",
         dnsForm(R"([{"outTag":"tunnel","domains":[]},{"outTag":"local","geosite":[]}])"),
         true,
         {}},
        {"server without outTag", dnsForm(R"([{"domains":[]}])"), false, {"dns config don't have out_tag"}},
        {"server outTag not string",
         dnsForm(R"([{"outTag":1,"domains":[]}])"),
         false,
         {"dns config don't have out_tag"}},
        {"server without lists",
         dnsForm(R"([{"outTag":"x"}])"),
         false,
         {"dns config don't have domains or geosite"}},
        {"geosite not array",
         dnsForm(R"([{"outTag":"x","domains":[],"geosite":"cn"}])"),
         false,
         {"dns config domains or geosite are illegal"}},
        {"no servers",
         R"({"divert":{"apiVersion":"2","dns":{"defaultOutTag":"x"}}})",
         false,
         {"dns config don't have servers object"}},
        {"no dns default tag",
         R"({"divert":{"apiVersion":"2","dns":{"servers":[]}}})",
         false,
         {"dns config don't have default_out_tag object"}},
        {"no routing", dnsForm("[]", R"("x":1)"), false, {"divert config don't have routing"}},
        {"routing without default",
         dnsForm("[]", R"("routing":{"rules":[]})"),
         false,
         {"routing config don't have default_out_tag object"}},
        {"routing without rules",
         dnsForm("[]", R"("routing":{"defaultOutTag":"t"})"),
         false,
         {"routing config don't have rules object"}},
        {"byte order mark", "\xEF\xBB\xBF" + domainForm("[]", "[]", R"("route":[])"), true, {}},
    };
    runTable(cases, evalDivert);
}

// confVersion is logged only when it is a string; a numeric one is neither logged nor treated as
// an error on its own.
TEST_F(EvalConfigTest, ConfVersionIsLoggedOnlyAsString) {
    evalDivert(
        R"({"divert":{"confVersion":"v9","domain_name":{"domain_name_parse":[],"domain_name_data":[]},"route":[]}})");
    EXPECT_TRUE(logged("config version:v9"));
    clear();
    evalDivert(R"({"divert":{"confVersion":9}})");
    EXPECT_FALSE(logged("config version"));
}

TEST_F(EvalConfigTest, VpnAndProcessDivertTexts) {
    const std::string good = R"("server_ip":[],"cn2_ip":[],"cn2_download_ip":[],"game_id":7)";
    const std::string divertOk = R"("domain_name":{"domain_name_parse":[],"domain_name_data":[]},"route":[])";
    // evalVpnDivert requires a divert member and then runs evalDivert, adding "check divert config
    // failed" after that function's errors.
    runTable({{"vpn ok", "{\"divert\":{" + divertOk + "}}", true, {}},
              {"vpn no divert", "{}", false, {"vpn divert config don't have divert object"}},
              {"vpn bad divert",
               R"({"divert":{}})",
               false,
               {"divert config don't have dns object", "check divert config failed"}}},
             evalVpnDivert);
    // Process diverts need arrays server_ip, cn2_ip and cn2_download_ip and a non-negative
    // game_id, and the first missing one is reported. A non-object document gets the same message
    // as the VPN check.
    runTable({{"process ok", "{\"divert\":{" + good + "}}", true, {}},
              {"process not object", "[1]", false, {"vpn divert config don't have divert object"}},
              {"process divert string",
               R"({"divert":"x"})",
               false,
               {"process divert config don't have server ip"}},
              {"process cn2",
               R"({"divert":{"server_ip":[]}})",
               false,
               {"process divert config don't have cn2 ip"}},
              {"process cn2 download",
               R"({"divert":{"server_ip":[],"cn2_ip":[]}})",
               false,
               {"process divert config don't have cn2 download ip"}},
              {"process game id negative",
               R"({"divert":{"server_ip":[],"cn2_ip":[],"cn2_download_ip":[],"game_id":-1}})",
               false,
               {"process divert config don't have game id"}}},
             evalProcessDivert);
    // The add variant checks the same lists with its own messages and also requires a valid divert
    // form next to them.
    runTable({{"add ok", "{\"divert\":{" + good + "," + divertOk + "}}", true, {}},
              {"add cn2",
               R"({"divert":{"server_ip":[]}})",
               false,
               {"process add divert config don't have cn2 ip"}},
              {"add cn2 download",
               R"({"divert":{"server_ip":[],"cn2_ip":[]}})",
               false,
               {"process add divert config don't have cn2 download ip"}},
              {"add without divert form",
               "{\"divert\":{" + good + "}}",
               false,
               {"divert config don't have dns object", "check divert config failed"}}},
             evalProcessAddDivert);
}

TEST_F(EvalConfigTest, LocalDivertTexts) {
    // handle is checked before server, so a negative handle fails even beside a valid server, and
    // handle 0 with no server passes. A server needs a string localaddress, an array
    // localdnsservers and an integer mark; text that is not JSON is reported as missing local.
    runTable({{"handle zero", R"({"local":{"handle":0}})", true, {}},
              {"handle negative beats valid server",
               R"({"local":{"handle":-1,"server":{"localaddress":"a","localdnsservers":[],"mark":1}}})",
               false,
               {"local divert config handle is invalied"}},
              {"server ok",
               R"({"local":{"server":{"localaddress":"a","localdnsservers":[],"mark":1}}})",
               true,
               {}},
              {"no server", R"({"local":{}})", false, {"divert config not have the local  server object"}},
              {"address",
               R"({"local":{"server":{"localaddress":1}}})",
               false,
               {"local divert config is localaddress invalied"}},
              {"dns servers",
               R"({"local":{"server":{"localaddress":"a","localdnsservers":"x"}}})",
               false,
               {"local divert config localdnsserver is invalied"}},
              {"mark",
               R"({"local":{"server":{"localaddress":"a","localdnsservers":[],"mark":1.5}}})",
               false,
               {"local divert config mark is invalied"}},
              {"not json", "nope", false, {"divert config not have the local object"}}},
             evalLocalDivert);
}

TEST_F(EvalConfigTest, Cn2Texts) {
    const std::string product = R"("product_line":{"type":"mac"})";
    const std::string server =
        R"("server":{"username":"u","server_addr":"a","download_server_addr":"d","portList":[]})";
    struct Cn2Case {
        const char* name;
        std::string text;
        bool skip;
        bool verdict;
        std::vector<std::string> errors;
    };
    const std::vector<Cn2Case> cases = {
        {"no product",
         R"({"cn2":{"handle":1}})",
         false,
         false,
         {"divert config not have the product object"}},
        {"skip product", R"({"cn2":{"handle":1}})", true, true, {}},
        {"acclink not object beats cn2",
         "{" + product + R"(,"acclink":1,"cn2":{"handle":1}})",
         false,
         false,
         {"acclink is invalid"}},
        {"no cn2_config", "{" + product + R"(,"acclink":{}})", false, false, {"no cn2_config found"}},
        {"cn2_config not object",
         "{" + product + R"(,"acclink":{"cn2_config":[]}})",
         false,
         false,
         {"cn2_config is invalid"}},
        {"load ip",
         "{" + product + R"(,"acclink":{"cn2_config":{}}})",
         false,
         false,
         {"cn2_load_ip is invalid of cn2_config"}},
        {"down ip",
         "{" + product + R"(,"acclink":{"cn2_config":{"cn2_load_ip":[]}}})",
         false,
         false,
         {"cn2_down_ip is invalid of cn2_config"}},
        {"acclink ok",
         "{" + product + R"(,"acclink":{"cn2_config":{"cn2_load_ip":[],"cn2_down_ip":[]}}})",
         false,
         true,
         {}},
        {"no cn2", "{" + product + "}", false, false, {"divert config not have the cn2 object"}},
        {"bad handle",
         "{" + product + R"(,"cn2":{"handle":"1"}})",
         false,
         false,
         {"cn2 config handle is invalied"}},
        {"no server",
         "{" + product + R"(,"cn2":{}})",
         false,
         false,
         {"divert config not have the cn2 server object"}},
        {"server ok", "{" + product + R"(,"cn2":{)" + server + "}}", false, true, {}},
        {"port list",
         "{" + product +
             R"(,"cn2":{"server":{"username":"u","server_addr":"a","download_server_addr":"d"}}})",
         false,
         false,
         {"cn2 config portList is invalied"}},
    };
    // The second argument skips the product_line requirement. When acclink is present it is judged
    // instead of cn2 and needs a cn2_config object with both IP arrays. Otherwise cn2 needs a
    // numeric handle if one is given, a server, and a portList in that server.
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(evalCn2(c.text, c.skip), c.verdict) << c.name;
        EXPECT_EQ(errorMessages(), c.errors) << c.name;
    }
}

// A start document that passes every test; cases patch it.
rapidjson::Document validStart() {
    rapidjson::Document doc;
    // The rpc port 70000 still passes, since the rpc check accepts numbers beyond 16 bits and
    // refuses only non-numbers.
    doc.Parse(R"({
      "server":{"address":"192.0.2.1","port":443},
      "multiLink":[{"server":"s","path":[{"ip":"1.2.3.4","tcp_port":[1],"proc":"udp"}]}],
      "client":{"username":"u","password":"p","sn":"n","eventId":1,"mode":2,"client_type":3,
                "product_line":{"type":"mac","version":"1"},"serverid":null,"select_zone_flag":"1"},
      "gameinfo":{"game_id":7},
      "rpc":{"address":"127.0.0.1","port":70000}
    })");
    return doc;
}

// Serializes a patched copy of the valid document, so each case differs from the valid one in a
// single place.
std::string withPatch(const std::function<void(rapidjson::Document&)>& patch) {
    auto doc = validStart();
    patch(doc);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    doc.Accept(writer);
    return buf.GetString();
}

TEST_F(EvalConfigTest, StartDocument) {
    using D = rapidjson::Document;
    // Builds a patch that replaces key in section, or at top level when section is null. StringRef
    // keeps a pointer without copying, so only string literals are passed.
    auto set = [](const char* section, const char* key, auto value) {
        return [=](D& d) {
            rapidjson::Value v;
            if constexpr (std::is_same_v<decltype(value), const char*>) {
                v.SetString(rapidjson::StringRef(value));
            } else {
                v = rapidjson::Value(value);
            }
            if (section) {
                // Removing first keeps a single member, since AddMember appends and never
                // replaces.
                d[section].RemoveMember(key);
                d[section].AddMember(rapidjson::StringRef(key), v, d.GetAllocator());
            } else {
                d.RemoveMember(key);
                d.AddMember(rapidjson::StringRef(key), v, d.GetAllocator());
            }
        };
    };
    auto erase = [](const char* section, const char* key) {
        return [=](D& d) { section ? (void)d[section].RemoveMember(key) : (void)d.RemoveMember(key); };
    };
    // Text that is not JSON is reported as a missing server. A negative port passes but one beyond
    // int fails, and checking stops at the first failing section. A missing rpc passes, while a
    // bad rpc port logs its own line plus the socket-proxy summary.
    const std::vector<Case> cases = {
        {"valid", withPatch([](D&) {}), true, {}},
        {"not json", "{", false, {"vpn config don't have server"}},
        {"negative port passes", withPatch(set("server", "port", -1)), true, {}},
        {"port beyond int",
         withPatch(set("server", "port", 3000000000u)),
         false,
         {"config server object does not have legal port"}},
        {"address",
         withPatch(erase("server", "address")),
         false,
         {"config server object does not have legal address"}},
        {"multi link",
         withPatch([](D& d) { d["multiLink"][0].RemoveMember("server"); }),
         false,
         {"multi link info don't have server", "config multi link is wrong"}},
        {"no client", withPatch(erase(nullptr, "client")), false, {"json handle don't have client object"}},
        {"password", withPatch(set("client", "password", 1)), false, {"vpn config don't have password"}},
        {"mode", withPatch(set("client", "mode", -2)), false, {"vpn config don't have mode"}},
        {"client type",
         withPatch(erase("client", "client_type")),
         false,
         {"vpn config don't have clientType"}},
        {"empty type",
         withPatch([](D& d) { d["client"]["product_line"]["type"].SetString(""); }),
         false,
         {"product line object don't have legal type"}},
        {"empty version",
         withPatch([](D& d) { d["client"]["product_line"]["version"].SetString(""); }),
         false,
         {"product line object don't have legal version"}},
        {"serverid",
         withPatch(erase("client", "serverid")),
         false,
         {"vpn config don't have server id object"}},
        {"zone flag",
         withPatch(erase("client", "select_zone_flag")),
         false,
         {"vpn config don't have selecte zone flag object"}},
        {"game id", withPatch(erase(nullptr, "gameinfo")), false, {"vpn config don't have gameid"}},
        {"rpc port",
         withPatch([](D& d) { d["rpc"]["port"].SetString("x"); }),
         false,
         {"proxy client start config don't have rpc port uint16",
          "vpn config don't have socket proxy config"}},
        {"no rpc passes", withPatch(erase(nullptr, "rpc")), true, {}},
        {"multi tunnel string ignored", withPatch(set("client", "isUseMultiTunnel", "true")), true, {}},
        {"multi tunnel true, section disabled, rest passes",
         withPatch([](D& d) {
             // The multi tunnel check runs only when isUseMultiTunnel is the boolean true; the
             // string "true" above is ignored.
             d["client"].AddMember("isUseMultiTunnel", true, d.GetAllocator());
             rapidjson::Value multi(rapidjson::kObjectType);
             multi.AddMember("enable", false, d.GetAllocator());
             d.AddMember("multiNetLink", multi, d.GetAllocator());
         }),
         false,
         {"multiNetLinkEnable is false"}},
        {"multi tunnel failure and later failure both reported",
         withPatch([](D& d) {
             // A multi tunnel failure is logged and checking goes on, so the missing game id is
             // reported after it.
             d["client"].AddMember("isUseMultiTunnel", true, d.GetAllocator());
             d.RemoveMember("gameinfo");
         }),
         false,
         {"json handle don't have multiNetLink object", "vpn config don't have gameid"}},
    };
    runTable(cases, evalStartConfig);
}

TEST_F(EvalConfigTest, MultiLinkAndProtocols) {
    // Returns true when multiLink is not an array or the text is not JSON. A path without tcp_port
    // fails, while an unknown proc is logged but not fatal.
    EXPECT_TRUE(evalMultiLink(R"({"multiLink":{"server":1}})"));
    EXPECT_TRUE(evalMultiLink("not json"));
    EXPECT_FALSE(evalMultiLink(R"({"multiLink":[{"server":"s","path":[{"ip":"a"}]}]})"));
    EXPECT_EQ(errorMessages(), std::vector<std::string>{"multi link info don't have path tcp_port"});
    clear();
    EXPECT_TRUE(
        evalMultiLink(R"({"multiLink":[{"server":"s","path":[{"ip":"a","tcp_port":[],"proc":"sctp"}]}]})"));
    EXPECT_EQ(errorMessages(), std::vector<std::string>{"unkonw protocol type:sctp"});
    struct {
        const char* name;
        int number;
    } table[] = {{"tcp", 1}, {"tls", 2}, {"udp", 3}, {"quic", 4}, {"TCP", 0}, {"", 0}};
    // Only the exact lowercase names map to 1 through 4; anything else gives 0.
    for (const auto& p : table) EXPECT_EQ(parseProtocolType(p.name), p.number) << p.name;
}

TEST_F(EvalConfigTest, RpcSection) {
    // A missing rpc section is only logged, while a present one needs a string address.
    EXPECT_TRUE(evalRpc("{}"));
    EXPECT_TRUE(logged("proxy client start config don't have rpc object"));
    EXPECT_TRUE(evalRpc(R"({"rpc":{"address":"a","port":70000}})"));
    EXPECT_FALSE(evalRpc(R"({"rpc":{"port":1}})"));
    EXPECT_EQ(errorMessages(),
              std::vector<std::string>{"proxy client start config don't have rpc address string"});
}

TEST_F(EvalConfigTest, MultiNetLinkSection) {
    const std::string good = R"({"multiNetLink":{"enable":true,
        "networkSwitch":{"enable":true,"compareTimes":3,"compareInterval":5,"packetLossVSdelay":"a","wifiVS4G":"b"},
        "networkCheck":{"gatewayCheckPoint":{"enable":false,"method":"icmp","port":1},
                        "publicCheckPoint":{"enable":true,"method":"icmp","address":[]},
                        "nodeCheckPoint":{"enable":true,"method":"tcp","port":2}}}})";
    struct NetCase {
        const char* name;
        std::string from, to;
        std::vector<std::string> errors;
    };
    const std::vector<NetCase> cases = {
        {"valid (check point enable false passes)", "", "", {}},
        {"switch disabled",
         R"("networkSwitch":{"enable":true)",
         R"("networkSwitch":{"enable":false)",
         {"networkSwitchEnable is false"}},
        {"enable not bool",
         R"({"multiNetLink":{"enable":true)",
         R"({"multiNetLink":{"enable":1)",
         {"multiNetLink object does not have enable"}},
        {"compare times",
         R"("compareTimes":3)",
         R"("compareTimes":-3)",
         {"networkSwitch object does not have compareTimes"}},
        {"public address",
         R"("address":[])",
         R"("address":"x")",
         {"publicCheckPoint object does not have address"}},
        {"node port", R"("port":2)", R"("port":"2")", {"nodeCheckPoint object does not have port"}},
        {"gateway method",
         R"("method":"icmp","port":1)",
         R"("port":1)",
         {"gatewayCheckPoint object does not have method"}},
    };
    for (const auto& c : cases) {
        std::string text = good;
        // Replaces only the first occurrence. "port":2 occurs only in nodeCheckPoint, and
        // "method":"icmp","port":1 only in gatewayCheckPoint, so each edit lands in the intended
        // check point.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.HasParseError()) << c.name;
        clear();
        // A disabled networkSwitch fails, yet a check point with enable false passes, although it
        // still needs its method. compareTimes must be non-negative, public address an array, and
        // node port a number.
        EXPECT_EQ(evalMultiNetLink(doc), c.errors.empty()) << c.name;
        EXPECT_EQ(errorMessages(), c.errors) << c.name;
    }
}

TEST_F(EvalConfigTest, SuperProxyWritesDefaultClientRecord) {
    // Resets the singleton so values from earlier tests cannot leak in.
    auto* settings = Singleton<ClientConfigure>::instance();
    settings->reset();
    settings->m_vip4.clear();
    settings->m_vip4Gw.clear();
    // Without superProxy it returns false and logs nothing at all.
    EXPECT_FALSE(getSuperProxyConfig(R"({"customProfile":{"hxproxy_game_config":{}}})"));
    EXPECT_TRUE(lines.empty());

    ASSERT_TRUE(getSuperProxyConfig(R"({"customProfile":{"hxproxy_game_config":{"superProxy":{
        "domains":["a.test","a.test",5],"servicePort":8080,"rpcAddress":"127.0.0.1","rpcPort":70000}}},
        "vip4Address":{"vip4":"10.9.0.2"}})"));
    // Domains are deduplicated and non-strings dropped, a service port is kept, and rpcPort 70000
    // is refused as 0. vip4 is written only together with vip4Gw.
    EXPECT_EQ(settings->m_httpInterceptDomains, (std::unordered_set<std::string>{"a.test"}));
    EXPECT_EQ(settings->m_httpFilterServicePort, 8080);
    EXPECT_EQ(settings->m_httpFilterRpcAddress, "127.0.0.1");
    EXPECT_EQ(settings->m_httpFilterRpcPort, 0) << "an out-of-range port is refused";
    EXPECT_TRUE(settings->m_vip4.empty()) << "vip4 without vip4Gw changes nothing";
    EXPECT_TRUE(logged("set http domain intercept:a.test"));

    ASSERT_TRUE(
        getSuperProxyConfig(R"({"customProfile":{"hxproxy_game_config":{"superProxy":{"domains":["b.test"]}}},
        "vip4Address":{"vip4":"10.9.0.2","vip4Gw":"10.9.0.1"}})"));
    // Domains accumulate across calls instead of being replaced.
    EXPECT_EQ(settings->m_httpInterceptDomains, (std::unordered_set<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(settings->m_vip4, "10.9.0.2");
    EXPECT_EQ(settings->m_vip4Gw, "10.9.0.1");
    // Resets again so later tests see a clean store.
    settings->reset();
}

// The lookup scans the global_config array and skips non-objects and non-string keys, returning
// the first matching entry's value. A key without value yields a Null value rather than nullptr,
// and an unknown key, an empty key or a non-object root give nullptr.
TEST(FindGlobalConfigValue, FirstMatchAndNullValue) {
    rapidjson::Document doc;
    doc.Parse(
        R"({"global_config":[5,{"key":1,"value":"x"},{"key":"K","value":"first"},{"key":"K","value":"second"},
                                   {"key":"NOVALUE"}]})");
    const rapidjson::Value* v = findGlobalConfigValue(doc, "K");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->GetString(), "first");
    v = findGlobalConfigValue(doc, "NOVALUE");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->IsNull());
    EXPECT_EQ(findGlobalConfigValue(doc, "KK"), nullptr);
    EXPECT_EQ(findGlobalConfigValue(doc, ""), nullptr);
    rapidjson::Document arr;
    arr.Parse("[]");
    EXPECT_EQ(findGlobalConfigValue(arr, "K"), nullptr);
}

}  // namespace
}  // namespace hxproxy
