/*
 * Reads a game's hotspot settings from its JSON document into server maps, virtual addresses, an
 * HTTP server and a cellular flag. parse picks one of two layouts. When "divert.domain_name" is an
 * object, ns_server is taken from the first element of "divert.route"; otherwise, when
 * "divert.apiVersion" is a string, it is "divert.ns_server". Both layouts go through
 * parseNsServer, which adds to the maps and the address list already held instead of clearing
 * them, so a second parse merges with the first. Servers come as two objects: one maps each
 * address to a list name, the other maps list names to port arrays.
 */
#include "engine/divert/hotspotConfigMgr.h"

#include <rapidjson/document.h>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// Gives null for a non-object or an absent name, so callers can chain lookups without testing
// kinds at each step.
const rapidjson::Value* findMember(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) return nullptr;
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value* findObject(const rapidjson::Value& obj, const char* name) {
    const rapidjson::Value* v = findMember(obj, name);
    return v && v->IsObject() ? v : nullptr;
}

// For every address of `addresses` whose value names a list of `lists`, adds
// the list's unsigned ports to `target`.
void resolvePortLists(const rapidjson::Value& addresses, const rapidjson::Value& lists,
                      const char* missingFormat, HotspotConfigMgr::ServerMap& target) {
    for (auto it = addresses.MemberBegin(); it != addresses.MemberEnd(); ++it) {
        if (!it->value.IsString()) continue;
        auto list = lists.FindMember(it->value);
        if (list == lists.MemberEnd()) {
            HXLOG_WARN(missingFormat, it->value.GetString());
            continue;
        }
        if (!list->value.IsArray()) continue;
        std::string address(it->name.GetString(), it->name.GetStringLength());
        for (auto port = list->value.Begin(); port != list->value.End(); ++port) {
            // The set drops duplicate ports, including those added by an earlier parse or by
            // another address sharing the same list.
            if (port->IsUint()) target[address].insert(static_cast<int32_t>(port->GetUint()));
        }
    }
}

}  // namespace

bool HotspotConfigMgr::parse(const rapidjson::Value& root) {
    const rapidjson::Value* divert = findMember(root, "divert");
    // The domain_name test comes first, so a document carrying both domain_name and apiVersion is
    // read in route layout.
    if (divert && findObject(*divert, "domain_name")) return parseRouteNsServer(root);
    const rapidjson::Value* apiVersion = divert ? findMember(*divert, "apiVersion") : nullptr;
    if (apiVersion && apiVersion->IsString()) return parseDivertNsServer(root);
    HXLOG_ERROR("divert config don't have apiVersion object");
    return false;
}

bool HotspotConfigMgr::parseRouteNsServer(const rapidjson::Value& root) {
    const rapidjson::Value* nsServer = nullptr;
    const rapidjson::Value* divert = findObject(root, "divert");
    const rapidjson::Value* route = divert ? findMember(*divert, "route") : nullptr;
    // Only the first route element is read. A missing, empty or non-array route leaves nsServer
    // null, and parseNsServer then returns false.
    if (route && route->IsArray() && !route->Empty()) nsServer = findObject((*route)[0], "ns_server");
    return parseNsServer(root, nsServer, true);
}

bool HotspotConfigMgr::parseDivertNsServer(const rapidjson::Value& root) {
    const rapidjson::Value* divert = findObject(root, "divert");
    return parseNsServer(root, divert ? findObject(*divert, "ns_server") : nullptr, false);
}

bool HotspotConfigMgr::parseNsServer(const rapidjson::Value& root, const rapidjson::Value* nsServer,
                                     bool routeLayout) {
    if (!nsServer) {
        HXLOG_DEBUG("hotspot config not exist");
        return false;
    }
    const rapidjson::Value* serverIp = findObject(*nsServer, "server_ip");
    const rapidjson::Value* serverPort = findObject(*nsServer, "server_port");
    if (!serverIp || !serverPort) {
        HXLOG_WARN("hotspot config server_ip or server_port is illegal");
        return false;
    }
    resolvePortLists(*serverIp, *serverPort, "vpn hotspot config don't have port list: %s", m_servers);

    const rapidjson::Value* relayIp = findObject(*nsServer, "relay_server_ip");
    const rapidjson::Value* relayPort = findObject(*nsServer, "relay_server_port");
    // Relay servers are optional: they are read only when both relay objects exist, and nothing is
    // logged when either is missing.
    if (relayIp && relayPort) {
        resolvePortLists(*relayIp, *relayPort, "hotspot config don't have port list: %s", m_relayServers);
    }

    const rapidjson::Value* virtualIp = findMember(*nsServer, "virtual_ip");
    // Non-string entries are skipped. A missing or non-array virtual_ip is warned about only in
    // route layout.
    if (virtualIp && virtualIp->IsArray()) {
        for (auto it = virtualIp->Begin(); it != virtualIp->End(); ++it) {
            if (it->IsString()) m_virtualIps.emplace_back(it->GetString(), it->GetStringLength());
        }
    } else if (routeLayout) {
        HXLOG_WARN("hotspot config not have the virtual_ip object or is not array");
    }

    if (const rapidjson::Value* tcpIp = findObject(*nsServer, "tcp_server_ip")) {
        // TCP server addresses name their lists in server_port, the same port lists the game
        // servers use; there is no separate TCP port table.
        resolvePortLists(*tcpIp, *serverPort, "vpn hotspot config don't have port list:%s", m_tcpServers);
    } else {
        HXLOG_WARN("hotspot config not have the tcp_server_ip object or is not object");
    }

    // Logs the port held from an earlier parse, because the HTTP server is read only further down.
    if (!routeLayout) HXLOG_DEBUG("http_server_port:%d", m_httpServerPort);

    // Reset on every parse, so a document without client.is_4g reads as not cellular.
    m_is4G = false;
    const rapidjson::Value* client = findObject(root, "client");
    if (const rapidjson::Value* is4g = client ? findMember(*client, "is_4g") : nullptr) {
        // Any integer counts; another kind is read as 0.
        if (is4g->IsInt64()) {
            m_is4G = is4g->GetInt64() != 0;
        } else if (is4g->IsUint64()) {
            m_is4G = is4g->GetUint64() != 0;
        }
    }
    HXLOG_DEBUG("apple m_is4G:%d", m_is4G ? 1 : 0);

    const rapidjson::Value* httpIp = findMember(*nsServer, "http_server_ip");
    const rapidjson::Value* httpPort = findMember(*nsServer, "http_server_port");
    // A port beyond 16 bits counts as absent rather than as its low bits.
    if (httpIp && httpIp->IsString() && httpPort && httpPort->IsUint() && httpPort->GetUint() <= 0xffff) {
        m_httpServerPort = static_cast<uint16_t>(httpPort->GetUint());
        m_httpServerIp.assign(httpIp->GetString(), httpIp->GetStringLength());
    }
    if (routeLayout) {
        HXLOG_DEBUG("http_server_ip:%s, http_server_port:%d", m_httpServerIp.c_str(), m_httpServerPort);
    } else {
        HXLOG_DEBUG("http_server_ip:%s:%d", m_httpServerIp.c_str(), m_httpServerPort);
    }
    // Reaching here is success even if the server objects yielded no usable entries.
    return true;
}

}  // namespace hxproxy
