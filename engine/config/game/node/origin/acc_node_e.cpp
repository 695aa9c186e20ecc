/*
 * Builds a game's relay node configuration from one parsed JSON document. parse requires the main
 * server section; it then reads the CN2 nodes (the "cn2" object, else "acclink"."cn2_config"), the
 * main multi link, the area links, the area servers and finally the HAP group, and these later
 * readers only log when they fail. parseHap must come after the area links, because a "hap" area
 * link makes it stop early. It must also come after the area servers, because it appends to
 * m_areaServers, which that assignment would otherwise overwrite. m_publicIpv6 is set from the
 * main multi link, may then be raised by any area link, and is read by resolveOutTag to pick the
 * out tag for IPv6 flows.
 */
#include "engine/config/game/node/origin/acc_node_e.h"

#include <algorithm>
#include <set>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Unsigned-integer elements as ports (low 16 bits); other elements skipped.
NodeVO::PortSet portsOf(const Value* list) {
    NodeVO::PortSet ports;
    // A null or non-array list gives an empty set, which parseCn2 and parseAcclinkCn2 replace with
    // the standard ports.
    if (!list || !list->IsArray()) return ports;
    for (const auto& v : list->GetArray()) {
        if (v.IsUint()) ports.insert(static_cast<uint16_t>(v.GetUint()));
    }
    return ports;
}

// The area of the main node group and the main multi link.
std::string configuredArea(const Value& root) {
    // "gl_game_area" wins over "customProfile"."hxproxy_config"."game_area", and "tunnel" is used
    // only when neither is a string. An empty string is returned as it is, and parseMainServer
    // rejects it.
    if (const Value* gl = gamejson::string(root, "gl_game_area")) return gamejson::text(*gl);
    const Value* profile = gamejson::object(root, "customProfile");
    const Value* config = profile ? gamejson::object(*profile, "hxproxy_config") : nullptr;
    const Value* area = config ? gamejson::string(*config, "game_area") : nullptr;
    return area ? gamejson::text(*area) : std::string("tunnel");
}

// Appends one node per string of the array; non-strings are logged by index.
void collectAddresses(const Value& arr, const char* badElementFmt, std::vector<std::string>& out) {
    for (rapidjson::SizeType i = 0; i < arr.Size(); ++i) {
        if (!arr[i].IsString()) {
            // The index is cast to int to match the %d in each format that callers pass.
            HXLOG_ERROR(badElementFmt, static_cast<int>(i));
            continue;
        }
        out.push_back(gamejson::text(arr[i]));
    }
}

// Each address gets its own NodeVO with the same ports, in input order, so the first address later
// becomes the front of its area.
std::vector<std::shared_ptr<NodeVO>> nodesOf(const std::vector<std::string>& addresses,
                                             const NodeVO::PortSet& ports) {
    std::vector<std::shared_ptr<NodeVO>> nodes;
    nodes.reserve(addresses.size());
    for (const auto& a : addresses) nodes.push_back(std::make_shared<NodeVO>(a, ports));
    return nodes;
}

// A report list: float values in order, up to the first element that is not one.
template <typename T>
std::vector<T> reportList(const Value& entry, const char* key) {
    std::vector<T> out;
    const Value* list = gamejson::array(entry, key);
    if (!list) return out;
    for (const auto& v : list->GetArray()) {
        // Stopping rather than skipping keeps the positions aligned with the list: [1.5, "x", 2]
        // gives [1.5].
        if (!gamejson::isFloatValue(v)) break;
        const float f = static_cast<float>(v.GetDouble());
        // For bool lists any nonzero value counts as true, so [0, 0.5] gives [false, true].
        if constexpr (std::is_same_v<T, bool>) {
            out.push_back(f != 0.0f);
        } else {
            out.push_back(f);
        }
    }
    return out;
}

// True for an empty array, so an empty tcp_port list is accepted and gives an empty port set.
bool allUint(const Value& arr) {
    for (const auto& v : arr.GetArray()) {
        if (!v.IsUint()) return false;
    }
    return true;
}

// Builds one LinkInfo from a multiLink entry, or returns null when server, path or delay is
// missing or any hop is malformed. One bad hop discards the whole link, and parseMultiLink then
// discards the whole group.
std::shared_ptr<LinkInfo> parseLink(const Value& entry) {
    const Value* server = gamejson::string(entry, "server");
    const Value* path = gamejson::array(entry, "path");
    const Value* delay = gamejson::uint32(entry, "delay");
    if (!server || !path || !delay) return nullptr;
    // A path without hops has no entry node to build the link around.
    if (path->Empty()) return nullptr;

    // The link-level public_ipv6 replaces only the exit hop's own value; the other hops keep
    // theirs.
    const Value* linkV6 = gamejson::string(entry, "public_ipv6");
    const std::string linkPublicIpv6 = linkV6 ? gamejson::text(*linkV6) : std::string();

    std::shared_ptr<LinkQuality> quality;
    // Either report key alone selects the full quality record. A missing report_sc becomes 0 and a
    // missing report_calclinktype becomes an empty string.
    if (gamejson::member(entry, "report_calclinktype") || gamejson::member(entry, "report_sc")) {
        const Value* sc = gamejson::uint32(entry, "report_sc");
        const Value* calc = gamejson::string(entry, "report_calclinktype");
        quality = std::make_shared<LinkQuality>(
            delay->GetUint(), sc ? sc->GetUint() : 0u, calc ? gamejson::text(*calc) : std::string(),
            reportList<float>(entry, "report_f_des"), reportList<float>(entry, "report_pls"),
            reportList<float>(entry, "report_ws"), reportList<bool>(entry, "report_ss"));
    } else {
        // Without report keys only the delay is kept, which parseMultiLink still needs for
        // sorting.
        quality = std::make_shared<LinkQuality>(delay->GetUint());
    }

    std::list<std::shared_ptr<NodeVO>> hops;
    const rapidjson::SizeType n = path->Size();
    for (rapidjson::SizeType i = 0; i < n; ++i) {
        const Value& hop = (*path)[i];
        const Value* ip = gamejson::string(hop, "ip");
        const Value* tcp = gamejson::array(hop, "tcp_port");
        // tcp_port is required and udp_port is optional, but any list that is present must hold
        // only unsigned integers.
        if (!ip || !tcp || !allUint(*tcp)) return nullptr;
        const Value* udp = gamejson::array(hop, "udp_port");
        if (udp && !allUint(*udp)) return nullptr;
        const NodeVO::PortSet tcpPorts = portsOf(tcp);
        const NodeVO::PortSet udpPorts = portsOf(udp);

        std::string publicIpv6;
        // Index n - 1 is the exit hop. With three hops and a link public_ipv6, only the third hop
        // takes that address.
        if (i == n - 1 && !linkPublicIpv6.empty()) {
            publicIpv6 = linkPublicIpv6;
        } else if (const Value* own = gamejson::string(hop, "public_ipv6")) {
            publicIpv6 = gamejson::text(*own);
        }
        // An empty or absent udp_port selects the constructor without UDP ports.
        if (!udpPorts.empty()) {
            hops.push_back(std::make_shared<NodeVO>(gamejson::text(*ip), tcpPorts, udpPorts, publicIpv6));
        } else {
            hops.push_back(std::make_shared<NodeVO>(gamejson::text(*ip), tcpPorts, publicIpv6));
        }
    }
    return std::make_shared<LinkInfo>(gamejson::text(*server), hops, quality);
}

}  // namespace

// Function-local statics are built once, thread-safely since C++11, and returned by reference.
// Callers copy or merge them before adding ports, so the shared sets never change.
const NodeVO::PortSet& AccNodeE::standardPorts() {
    static const NodeVO::PortSet ports{2080, 2099, 7025, 9999};
    return ports;
}

// Used instead of the standard set when "client"."mode" is 2 or 16.
const NodeVO::PortSet& AccNodeE::modeTwoSixteenPorts() {
    static const NodeVO::PortSet ports{2082, 7028, 9999};
    return ports;
}

// Only the main server is required; the other readers leave their fields empty on failure.
bool AccNodeE::parse(const Value& root) {
    if (!parseMainServer(root)) {
        HXLOG_ERROR("parse server node info error");
        return false;
    }
    // Only the node built here is marked as the main game; area and HAP servers keep the default.
    m_server->setMainGame(true);

    // The acclink form is tried only when parseCn2 returns false, so the "cn2" object wins when
    // both are present.
    if (!parseCn2(root) && !parseAcclinkCn2(root)) {
        HXLOG_DEBUG("parse cn2 node info error");
    }
    if (!parseMainMultiLink(root)) {
        HXLOG_DEBUG("parse multi link info error");
    }
    m_areaLinks = parseAreaLinks(root);
    m_areaServers = parseAreaServers(root);
    if (!parseHap(root)) {
        HXLOG_DEBUG("parse hap node info error");
    }
    // The main multi link has already set the flag; an area link with a public IPv6 can raise it
    // but never clear it.
    if (!m_publicIpv6) {
        for (const auto& link : m_areaLinks) {
            if (link->hasPublicIpv6()) {
                m_publicIpv6 = true;
                break;
            }
        }
    }
    return true;
}

// The ports are the configured port, when nonzero, plus the fixed set for the client mode. For
// example, port 5000 with mode 2 gives {2082, 5000, 7028, 9999}, and port 0 with mode 1 gives
// {2080, 2099, 7025, 9999}.
bool AccNodeE::parseMainServer(const Value& root) {
    const Value* server = gamejson::object(root, "server");
    if (!server) {
        HXLOG_ERROR("parse server node info error");
        return false;
    }
    const Value* address = gamejson::string(*server, "address");
    if (!address) {
        HXLOG_ERROR("parse server address error");
        return false;
    }
    const Value* port = gamejson::uint32(*server, "port");
    if (!port) {
        HXLOG_ERROR("parse server port error");
        return false;
    }
    const Value* client = gamejson::object(root, "client");
    const Value* mode = client ? gamejson::uint32(*client, "mode") : nullptr;
    // A missing "client"."mode" fails the whole parse even though the server object itself is
    // valid.
    if (!mode) {
        HXLOG_DEBUG("acc mode not exist");
        return false;
    }

    NodeVO::PortSet ports;
    if (port->GetUint() != 0) ports.insert(static_cast<uint16_t>(port->GetUint()));
    const uint32_t accMode = mode->GetUint();
    const auto& fixed = (accMode == 2 || accMode == 16) ? modeTwoSixteenPorts() : standardPorts();
    ports.insert(fixed.begin(), fixed.end());

    const std::string area = configuredArea(root);
    if (area.empty()) {
        HXLOG_ERROR("acc node area is empty");
        return false;
    }
    m_server = std::make_shared<AreaNodeVO>(std::make_shared<NodeVO>(gamejson::text(*address), ports), area);
    return true;
}

// Ignores the client mode: the result is always the standard ports plus the nonzero configured
// port, in area "tunnel".
std::shared_ptr<AreaNodeVO> AccNodeE::parseServerNode(const Value& obj) {
    const Value* server = gamejson::object(obj, "server");
    if (!server) {
        HXLOG_ERROR("parse server node info error");
        return nullptr;
    }
    const Value* address = gamejson::string(*server, "address");
    if (!address) {
        HXLOG_ERROR("parse server address error");
        return nullptr;
    }
    const Value* port = gamejson::uint32(*server, "port");
    if (!port) {
        HXLOG_ERROR("parse server port error");
        return nullptr;
    }
    NodeVO::PortSet ports = standardPorts();
    if (port->GetUint() != 0) ports.insert(static_cast<uint16_t>(port->GetUint()));
    return std::make_shared<AreaNodeVO>(std::make_shared<NodeVO>(gamejson::text(*address), ports), "tunnel");
}

// Stops at the first entry that lacks area, address or port, so later entries are dropped. Each
// area gets one node holding only its configured port, even when that port is 0.
std::vector<std::shared_ptr<AreaNodeVO>> AccNodeE::parseAreaServers(const Value& obj) {
    std::vector<std::shared_ptr<AreaNodeVO>> result;
    const Value* list = gamejson::array(obj, "areaServerAddress");
    if (!list) return result;
    for (const auto& entry : list->GetArray()) {
        const Value* area = gamejson::string(entry, "area");
        const Value* address = gamejson::string(entry, "address");
        const Value* port = gamejson::uint32(entry, "port");
        if (!area || !address || !port) break;
        NodeVO::PortSet ports{static_cast<uint16_t>(port->GetUint())};
        result.push_back(std::make_shared<AreaNodeVO>(
            std::make_shared<NodeVO>(gamejson::text(*address), ports), gamejson::text(*area)));
    }
    return result;
}

// True whenever "cn2"."server" is an object, even if no address is found, which keeps parse from
// trying the acclink form.
bool AccNodeE::parseCn2(const Value& root) {
    const Value* cn2 = gamejson::object(root, "cn2");
    const Value* server = cn2 ? gamejson::object(*cn2, "server") : nullptr;
    if (!server) return false;

    // An absent, non-array or all-invalid portList falls back to the standard ports.
    NodeVO::PortSet ports = portsOf(gamejson::member(*server, "portList"));
    if (ports.empty()) ports = standardPorts();

    std::string serverAddr;
    if (const Value* v = gamejson::member(*server, "server_addr")) {
        if (v->IsString()) {
            serverAddr = gamejson::text(*v);
        } else {
            HXLOG_ERROR("cn2 server addr is not str");
        }
    }
    std::string downloadAddr;
    if (const Value* v = gamejson::member(*server, "download_server_addr")) {
        if (v->IsString()) {
            downloadAddr = gamejson::text(*v);
        } else {
            HXLOG_ERROR("cn2 down server addr is not str");
        }
    }

    // A key that is present but not an array is logged and read as empty; an absent key is skipped
    // without logging.
    auto readList = [&](const char* key, const char* notArray, const char* badElement) {
        std::vector<std::string> out;
        if (const Value* v = gamejson::member(*server, key)) {
            if (v->IsArray()) {
                collectAddresses(*v, badElement, out);
            } else {
                HXLOG_ERROR("%s", notArray);
            }
        }
        return out;
    };
    const auto bak =
        readList("cn2Addrs", "cn2 bak server addrs is not array", "cn2 bak server addr %d is not str");
    const auto down = readList("cn2DownloadAddrs", "cn2 down server addrs is not array",
                               "cn2 down server addr %d is not str");
    const auto bgp = readList("bgpAddrs", "bgp server addrs is not array", "bgp server addr %d is not str");

    // The order is server_addr, then cn2Addrs, then bgpAddrs. For example, A, [B] and [C] give A,
    // B, C, and A becomes the front of the "cn2" area.
    std::vector<std::string> cn2Addrs;
    if (!serverAddr.empty()) cn2Addrs.push_back(serverAddr);
    cn2Addrs.insert(cn2Addrs.end(), bak.begin(), bak.end());
    cn2Addrs.insert(cn2Addrs.end(), bgp.begin(), bgp.end());
    std::vector<std::string> downAddrs;
    if (!downloadAddr.empty()) downAddrs.push_back(downloadAddr);
    downAddrs.insert(downAddrs.end(), down.begin(), down.end());

    m_cn2 = std::make_shared<CN2NodeVO>(nodesOf(cn2Addrs, ports), nodesOf(downAddrs, ports));
    return true;
}

// Load IPs come before BGP IPs in the CN2 list, and this form has no single server address to put
// first. It also returns true whenever cn2_config is an object.
bool AccNodeE::parseAcclinkCn2(const Value& root) {
    const Value* acclink = gamejson::object(root, "acclink");
    const Value* config = acclink ? gamejson::object(*acclink, "cn2_config") : nullptr;
    if (!config) return false;

    std::vector<std::string> cn2Addrs;
    std::vector<std::string> downAddrs;
    if (const Value* v = gamejson::array(*config, "cn2_load_ip")) {
        collectAddresses(*v, "cn2_load_ip server addr %d is not str", cn2Addrs);
    }
    if (const Value* v = gamejson::array(*config, "cn2_bgp_ip")) {
        collectAddresses(*v, "cn2_bgp_ip server addr %d is not str", cn2Addrs);
    }
    if (const Value* v = gamejson::array(*config, "cn2_down_ip")) {
        collectAddresses(*v, "cn2_down_ip server addr %d is not str", downAddrs);
    }
    NodeVO::PortSet ports = portsOf(gamejson::member(*config, "cn2_ports"));
    if (ports.empty()) ports = standardPorts();

    m_cn2 = std::make_shared<CN2NodeVO>(nodesOf(cn2Addrs, ports), nodesOf(downAddrs, ports));
    return true;
}

bool AccNodeE::parseMainMultiLink(const Value& root) {
    const Value* links = gamejson::array(root, "multiLink");
    if (!links) return false;
    // The main multi link uses the same area as the main server.
    auto multiLink = parseMultiLink(*links, configuredArea(root));
    if (!multiLink) return false;
    multiLink->setEnabled(true);
    m_multiLink = multiLink;
    // The flag is assigned here, not raised, so this must run before the area links are checked in
    // parse.
    m_publicIpv6 = multiLink->hasPublicIpv6();
    return true;
}

// All or nothing: one malformed entry returns null, while an empty array gives a group with no
// links. Links are sorted by ascending delay, so the lowest delay comes first; std::sort is not
// stable, so links with equal delay may swap places.
std::shared_ptr<MultiLinkVO> AccNodeE::parseMultiLink(const Value& links, const std::string& area) {
    if (!links.IsArray()) return nullptr;
    std::vector<std::shared_ptr<LinkInfo>> result;
    result.reserve(links.Size());
    for (const auto& entry : links.GetArray()) {
        auto link = parseLink(entry);
        if (!link) return nullptr;
        result.push_back(link);
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return a->getLinkQuality()->getDelay() < b->getLinkQuality()->getDelay();
    });
    return std::make_shared<MultiLinkVO>(result, area);
}

// Only the first HapAreaLinks entry is read, as area "hap", and a bad one returns nothing, not
// even the multiAreaLinks. A bad multiAreaLinks entry only stops that loop and keeps the earlier
// areas.
std::vector<std::shared_ptr<MultiLinkVO>> AccNodeE::parseAreaLinks(const Value& obj) {
    std::vector<std::shared_ptr<MultiLinkVO>> result;
    const Value* hap = gamejson::array(obj, "HapAreaLinks");
    if (hap && !hap->Empty()) {
        const Value& first = (*hap)[0];
        const Value* links = gamejson::array(first, "multiLink");
        if (!links) return {};
        auto multiLink = parseMultiLink(*links, "hap");
        if (!multiLink) return {};
        result.push_back(multiLink);
    }
    const Value* areas = gamejson::array(obj, "multiAreaLinks");
    if (!areas) return result;
    for (const auto& entry : areas->GetArray()) {
        const Value* links = gamejson::array(entry, "multiLink");
        const Value* area = gamejson::string(entry, "area");
        if (!links || !area) break;
        auto multiLink = parseMultiLink(*links, gamejson::text(*area));
        if (!multiLink) break;
        result.push_back(multiLink);
    }
    return result;
}

bool AccNodeE::parseHap(const Value& root) {
    for (const auto& link : m_areaLinks) {
        // A "hap" area link takes precedence; returning here also leaves m_exclusive false.
        if (link->getArea() == "hap") {
            HXLOG_DEBUG("hap node from multi link");
            return true;
        }
    }
    const Value* exclusive = gamejson::boolean(root, "isExclusiveNode");
    // When isExclusiveNode is absent or not a boolean, the normal list is read.
    m_exclusive = exclusive && exclusive->GetBool();

    const Value* source = nullptr;
    const char* exclusiveKey = nullptr;
    const char* normalKey = nullptr;
    const Value* acclink = gamejson::object(root, "acclink");
    // "acclink"."five_tuple_config" wins over "haProxy". When neither is present there is no HAP
    // group, and the result is still true.
    if (const Value* fiveTuple = acclink ? gamejson::object(*acclink, "five_tuple_config") : nullptr) {
        HXLOG_DEBUG("Parameter standardization five_tuple_config");
        source = fiveTuple;
        exclusiveKey = "exclusive_node_list";
        normalKey = "node_list";
    } else if (const Value* haProxy = gamejson::object(root, "haProxy")) {
        source = haProxy;
        exclusiveKey = "exclusiveHapAddress";
        normalKey = "hapAddress";
    } else {
        return true;
    }

    // The set removes duplicate addresses and sorts them, so the group's first node is the
    // smallest address in string order, not the first one listed.
    std::set<std::string> addresses;
    if (m_exclusive) {
        const Value* list = gamejson::array(*source, exclusiveKey);
        if (!list) {
            HXLOG_DEBUG("No exclusive hap node");
            return false;
        }
        for (const auto& v : list->GetArray()) {
            if (!v.IsString()) continue;
            HXLOG_DEBUG("exclusive hap node:%s", v.GetString());
            addresses.insert(gamejson::text(v));
        }
    } else {
        const Value* list = gamejson::array(*source, normalKey);
        if (!list) {
            HXLOG_DEBUG("No hap node");
            return false;
        }
        for (const auto& v : list->GetArray()) {
            if (!v.IsString()) continue;
            HXLOG_DEBUG("hap node:%s", v.GetString());
            addresses.insert(gamejson::text(v));
        }
    }
    // A list holding only non-strings ends here, the same as a missing list.
    if (addresses.empty()) {
        HXLOG_DEBUG("No hap node");
        return false;
    }

    const Value* hapPort = gamejson::array(*source, "hapPort");
    // A hapPort array that is present is used even when it is empty or invalid; only an absent one
    // gives port 2080.
    const NodeVO::PortSet ports = hapPort ? portsOf(hapPort) : NodeVO::PortSet{2080};
    const Value* outTag = gamejson::string(*source, "outTag");
    const std::string area = outTag ? gamejson::text(*outTag) : std::string("hap");

    std::list<std::shared_ptr<NodeVO>> nodes;
    for (const auto& a : addresses) nodes.push_back(std::make_shared<NodeVO>(a, ports));
    // All the addresses form one area, appended after the area servers read earlier.
    m_areaServers.push_back(std::make_shared<AreaNodeVO>(nodes, area));
    return true;
}

// Returns "local" unless the main multi link itself has a public IPv6.
std::string AccNodeE::resolveThroughMultiLink() const {
    // An area link may have set the flag while the game has no multi link.
    if (m_multiLink && m_multiLink->hasPublicIpv6()) return m_multiLink->getArea();
    return "local";
}

std::string AccNodeE::resolveOutTag(const std::string& outTag) const {
    // Without any public IPv6, every tag becomes "local".
    if (outTag.empty() || !m_publicIpv6) return "local";
    // These fixed tags pass through unchanged.
    if (outTag == "hap" || outTag == "http" || outTag == "local" || outTag == "block" || outTag == "cdn") {
        return outTag;
    }
    // "tunnel", "gl" and the main multi link's area all go to that area when it has a public IPv6,
    // and to "local" otherwise.
    if ((m_multiLink && outTag == m_multiLink->getArea()) || outTag == "tunnel" || outTag == "gl") {
        return resolveThroughMultiLink();
    }
    // Only the first link with a matching area decides. For example, area "jp" without a public
    // IPv6 falls back to the multi link check.
    for (const auto& link : m_areaLinks) {
        if (link->getArea() == outTag) {
            if (link->hasPublicIpv6()) return outTag;
            break;
        }
    }
    return resolveThroughMultiLink();
}

}  // namespace hxproxy
