/*
 * Checks GameBaseE's mandatory game, client and zone fields along with its area lookup, and
 * ProcessVO's process lists. ProcessVO lowers listed names, adds Windows base names, matches
 * wildcard patterns, and reads per-process limits and ignore lists, including from global_config.
 * Each test parses a fresh object from a small document and compares getters or captured logs.
 */
#include <gtest/gtest.h>

#include "engine/config/game/game_base_e.h"
#include "engine/config/game/process/process_vo.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

// The smallest client section GameBaseE accepts: mode, serverid and a select_zone_flag string,
// which may be empty.
const char* kBase = R"("gameinfo":{"game_id":77},"client":{"mode":0,"serverid":5,"select_zone_flag":""})";

TEST(GameBaseE, MandatoryFieldsAndArea) {
    auto d = parseJson(std::string("{") + kBase + "}");
    GameBaseE base;
    ASSERT_TRUE(base.parse(d));
    EXPECT_EQ(base.getGameId(), 77u);
    EXPECT_EQ(base.getAccMode(), 0u);
    EXPECT_EQ(base.getZoneId(), 5u);
    EXPECT_EQ(base.getZoneFlag(), "");
    EXPECT_EQ(base.getGameArea(), "");

    // gl_game_area counts only when hxproxy_config.game_area is a string, and then replaces it.
    // Alone it gives "", alongside eu it gives gl, and alongside game_area 1 it gives "".
    struct Case {
        const char* extra;
        const char* area;
    } cases[] = {
        {R"("gl_game_area":"gl")", ""},
        {R"("gl_game_area":"gl","customProfile":{"hxproxy_config":{"game_area":"eu"}})", "gl"},
        {R"("customProfile":{"hxproxy_config":{"game_area":"eu"}})", "eu"},
        {R"("gl_game_area":"gl","customProfile":{"hxproxy_config":{"game_area":1}})", ""},
    };
    for (const auto& c : cases) {
        auto doc = parseJson(std::string("{") + kBase + "," + c.extra + "}");
        GameBaseE b;
        ASSERT_TRUE(b.parse(doc)) << c.extra;
        EXPECT_EQ(b.getGameArea(), c.area) << c.extra;
    }
}

TEST(GameBaseE, RejectsMissingOrMistypedMandatoryKeys) {
    // Each missing or mistyped key fails parse with its own log: gameinfo must be an object,
    // game_id a non-negative integer, mode an integer, and select_zone_flag a string.
    struct Case {
        const char* json;
        const char* log;
    } cases[] = {
        {R"({})", "game info is not exist"},
        {R"({"gameinfo":[]})", "game info is not exist"},
        {R"({"gameinfo":{"game_id":"1"}})", "game id is not exist"},
        {R"({"gameinfo":{"game_id":-1}})", "game id is not exist"},
        {R"({"gameinfo":{"game_id":1}})", "client is not exist"},
        {R"({"gameinfo":{"game_id":1},"client":{"mode":1.5}})", "acc mode not exist"},
        {R"({"gameinfo":{"game_id":1},"client":{"mode":1}})", "serverid is not exist"},
        {R"({"gameinfo":{"game_id":1},"client":{"mode":1,"serverid":2,"select_zone_flag":3}})",
         "select_zone_flag is not exist"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto d = parseJson(c.json);
        GameBaseE base;
        EXPECT_FALSE(base.parse(d)) << c.json;
        EXPECT_TRUE(logs.has(c.log)) << c.json;
    }
}

// Every ProcessVO document needs client.mode; extra adds further root members.
std::string processDoc(const std::string& extra) {
    return R"({"client":{"mode":1})" + (extra.empty() ? std::string() : "," + extra) + "}";
}

TEST(ProcessVO, NoListAcceleratesEverything) {
    // A missing list, an empty name and a non-string entry all leave no process. Then every name,
    // even an empty one, is accelerated, and none counts as an app.
    for (const char* list : {"", R"("process_list":[""])", R"("process_list":[5])"}) {
        auto d = parseJson(processDoc(list));
        ProcessVO p;
        ASSERT_TRUE(p.parse(d));
        EXPECT_TRUE(p.isAccProcess("anything")) << list;
        EXPECT_TRUE(p.isAccProcess("")) << list;
        EXPECT_FALSE(p.isAppProcess("anything")) << list;
    }
}

TEST(ProcessVO, EntriesAreLoweredWithBaseNames) {
    auto d = parseJson(processDoc(R"("process_list":["C:\\Games\\Foo.EXE","/Applications/Bar.app"])"));
    ProcessVO p;
    ASSERT_TRUE(p.parse(d));
    // The Windows path adds its lowered base name foo.exe, which also becomes the main process
    // name; the slash path is only lowered.
    EXPECT_EQ(p.getProcessList(),
              (std::set<std::string>{"/applications/bar.app", "c:\\games\\foo.exe", "foo.exe"}));
    EXPECT_EQ(p.getMainProcessName(), "foo.exe");
    EXPECT_TRUE(p.isAccProcess("foo.exe"));
    // Queries are not lowered, so Foo.exe misses.
    EXPECT_FALSE(p.isAccProcess("Foo.exe"));
    EXPECT_TRUE(p.isAccProcess("/applications/bar.app"));
}

TEST(ProcessVO, WildcardCases) {
    // A pattern may match inside a name (chrome* in googlechrome_x, game* in mygame.exe), but a
    // literal after the last star must end the name (*.exe misses x.exe2). A lone * matches the
    // empty name and a* does not; **a needs a character before the a.
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"chrome*", "chrome", true},
        {"chrome*", "chrome_helper", true},
        {"chrome*", "googlechrome_x", true},
        {"chrome*", "chrom", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*", "", false},
        {"*a", "a", true},
        {"**a", "a", false},
        {"**a", "ba", true},
        {"*game*", "mygame.exe", true},
        {"game*", "mygame.exe", true},
        {"*.exe", "x.exe", true},
        {"*.exe", "x.exe2", false},
        {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessVO::wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
    auto d = parseJson(processDoc(R"("process_list":["chrome*"],"app_process_list":["app*"])"));
    ProcessVO p;
    ASSERT_TRUE(p.parse(d));
    EXPECT_TRUE(p.isAccProcess("googlechrome_x"));
    EXPECT_FALSE(p.isAccProcess("chrom"));
    EXPECT_TRUE(p.isAppProcess("myapp1"));
    EXPECT_FALSE(p.isAppProcess("chrome"));
    // The count covers both the process list and the app list.
    EXPECT_EQ(p.getAllProcessList().size(), 2u);
}

TEST(ProcessVO, LimitsAndGlobalLists) {
    LogCapture logs;
    // Limit names are lowered, and entries with limit 0 or that are not objects are dropped, so
    // only a.exe with 5 is kept. NETCORE_IGNORE_ABORT_TCP values are JSON arrays inside strings:
    // non-string items are skipped and text that cannot be parsed is logged and passed over. A
    // numeric value logs break, and after.exe is not added. Ignore-list names keep their case, and
    // the root IGNORE_ABORT_TCP adds to the same set.
    auto d = parseJson(processDoc(R"(
        "accprocess_limit_info":[{"pro_name":"A.exe","pro_limit":5},{"pro_name":"B.exe","pro_limit":0},7],
        "global_config":[
            {"key":"NETCORE_IGNORE_ABORT_TCP","value":"[\"x.exe\",1]"},
            {"key":"NETCORE_IGNORE_ABORT_TCP","value":"not json"},
            {"key":"NETCORE_IGNORE_ABORT_TCP","value":"[\"Y.exe\"]"},
            {"key":"NETCORE_VPN_DETECT_IGNORE_PROCESS","value":"[\"v.exe\"]"},
            {"key":"NETCORE_IGNORE_ABORT_TCP","value":3},
            {"key":"NETCORE_IGNORE_ABORT_TCP","value":"[\"after.exe\"]"}, 5],
        "IGNORE_ABORT_TCP":["Root.exe",2])"));
    ProcessVO p;
    ASSERT_TRUE(p.parse(d));
    auto limits = p.getProcessLimitInfo();
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->size(), 1u);
    EXPECT_EQ(limits->getProcessLimit("a.exe"), 5u);
    EXPECT_EQ(limits->getProcessLimit("A.exe"), 0u);
    EXPECT_EQ(limits->getProcessLimit("b.exe"), 0u);
    EXPECT_EQ(p.getIgnoreAbortTcpList(), (std::set<std::string>{"Root.exe", "Y.exe", "x.exe"}));
    EXPECT_EQ(p.getVpnDetectIgnoreProcessList(), (std::set<std::string>{"v.exe"}));
    EXPECT_TRUE(logs.has("NETCORE_IGNORE_ABORT_TCP Inner JSON parse error!"));
    EXPECT_TRUE(logs.has("NETCORE_IGNORE_ABORT_TCP  break"));
}

TEST(ProcessVO, ModeIsRequired) {
    // A missing, negative, fractional or string mode, or a client that is not an object, each
    // fails with the same log.
    for (const char* json : {R"({})", R"({"client":{"mode":-1}})", R"({"client":{"mode":1.5}})",
                             R"({"client":{"mode":"2"}})", R"({"client":3})"}) {
        LogCapture logs;
        auto d = parseJson(json);
        ProcessVO p;
        EXPECT_FALSE(p.parse(d)) << json;
        EXPECT_TRUE(logs.has("acc mode not exist")) << json;
    }
}

}  // namespace
}  // namespace hxproxy
