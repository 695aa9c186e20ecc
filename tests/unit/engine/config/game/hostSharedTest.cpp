/*
 * Tests how HostSharedVO reads a document. It needs an npfInput object with both an address and a
 * gateway. It picks a platform number from a MAC address or a domain, using built-in tables unless
 * a NETCORE_HOST_MAC_DNS entry in global_config supplies its own. It also maps platform names to
 * numbers and back. The npf and macDns helpers build the documents, so each case states only the
 * members it adds.
 */
#include <gtest/gtest.h>

#include "engine/config/game/host_shared/host_shared_vo.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;
using hxtest::parseJson;

std::string npf(const std::string& npfExtra, const std::string& rootExtra = "") {
    return R"({"npfInput":{"ipaddress":"192.168.2.2","gateway":"192.168.2.1")" +
           (npfExtra.empty() ? std::string() : "," + npfExtra) + "}" +
           (rootExtra.empty() ? std::string() : "," + rootExtra) + "}";
}

// The inner JSON goes inside a JSON string value, so each double quote gets a backslash before it;
// without that the outer document would not parse.
std::string macDns(const std::string& inner) {
    std::string escaped;
    for (char c : inner) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return R"("global_config":[{"key":"NETCORE_HOST_MAC_DNS","value":")" + escaped + "\"}]";
}

TEST(HostSharedVO, RequiresNpfInputWithAddresses) {
    {
        LogCapture logs;
        HostSharedVO h;
        // A document with no npfInput fails quietly, with no log line at all.
        EXPECT_FALSE(h.parse(parseJson("{}")));
        EXPECT_TRUE(logs.lines().empty());
    }
    {
        LogCapture logs;
        HostSharedVO h;
        // An npfInput without a gateway fails, and this case alone logs "no platform config",
        // exactly once.
        EXPECT_FALSE(h.parse(parseJson(R"({"npfInput":{"ipaddress":"1.2.3.4"}})")));
        EXPECT_EQ(logs.count("no platform config"), 1u);
    }
}

TEST(HostSharedVO, DefaultMacTable) {
    HostSharedVO h;
    ASSERT_TRUE(h.parse(parseJson(npf(""))));
    // The expected results show how the default MAC lookup behaves: it is case sensitive (the
    // lower-case form gives 6), it depends on the separator (dashes give 6), and an unknown
    // address gives 6. A known prefix found after the first byte ("11:00:50:F2...") still gives 0.
    struct Case {
        const char* mac;
        uint32_t platform;
    } cases[] = {
        {"00:50:F2:12:34:56", 0}, {"98:41:5C:00:00:01", 1}, {"00:04:1F:AA:BB:CC", 2},
        {"B4:0A:D8:01:02:03", 3}, {"2C:26:17:00:00:00", 4}, {"00:50:f2:12:34:56", 6},
        {"00-50-F2-12-34-56", 6}, {"12:34:56:78:9A:BC", 6}, {"11:00:50:F2:99:99", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(h.getPlatformByMac(c.mac), c.platform) << c.mac;
    EXPECT_EQ(h.getIpAddress(), "192.168.2.2");
    EXPECT_EQ(h.getGateway(), "192.168.2.1");
}

TEST(HostSharedVO, ConfiguredTables) {
    {
        HostSharedVO h;
        // A configured MAC table replaces the built-in one, so the built-in prefix now gives 6;
        // the unknown "bogus" key adds nothing, so its prefix also gives 6. The xbox list maps its
        // domain to 0 and still leaves the built-in domains in place.
        ASSERT_TRUE(h.parse(parseJson(npf(R"("platform":"switch","xbox":["x.com"])",
                                          macDns(R"({"MAC":{"ps":["AA:BB:CC"],"bogus":["DD:EE:FF"]}})")))));
        EXPECT_EQ(h.getPlatformByMac("AA:BB:CC:00:00:00"), 2u);
        EXPECT_EQ(h.getPlatformByMac("00:50:F2:12:34:56"), 6u);
        EXPECT_EQ(h.getPlatformByMac("DD:EE:FF:00:00:00"), 6u);
        EXPECT_EQ(h.getPlatform(), 1u);
        EXPECT_EQ(h.getPlatformByDomain("cdn.x.com"), 0u);
        EXPECT_EQ(h.getPlatformByDomain("store.steampowered.com"), 5u);
    }
    {
        HostSharedVO h;
        ASSERT_TRUE(h.parse(parseJson(
            npf(R"("platform":"switch","xbox":["x.com"])", macDns(R"({"DNS":{"other":["o.net"]}})")))));
        // With only a DNS section, the built-in MAC table stays in use. The DNS table replaces the
        // npfInput xbox list, so "cdn.x.com" falls through to 6.
        EXPECT_EQ(h.getPlatformByMac("00:50:F2:12:34:56"), 0u);
        EXPECT_EQ(h.getPlatformByDomain("a.o.net"), 6u);
        EXPECT_EQ(h.getPlatformByDomain("cdn.x.com"), 6u);
        EXPECT_EQ(h.getPlatform(), static_cast<uint32_t>(HostSharedVO::kUnknown));
    }
    {
        HostSharedVO h;
        // Platform names are case sensitive: "Switch" gives 7, named "other". The non-string 5 in
        // the xbox list is skipped, while the empty string is kept.
        ASSERT_TRUE(h.parse(parseJson(npf(R"("platform":"Switch","xbox":["",5])"))));
        EXPECT_EQ(h.getPlatform(), 7u);
        EXPECT_EQ(h.getPlatformName(), "other");
        EXPECT_EQ(h.getPlatformByDomain("whatever"), 0u);  // the empty key matches first
    }
    {
        LogCapture logs;
        HostSharedVO h;
        ASSERT_TRUE(
            h.parse(parseJson(npf("", R"("global_config":[{"key":"NETCORE_HOST_MAC_DNS","value":"{bad"},
            {"key":"NETCORE_HOST_MAC_DNS","value":"[1]"}])"))));
        EXPECT_EQ(h.getPlatformByMac("00:50:F2:12:34:56"), 0u);
        EXPECT_EQ(logs.count("no platform config"), 1u);
        EXPECT_TRUE(h.dnsPlatforms().empty());
    }
}

TEST(HostSharedVO, PlatformNames) {
    // Names map to numbers only on an exact match, so "PS" is unknown and gives 7, while "other"
    // gives 6.
    EXPECT_EQ(HostSharedVO::platformFromName("ps_portal"), 3u);
    EXPECT_EQ(HostSharedVO::platformFromName("other"), 6u);
    EXPECT_EQ(HostSharedVO::platformFromName("PS"), 7u);
    EXPECT_EQ(HostSharedVO::platformToName(5), "sd");
    // A number with no name of its own comes back as "other".
    EXPECT_EQ(HostSharedVO::platformToName(42), "other");
}

}  // namespace
}  // namespace hxproxy
