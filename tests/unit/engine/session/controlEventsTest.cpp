/*
 * Checks that tunErrorCode turns a device error report into the right numeric code under both the
 * full and the hop errno tables.
 */
#include <gtest/gtest.h>

#include "engine/session/controlEvents.h"

namespace {

using hxproxy::controlEvents::ErrnoTable;
using hxproxy::controlEvents::tunErrorCode;

// The hop sessions map only the device errors; the resource errors stay the
// generic failure there.
TEST(ControlEventsTest, DeviceErrorCodesPerTable) {
    struct Case {
        const char* report;
        uint32_t full;
        uint32_t hop;
    };
    // An empty report, an unmapped errno, a string errno, an array and text that is not JSON all
    // give 201009 under both tables. Only -62 and -12 differ between the tables.
    const Case cases[] = {{"", 201009, 201009},
                          {R"({"errno":18})", 201004, 201004},
                          {R"({"errno":19})", 201023, 201023},
                          {R"({"errno":-62})", 201027, 201009},
                          {R"({"errno":-12})", 201028, 201009},
                          {R"({"errno":7})", 201009, 201009},
                          {R"({"errno":"18"})", 201009, 201009},
                          {R"([18])", 201009, 201009},
                          {"not json", 201009, 201009}};
    // Streaming the report into each expectation names the failing case, since the codes alone do
    // not.
    for (const auto& c : cases) {
        EXPECT_EQ(tunErrorCode(c.report, ErrnoTable::full), c.full) << c.report;
        EXPECT_EQ(tunErrorCode(c.report, ErrnoTable::hop), c.hop) << c.report;
    }
}

}  // namespace
