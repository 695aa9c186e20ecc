/*
 * Fills the tun settings from the document's client object; any field it lacks keeps its built-in
 * default.
 */
#include "engine/config/tun_vo.h"

#include "engine/common/json_util.h"

namespace hxproxy {

bool TunVO::parse(const rapidjson::Value& doc) {
    const rapidjson::Value* client = json::object(doc, "client");
    if (!client) return false;
    json::getString(client, "tunName", m_tunName);
    json::getString(client, "tunId", m_tunId);
    // Copying into the device fields keeps vpnAddressed false until a VPN login changes m_tunIp.
    if (json::getString(client, "tunIp", m_tunIp)) m_deviceIp = m_tunIp;
    if (json::getString(client, "tunMask", m_tunMask)) m_deviceMask = m_tunMask;
    return true;
}

}  // namespace hxproxy
