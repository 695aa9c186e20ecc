/*
 * Applies a runtime operations document to the CDN-optimiser settings. A missing or empty
 * "operations" array is logged and nothing changes. An element counts only if its type is
 * "hlvtm_mapfile" and its value has a string mapfile_name, an integer mapfile_size and a string
 * cdn_proxy_name. Each such element sets the proxy name and clears m_verified, so the last valid
 * one wins. Any other element is skipped without a log.
 */
#include "engine/common/cdnOptimizerCfgMgr.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void CdnOptimizerDiverterCfgMgr::parse(const rapidjson::Value& doc) {
    const rapidjson::Value* operations = json::array(doc, "operations");
    if (!operations || operations->Empty()) {
        HXLOG_ERROR("Cdn Optimizer Diverter CfgMgr parameter illegal %s", json::toText(doc).c_str());
        return;
    }
    for (auto it = operations->Begin(); it != operations->End(); ++it) {
        const rapidjson::Value* value = json::object(*it, "value");
        if (!value || !json::stringEquals(json::member(*it, "type"), "hlvtm_mapfile")) continue;
        const rapidjson::Value* size = json::member(value, "mapfile_size");
        std::string mapfileName, proxyName;
        if (!json::getString(value, "mapfile_name", mapfileName) || !size || !size->IsInt() ||
            !json::getString(value, "cdn_proxy_name", proxyName)) {
            continue;
        }
        m_verified = false;
        m_cdnProxyName = proxyName;
        HXLOG_INFO("Cdn Optimizer Diverter CfgMgr verified %d", m_verified ? 1 : 0);
    }
}

}  // namespace hxproxy
