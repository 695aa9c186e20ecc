/*
 * Applies the map-file operations of a runtime document to the manager's switch and proxy name, in
 * document order, one operation after another.
 */
#include "engine/common/specificProxyCfgMgr.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void SpecificProxyCfgMgr::parse(const rapidjson::Value& doc) {
    const rapidjson::Value* operations = json::array(doc, "operations");
    // An absent or empty operations array is logged with the whole document and changes nothing.
    if (!operations || operations->Empty()) {
        HXLOG_ERROR("Specific Proxy Diverter CfgMgr parameter illegal %s", json::toText(doc).c_str());
        return;
    }
    for (auto it = operations->Begin(); it != operations->End(); ++it) {
        const rapidjson::Value* value = json::object(*it, "value");
        // Entries without an object value, or of another type, are skipped.
        if (!value || !json::stringEquals(json::member(*it, "type"), "steamsale_mapfile")) continue;
        const rapidjson::Value* onOff = json::member(value, "switch");
        if (onOff && onOff->IsString()) {
            if (json::stringEquals(onOff, "on")) {
                HXLOG_DEBUG("Specific Proxy Diverter notified to be on");
                m_switch = true;
            } else {
                HXLOG_INFO("Specific Proxy Diverter notified to be off");
                m_switch = false;
                return;
            }
        }
        const rapidjson::Value* size = json::member(value, "mapfile_size");
        std::string mapfileName, proxyName;
        // An entry needs a map-file name, an integer size and a proxy name, or the proxy name
        // keeps its earlier value. The map-file name and size are checked but not stored.
        if (!json::getString(value, "mapfile_name", mapfileName) || !size || !size->IsInt() ||
            !json::getString(value, "cdn_proxy_name", proxyName)) {
            continue;
        }
        m_cdnProxyName = proxyName;
        m_verified = false;
        HXLOG_INFO("Specific Proxy Diverter CfgMgr verified %d", m_verified ? 1 : 0);
    }
}

}  // namespace hxproxy
