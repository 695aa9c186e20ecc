// The module's configuration table and the game-port entries.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/config/game/ping_traffic_matcher/ping_traffic_port.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

// Wraps a starResonance section in the customProfile path that StarResonanceVo::parse reads.
std::string doc(const std::string& section) {
    return R"({"customProfile":{"hxproxy_game_config":{"starResonance":)" + section + "}}}";
}

// log is a substring expected among the captured log lines. nullptr means the entry must log
// nothing at all.
struct PortCase {
    const char* text;
    bool valid;
    bool range;
    uint16_t min;
    uint16_t max;
    const char* log;
};

TEST(PingTrafficPortTest, ReadsPortsAndRangesAndRefusesTheRest) {
    // The largest port accepted is 65525, and 65526 is refused both alone and as a range end. A
    // range must not descend, and "7-7" still counts as a range.
    const PortCase cases[] = {
        {"443", true, false, 443, 443, nullptr},
        {"0", true, false, 0, 0, nullptr},
        {"65525", true, false, 65525, 65525, nullptr},
        {"65526", false, false, 0, 0, "port:65526 invalid"},
        {"5000-5010", true, true, 5000, 5010, nullptr},
        {"7-7", true, true, 7, 7, nullptr},
        {"10-65526", false, false, 0, 0, "ports:10-65526 invalid"},
        {"10-5", false, false, 0, 0, "port range:10-5 invalid"},
        {"99999999999999999999", false, false, 0, 0, "invalid"},
        // Not decimal: an invalid entry, never a throw and never a port.
        {"abc", false, false, 0, 0, "port:abc is not a number"},
        {"", false, false, 0, 0, "is not a number"},
        {"80x", false, false, 0, 0, "is not a number"},
        {" 80", false, false, 0, 0, "is not a number"},
        {"-5", false, false, 0, 0, "is not a number range"},
        {"5-", false, false, 0, 0, "is not a number range"},
        {"1-2-3", false, false, 0, 0, "is not a number range"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so one case's log line cannot satisfy the next.
        LogCapture logs;
        PingTrafficPort port(c.text);
        EXPECT_EQ(port.isValid(), c.valid) << c.text;
        EXPECT_EQ(port.isRange(), c.range) << c.text;
        EXPECT_EQ(port.min(), c.min) << c.text;
        EXPECT_EQ(port.max(), c.max) << c.text;
        if (c.log) {
            EXPECT_TRUE(logs.has(c.log)) << c.text;
        } else {
            EXPECT_TRUE(logs.lines().empty()) << c.text;
        }
    }
    EXPECT_TRUE(PingTrafficPort("5000-5010").contain(5010));
    EXPECT_FALSE(PingTrafficPort("5000-5010").contain(5011));
    // An invalid entry holds 0-0 and so still contains port 0, never a real one.
    EXPECT_FALSE(PingTrafficPort("abc").contain(80));
}

struct ParseCase {
    const char* name;
    std::string section;
    bool parsed;
    const char* log;
};

TEST(StarResonanceVoTest, ConfigurationTable) {
    const ParseCase cases[] = {
        {"no section", "null", false, "no star_resonance config"},
        {"no localServer", R"({"localPort":1,"processNames":["a"]})", false, "no star_resonance localServer"},
        {"no localPort", R"({"localServer":"127.0.0.1","processNames":["a"]})", false,
         "no star_resonance localPort"},
        {"negative localPort", R"({"localServer":"127.0.0.1","localPort":-1})", false,
         "no star_resonance localPort"},
        {"processNames missing", R"({"localServer":"127.0.0.1","localPort":1})", true,
         "no star_resonance processNames"},
        {"processNames empty", R"({"localServer":"127.0.0.1","localPort":1,"processNames":[]})", false,
         "no star_resonance processNames"},
        {"processNames without strings", R"({"localServer":"127.0.0.1","localPort":1,"processNames":[1]})",
         false, "no star_resonance processNames"},
        {"public localServer", R"({"localServer":"8.8.8.8","localPort":1})", false,
         "is not a loopback address"},
        {"private localServer", R"({"localServer":"192.168.1.2","localPort":1})", false,
         "is not a loopback address"},
        {"host name localServer", R"({"localServer":"localhost","localPort":1})", false,
         "is not a loopback address"},
        {"other loopback", R"({"localServer":"127.3.4.5","localPort":1})", true, "localServer:127.3.4.5"},
        {"IPv6 loopback", R"({"localServer":"::1","localPort":1})", true, "localServer:::1"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto module = std::make_shared<StarResonanceVo>();
        // The "null" case uses a document with no starResonance key at all.
        auto json = parseJson(c.section == "null" ? R"({"customProfile":{"hxproxy_game_config":{}}})"
                                                  : doc(c.section));
        EXPECT_EQ(module->parse(json), c.parsed) << c.name;
        // isRunning follows the parse result case by case.
        EXPECT_EQ(module->isRunning(), c.parsed) << c.name;
        EXPECT_TRUE(logs.has(c.log)) << c.name;
        // Cleaned after every case, including failed parses.
        module->clean();
    }
}

TEST(StarResonanceVoTest, LocalPortKeepsItsLowSixteenBits) {
    StarResonanceVo module;
    ASSERT_TRUE(module.parse(
        parseJson(doc(R"({"localServer":"127.0.0.1","localPort":70000,"processNames":["sr.exe"]})"))));
    // Only the low 16 bits are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(module.getLocalPort(), 4464);
    EXPECT_EQ(module.getProcessNames(), (std::set<std::string>{"sr.exe"}));
    // Without localDpsService there is no built-in meter.
    EXPECT_FALSE(module.getDpsService());
}

TEST(StarResonanceVoTest, AnyBooleanLocalDpsServiceStartsTheMeterAndANumberDoesNot) {
    for (const char* value : {"false", "true"}) {
        StarResonanceVo module;
        ASSERT_TRUE(module.parse(parseJson(doc(
            std::string(R"({"localServer":"127.0.0.1","localPort":9,"localDpsService":)") + value + "}"))));
        auto service = module.getDpsService();
        ASSERT_TRUE(service) << value;
        // With a meter, localPort 9 is replaced by the meter's own port, so flows point at the
        // meter.
        EXPECT_NE(module.getLocalPort(), 9) << value;
        EXPECT_EQ(module.getLocalPort(), service->getLocalPort()) << value;
        module.resetDpsData();
        module.clean();
        EXPECT_FALSE(module.getDpsService());
    }
    // A number or a quoted "true" is not a boolean. These start no meter, and the configured port
    // stays 9.
    for (const char* value : {"1", "\"true\""}) {
        StarResonanceVo module;
        ASSERT_TRUE(module.parse(parseJson(doc(
            std::string(R"({"localServer":"127.0.0.1","localPort":9,"localDpsService":)") + value + "}"))));
        EXPECT_FALSE(module.getDpsService()) << value;
        EXPECT_EQ(module.getLocalPort(), 9) << value;
    }
}

TEST(StarResonanceVoTest, ASecondParseStartsNothingNewAndKeepsTheMetersPort) {
    StarResonanceVo module;
    const std::string first =
        doc(R"({"localServer":"127.0.0.1","localPort":9,"localDpsService":true,"gamePorts":["1000"]})");
    ASSERT_TRUE(module.parse(parseJson(first)));
    auto service = module.getDpsService();
    const uint16_t port = module.getLocalPort();
    ASSERT_TRUE(module.parse(parseJson(doc(
        R"({"localServer":"127.0.0.1","localPort":10,"localDpsService":true,"gamePorts":["2000","3000"]})"))));
    // A second parse keeps the first meter and its port but replaces the game ports. That gives
    // two entries, and 1000 no longer matches.
    EXPECT_EQ(module.getDpsService(), service);
    EXPECT_EQ(module.getLocalPort(), port);
    EXPECT_EQ(module.gamePortCount(), 2u);
    EXPECT_FALSE(module.isTargetPort(1000));
}

TEST(StarResonanceVoTest, GamePortsDecideWhichFlowsAreMirrored) {
    LogCapture logs;
    StarResonanceVo module;
    ASSERT_TRUE(module.parse(parseJson(doc(
        R"({"localServer":"127.0.0.1","localPort":9,"processNames":["sr.exe"],"gamePorts":["5000-5010","443",7,"bad"]})"))));
    // The bare number 7 and "bad" are not kept, leaving "5000-5010", "443" and one more: three
    // entries.
    EXPECT_EQ(module.gamePortCount(), 3u);
    auto flow = module.isTargetPort(5005);
    ASSERT_TRUE(flow);
    EXPECT_TRUE(flow->isOpen());
    EXPECT_TRUE(logs.has("star_resonance check port:5005, m_ports:3"));
    EXPECT_TRUE(logs.has("star_resonance match port:5005"));
    EXPECT_FALSE(module.isTargetPort(5011));
    EXPECT_FALSE(module.isTargetPort(80));
    // Cleared, so the following check looks only at lines written by the 443 lookup.
    logs.clear();
    EXPECT_TRUE(module.isTargetPort(443));
    EXPECT_FALSE(logs.has("check port"));
    EXPECT_TRUE(module.isTargetProcess("sr.exe"));
    EXPECT_FALSE(module.isTargetProcess("other.exe"));
    flow->deinitial();
    module.clean();
    // A cleaned module hands out nothing.
    EXPECT_FALSE(module.isTargetPort(5005));
}

TEST(StarResonanceVoTest, NoGamePortsMirrorNothing) {
    StarResonanceVo module;
    ASSERT_TRUE(module.parse(parseJson(doc(R"({"localServer":"127.0.0.1","localPort":9})"))));
    // With no game ports, no port is mirrored, including both 0 and 65535.
    for (unsigned port : {0u, 80u, 443u, 5000u, 65535u}) EXPECT_FALSE(module.isTargetPort(port)) << port;
}

TEST(StarResonanceFlowVoTest, InitialOnceAndOnlyOnAnAddressLiteral) {
    auto io = std::make_shared<boost::asio::io_context>();
    auto flow = std::make_shared<StarResonanceFlowVO>();
    // A null io_context is refused, and so is a string that is not an address literal. A second
    // initial on a flow that is already initialised returns false.
    EXPECT_FALSE(flow->initial("127.0.0.1", 9, nullptr));
    EXPECT_FALSE(flow->initial("not an address", 9, io));
    EXPECT_TRUE(flow->initial("127.0.0.1", 9, io));
    EXPECT_FALSE(flow->initial("127.0.0.1", 9, io));
    flow->deinitial();
    // isOpen is checked only after the loop has run the work the flow left on it.
    io->run();
    EXPECT_FALSE(flow->isOpen());
}

}  // namespace
}  // namespace hxproxy
