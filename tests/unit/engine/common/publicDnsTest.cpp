// Public DNS choice by product line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/publicDns.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {
namespace {

// Product line that currentType hands back once it is installed as the source; tests change it
// between calls to flip the answer.
std::string g_type;
std::string currentType() {
    return g_type;
}

// Matching is exact and case-sensitive: only the listed lowercase tags count as overseas, while a
// different case, a trailing space, another prefix or an empty tag all get the domestic server.
TEST(PublicDns, OverseasTags) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tarvolo-android", true}, {"tarvolo-ios", true},    {"tarvolo-mac", true},
        {"tarvolo-box", true},     {"tarvolo-plugin", true}, {"tarvolo-pc", true},
        {"pelimar-android", true}, {"pelimar-ios", true},    {"pelimar-mac", true},
        {"pelimar-pc", true},      {"Tarvolo-pc", false},    {"TARVOLO-PC", false},
        {"tarvolo-pc ", false},    {"domestic-pc", false},   {"", false},
    };
    for (const auto& [type, overseas] : cases) {
        EXPECT_EQ(isOverseasProductLine(type), overseas) << type;
        // getPublicDnsServer gives the same verdict as isOverseasProductLine for every tag.
        EXPECT_EQ(getPublicDnsServer(type), overseas ? kOverseasPublicDns : kDomesticPublicDns) << type;
    }
}

TEST(PublicDns, ReadsTheRunningClientsProductLine) {
    std::vector<std::string> lines;
    auto* log = Singleton<NuvixLog>::instance();
    // Captures log lines so the test can count the errors raised by the empty source slot.
    log->init([&lines](const std::string& line) { lines.push_back(line); });
    // With no source installed, the no-argument overloads fall back to the domestic answer.
    setProductLineSource(nullptr);
    EXPECT_FALSE(productLineSourceInstalled());
    EXPECT_FALSE(isOverseasProductLine());  // nobody installed the source
    EXPECT_EQ(getPublicDnsServer(), kDomesticPublicDns);
    // One error line for the process, however often the empty slot is used.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("slot product-line source used while nobody installed it"), std::string::npos)
        << lines[0];
    log->shutdown();
    setProductLineSource(&currentType);
    EXPECT_TRUE(productLineSourceInstalled());
    g_type = "pelimar-android";
    EXPECT_TRUE(isOverseasProductLine());
    EXPECT_EQ(getPublicDnsServer(), kOverseasPublicDns);
    g_type = "Pelimar-android";
    EXPECT_FALSE(isOverseasProductLine());
    EXPECT_EQ(getPublicDnsServer(), kDomesticPublicDns);
    // Clears the source again so later tests start with an empty slot.
    setProductLineSource(nullptr);
}

TEST(PublicDns, NamedResolversReplaceThePublicOnes) {
    // The first argument replaces the domestic answer and the second the overseas one; lookups by
    // tag keep the same overseas rule.
    setPublicDnsServers("10.234.3.2", "10.234.3.3");
    EXPECT_EQ(getPublicDnsServer("mac"), "10.234.3.2");
    EXPECT_EQ(getPublicDnsServer("pelimar-mac"), "10.234.3.3");
    setProductLineSource(&currentType);
    g_type = "tarvolo-pc";
    EXPECT_EQ(getPublicDnsServer(), "10.234.3.3");
    setProductLineSource(nullptr);
    // Without a source, the no-argument lookup returns the replaced domestic server.
    EXPECT_EQ(getPublicDnsServer(), "10.234.3.2");
    // Restores the public defaults so other tests see the usual servers.
    setPublicDnsServers(kDomesticPublicDns, kOverseasPublicDns);
    EXPECT_EQ(getPublicDnsServer(""), kDomesticPublicDns);
}

}  // namespace
}  // namespace hxproxy
