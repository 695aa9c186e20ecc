/*
 * Tests that feed JSON documents through AccNodeE::parse and its static helpers parseServerNode,
 * parseMultiLink and parseAreaLinks, then check the resulting server, CN2, HAP, multi-link and
 * area-link nodes, the log lines emitted, and how resolveOutTag maps tags. The doc helper builds a
 * minimal valid document, and most tests start from it and vary one section at a time. Wherever a
 * test checks log text, LogCapture is constructed before parse runs so it records the lines
 * written during parsing.
 */
#include <gtest/gtest.h>

#include "engine/config/game/node/origin/acc_node_e.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

std::string doc(const std::string& extra, uint32_t mode = 1, uint32_t port = 443) {
    return R"({"client":{"mode":)" + std::to_string(mode) + R"(},"server":{"address":"1.2.3.4","port":)" +
           std::to_string(port) + "}" + (extra.empty() ? "" : "," + extra) + "}";
}

// Reads the port list of the main server area's current node; getServerNode() is dereferenced
// unchecked, so callers must only use this after a successful parse.
NodeVO::PortList serverPorts(const AccNodeE& e) {
    return e.getServerNode()->getCurrentNode()->serverPorts();
}

// Each case pairs a client mode and configured port with the expected ascending port list. Mode 1
// with port 9999 or 0 adds nothing beyond the mode-1 set. 65979 keeps only its low 16 bits, 65979
// - 65536 = 443, so 443 is added as if configured directly.
TEST(AccNodeE, MainServerPortsByMode) {
    struct Case {
        uint32_t mode;
        uint32_t port;
        NodeVO::PortList expected;
    } cases[] = {
        {16, 443, {443, 2082, 7028, 9999}},      {2, 0, {2082, 7028, 9999}},
        {1, 443, {443, 2080, 2099, 7025, 9999}}, {1, 9999, {2080, 2099, 7025, 9999}},
        {1, 0, {2080, 2099, 7025, 9999}},        {1, 65979, {443, 2080, 2099, 7025, 9999}},  // low 16 bits
    };
    for (const auto& c : cases) {
        auto d = parseJson(doc("", c.mode, c.port));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d)) << c.mode;
        EXPECT_EQ(serverPorts(e), c.expected) << c.mode << "/" << c.port;
        // Whatever the mode, the main server area is expected to be flagged main game and named
        // "tunnel".
        EXPECT_TRUE(e.getServerNode()->isMainGame());
        EXPECT_EQ(e.getServerNode()->getArea(), "tunnel");
    }
}

// With only client and server present, parse still succeeds. Missing cn2 and multiLink each log
// exactly once, while a missing haProxy section logs nothing.
TEST(AccNodeE, OnlyMainServerLogsTwoDebugLines) {
    LogCapture logs;
    auto d = parseJson(doc(""));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    EXPECT_FALSE(e.getCn2Node());
    EXPECT_FALSE(e.getMultiLink());
    EXPECT_TRUE(e.getAreaServerNodes().empty());
    EXPECT_TRUE(e.getAreaLinks().empty());
    EXPECT_FALSE(e.hasPublicIpv6());
    EXPECT_FALSE(e.isExclusive());
    EXPECT_EQ(logs.count("parse cn2 node info error"), 1u);
    EXPECT_EQ(logs.count("parse multi link info error"), 1u);
    EXPECT_FALSE(logs.has("parse hap node info error"));
}

// Every malformed document must fail parse and log both its specific reason and the generic server
// error. A string mode counts as missing, and an empty gl_game_area string is used over
// customProfile's game_area, leaving the area empty.
TEST(AccNodeE, MainServerFailures) {
    struct Case {
        const char* json;
        const char* log;
    } cases[] = {
        {R"({"client":{"mode":1}})", "parse server node info error"},
        {R"({"client":{"mode":1},"server":{"address":5,"port":1}})", "parse server address error"},
        {R"({"client":{"mode":1},"server":{"address":"a","port":"1"}})", "parse server port error"},
        {R"({"server":{"address":"a","port":1}})", "acc mode not exist"},
        {R"({"client":{"mode":"1"},"server":{"address":"a","port":1}})", "acc mode not exist"},
        {R"({"client":{"mode":1},"server":{"address":"a","port":1},"gl_game_area":"",
             "customProfile":{"hxproxy_config":{"game_area":"x"}}})",
         "acc node area is empty"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto d = parseJson(c.json);
        AccNodeE e;
        EXPECT_FALSE(e.parse(d)) << c.json;
        EXPECT_TRUE(logs.has(c.log)) << c.json;
        EXPECT_TRUE(logs.has("parse server node info error")) << c.json;
    }
}

// A string gl_game_area wins over customProfile.hxproxy_config.game_area; a non-string value such
// as 5 falls back to the custom profile's "eu".
TEST(AccNodeE, AreaChoice) {
    auto d = parseJson(doc(R"("gl_game_area":5,"customProfile":{"hxproxy_config":{"game_area":"eu"}})"));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    EXPECT_EQ(e.getServerNode()->getArea(), "eu");
    auto d2 = parseJson(doc(R"("gl_game_area":"gl","customProfile":{"hxproxy_config":{"game_area":"eu"}})"));
    AccNodeE e2;
    ASSERT_TRUE(e2.parse(d2));
    EXPECT_EQ(e2.getServerNode()->getArea(), "gl");
}

// Entries are read in order and the first one with a non-integer port ends the list, so C after
// the bad B is dropped while parse still succeeds with only A.
TEST(AccNodeE, AreaServersStopAtFirstBadEntry) {
    auto d = parseJson(doc(R"("areaServerAddress":[{"area":"A","address":"a","port":1},
        {"area":"B","address":"b","port":"2"},{"area":"C","address":"c","port":3}])"));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    auto areas = e.getAreaServerNodes();
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0]->getArea(), "A");
    EXPECT_EQ(areas[0]->getCurrentNode()->serverPorts(), (NodeVO::PortList{1}));
}

// Called on its own, parseServerNode names the area "tunnel" but does not mark it main game. Port
// 0 yields the same set as mode 1 in the table above, and a non-object server yields null.
TEST(AccNodeE, ParseServerNodeUsesStandardSet) {
    auto d = parseJson(R"({"server":{"address":"9.9.9.9","port":0}})");
    auto area = AccNodeE::parseServerNode(d);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->getArea(), "tunnel");
    EXPECT_FALSE(area->isMainGame());
    EXPECT_EQ(area->getCurrentNode()->serverPorts(), (NodeVO::PortList{2080, 2099, 7025, 9999}));
    EXPECT_FALSE(AccNodeE::parseServerNode(parseJson(R"({"server":[]})")));
}

// Collects addresses in list order so tests can compare ordering as well as content.
std::vector<std::string> addresses(const std::vector<std::shared_ptr<NodeVO>>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->getAddress());
    return out;
}

// Expected CN2 order is server_addr, then cn2Addrs with the non-string 5 skipped and logged by its
// index 1, then bgpAddrs. The empty download_server_addr is left out, leaving only
// cn2DownloadAddrs. The port list drops "x" and comes back sorted as {0, 443}.
TEST(AccNodeE, Cn2Section) {
    LogCapture logs;
    auto d = parseJson(doc(R"("cn2":{"server":{"portList":[443,"x",0],"server_addr":"s",
        "cn2Addrs":["a",5,"b"],"bgpAddrs":["g"],"download_server_addr":"","cn2DownloadAddrs":["d"]}})"));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    auto cn2 = e.getCn2Node();
    ASSERT_TRUE(cn2);
    EXPECT_EQ(addresses(cn2->cn2Nodes()), (std::vector<std::string>{"s", "a", "b", "g"}));
    EXPECT_EQ(addresses(cn2->cn2DownloadNodes()), (std::vector<std::string>{"d"}));
    EXPECT_EQ(cn2->cn2Nodes()[0]->serverPorts(), (NodeVO::PortList{0, 443}));
    EXPECT_TRUE(logs.has("cn2 bak server addr 1 is not str"));
    EXPECT_FALSE(logs.has("parse cn2 node info error"));
}

TEST(AccNodeE, Cn2EmptyPortListAndFallbacks) {
    {
        LogCapture logs;
        auto d = parseJson(
            doc(R"("cn2":{"server":{"portList":[]}},"acclink":{"cn2_config":{"cn2_load_ip":["x"]}})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_TRUE(e.getCn2Node());
        EXPECT_TRUE(e.getCn2Node()->cn2Nodes().empty());
        EXPECT_TRUE(e.getCn2Node()->cn2DownloadNodes().empty());
    }
    {
        // A cn2 object without server falls back to acclink.cn2_config. cn2_bgp_ip given as a
        // string contributes nothing, and the non-string download entry is logged by index. Ports
        // come from the standard set.
        auto d = parseJson(doc(R"("cn2":{},"acclink":{"cn2_config":{"cn2_load_ip":["x"],"cn2_bgp_ip":"y",
            "cn2_down_ip":["z",1]}})"));
        LogCapture logs;
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_TRUE(e.getCn2Node());
        EXPECT_EQ(addresses(e.getCn2Node()->cn2Nodes()), (std::vector<std::string>{"x"}));
        EXPECT_EQ(addresses(e.getCn2Node()->cn2DownloadNodes()), (std::vector<std::string>{"z"}));
        EXPECT_EQ(e.getCn2Node()->cn2Nodes()[0]->serverPorts(), (NodeVO::PortList{2080, 2099, 7025, 9999}));
        EXPECT_TRUE(logs.has("cn2_down_ip server addr 1 is not str"));
    }
    {
        // Without any fallback, an empty cn2 object produces no node and logs the CN2 error.
        LogCapture logs;
        auto d = parseJson(doc(R"("cn2":{})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        EXPECT_FALSE(e.getCn2Node());
        EXPECT_TRUE(logs.has("parse cn2 node info error"));
    }
}

TEST(AccNodeE, HapGroup) {
    {
        // Duplicate HAP addresses collapse, and the rest come out sorted ("a", "b"), each on port
        // 2080 in one area named "hap".
        auto d = parseJson(doc(R"("haProxy":{"hapAddress":["b","a","b"]})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        auto areas = e.getAreaServerNodes();
        ASSERT_EQ(areas.size(), 1u);
        EXPECT_EQ(areas[0]->getArea(), "hap");
        std::vector<std::string> order;
        for (const auto& n : areas[0]->getNodeList()) {
            order.push_back(n->getAddress());
            EXPECT_EQ(n->serverPorts(), (NodeVO::PortList{2080}));
        }
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    }
    {
        LogCapture logs;
        // A true exclusive flag with a plain haProxy section produces no HAP area and logs both
        // the exclusive and HAP errors.
        auto d = parseJson(doc(R"("isExclusiveNode":true,"haProxy":{"hapAddress":["a"]})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        EXPECT_TRUE(e.isExclusive());
        EXPECT_TRUE(e.getAreaServerNodes().empty());
        EXPECT_TRUE(logs.has("No exclusive hap node"));
        EXPECT_TRUE(logs.has("parse hap node info error"));
    }
    {
        // An integer 1 is not treated as the exclusive flag, so the area is still built, and an
        // empty hapPort array leaves the node with no ports.
        auto d = parseJson(doc(R"("isExclusiveNode":1,"haProxy":{"hapAddress":["a"],"hapPort":[]})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_EQ(e.getAreaServerNodes().size(), 1u);
        EXPECT_TRUE(e.getAreaServerNodes()[0]->getCurrentNode()->serverPorts().empty());
    }
    {
        LogCapture logs;
        // five_tuple_config takes over from hapAddress: the area name comes from outTag, the
        // address from node_list and the ports from its hapPort.
        auto d = parseJson(doc(R"("haProxy":{"hapAddress":["h"]},
            "acclink":{"five_tuple_config":{"node_list":["f"],"hapPort":[443,8443],"outTag":"ft"}})"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_EQ(e.getAreaServerNodes().size(), 1u);
        auto area = e.getAreaServerNodes()[0];
        EXPECT_EQ(area->getArea(), "ft");
        EXPECT_EQ(area->getAddress(), "f");
        EXPECT_EQ(area->getCurrentNode()->serverPorts(), (NodeVO::PortList{443, 8443}));
        EXPECT_TRUE(logs.has("Parameter standardization five_tuple_config"));
    }
}

// The three links differ only in server and delay (80, 20, 50), so a sort by delay gives B, C, A.
const char* kLinkA = R"({"server":"sa","delay":80,"path":[{"ip":"a1","tcp_port":[1]}]})";
const char* kLinkB = R"({"server":"sb","delay":20,"path":[{"ip":"b1","tcp_port":[1]}]})";
const char* kLinkC = R"({"server":"sc","delay":50,"path":[{"ip":"c1","tcp_port":[1]}]})";

// Expected order is sb (20), sc (50), sa (80), with the list enabled and using the main area
// "tunnel".
TEST(AccNodeE, MultiLinkSortedByDelayAndEnabled) {
    auto d = parseJson(doc(std::string(R"("multiLink":[)") + kLinkA + "," + kLinkB + "," + kLinkC + "]"));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    auto ml = e.getMultiLink();
    ASSERT_TRUE(ml);
    EXPECT_TRUE(ml->isEnabled());
    EXPECT_EQ(ml->getArea(), "tunnel");
    ASSERT_EQ(ml->getLinkCount(), 3u);
    EXPECT_EQ(ml->getLink(0)->getServerIp(), "sb");
    EXPECT_EQ(ml->getLink(1)->getServerIp(), "sc");
    EXPECT_EQ(ml->getLink(2)->getServerIp(), "sa");
}

TEST(AccNodeE, MultiLinkMalformedVariantsEmptyTheWholeLink) {
    // Each entry is placed after a valid kLinkA, and any one of these makes the whole result null:
    // float delay, empty path, a non-integer udp port, missing tcp_port, non-object hop, missing
    // server, non-object entry.
    const char* bad[] = {
        R"({"server":"s","delay":12.0,"path":[{"ip":"a","tcp_port":[1]}]})",
        R"({"server":"s","delay":1,"path":[]})",  // no first hop
        R"({"server":"s","delay":1,"path":[{"ip":"a","tcp_port":[1],"udp_port":[5000,"x"]}]})",
        R"({"server":"s","delay":1,"path":[{"ip":"a"}]})",
        R"({"server":"s","delay":1,"path":[5]})",
        R"({"delay":1,"path":[{"ip":"a","tcp_port":[1]}]})",
        R"(7)",
    };
    for (const char* entry : bad) {
        auto links = parseJson(std::string("[") + kLinkA + "," + entry + "]");
        EXPECT_EQ(AccNodeE::parseMultiLink(links, "x"), nullptr) << entry;
    }
    // multiLink given as an object rather than an array yields no multi link and logs; an empty
    // array yields an enabled list with zero links.
    LogCapture logs;
    auto d = parseJson(doc(R"("multiLink":{})"));
    AccNodeE e;
    ASSERT_TRUE(e.parse(d));
    EXPECT_FALSE(e.getMultiLink());
    EXPECT_TRUE(logs.has("parse multi link info error"));

    auto empty = parseJson(doc(R"("multiLink":[])"));
    AccNodeE e2;
    ASSERT_TRUE(e2.parse(empty));
    ASSERT_TRUE(e2.getMultiLink());
    EXPECT_TRUE(e2.getMultiLink()->isEnabled());
    EXPECT_EQ(e2.getMultiLink()->getLinkCount(), 0u);
}

TEST(AccNodeE, MultiLinkQualityAndHops) {
    // delay 4294967295 is the largest uint32_t and is kept intact; sorting puts t (delay 0) before
    // s.
    auto links = parseJson(R"([{"server":"s","delay":4294967295,"public_ipv6":"2001::9","report_sc":3,
        "report_f_des":[1.5,2,3.5],"report_pls":[1.0e39],"report_ss":[0.0,0.5,1e-50],
        "path":[{"ip":"h1","tcp_port":[1],"public_ipv6":"2001::1"},{"ip":"h2","tcp_port":[2],"udp_port":7},
                {"ip":"h3","tcp_port":[3],"udp_port":[70000],"public_ipv6":"2001::3"}]},
        {"server":"t","delay":0,"report_f_des":[1.5],"path":[{"ip":"x","tcp_port":[]}]}])");
    auto ml = AccNodeE::parseMultiLink(links, "area");
    ASSERT_TRUE(ml);
    // Unlike the lists built through parse above, this one is expected to be disabled.
    EXPECT_FALSE(ml->isEnabled());
    ASSERT_EQ(ml->getLinkCount(), 2u);
    EXPECT_EQ(ml->getLink(0)->getServerIp(), "t");
    auto deltaOnly = ml->getLink(0)->getLinkQuality();
    EXPECT_TRUE(deltaOnly->getReportFDes().empty());

    auto l = ml->getLink(1);
    auto q = l->getLinkQuality();
    EXPECT_EQ(q->getDelay(), 4294967295u);
    EXPECT_EQ(q->getReportSc(), 3u);
    EXPECT_EQ(q->getReportCalcLinkType(), "");
    // Of report_f_des only 1.5 is expected. report_pls 1.0e39 is outside float range and is
    // expected to vanish, and report_ss values 0.0, 0.5, 1e-50 map to false, true, false.
    EXPECT_EQ(q->getReportFDes(), (std::vector<float>{1.5f}));
    EXPECT_TRUE(q->getReportPls().empty());
    EXPECT_EQ(q->getReportSs(), (std::vector<bool>{false, true, false}));
    auto hops = l->getHopNodes();
    ASSERT_EQ(hops.size(), 3u);
    auto it = hops.begin();
    EXPECT_EQ((*it)->getPublicIpv6(), "2001::1");
    ++it;
    // A scalar udp_port (7) rather than an array leaves the hop with no UDP ports.
    EXPECT_TRUE((*it)->udpDataPorts().empty());
    ++it;
    // The last hop is expected to carry the link's public_ipv6 "2001::9" rather than its own
    // "2001::3". Its udp port 70000 keeps the low 16 bits, 70000 - 65536 = 4464.
    EXPECT_EQ((*it)->getPublicIpv6(), "2001::9");
    EXPECT_EQ((*it)->udpDataPorts(), (NodeVO::PortList{4464}));
    EXPECT_TRUE(ml->hasPublicIpv6());
}

TEST(AccNodeE, AreaLinks) {
    std::string la = R"({"multiLink":[)" + std::string(kLinkA) + R"(],"area":"A"})";
    std::string lc = R"({"multiLink":[)" + std::string(kLinkC) + R"(],"area":"C"})";
    {
        // Any non-empty HapAreaLinks with an unusable entry makes the whole result empty, even
        // though multiAreaLinks holds a valid link.
        auto d = parseJson(R"({"HapAreaLinks":[{}],"multiAreaLinks":[)" + la + "]}");
        EXPECT_TRUE(AccNodeE::parseAreaLinks(d).empty());
    }
    {
        // The entry with an empty multiLink and no area ends the list, so C after it is dropped
        // and only A remains.
        auto d =
            parseJson(R"({"HapAreaLinks":[],"multiAreaLinks":[)" + la + R"(,{"multiLink":[]},)" + lc + "]}");
        auto links = AccNodeE::parseAreaLinks(d);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0]->getArea(), "A");
    }
    {
        // A HAP area link replaces the HAP sources altogether.
        auto d = parseJson(doc(R"("HapAreaLinks":[{"multiLink":[)" + std::string(kLinkB) +
                               R"(]}],"isExclusiveNode":true,"haProxy":{"hapAddress":["h"]})"));
        // The HAP area link is named "hap", no HAP server areas are built, the exclusive flag
        // reads false despite true in the input, and the source is logged.
        LogCapture logs;
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_EQ(e.getAreaLinks().size(), 1u);
        EXPECT_EQ(e.getAreaLinks()[0]->getArea(), "hap");
        EXPECT_TRUE(e.getAreaServerNodes().empty());
        EXPECT_FALSE(e.isExclusive());
        EXPECT_TRUE(logs.has("hap node from multi link"));
    }
}

TEST(AccNodeE, ResolveOutTag) {
    const std::string v6Link =
        R"({"server":"s","delay":1,"public_ipv6":"2001::1","path":[{"ip":"h","tcp_port":[1]}]})";
    const std::string v4Link = R"({"server":"s","delay":1,"path":[{"ip":"h","tcp_port":[1]}]})";
    {
        // Without any public IPv6, every tag, including cdn and hap, resolves to "local".
        auto d = parseJson(doc(R"("multiLink":[)" + v4Link + "]"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        for (const char* tag : {"cdn", "tunnel", "hap", "x", ""})
            EXPECT_EQ(e.resolveOutTag(tag), "local") << tag;
    }
    {
        // With IPv6 on the main multi link, cdn and block pass through unchanged. tunnel, gl and
        // any other non-empty tag map to the gl_game_area "main", while an empty tag stays local.
        auto d = parseJson(doc(R"("gl_game_area":"main","multiLink":[)" + v6Link + "]"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_TRUE(e.hasPublicIpv6());
        EXPECT_EQ(e.resolveOutTag("cdn"), "cdn");
        EXPECT_EQ(e.resolveOutTag("block"), "block");
        EXPECT_EQ(e.resolveOutTag("tunnel"), "main");
        EXPECT_EQ(e.resolveOutTag("gl"), "main");
        EXPECT_EQ(e.resolveOutTag("main"), "main");
        EXPECT_EQ(e.resolveOutTag("other"), "main");
        EXPECT_EQ(e.resolveOutTag(""), "local");
    }
    {
        // The flag comes from an area link only; without a multi link, tunnel goes local.
        auto d = parseJson(doc(R"("multiAreaLinks":[{"area":"jp","multiLink":[)" + v6Link + R"(]},
            {"area":"us","multiLink":[)" +
                               v4Link + "]}]"));
        AccNodeE e;
        ASSERT_TRUE(e.parse(d));
        ASSERT_TRUE(e.hasPublicIpv6());
        // jp names an area link with IPv6 and resolves to itself; us has no IPv6 and goes local.
        EXPECT_EQ(e.resolveOutTag("jp"), "jp");
        EXPECT_EQ(e.resolveOutTag("us"), "local");
        EXPECT_EQ(e.resolveOutTag("tunnel"), "local");
    }
}

}  // namespace
}  // namespace hxproxy
