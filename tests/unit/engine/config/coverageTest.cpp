/*
 * Checks how coverageControl classifies a JSON control message. It returns 1 for start, 2 for
 * stop, 3 for flush, 4 for an unsupported operation string, and 0 when the text is not such a
 * message. The test also checks which error lines each case logs.
 */
#include <string>
#include <vector>

#include "engine/coverage/coverage.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

class CoverageTest : public hxtest::LogCapture {};

// start still counts as start when gcov_prefix is missing or not a string, and only logs the
// problem. flush ignores the prefix type, and operation names are case-sensitive.
TEST_F(CoverageTest, ClassifiesMessages) {
    struct {
        std::string text;
        uint32_t result;
        std::vector<std::string> errors;
    } cases[] = {
        {R"({"coverage":{"operation":"start","gcov_prefix":"/tmp/x"}})", 1, {}},
        {R"({"coverage":{"operation":"start"}})", 1, {"start coverage: not found gcov_prefix"}},
        {R"({"coverage":{"operation":"start","gcov_prefix":3}})",
         1,
         {"start coverage: invalid type of gcov_prefix"}},
        {R"({"coverage":{"operation":"stop"}})", 2, {}},
        {R"({"coverage":{"operation":"Stop"}})", 4, {"coverage: not supported Stop"}},
        {R"({"coverage":{"operation":"flush","gcov_prefix":1}})", 3, {}},
        {"\xEF\xBB\xBF"
         R"({"coverage":{"operation":"flush"}})",
         3,
         {}},
        {R"({"coverage":"start"})", 0, {}},
        {R"({"coverage":{"operation":1}})", 0, {}},
        {R"({"operations":[]})", 0, {}},
        {"not json", 0, {}},
        {"[]", 0, {}},
    };
    for (const auto& c : cases) {
        // Clears captured lines so each case's errors are compared on their own.
        clear();
        EXPECT_EQ(coverageControl(c.text), c.result) << c.text;
        EXPECT_EQ(errorMessages(), c.errors) << c.text;
    }
}

}  // namespace
}  // namespace hxproxy
