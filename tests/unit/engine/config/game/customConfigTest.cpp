/*
 * Checks how the custom game configuration objects read their JSON. It covers the sixteen
 * GameFunctionSwitchVO switches and their override order, the session values of
 * GameSessionConfigVO and the rate limiter it builds, and which optional value objects
 * CustomConfigE creates. Each case builds a document (usually through withProfile), parses it into
 * a fresh object and compares getters, while LogCapture checks the logged lines. In the cases
 * shown, a key of the wrong JSON type is passed over and the default stays.
 */
#include <gtest/gtest.h>

#include "engine/config/game/custom/custom_config_e.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

// Places the profile members under customProfile.hxproxy_game_config and adds extra as further
// root members; for example, profile a:1 with extra b:2 yields
// {customProfile:{hxproxy_game_config:{a:1}},b:2}.
std::string withProfile(const std::string& profile, const std::string& extra = "") {
    return R"({"customProfile":{"hxproxy_game_config":{)" + profile + "}}" +
           (extra.empty() ? std::string() : "," + extra) + "}";
}

TEST(GameFunctionSwitchVO, EmptyDocumentKeepsDefaultsSilently) {
    LogCapture logs;
    auto d = parseJson("{}");
    GameFunctionSwitchVO s;
    EXPECT_TRUE(s.parse(d));
    // The order here must match expected below, because the loop compares by index and prints the
    // index of any mismatch; a new switch means growing both arrays and the bound 16.
    const bool actual[] = {
        s.getCn2DownloadSwitch(),   s.getHostMonitorSwitch(),  s.getSpeedCalculationSwitch(),
        s.getNatOpenSwitch(),       s.getForceUseTlsSwitch(),  s.getForceUseTcpSwitch(),
        s.getFakeTcpSwitch(),       s.getIcmpOpenSwitch(),     s.getTcpSessionCloseSwitch(),
        s.getTproxySwitch(),        s.getProxyModeDNSSwitch(), s.getEnableNatPro(),
        s.getEnableNfsUdpPcap(),    s.getUseLwipStackSwitch(), s.getRouteProcessLookupSwitch(),
        s.getListenLoopbackSwitch()};
    const bool expected[] = {true, true,  false, true, false, false, true, true,
                             true, false, true,  true, false, false, true, true};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(actual[i], expected[i]) << i;
    // An empty document logs nothing, so a missing key is not treated as an error.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(GameFunctionSwitchVO, OverrideOrder) {
    {
        // A bool at the root wins over cn2.server, so root false with server true leaves the
        // switch false.
        auto d = parseJson(R"({"cn2DnSwitch":false,"cn2":{"server":{"cn2DnSwitch":true}}})");
        GameFunctionSwitchVO s;
        s.parse(d);
        EXPECT_FALSE(s.getCn2DownloadSwitch());
    }
    {
        // A root value that is not a bool (1) is skipped, so cn2.server's false replaces the
        // default true.
        auto d = parseJson(R"({"cn2DnSwitch":1,"cn2":{"server":{"cn2DnSwitch":false}}})");
        GameFunctionSwitchVO s;
        s.parse(d);
        EXPECT_FALSE(s.getCn2DownloadSwitch());
    }
    {
        // The two keys resolve differently: the profile's enableLwip false beats the client's
        // true, while the TLS switch ends with the client's force_use_tls false even though the
        // profile says true.
        auto d = parseJson(withProfile(R"("enableLwip":false,"forceUseTls":true)",
                                       R"("client":{"enableLwip":true,"force_use_tls":false})"));
        GameFunctionSwitchVO s;
        s.parse(d);
        EXPECT_FALSE(s.getUseLwipStackSwitch());
        EXPECT_FALSE(s.getForceUseTlsSwitch());
    }
    {
        LogCapture logs;
        // The string "true" is not a bool; nat_open stays true only because that is its default.
        // With no enableLwip in the profile, the client's true is taken and logged.
        auto d = parseJson(withProfile(R"("nat_open":"true")", R"("client":{"enableLwip":true})"));
        GameFunctionSwitchVO s;
        s.parse(d);
        EXPECT_TRUE(s.getUseLwipStackSwitch());
        EXPECT_TRUE(s.getNatOpenSwitch());
        EXPECT_TRUE(logs.has("client useLwipStackSwitch:1"));
    }
}

TEST(GameFunctionSwitchVO, FakeTcpFromClientThenGlobalEntry) {
    // client.enable_ftcp sets the switch when it is nonzero, and a string NETCORE_ENABLE_FACKTCP
    // entry in global_config then replaces that value. The string is read as a leading integer, so
    // " -3x" counts as -3 (on) and "abc" as 0 (off). A numeric value (1) is skipped, of two
    // entries the later wins, and the non-object 7 is passed over.
    struct Case {
        const char* json;
        bool fakeTcp;
    } cases[] = {
        {R"({"client":{"enable_ftcp":0}})", false},
        {R"({"client":{"enable_ftcp":5}})", true},
        {R"({"client":{"enable_ftcp":5},"global_config":[{"key":"NETCORE_ENABLE_FACKTCP","value":"0"}]})",
         false},
        {R"({"client":{"enable_ftcp":0},"global_config":[{"key":"NETCORE_ENABLE_FACKTCP","value":1}]})",
         false},
        {R"({"client":{"enable_ftcp":0},"global_config":[{"key":"NETCORE_ENABLE_FACKTCP","value":" -3x"}]})",
         true},
        {R"({"global_config":[{"key":"NETCORE_ENABLE_FACKTCP","value":"abc"}]})", false},
        {R"({"global_config":[{"key":"NETCORE_ENABLE_FACKTCP","value":"0"},
                              {"key":"NETCORE_ENABLE_FACKTCP","value":"2"}, 7]})",
         true},
    };
    for (const auto& c : cases) {
        auto d = parseJson(c.json);
        GameFunctionSwitchVO s;
        s.parse(d);
        EXPECT_EQ(s.getFakeTcpSwitch(), c.fakeTcp) << c.json;
    }
}

TEST(GameSessionConfigVO, DefaultsAndLimiter) {
    LogCapture logs;
    auto d = parseJson("{}");
    GameSessionConfigVO s;
    EXPECT_TRUE(s.parse(d));
    EXPECT_EQ(s.getTcpTimeout(), 180u);
    EXPECT_EQ(s.getMtu(), 1400u);
    EXPECT_EQ(s.getConfuse(), 7u);
    EXPECT_TRUE(s.isNodelay());
    // With no limits configured, a limiter is still built with both buckets at the 384 limit that
    // the log shows.
    auto limiter = s.getRateLimiterManager();
    ASSERT_TRUE(limiter);
    ASSERT_TRUE(limiter->getUpBucket());
    ASSERT_TRUE(limiter->getDownBucket());
    EXPECT_EQ(limiter->getUpBucket()->capacity(), 52428800u);
    EXPECT_TRUE(logs.has("upLimit:384, downLimit:384, capacity:52428800"));
    // clean() resets the limiter as well as dropping it, so the copy taken above then has no up
    // bucket.
    s.clean();
    EXPECT_FALSE(s.getRateLimiterManager());
    EXPECT_FALSE(limiter->getUpBucket());
}

TEST(GameSessionConfigVO, KeysTypesAndOverrides) {
    // The client's total_down_rate_limit of 2000 is the value the down limit ends with; most
    // profile values here are mistyped or out of range.
    auto d = parseJson(withProfile(R"("tcp_rate_limit":1000,"udp_rate_limit":0,"mtu":1400.5,"confuse":-1,
        "udpConfuse":3,"nodelay":0,"tcp_session_timeout":-5,"tcp_max_connections":9,"rate_capacity":100)",
                                   R"("client":{"total_down_rate_limit":2000})"));
    GameSessionConfigVO s;
    s.parse(d);
    EXPECT_EQ(s.getDownSpeedLimit(), 2000u);
    // A zero up limit yields no up bucket (checked below), unlike the default of 384.
    EXPECT_EQ(s.getUpSpeedLimit(), 0u);
    // The fraction 1400.5, the negative confuse -1 and the numeric nodelay 0 are all passed over,
    // so 1400, 7 and true remain.
    EXPECT_EQ(s.getMtu(), 1400u);
    EXPECT_EQ(s.getConfuse(), 7u);
    EXPECT_EQ(s.getUdpConfuse(), 3u);
    EXPECT_TRUE(s.isNodelay());
    // A negative timeout is not refused: -5 wraps to 4294967291 as a uint32_t.
    EXPECT_EQ(s.getTcpTimeout(), static_cast<uint32_t>(-5));
    EXPECT_EQ(s.getTcpMaxConnections(), 9u);
    auto limiter = s.getRateLimiterManager();
    EXPECT_FALSE(limiter->getUpBucket());
    ASSERT_TRUE(limiter->getDownBucket());
    // The down bucket's capacity is the limit times 1024 (2000 * 1024 = 2048000), so rate_capacity
    // 100 does not set it here.
    EXPECT_EQ(limiter->getDownBucket()->capacity(), 2000u * 1024u);

    auto big = parseJson(withProfile(R"("mtu":70000)"));
    GameSessionConfigVO s2;
    s2.parse(big);
    // Only the low 16 bits are checked: 70000 - 65536 = 4464.
    EXPECT_EQ(static_cast<uint16_t>(s2.getMtu()), 4464);
}

TEST(GameSessionConfigVO, NegativeLimitsAreRefused) {
    LogCapture logs;
    auto d = parseJson(
        withProfile(R"("udp_rate_limit":-1,"tcp_rate_limit":-7)", R"("client":{"total_up_rate_limit":-2})"));
    GameSessionConfigVO s;
    s.parse(d);
    // Negative limits from both the profile and the client are refused with a log, so both
    // directions keep 384.
    EXPECT_EQ(s.getUpSpeedLimit(), 384u);
    EXPECT_EQ(s.getDownSpeedLimit(), 384u);
    EXPECT_TRUE(logs.has("negative rate limit ignored"));
}

TEST(CustomConfigE, TunnelMode) {
    // Only an enableUdpTunnel that is the bool true creates a TunnelModeVO; 1 and false create
    // none. tunnelCount defaults to 2 and a negative count keeps 2. The KCP flags need real bools,
    // so turnOffKcpTunnel:1 stays false.
    struct Case {
        const char* profile;
        bool present;
        uint32_t count;
        bool off;
        bool force;
    } cases[] = {
        {R"("enableUdpTunnel":1)", false, 0, false, false},
        {R"("enableUdpTunnel":false)", false, 0, false, false},
        {R"("enableUdpTunnel":true)", true, 2, false, false},
        {R"("enableUdpTunnel":true,"tunnelCount":4,"turnOffKcpTunnel":true,"turnOnKcpTunnelForce":true)",
         true, 4, true, true},
        {R"("enableUdpTunnel":true,"tunnelCount":-4,"turnOffKcpTunnel":1)", true, 2, false, false},
    };
    for (const auto& c : cases) {
        auto d = parseJson(withProfile(c.profile));
        CustomConfigE e;
        e.parse(d);
        auto tm = e.getTunnelModeVO();
        ASSERT_EQ(static_cast<bool>(tm), c.present) << c.profile;
        if (!tm) continue;
        EXPECT_EQ(tm->getTunnelCount(), c.count);
        EXPECT_EQ(tm->isTurnOffKcpTunnel(), c.off);
        EXPECT_EQ(tm->isTurnOnKcpTunnelForce(), c.force);
    }
}

TEST(CustomConfigE, HearthStone) {
    // None of these yields a manager: an empty port list, a list whose only entry is a string, a
    // missing isGameMatchRule, and a value that is an array rather than an object.
    const char* none[] = {
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"a","isGameMatchRule":"b","destPorts":[]}})",
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"a","isGameMatchRule":"b","destPorts":["1"]}})",
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"a","destPorts":[1]}})",
        R"("hearthStoneDetection":{"value":[]})",
    };
    for (const char* p : none) {
        auto d = parseJson(withProfile(p));
        CustomConfigE e;
        e.parse(d);
        EXPECT_FALSE(e.getHearthStoneDetectionManagerVo()) << p;
    }
    LogCapture logs;
    auto d = parseJson(withProfile(
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"s","isGameMatchRule":"g","destPorts":[70000,"x",1119]}})"));
    CustomConfigE e;
    e.parse(d);
    auto hs = e.getHearthStoneDetectionManagerVo();
    ASSERT_TRUE(hs);
    // Ports are stored as uint16_t, so 70000 becomes 4464; "x" is skipped, and the raw value 70000
    // is logged.
    EXPECT_EQ(hs->getDestPorts(), (std::set<uint16_t>{1119, 4464}));
    EXPECT_EQ(hs->getGameStartMatchRule(), "s");
    EXPECT_TRUE(logs.has("hearth stone destPorts:70000"));
}

TEST(CustomConfigE, WithoutProfileOnlySessionAndSwitches) {
    auto d = parseJson(R"({"client":{}})");
    CustomConfigE e;
    e.parse(d);
    EXPECT_TRUE(e.getGameSessionConfigVO());
    EXPECT_TRUE(e.getGameFunctionSwitchVO());
    EXPECT_FALSE(e.getKcpVO());
    EXPECT_FALSE(e.getTunnelModeVO());
    EXPECT_FALSE(e.getHearthStoneDetectionManagerVo());
    auto limiter = e.getGameSessionConfigVO()->getRateLimiterManager();
    // clean() returns true and also resets the limiter that the copy taken above still points to.
    EXPECT_TRUE(e.clean());
    EXPECT_FALSE(e.getGameSessionConfigVO());
    EXPECT_FALSE(limiter->getUpBucket());
}

TEST(CustomConfigE, KcpKeys) {
    // An empty profile still yields a KcpVO with the first row's defaults. enableKcpFully also
    // turns enableKcp on. A fractional deadline is ignored, but a negative integer is kept. A
    // nonzero fixedDup drops the rulers and clears stable: 258 reads back as dup 2, while 256
    // gives dup 0 and stays stable. With fixedDup 0, rulers without dup, with a string
    // delayVariance or that are not objects are dropped, so two remain and dup reads 1.
    struct Case {
        const char* profile;
        bool enable;
        bool fully;
        int32_t deadline;
        uint32_t dup;
        size_t rulers;
        bool stable;
    } cases[] = {
        {"", false, false, 30, 0, 0, true},
        {R"("enableKcpFully":true,"enableKcp":false)", true, true, 30, 0, 0, true},
        {R"("kcpAliveDeadline":12.5)", false, false, 30, 0, 0, true},
        {R"("kcpAliveDeadline":-3)", false, false, -3, 0, 0, true},
        {R"("kcpDupRulers":{"fixedDup":2,"rulers":[{"delayVariance":1,"lostRate":0.1,"dup":3}]})", false,
         false, 30, 2, 0, false},
        {R"("kcpDupRulers":{"fixedDup":258})", false, false, 30, 2, 0, false},
        {R"("kcpDupRulers":{"fixedDup":256,"rulers":[{"delayVariance":1,"lostRate":0.1,"dup":3}]})", false,
         false, 30, 0, 0, true},
        {R"("kcpDupRulers":{"fixedDup":0,"rulers":[{"delayVariance":1,"lostRate":0.1,"dup":3},
            {"delayVariance":1,"lostRate":0.1},{"delayVariance":"x","lostRate":0.1,"dup":3},5,
            {"delayVariance":9,"lostRate":1,"dup":4}]})",
         false, false, 30, 1, 2, true},
    };
    for (const auto& c : cases) {
        auto d = parseJson(withProfile(c.profile));
        CustomConfigE e;
        e.parse(d);
        auto kcp = e.getKcpVO();
        ASSERT_TRUE(kcp) << c.profile;
        EXPECT_EQ(kcp->isEnableKcp(), c.enable) << c.profile;
        EXPECT_EQ(kcp->isEnableKcpFully(), c.fully) << c.profile;
        EXPECT_EQ(kcp->getKcpAliveDeadline(), c.deadline) << c.profile;
        EXPECT_EQ(kcp->getDup(), c.dup) << c.profile;
        EXPECT_EQ(kcp->getRulers().size(), c.rulers) << c.profile;
        EXPECT_EQ(kcp->isStable(), c.stable) << c.profile;
    }
}

}  // namespace
}  // namespace hxproxy
