/*
 * Parses a run-time operation message as JSON and maps its "coverage" object's "operation" string
 * to the codes the header lists. Input that is not JSON, not an object, or has no such string
 * gives 0.
 */
#include "engine/coverage/coverage.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

uint32_t coverageControl(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parse(doc, text) || !doc.IsObject()) return 0;
    const rapidjson::Value* coverage = json::object(doc, "coverage");
    if (!coverage) return 0;
    const rapidjson::Value* operation = json::member(coverage, "operation");
    if (!operation || !operation->IsString()) return 0;
    if (json::stringEquals(operation, "flush")) return 3;
    if (json::stringEquals(operation, "start")) {
        // A missing or non-string gcov_prefix is only logged, and the message still counts as
        // start (1).
        const rapidjson::Value* prefix = json::member(coverage, "gcov_prefix");
        if (!prefix) {
            HXLOG_ERROR("start coverage: not found gcov_prefix");
        } else if (!prefix->IsString()) {
            HXLOG_ERROR("start coverage: invalid type of gcov_prefix");
        }
        return 1;
    }
    if (json::stringEquals(operation, "stop")) return 2;
    // Any other operation string is logged and gives 4.
    HXLOG_ERROR("coverage: not supported %s", json::str(*operation).c_str());
    return 4;
}

}  // namespace hxproxy
