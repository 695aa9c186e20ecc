/*
 * Checks the two acceleration-mode tables: translateAccMode maps a few modes to engine modes and
 * gives 0 for every other value, including 0 and the 32-bit maximum, while proxyModeTypeToString
 * names five modes and calls all others Unknown.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/flow/proxyMode.h"

namespace {

TEST(ProxyModeTest, AccelerationModeTranslatesByTable) {
    struct Case {
        uint32_t accMode, engineMode;
    };
    // The values next to each mapped mode (1, 3 to 5, 10 to 12, 14, 15, 18, 19) show that the
    // table lists single values and has no ranges.
    const Case cases[] = {{2, 1}, {6, 3}, {7, 9},  {9, 4},  {13, 2},  {16, 16},        {17, 18}, {8, 0},
                          {3, 0}, {4, 0}, {5, 0},  {10, 0}, {11, 0},  {12, 0},         {14, 0},  {15, 0},
                          {0, 0}, {1, 0}, {18, 0}, {19, 0}, {100, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(hxproxy::translateAccMode(c.accMode)), c.engineMode) << c.accMode;
    }
}

TEST(ProxyModeTest, LoginNamesOfAccelerationModes) {
    struct Case {
        int32_t accMode;
        const char* name;
    };
    // Modes 2 and 16 translate to engine modes yet have no login name, so the two tables do not
    // cover the same modes.
    const Case cases[] = {{6, "nfs"},       {7, "hook"},     {8, "vpn"},      {9, "wfp"},
                          {13, "ntkernel"}, {2, "Unknown"},  {10, "Unknown"}, {11, "Unknown"},
                          {12, "Unknown"},  {16, "Unknown"}, {-1, "Unknown"}, {0, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(std::string(hxproxy::proxyModeTypeToString(c.accMode)), c.name) << c.accMode;
}

}  // namespace
