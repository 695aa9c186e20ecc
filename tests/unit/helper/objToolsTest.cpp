// Network facts that need no network: address extraction and connection type.
#include <gtest/gtest.h>

#include "helper/objTools.h"

using helper::ObjTools;
using helper::ServiceEntry;

TEST(ObjTools, ExtractsTheFirstIPv4LookingText) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"default            192.168.1.1        UGScg                 en0", "192.168.1.1"},
        {"default  fe80::1%en0  UGcIg  en0", std::nullopt},
        {"a 999.1.2.3 b", "999.1.2.3"},            // numbers above 255 pass, as the pattern does
        {"1234.1.1.1 then 10.0.0.1", "10.0.0.1"},  // no word boundary inside a number
        {"x1.2.3.4 5.6.7.8", "5.6.7.8"},
        {"1.2.3.4a 9.8.7.6", "9.8.7.6"},
        {"1.2.3", std::nullopt},
        {"", std::nullopt},
        {"10.0.0.1.5", "10.0.0.1"},
    };
    for (const auto& [text, ip] : cases) EXPECT_EQ(ObjTools::extractIPAddress(text), ip) << text;
}

TEST(ObjTools, ConnectionTypeOfThePrimaryInterface) {
    std::vector<ServiceEntry> services = {
        {"Wi-Fi", "IEEE80211", "en0"},
        {"USB 10/100 LAN", "Other", "en5"},
        {"Thunderbolt Bridge", "Bridge", "bridge0"},
        {"Ethernet", "Ethernet", "en7"},
        {"Wi-Fi", "IEEE80211", "en7"},  // the last entry of a name decides
    };
    EXPECT_EQ(ObjTools::netTypeOf("en0", services), 2);
    EXPECT_EQ(ObjTools::netTypeOf("en5", services), 1);
    EXPECT_EQ(ObjTools::netTypeOf("bridge0", services), 0);
    EXPECT_EQ(ObjTools::netTypeOf("en7", services), 2);
    EXPECT_EQ(ObjTools::netTypeOf("utun3", services), 0);
    EXPECT_EQ(ObjTools::netTypeOf("", services), 0);
}
