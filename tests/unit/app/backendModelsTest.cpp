/*
 * Unit tests for the JSON-backed models and their helpers. Each model is built from a QJsonValue
 * and must read its fields from named keys. When a key is missing or the input is not an object,
 * it must fall back to zero, empty or false. Mismatched types must convert leniently through the
 * json::text, int64, number and boolean readers. The LMCommonTool date helpers are checked against
 * the live clock, so expectations are written relative to now() rather than to fixed instants, and
 * parse() is the shared way literal JSON text becomes the value the models take.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Models/jsonReader.h"
#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccOtherInfo.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmSplitFlow.h"
#include "app/Services/Models/lmUserInfoModel.h"

namespace hxapp {
namespace {

// Parses literal JSON and records a non-fatal failure if the text is malformed. An object document
// comes back as an object value and anything else as the document's array, so "[1,2]" stays an
// array while malformed text yields an empty array value.
QJsonValue parse(const char* text) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// Current wall-clock time as fractional seconds since the Unix epoch, the scale timeInterval
// returns. This lets the tests build offsets such as now() + 86400 for one day ahead.
double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Every model must tolerate five inputs that carry none of its keys: an empty object, an undefined
// value, a number, a string and an array. Each then exposes zeros, empty strings, empty vectors
// and false, and nested records such as link_config hold their own defaults.
TEST(BackendModels, MissingKeysGiveEmptyValuesAndNestedModels) {
    // An empty object, and values that are no object at all.
    for (QJsonValue json : {parse("{}"), QJsonValue(), QJsonValue(7), QJsonValue("text"), parse("[1,2]")}) {
        LMAccDetailModel detail(json);
        EXPECT_EQ(detail.app_no, 0);
        EXPECT_TRUE(detail.process_name.empty());
        EXPECT_EQ(detail.custom_config, "");
        EXPECT_EQ(detail.game_acct_permission, 0);
        EXPECT_EQ(detail.client_type, 0);
        EXPECT_EQ(detail.acct_flag, "");
        EXPECT_EQ(detail.split_flow_flag, "");
        EXPECT_EQ(detail.plat_type, "");
        EXPECT_TRUE(detail.game_acct_protocol.empty());
        EXPECT_TRUE(detail.non_game_process_name.empty());
        EXPECT_EQ(detail.is_oversea_migration, 0);
        EXPECT_EQ(detail.multi_link_num, 0);
        EXPECT_TRUE(detail.accelerate_object_group.empty());
        EXPECT_EQ(detail.line_node_id, 0);
        EXPECT_EQ(detail.link_config.ipv4, "");
        EXPECT_EQ(detail.link_config.up_limit, 0);
        EXPECT_EQ(detail.link_config.down_limit, 0);
        EXPECT_FALSE(detail.enable_lwip);

        // The nested cn2_config and five_tuple_config are reached with '.', so they must exist
        // with defaults even when the source had no object at all.
        LMAccOtherInfo other(json);
        EXPECT_EQ(other.cn2_config.http_port, 0);
        EXPECT_TRUE(other.cn2_config.cn2_load_ip.empty());
        EXPECT_TRUE(other.cn2_config.proxy_port_list.empty());
        EXPECT_TRUE(other.cn2_config.cn2_down_ip.empty());
        EXPECT_TRUE(other.cn2_config.cn2_bgp_ip.empty());
        EXPECT_TRUE(other.five_tuple_config.node_list.empty());
        EXPECT_EQ(other.five_tuple_config.status, 0);

        EXPECT_TRUE(LMAccGlobalConfig(json).global_extra_attr.empty());
        LMSplitFlow split(json);
        EXPECT_EQ(split.conf_version, "");
        EXPECT_TRUE(split.geo_site_info.empty());
        EXPECT_EQ(split.status, 0);
        LMAccUpNode node(json);
        EXPECT_EQ(node.id, 0);
        EXPECT_TRUE(node.des.empty());
        EXPECT_TRUE(node.path.empty());

        // balance is a double, so its empty value compares as 0.0; overviewPage is the member read
        // from the overview_page key.
        LMUserInfoModel user(json);
        EXPECT_EQ(user.uid, "");
        EXPECT_EQ(user.balance, 0.0);
        EXPECT_EQ(user.agent_uid, 0);
        EXPECT_FALSE(user.overviewPage);
    }
}

// One populated document per model checks that each field comes from its key and that arrays keep
// source order. For example, process_name stays ["b.exe", "a.exe"] rather than being sorted.
TEST(BackendModels, FieldsReadFromTheirKeysInOrder) {
    LMAccDetailModel detail(parse(R"({
        "app_no": 7, "process_name": ["b.exe", "a.exe"], "custom_config": "c", "game_acct_permission": 1,
        "client_type": 3, "acct_flag": "f", "split_flow_flag": "s", "plat_type": "mac",
        "game_acct_protocol": [{"intercept_methods": "tun", "protocol": "udp", "value": 2}, {"protocol": "tcp"}],
        "non_game_process_name": ["x"], "is_oversea_migration": 1, "multi_link_num": 2,
        "accelerate_object_group": [{"accelerate_object_no": 9, "zone_flag": "cn", "split_flow_flag": "on", "multilink": 1}],
        "line_node_id": 42, "link_config": {"ipv4": "10.0.0.1", "up_limit": 100, "down_limit": 200}, "enable_lwip": true})"));
    EXPECT_EQ(detail.app_no, 7);
    EXPECT_EQ(detail.process_name, (std::vector<std::string>{"b.exe", "a.exe"}));
    ASSERT_EQ(detail.game_acct_protocol.size(), 2u);
    // The JSON key "protocol" lands in the member named protoco.
    EXPECT_EQ(detail.game_acct_protocol[0].protoco, "udp");
    EXPECT_EQ(detail.game_acct_protocol[0].intercept_methods, "tun");
    EXPECT_EQ(detail.game_acct_protocol[0].value, 2);
    EXPECT_EQ(detail.game_acct_protocol[1].protoco, "tcp");
    // The second entry carries only "protocol", so its value falls back to 0 while the first entry
    // keeps 2; each array element is read on its own.
    EXPECT_EQ(detail.game_acct_protocol[1].value, 0);
    ASSERT_EQ(detail.accelerate_object_group.size(), 1u);
    EXPECT_EQ(detail.accelerate_object_group[0].accelerate_object_no, 9);
    EXPECT_EQ(detail.accelerate_object_group[0].zone_flag, "cn");
    EXPECT_EQ(detail.line_node_id, 42);
    EXPECT_EQ(detail.link_config.ipv4, "10.0.0.1");
    EXPECT_EQ(detail.link_config.down_limit, 200);
    EXPECT_TRUE(detail.enable_lwip);

    LMAccOtherInfo other(parse(R"({"five_tuple_config": {"node_list": ["n1", "n2"], "status": 1},
        "cn2_config": {"http_port": 8080, "proxy_port_list": [{"port": [1080, 1081], "proxy_name": "p1"}]}})"));
    // The nested proxy_port_list entries carry their own integer port list, read in order.
    EXPECT_EQ(other.cn2_config.http_port, 8080);
    ASSERT_EQ(other.cn2_config.proxy_port_list.size(), 1u);
    EXPECT_EQ(other.cn2_config.proxy_port_list[0].port, (std::vector<std::int64_t>{1080, 1081}));
    EXPECT_EQ(other.cn2_config.proxy_port_list[0].proxy_name, "p1");
    EXPECT_EQ(other.five_tuple_config.node_list, (std::vector<std::string>{"n1", "n2"}));
    // Without "cn2_config" the nested model is still there, empty.
    LMAccOtherInfo without(parse(R"({"five_tuple_config": {}})"));
    EXPECT_EQ(without.cn2_config.http_port, 0);
    EXPECT_TRUE(without.cn2_config.proxy_port_list.empty());

    LMAccUpNode node(
        parse(R"({"id": 1, "publicip": "192.0.2.10", "udping_port": 9000, "support_protocol": "udp",
        "delay": 30, "des": [1, 2, 3], "path": [{"ip": "192.0.2.11", "tcp_port": [443], "udp_port": [443, 8443]}],
        "up_limit": 5, "down_limit": 6})"));
    // des is a list of integers, and path is a list of nested records that each hold their own
    // port lists.
    EXPECT_EQ(node.des, (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(node.path.size(), 1u);
    EXPECT_EQ(node.path[0].ip, "192.0.2.11");
    EXPECT_EQ(node.path[0].udp_port, (std::vector<std::int64_t>{443, 8443}));
    EXPECT_EQ(node.up_limit, 5);

    LMAccGlobalConfig global(parse(R"({"global_extra_attr": [{"key": "k", "client_version": "v", "name": "n",
        "value": "1", "desc": "d", "client_channel": "mac"}]})"));
    ASSERT_EQ(global.global_extra_attr.size(), 1u);
    EXPECT_EQ(global.global_extra_attr[0].client_channel, "mac");
    EXPECT_EQ(global.global_extra_attr[0].value, "1");

    LMSplitFlow split(
        parse(R"({"conf_version": "3", "geo_site_info": ["cn", "hk"], "split_flow": "QUJD", "status": 1})"));
    EXPECT_EQ(split.geo_site_info, (std::vector<std::string>{"cn", "hk"}));
    // split_flow is kept as the raw string here; the model does not transform it.
    EXPECT_EQ(split.split_flow, "QUJD");
}

TEST(BackendModels, UserRecord) {
    LMUserInfoModel user(parse(R"({"uid": "10001", "nickname": "测试", "balance": 12, "real_name_state": 1,
        "overview_page": true, "login_credential": "cred", "auth_password": "pw", "is_distributor": 1,
        "can_get_by_current_ip": 1, "ip_isp": "isp", "seller_phone": "1"})"));
    EXPECT_EQ(user.uid, "10001");
    // The non-ASCII nickname must come back byte-for-byte equal to the source literal after
    // passing through the JSON reader.
    EXPECT_EQ(user.nickname, "测试");
    // A whole-number balance is still a floating-point balance; no "agent_uid" gives 0.
    EXPECT_DOUBLE_EQ(user.balance, 12.0);
    EXPECT_EQ(user.agent_uid, 0);
    // Several keys map to camelCase members: real_name_state to realNameState, auth_password to
    // authPassword, ip_isp to ipIsp and seller_phone to sellerPhone.
    EXPECT_EQ(user.realNameState, 1);
    EXPECT_TRUE(user.overviewPage);
    EXPECT_EQ(user.login_credential, "cred");
    EXPECT_EQ(user.authPassword, "pw");
    EXPECT_EQ(user.ipIsp, "isp");
    EXPECT_EQ(user.sellerPhone, "1");
}

// Reads one value under key "v" four ways and checks each result, so one row shows how every
// reader treats a single JSON shape.
TEST(BackendModels, LenientConversions) {
    struct Case {
        const char* json;  // {"v": ...}
        std::string text;
        std::int64_t integer;
        double number;
        bool boolean;
    };
    // Numeric strings convert: "12" gives 12, " 7 " gives 7 despite the spaces, and "1.5" gives
    // integer 1 and number 1.5, while "abc" gives 0. Among strings only "yes" reads as true; "12"
    // does not. Numbers are true when non-zero, and -3.75 truncates to -3. 9007199254740993 stays
    // exact as an integer but rounds to ...992 as a double. 1e300 cannot fit an int64 and gives 0,
    // and its text is "1.0000000000000001e+300". null, arrays, objects and a missing key give
    // empty text, 0 and false.
    const Case cases[] = {
        {R"({"v": "12"})", "12", 12, 12.0, false},
        {R"({"v": " 7 "})", " 7 ", 7, 7.0, false},
        {R"({"v": "1.5"})", "1.5", 1, 1.5, false},
        {R"({"v": "yes"})", "yes", 0, 0.0, true},
        {R"({"v": "abc"})", "abc", 0, 0.0, false},
        {R"({"v": 42})", "42", 42, 42.0, true},
        {R"({"v": 0})", "0", 0, 0.0, false},
        {R"({"v": -3.75})", "-3.75", -3, -3.75, true},
        {R"({"v": 9007199254740993})", "9007199254740993", 9007199254740993LL, 9007199254740992.0, true},
        {R"({"v": 1e300})", "1.0000000000000001e+300", 0, 1e300, true},
        {R"({"v": true})", "true", 1, 1.0, true},
        {R"({"v": null})", "", 0, 0.0, false},
        {R"({"v": [1]})", "", 0, 0.0, false},
        {R"({"v": {}})", "", 0, 0.0, false},
        {R"({})", "", 0, 0.0, false},
    };
    for (const auto& c : cases) {
        QJsonValue object = parse(c.json);
        // The case's JSON is streamed into each failure message so a failing row can be
        // identified.
        EXPECT_EQ(json::text(object, "v"), c.text) << c.json;
        EXPECT_EQ(json::int64(object, "v"), c.integer) << c.json;
        EXPECT_DOUBLE_EQ(json::number(object, "v"), c.number) << c.json;
        EXPECT_EQ(json::boolean(object, "v"), c.boolean) << c.json;
    }
    // An object where an array is expected gives the empty array; elements convert one by one.
    EXPECT_TRUE(LMAccUpNode(parse(R"({"des": {"a": 1}})")).des.empty());
    // "4" reads as 4, 5.9 truncates to 5 and null becomes 0, so a bad element yields 0 in its
    // place rather than being dropped.
    EXPECT_EQ(LMAccUpNode(parse(R"({"des": ["4", 5.9, null]})")).des, (std::vector<std::int64_t>{4, 5, 0}));
}

TEST(CommonTool, DateHelpers) {
    // remainingDays counts a partial day as a whole one: one second ahead gives 1, and a day plus
    // a minute ahead gives 2. Any past instant and NaN give 0, and a huge instant still gives a
    // positive count.
    EXPECT_EQ(LMCommonTool::remainingDays(now() + 1), 1);
    EXPECT_EQ(LMCommonTool::remainingDays(now() + 86400 + 60), 2);
    EXPECT_EQ(LMCommonTool::remainingDays(now() - 1), 0);
    EXPECT_EQ(LMCommonTool::remainingDays(now() - 86400 * 30), 0);
    EXPECT_EQ(LMCommonTool::remainingDays(std::nan("")), 0);
    EXPECT_GT(LMCommonTool::remainingDays(1e300), 0);

    const char* format = "yyyy-MM-dd HH:mm:ss";
    // The same instant written as UTC and as Asia/Shanghai local time, eight hours ahead, gives
    // the same epoch seconds, so the zone argument shifts the parse.
    EXPECT_DOUBLE_EQ(LMCommonTool::timeInterval("2024-01-02 03:04:05", format, "UTC"), 1704164645.0);
    EXPECT_DOUBLE_EQ(LMCommonTool::timeInterval("2024-01-02 11:04:05", format, "Asia/Shanghai"),
                     1704164645.0);
    // A zone that names none falls back to the system's, as no zone does.
    EXPECT_DOUBLE_EQ(LMCommonTool::timeInterval("2024-01-02 03:04:05", format, "No/Such_Zone"),
                     LMCommonTool::timeInterval("2024-01-02 03:04:05", format));
    // Unparsable or incomplete texts fall back to the current time, including a date without its
    // time part. The result can therefore only be bounded by clock readings taken before and after
    // the call, with a second of slack.
    for (const char* bad : {"", "2024-13-40 99:99:99", "tomorrow", "2024-01-02"}) {
        double before = now();
        double parsed = LMCommonTool::timeInterval(bad, format, "UTC");
        EXPECT_GE(parsed, before - 1) << bad;
        EXPECT_LE(parsed, now() + 1) << bad;
    }
}

}  // namespace
}  // namespace hxapp
