/*
 * Tests parsing of the config record types: account with its SNI list, client, tun device, user,
 * VPN detector and p2p tunnel. Each test builds a JSON document with doc, calls parse, and checks
 * return values, getters, public members and the log lines captured by the LogCapture fixture. For
 * the p2p record, failures are also checked against the exact list of error lines.
 */
#include <rapidjson/document.h>

#include <string>

#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/config/user_vo.h"
#include "engine/config/vpn_detector_vo.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;

// A syntax error in the test's own JSON is reported as a non-fatal failure; the document is still
// returned.
rapidjson::Document doc(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

// The value is inserted as raw JSON, so callers can pass a JSON string, a number or malformed
// text.
std::string sniEntry(const std::string& value) {
    return R"({"key":"NETCORE_TLS_SNI","value":)" + value + "}";
}

class RecordsTest : public LogCapture {};

// Only eventId is given: the login type defaults to 4, the strings are empty, and the SNI object
// exists with an empty set.
TEST_F(RecordsTest, AccRecordMinimal) {
    AccVO acc;
    ASSERT_TRUE(acc.parse(doc(R"({"client":{"eventId":123}})")));
    EXPECT_EQ(acc.getEventId(), 123u);
    EXPECT_EQ(acc.getLoginType(), 4u);
    EXPECT_EQ(acc.getAuthToken(), "");
    EXPECT_EQ(acc.getAuthMethod(), "");
    EXPECT_EQ(acc.getNetworkWay(), "");
    ASSERT_NE(acc.getSniVO(), nullptr);
    EXPECT_TRUE(acc.getSniVO()->getSniSet().empty());
}

TEST_F(RecordsTest, AccRecordRejectsBadEventIds) {
    // eventId must be a non-negative integer that fits in 32 bits. 4294967296 is 2^32, and
    // RapidJSON reads 1e2 as a double.
    for (const char* id : {"-1", "1.5", "4294967296", "\"123\"", "1e2"}) {
        AccVO acc;
        EXPECT_FALSE(acc.parse(doc(std::string(R"({"client":{"eventId":)") + id + "}}"))) << id;
    }
    AccVO acc;
    EXPECT_FALSE(acc.parse(doc(R"({"client":5})")));
    EXPECT_FALSE(acc.parse(doc("[]")));
}

TEST_F(RecordsTest, AuthMethodRules) {
    // With two NETCORE_AUTH_METHOD entries, the later value "two" is the one kept.
    const std::string entries =
        R"("global_config":[{"key":"NETCORE_AUTH_METHOD","value":"one"},{"key":"NETCORE_AUTH_METHOD","value":"two"}])";
    struct {
        std::string oldLink;
        std::string method;
    } cases[] = {{"", "two"},
                 {R"("is_old_link":true,)", ""},
                 {R"("is_old_link":false,)", "two"},
                 {R"("is_old_link":1,)", "two"}};
    for (const auto& c : cases) {
        AccVO acc;
        ASSERT_TRUE(acc.parse(doc("{" + c.oldLink + R"("client":{"eventId":1},)" + entries + "}")));
        EXPECT_EQ(acc.getAuthMethod(), c.method) << c.oldLink;
    }
}

// The switch value is a string holding a JSON array. Its string items are kept as a sorted set,
// and non-strings are dropped. When it gives nothing, the top-level SNI array is used instead.
TEST_F(RecordsTest, ServerNames) {
    struct {
        const char* name;
        std::string globalConfig;
        std::string sni;
        std::set<std::string> expected;
    } cases[] = {
        {"json array in switch", sniEntry(R"("[\"beta\",\"alpha\",5]")"), "", {"alpha", "beta"}},
        {"numeric value ends walk, SNI used",
         sniEntry("7") + "," + sniEntry(R"("[\"late\"]")"),
         R"(,"SNI":["zeta"])",
         {"zeta"}},
        {"invalid inner json falls back", sniEntry(R"("[oops")"), R"(,"SNI":["zeta",3])", {"zeta"}},
        {"empty inner array falls back", sniEntry(R"("[]")"), R"(,"SNI":[])", {}},
    };
    for (const auto& c : cases) {
        SNIVO sni;
        auto d = doc(R"({"global_config":[)" + c.globalConfig + "]" + c.sni + "}");
        // parse succeeds when the document has an SNI member or names came from the switch. The
        // last case has SNI:[] and so succeeds with an empty set.
        EXPECT_EQ(sni.parse(d), !c.sni.empty() || !c.expected.empty()) << c.name;
        EXPECT_EQ(sni.getSniSet(), c.expected) << c.name;
    }
    SNIVO none;
    EXPECT_FALSE(none.parse(doc("{}")));
    EXPECT_EQ(none.getSni(), "");
}

TEST_F(RecordsTest, RemoveSniKeepsLastName) {
    SNIVO sni;
    ASSERT_TRUE(sni.parse(doc(R"({"SNI":["b","a"]})")));
    // The set holds {a, b}, and the name returned is "a".
    EXPECT_EQ(sni.getSni(), "a");
    sni.removeSni("zzz");
    EXPECT_EQ(sni.getSniSet().size(), 2u);
    sni.removeSni("a");
    EXPECT_EQ(sni.getSni(), "b");
    sni.removeSni("b");
    // Removing the only remaining name still leaves getSni at "b".
    EXPECT_EQ(sni.getSni(), "b");
}

TEST_F(RecordsTest, AuthTokenFirstWins) {
    // A second setAuthToken does not replace the first until clearAuthToken is called.
    AccVO acc;
    acc.setAuthToken("t1");
    acc.setAuthToken("t2");
    EXPECT_EQ(acc.getAuthToken(), "t1");
    acc.clearAuthToken();
    acc.setAuthToken("t2");
    EXPECT_EQ(acc.getAuthToken(), "t2");
}

TEST_F(RecordsTest, ClientRecord) {
    const std::string base = R"("product_line":{"type":"mac","version":"1.0"},"client_type":3,"sn":"SN")";
    ClientVO client;
    ASSERT_TRUE(client.parse(doc(R"({"client":{)" + base + "}}")));
    EXPECT_EQ(client.getProductLineType(), "mac");
    EXPECT_EQ(client.getProductLineVersion(), "1.0");
    EXPECT_EQ(client.getClientType(), 3u);
    EXPECT_EQ(client.getSn(), "SN");
    EXPECT_EQ(client.m_sessionSize, 0u);
    EXPECT_EQ(client.m_sessionFilePath, "");

    // Each is rejected: sn is not a string, the version is missing, client_type is negative, or
    // product_line is missing.
    for (const char* broken : {R"("product_line":{"type":"mac","version":"1.0"},"client_type":3,"sn":5)",
                               R"("product_line":{"type":"mac"},"client_type":3,"sn":"SN")",
                               R"("product_line":{"type":"mac","version":"1.0"},"client_type":-3,"sn":"SN")",
                               R"("client_type":3,"sn":"SN")"}) {
        ClientVO bad;
        EXPECT_FALSE(bad.parse(doc(std::string(R"({"client":{)") + broken + "}}"))) << broken;
    }
}

// The session path is kept only when the file sits directly in the state directory. A trailing
// slash on the directory is accepted. An empty directory, another directory, a ".." path, a
// subdirectory and a relative name all leave it empty. Parse still succeeds, and sessionSize is
// kept in every case.
TEST_F(RecordsTest, SessionFileOnlyInsideStateDirectory) {
    const std::string base = R"("product_line":{"type":"mac","version":"1.0"},"client_type":3,"sn":"SN")";
    struct {
        std::string path;
        std::string stateDir;
        std::string stored;
    } cases[] = {
        {"/var/lib/hx/sessions.json", "/var/lib/hx", "/var/lib/hx/sessions.json"},
        {"/var/lib/hx/sessions.json", "/var/lib/hx/", "/var/lib/hx/sessions.json"},
        {"/var/lib/hx/sessions.json", "", ""},
        {"/etc/passwd", "/var/lib/hx", ""},
        {"/var/lib/hx/../../../etc/shadow", "/var/lib/hx", ""},
        {"/var/lib/hx/sub/file", "/var/lib/hx", ""},
        {"sessions.json", "/var/lib/hx", ""},
    };
    for (const auto& c : cases) {
        ClientVO client;
        ASSERT_TRUE(client.parse(
            doc(R"({"client":{)" + base + R"(,"sessionSize":40,"sessionFilePath":")" + c.path + "\"}}"),
            c.stateDir));
        EXPECT_EQ(client.m_sessionFilePath, c.stored) << c.path << " in " << c.stateDir;
        EXPECT_EQ(client.m_sessionSize, 40u);
    }
}

TEST_F(RecordsTest, TunRecord) {
    TunVO defaults;
    // A non-string tunIp falls back to the defaults without failing the parse, and the device
    // fields copy the tun fields.
    ASSERT_TRUE(defaults.parse(doc(R"({"client":{"tunIp":7}})")));
    EXPECT_EQ(defaults.getTunName(), "tun31");
    EXPECT_EQ(defaults.getTunId(), "tap0901");
    EXPECT_EQ(defaults.getTunIp(), "10.10.10.2");
    EXPECT_EQ(defaults.m_deviceIp, "10.10.10.2");
    EXPECT_EQ(defaults.getTunMask(), "255.255.255.0");
    EXPECT_EQ(defaults.getTunGateway(), "10.10.10.1");
    EXPECT_EQ(defaults.m_deviceGateway, "10.10.10.1");

    TunVO set;
    ASSERT_TRUE(set.parse(
        doc(R"({"client":{"tunName":"utun9","tunId":"x","tunIp":"10.1.0.2","tunMask":"255.255.0.0"}})")));
    EXPECT_EQ(set.getTunName(), "utun9");
    EXPECT_EQ(set.getTunIp(), "10.1.0.2");
    EXPECT_EQ(set.m_deviceIp, "10.1.0.2");
    EXPECT_EQ(set.m_deviceMask, "255.255.0.0");
    // No gateway was given, so both gateways keep their defaults while the mask is copied into the
    // device mask.
    EXPECT_EQ(set.m_tunGateway, "10.10.10.1");
    EXPECT_EQ(set.m_deviceGateway, "10.10.10.1");

    TunVO missing;
    EXPECT_FALSE(missing.parse(doc("{}")));
}

TEST_F(RecordsTest, UserRecordLogsNameNotPassword) {
    UserVO user;
    // A non-string password fails the parse.
    EXPECT_FALSE(user.parse(doc(R"({"client":{"username":"u","password":5}})")));
    ASSERT_TRUE(user.parse(doc(R"({"client":{"username":"alice","password":"hunter2"}})")));
    EXPECT_EQ(user.getUsername(), "alice");
    EXPECT_EQ(user.getPassword(), "hunter2");
    // The username is logged, but the password never appears in any captured line.
    EXPECT_TRUE(logged("username:alice"));
    EXPECT_FALSE(logged("hunter2"));
}

// The VPN detector setting is a JSON object stored as a string. The same detector is parsed
// repeatedly, and each parse overwrites the previous value.
TEST_F(RecordsTest, VpnDetector) {
    auto entry = [](const std::string& value) {
        return R"({"global_config":[{"key":"NETCORE_VPN_DETECTOR","value":)" + value + "}]}";
    };
    VpnDetectorVO detector;
    ASSERT_TRUE(detector.parse(doc(entry(R"("{\"noTrafficTime\":30}")"))));
    EXPECT_EQ(detector.getNoTrafficTime(), 30);
    ASSERT_TRUE(detector.parse(doc(entry(R"("{\"noTrafficTime\":2.5}")"))));
    // A non-integer noTrafficTime gives 0, and the parse still succeeds.
    EXPECT_EQ(detector.getNoTrafficTime(), 0);
    EXPECT_FALSE(detector.parse(doc(entry(R"("{nope")"))));
    EXPECT_TRUE(logged("vpn detector parseInnerConfig HasParseError"));
    EXPECT_FALSE(detector.parse(doc(entry("5"))));

    VpnDetectorVO first;
    ASSERT_TRUE(
        first.parse(doc(R"({"global_config":[{"key":"NETCORE_VPN_DETECTOR","value":"{\"noTrafficTime\":1}"},
                                                     {"key":"NETCORE_VPN_DETECTOR","value":"{\"noTrafficTime\":2}"}]})")));
    // Of two entries, the first one wins.
    EXPECT_EQ(first.getNoTrafficTime(), 1);

    clear();
    EXPECT_FALSE(first.parse(doc("{}")));
    EXPECT_TRUE(logged("vpn detector no global_config"));
    clear();
    EXPECT_FALSE(first.parse(doc(R"({"global_config":[]})")));
    // An empty global_config fails without writing any log line.
    EXPECT_TRUE(lines.empty());
}

std::string p2pDoc(const std::string& section) {
    return R"({"customProfile":{"hxproxy_game_config":{"p2pTunnel":{)" + section + "}}}}";
}

// psListenPortList carries a string item, "x", which is dropped; p2pServerPort takes its first
// element.
const std::string kP2pRequired =
    R"("p2pServerIp":"198.51.100.7","p2pServerPort":[443,444],"psListenPortList":[9295,"x",9296],)"
    R"("broadcastListenPort":9302,"psPortalP2pPortRange":"10000-10100")";

TEST_F(RecordsTest, P2pRecordParses) {
    P2pTunnelVO p2p;
    ASSERT_TRUE(p2p.parse(
        doc(p2pDoc(kP2pRequired + R"(,"sendTimes":0,"keepSeq":"false","turnOn":true,"useKcp":true)"))));
    EXPECT_EQ(p2p.m_p2pServerIp, "198.51.100.7");
    EXPECT_EQ(p2p.m_p2pServerPort, 443);
    EXPECT_EQ(p2p.m_psListenPortList, (std::vector<uint16_t>{9295, 9296}));
    EXPECT_EQ(p2p.m_broadcastListenPort, 9302);
    EXPECT_EQ(p2p.m_psPortalP2pPortStart, 10000);
    EXPECT_EQ(p2p.m_psPortalP2pPortEnd, 10100);
    // sendTimes 0 is raised to 1, and sendTimesToPsPortal is 1 without being given.
    EXPECT_EQ(p2p.m_sendTimes, 1);
    EXPECT_EQ(p2p.m_sendTimesToPsPortal, 1);
    // keepSeq given as the string "false" is not read as false; the member ends up true.
    EXPECT_TRUE(p2p.m_keepSeq);
    EXPECT_TRUE(p2p.m_turnOn);
    EXPECT_TRUE(p2p.m_useKcp);
    EXPECT_FALSE(p2p.m_noP2pHole);
}

TEST_F(RecordsTest, P2pRecordFailures) {
    // Replaces the first occurrence of from in the required members, so each case breaks exactly
    // one field.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string s = kP2pRequired;
        s.replace(s.find(from), from.size(), to);
        return p2pDoc(s);
    };
    struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"port not array", replaced("[443,444]", "443"), "P2pTunnelVO::parse missing p2pServerPort"},
        {"empty listen list", replaced("[9295,\"x\",9296]", "[]"),
         "P2pTunnelVO::parse missing PsListenPortList"},
        {"no dash", replaced("10000-10100", "10000"),
         "P2pTunnelVO::parse invalid PsPortalP2pPortRange:10000"},
        {"no number", replaced("10000-10100", "a-10100"),
         "P2pTunnelVO::parse invalid PsPortalP2pPortRange:a-10100"},
        {"range beyond ports", replaced("10000-10100", "10000-70000"),
         "P2pTunnelVO::parse invalid PsPortalP2pPortRange:10000-70000"},
        {"ip missing", replaced("\"p2pServerIp\":\"198.51.100.7\",", ""),
         "P2pTunnelVO::parse missing p2pServerIp"},
        {"broadcast port", replaced("9302", "\"9302\""), "P2pTunnelVO::parse missing broadcastListenPort"},
    };
    for (const auto& c : cases) {
        clear();
        P2pTunnelVO p2p;
        EXPECT_FALSE(p2p.parse(doc(c.text))) << c.name;
        // Each failure writes exactly one error line, and m_p2pServerIp stays empty in every
        // failing case.
        EXPECT_EQ(errorMessages(), std::vector<std::string>{c.error}) << c.name;
        EXPECT_EQ(p2p.m_p2pServerIp, "") << c.name;
    }

    P2pTunnelVO reversed;
    // Leading spaces are accepted, and a reversed range is stored as given: start 10100, end
    // 10000.
    ASSERT_TRUE(reversed.parse(doc(replaced("10000-10100", " 10100-10000"))));
    EXPECT_EQ(reversed.m_psPortalP2pPortStart, 10100);
    EXPECT_EQ(reversed.m_psPortalP2pPortEnd, 10000);

    P2pTunnelVO outOfRange;
    // A server port of 70000 does not fit in 16 bits and fails the parse.
    EXPECT_FALSE(outOfRange.parse(doc(replaced("[443,444]", "[70000]"))));

    clear();
    P2pTunnelVO missing;
    // A missing section fails with a log line that is not an error line; turnOn stays false and
    // sendTimes stays 1.
    EXPECT_FALSE(missing.parse(doc(R"({"customProfile":{}})")));
    EXPECT_TRUE(logged("P2pTunnelVO::parse missing p2pTunnel config"));
    EXPECT_TRUE(errorMessages().empty());
    EXPECT_FALSE(missing.m_turnOn);
    EXPECT_EQ(missing.m_sendTimes, 1);
}

TEST_F(RecordsTest, P2pDynamicParseWithoutManager) {
    P2pTunnelVO p2p;
    // dynamicParse takes raw text with p2pTunnel at the top level. It applies the fields even when
    // no manager is attached, then logs that the weak manager pointer has expired.
    p2p.dynamicParse(R"({"p2pTunnel":{"turnOn":true,"p2pServerIp":"203.0.113.1","p2pServerPort":[7000]}})");
    EXPECT_TRUE(p2p.m_turnOn);
    EXPECT_EQ(p2p.m_p2pServerIp, "203.0.113.1");
    EXPECT_EQ(p2p.m_p2pServerPort, 7000);
    EXPECT_TRUE(logged("P2pTunnelVO::dynamicParse m_p2pTunnelManagerWeak is expired"));
    clear();
    // A UTF-8 byte-order mark followed by an array fails as a JSON parse, not as a missing
    // section.
    p2p.dynamicParse("\xEF\xBB\xBF[1]");
    EXPECT_EQ(errorMessages(), std::vector<std::string>{"P2pTunnelVO::dynamicParse parse json failed"});
    clear();
    p2p.dynamicParse("{}");
    EXPECT_EQ(errorMessages(), std::vector<std::string>{"P2pTunnelVO::dynamicParse missing p2pTunnel"});
}

}  // namespace
}  // namespace hxproxy
