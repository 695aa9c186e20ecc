/*
 * Reads the client record of a start document. All required fields are checked before any member
 * is written, so a rejected document leaves the type, product line and serial unchanged. Once the
 * required fields are present, the session size and session file path are reset on each parse.
 * They become 0 and empty when absent or refused.
 */
#include "engine/config/client_vo.h"

#include "engine/common/json_util.h"
#include "engine/config/path_policy.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool ClientVO::parse(const rapidjson::Value& doc, const std::string& stateDirectory) {
    if (!doc.IsObject()) return false;
    const rapidjson::Value* client = json::object(doc, "client");
    if (!client) return false;
    const rapidjson::Value* productLine = json::object(client, "product_line");
    if (!productLine) return false;
    uint32_t clientType = 0;
    if (!json::getUint(client, "client_type", clientType)) return false;
    std::string sn, type, version;
    if (!json::getString(client, "sn", sn)) return false;
    if (!json::getString(productLine, "type", type)) return false;
    if (!json::getString(productLine, "version", version)) return false;

    uint32_t sessionSize = 0;
    // When sessionSize cannot be read as unsigned, the member resets to 0 instead of keeping the
    // last value.
    m_sessionSize = json::getUint(client, "sessionSize", sessionSize) ? sessionSize : 0;
    std::string sessionFilePath;
    // Cleared first, so a missing, empty or refused path leaves no earlier path in place.
    m_sessionFilePath.clear();
    if (json::getString(client, "sessionFilePath", sessionFilePath) && !sessionFilePath.empty()) {
        // The engine runs as root and writes this file: only a plain name
        // inside the helper's own state directory is acceptable.
        if (isWritablePathInside(sessionFilePath, stateDirectory)) {
            m_sessionFilePath = sessionFilePath;
        } else {
            HXLOG_WARN("session file path refused, not inside the state directory: %s",
                       sessionFilePath.c_str());
        }
    }
    // These are assigned only after every required read succeeded, so a failed parse never leaves
    // half a record.
    m_productLineType = type;
    m_productLineVersion = version;
    m_clientType = clientType;
    m_sn = sn;
    return true;
}

}  // namespace hxproxy
