// The start configuration's assembly: what a default record writes, the switches that choose values,
// the name-server block taken from the divert document, the group id and the node dictionaries.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <filesystem>
#include <set>

#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmUserInfoModel.h"
#include "app/Services/lmAccConfigManager.h"
#include "platform/appkit/nsUserDefaults.h"

using hxapp::HXVPNConfigInfo;
using hxapp::LMAccConfigManager;
using nlohmann::json;

namespace {

// Each test gets its own defaults file in a folder named after the process id and the test name,
// so tests never share stored values such as the group id.
class AccConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("hx-acc-config-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything left by an earlier run with the same pid and name.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        defaults = std::make_unique<appkit::NSUserDefaults>((dir / "defaults.json").string());
        hxapp::LMUserInfoModel user;
        user.authPassword = "pw-1";
        // The record starts from the default config built for a user whose only set field is
        // authPassword.
        record = LMAccConfigManager::makeDefaultVPNConfig(user);
    }
    void TearDown() override {
        defaults.reset();
        std::filesystem::remove_all(dir);
    }
    // The first document is checked as the acceleration config and the second as the cn2
    // dictionary.
    std::pair<json, json> build() { return LMAccConfigManager::buildHelperConfig(record, *defaults); }

    std::filesystem::path dir;
    std::unique_ptr<appkit::NSUserDefaults> defaults;
    HXVPNConfigInfo record;
};

TEST_F(AccConfigTest, DefaultRecordWritesEmptyAndDefaultValues) {
    EXPECT_EQ(record.password, "pw-1");
    EXPECT_EQ(record.nodePort, "54");
    EXPECT_EQ(record.total_up_rate_limit, -1);
    EXPECT_EQ(record.appVersion, hxapp::LMCommonTool::appVersion());
    EXPECT_EQ(LMAccConfigManager::makeDefaultVPNConfig(std::nullopt).password, "");

    auto [acc, cn2] = build();
    EXPECT_EQ(acc["server"], (json{{"address", ""}, {"port", 9999}}));
    EXPECT_EQ(acc["gameinfo"], (json{{"game_id", 5}}));
    const json& client = acc["client"];
    // Exactly eighteen client keys are expected while both rate limits keep their default of -1,
    // which leaves both limit keys out.
    EXPECT_EQ(client.size(), 18u);
    EXPECT_EQ(client["protocol"], "UDP");
    EXPECT_EQ(client["password"], "pw-1");
    EXPECT_EQ(client["mode"], 8);
    EXPECT_EQ(client["vpn_mode"], "TUN");
    EXPECT_EQ(client["client_type"], 60);
    EXPECT_EQ(client["uuid"], "");
    EXPECT_EQ(client["login_token"], "");
    EXPECT_EQ(client["ping_full_link"], false);
    EXPECT_EQ(client["enableLwip"], true);
    EXPECT_EQ(client["networkReachablePort"], 0);
    EXPECT_EQ(client["product_line"], (json{{"type", "lumora-mac"}, {"version", record.appVersion}}));
    // The event id is random, so only its type is checked here; its range is covered by
    // EventIdStaysWithinOneToAThousand.
    EXPECT_TRUE(client["eventId"].is_number_unsigned());
    EXPECT_FALSE(client.contains("total_up_rate_limit"));
    EXPECT_FALSE(client.contains("total_down_rate_limit"));
    EXPECT_EQ(acc["multiNetLink"], json::object());
    EXPECT_EQ(acc["delay_detection"], json::object());
    EXPECT_EQ(acc["global_config"], json::array());
    EXPECT_EQ(acc["customProfile"],
              (json{{"hxproxy_game_config", json::object()}, {"hxproxy_config", {{"game_area", ""}}}}));
    // These keys appear only when their source fields are set, as the switch and cn2 tests show.
    for (const char* key : {"SNI", "multiLink", "multiAreaLinks"}) EXPECT_FALSE(acc.contains(key)) << key;
    EXPECT_EQ(acc["ns_server"], json::object());

    EXPECT_EQ(cn2["divert"], json::object());
    EXPECT_EQ(cn2["cn2"], json::object());
    EXPECT_EQ(cn2["isExclusiveNode"], false);
    EXPECT_EQ(cn2["haProxy"], (json{{"hapAddress", json::array()}, {"exclusiveHapAddress", json::array()}}));
    for (const char* key : {"areaServerAddress", "clientDivert", "mmdbPath"})
        EXPECT_FALSE(cn2.contains(key)) << key;
}

// Each case changes one field of a fresh default record and checks one JSON pointer in the
// acceleration document.
TEST_F(AccConfigTest, SwitchesChooseTheirValues) {
    struct Case {
        const char* name;
        void (*apply)(HXVPNConfigInfo&);
        const char* pointer;
        json expected;
    };
    // A client type of 0 or below falls back to 20, while 7 is kept. A vless port of -1 gives
    // 9999, while 1 is kept. isVless gives mode 16 whatever newProxyMode is. Turning newProxyMode
    // off without vless gives 2, against the default 8. A rate limit of 0 counts as set.
    const Case cases[] = {
        {"client type 0", [](HXVPNConfigInfo& r) { r.clientType = 0; }, "/client/client_type", 20},
        {"client type -3", [](HXVPNConfigInfo& r) { r.clientType = -3; }, "/client/client_type", 20},
        {"client type 7", [](HXVPNConfigInfo& r) { r.clientType = 7; }, "/client/client_type", 7},
        {"vless port 1", [](HXVPNConfigInfo& r) { r.vlessNodePort = 1; }, "/server/port", 1},
        {"vless port -1", [](HXVPNConfigInfo& r) { r.vlessNodePort = -1; }, "/server/port", 9999},
        {"vless wins", [](HXVPNConfigInfo& r) { r.isVless = true; }, "/client/mode", 16},
        {"vless without new mode",
         [](HXVPNConfigInfo& r) {
             r.isVless = true;
             r.newProxyMode = false;
         },
         "/client/mode", 16},
        {"both off", [](HXVPNConfigInfo& r) { r.newProxyMode = false; }, "/client/mode", 2},
        {"hotspot", [](HXVPNConfigInfo& r) { r.isHotspotMode = true; }, "/client/vpn_mode", "HOTSPOT"},
        {"up limit 0", [](HXVPNConfigInfo& r) { r.total_up_rate_limit = 0; }, "/client/total_up_rate_limit",
         0},
        {"down limit 512", [](HXVPNConfigInfo& r) { r.total_down_rate_limit = 512; },
         "/client/total_down_rate_limit", 512},
        {"sni", [](HXVPNConfigInfo& r) { r.tlsSni = {"a.test"}; }, "/SNI", json::array({"a.test"})},
        {"multi link", [](HXVPNConfigInfo& r) { r.multiLink = json::array({1}); }, "/multiLink",
         json::array({1})},
        {"multi area",
         [](HXVPNConfigInfo& r) {
             r.mutiZoneTunnelInfo = json::array({{{"a", 1}}});
         },
         "/multiAreaLinks", json::array({{{"a", 1}}})},
        {"node ip", [](HXVPNConfigInfo& r) { r.nodeIp = "10.1.2.3"; }, "/server/address", "10.1.2.3"},
        {"zone", [](HXVPNConfigInfo& r) { r.zoneId = 12; }, "/client/serverid", 12},
        {"multi tunnel", [](HXVPNConfigInfo& r) { r.isUseMultiTunnel = true; }, "/client/isUseMultiTunnel",
         true},
    };
    // SetUp and TearDown are called by hand so each case starts from a fresh record and defaults
    // file. The fixture's own TearDown still runs after the final SetUp below.
    for (const Case& c : cases) {
        SetUp();
        c.apply(record);
        auto acc = build().first;
        json::json_pointer ptr(c.pointer);
        ASSERT_TRUE(acc.contains(ptr)) << c.name;
        EXPECT_EQ(acc[ptr], c.expected) << c.name;
        TearDown();
    }
    // A limit of -1, an empty multiLink array and an empty SNI list all count as unset, so their
    // keys are left out.
    SetUp();
    record.total_up_rate_limit = -1;
    record.multiLink = json::array();
    record.tlsSni.clear();
    auto acc = build().first;
    EXPECT_FALSE(acc["client"].contains("total_up_rate_limit"));
    EXPECT_FALSE(acc.contains("multiLink"));
}

// Sets every optional cn2 entry at once. areaServerAddress comes from mutiZoneInfo, clientDivert
// and mmdbPath come from their own fields, and the two node lists fill the haProxy arrays.
TEST_F(AccConfigTest, Cn2DictionaryCarriesOptionalEntriesOnlyWhenSet) {
    record.isExclusive = true;
    record.node_list = {"1.1.1.1:80"};
    record.exclusive_node_list = {"2.2.2.2:81"};
    record.cn2Info = {{"cn2_down_ip", {"9.9.9.9"}}};
    record.mutiZoneInfo = json::array({"x"});
    record.clientDivert = {{"k", 1}};
    record.geoIpSavePath = "/tmp/geo.mmdb";
    auto cn2 = build().second;
    EXPECT_EQ(cn2["isExclusiveNode"], true);
    EXPECT_EQ(cn2["haProxy"]["hapAddress"], json::array({"1.1.1.1:80"}));
    EXPECT_EQ(cn2["haProxy"]["exclusiveHapAddress"], json::array({"2.2.2.2:81"}));
    EXPECT_EQ(cn2["cn2"], record.cn2Info);
    EXPECT_EQ(cn2["areaServerAddress"], json::array({"x"}));
    EXPECT_EQ(cn2["clientDivert"], (json{{"k", 1}}));
    EXPECT_EQ(cn2["mmdbPath"], "/tmp/geo.mmdb");
}

// The block comes from the first route's ns_server when route is a non-empty array, and otherwise
// from the divert document's own ns_server. is_4g is always overwritten: 1 normally and 0 in
// hotspot wifi mode, replacing inner's 7.
TEST_F(AccConfigTest, NameServerComesFromTheFirstRouteOrTheDocument) {
    const json top = {{"addr", "top"}};
    const json inner = {{"addr", "inner"}, {"is_4g", 7}};
    struct Case {
        const char* name;
        json divert;
        bool wifi;
        json expected;
    };
    // If the first route is a string or has no block, the result is an empty object, not the
    // document's block. The same holds when the block is not a dictionary, or when divertInfo is
    // null or an array.
    const Case cases[] = {
        {"first route wins",
         {{"ns_server", top}, {"route", {{{"ns_server", inner}}}}},
         false,
         {{"addr", "inner"}, {"is_4g", 1}}},
        {"wifi hotspot",
         {{"ns_server", top}, {"route", {{{"ns_server", inner}}}}},
         true,
         {{"addr", "inner"}, {"is_4g", 0}}},
        {"empty route uses the document",
         {{"ns_server", top}, {"route", json::array()}},
         false,
         {{"addr", "top"}, {"is_4g", 1}}},
        {"route not an array", {{"ns_server", top}, {"route", "x"}}, false, {{"addr", "top"}, {"is_4g", 1}}},
        {"first route a string", {{"ns_server", top}, {"route", {"r1"}}}, false, json::object()},
        {"first route without block",
         {{"ns_server", top}, {"route", {json::object()}}},
         false,
         json::object()},
        {"block not a dictionary", {{"ns_server", "x"}}, false, json::object()},
        {"no divert", nullptr, false, json::object()},
        {"divert an array", json::array({1}), false, json::object()},
    };
    // The same record is reused, and both fields the cases vary are set again on each pass.
    for (const Case& c : cases) {
        record.divertInfo = c.divert;
        record.isHotspotWifiMode = c.wifi;
        EXPECT_EQ(build().first["ns_server"], c.expected) << c.name;
    }
}

// All 3000 draws must lie in 1 to 1000 and cover more than 100 distinct values, which rules out a
// constant or a narrow range.
TEST_F(AccConfigTest, EventIdStaysWithinOneToAThousand) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 3000; ++i) {
        auto id = build().first["client"]["eventId"].get<std::uint64_t>();
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, 1000u);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 100u);
}

TEST_F(AccConfigTest, GroupIdIsCreatedOnceAndReused) {
    // An empty stored string counts as absent, so the first build creates a new id.
    defaults->setObject(QString(""), LMAccConfigManager::kGroupIdKey);
    auto first = build().first;
    std::string id = first["group_id"];
    // The id has 36 characters, the length of a hyphenated UUID string, and upper-casing leaves it
    // unchanged.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(id).toUpper().toStdString(), id);
    EXPECT_EQ(first["client"]["group_id"], id);
    EXPECT_EQ(defaults->stringForKey(LMAccConfigManager::kGroupIdKey), id);
    // A second build reuses the stored id instead of creating another.
    EXPECT_EQ(build().first["group_id"], id);
    // Another process reading the same defaults sees the saved id.
    appkit::NSUserDefaults again((dir / "defaults.json").string());
    EXPECT_EQ(again.stringForKey(LMAccConfigManager::kGroupIdKey), id);

    // Any non-empty stored value is used verbatim, even one that is not UUID-shaped.
    defaults->setObject(QString("KEEP-ME"), LMAccConfigManager::kGroupIdKey);
    EXPECT_EQ(build().first["group_id"], "KEEP-ME");
}

// server comes from publicip, and port is the first tcp_port of the first path entry, 8443 here.
// delay, des and every path entry are copied as they are.
TEST_F(AccConfigTest, UpNodeDictionaries) {
    auto node = hxapp::LMAccUpNode(QJsonDocument::fromJson(R"({"publicip":"5.6.7.8","delay":33,"des":[1,2],
        "path":[{"ip":"1.1.1.1","tcp_port":[8443,9443],"udp_port":[53]},{"ip":"2.2.2.2","tcp_port":[],"udp_port":[]}]})")
                                       .object());
    EXPECT_EQ(LMAccConfigManager::upNodeDictionary(node),
              (json{{"server", "5.6.7.8"},
                    {"port", 8443},
                    {"delay", 33},
                    {"des", {1, 2}},
                    {"path",
                     {{{"ip", "1.1.1.1"}, {"tcp_port", {8443, 9443}}, {"udp_port", {53}}},
                      {{"ip", "2.2.2.2"}, {"tcp_port", json::array()}, {"udp_port", json::array()}}}}}));
    hxapp::LMAccUpNode bare;
    bare.publicip = "9.9.9.9";
    auto d = LMAccConfigManager::upNodeDictionary(bare);
    // With no path, or with a first path entry that has no tcp ports, port falls back to 443.
    EXPECT_EQ(d["port"], 443);
    EXPECT_EQ(d["path"], json::array());
    hxapp::LMAccUpNode emptyPorts(QJsonDocument::fromJson(R"({"path":[{"ip":"1.1.1.1"}]})").object());
    EXPECT_EQ(LMAccConfigManager::upNodeDictionary(emptyPorts)["port"], 443);
    // The list form keeps the input order.
    auto list = LMAccConfigManager::upNodeDictionaries({node, bare});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["server"], "9.9.9.9");
}

}  // namespace
