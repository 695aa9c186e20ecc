/*
 * Turns a divert record's checked JSON into the divert components of a run. A dispatcher is built
 * only when the divert section has a dispatcher object. A packet filter is always built, and its
 * parsed relay addresses, limited to IPv4, are handed to the dispatcher. DNS-pollution and hotspot
 * managers are kept only when their parse succeeds, otherwise those members stay null.
 */
#include "engine/client/divertBuilder.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>

#include <set>
#include <string>
#include <vector>

#include "engine/common/json_util.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/hotspotConfigMgr.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/http/superProxyStart.h"

namespace hxproxy {

namespace {

// Relay nodes may be named by IPv6 address too; the dispatcher compares IPv4 texts.
std::vector<std::string> ipv4Texts(const std::set<std::string>& addresses) {
    std::vector<std::string> texts;
    for (const std::string& address : addresses) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) texts.push_back(address);
    }
    return texts;
}

}  // namespace

DivertComponents buildDivertComponents(const DivertVO& record) {
    DivertComponents built;
    const rapidjson::Value* root = record.getCheckedRoot();
    // Without a checked root, every component is left empty.
    if (!root) return built;
    const std::shared_ptr<AccNodeE> accNode = record.getAccNode();
    const rapidjson::Value& divert = (*root)["divert"];
    if (json::object(divert, "dispatcher")) {
        bool exclusive = false;
        std::string area;
        // Without an acc node, exclusive stays false and area stays empty.
        if (accNode) {
            exclusive = accNode->isExclusive();
            if (auto server = accNode->getServerNode()) area = server->getArea();
        }
        built.dispatcher = std::make_shared<dispatcher::DefaultDispatcher>(
            divert, record.getMmdbPath(), record.getGeositePath(), exclusive, area);
    }

    built.packetFilter = std::make_shared<PacketFilter>(record.getGameId());
    built.packetFilter->createQuintupleRouteManager(accNode);
    // The filter is told whether a dispatcher exists and whether the super proxy is running, so
    // the dispatcher must be built first.
    built.packetFilter->parseConfig(*root, built.dispatcher != nullptr,
                                    SuperProxyStart::instance()->m_running);
    const std::set<std::string> relays = built.packetFilter->parseServerIps(accNode);
    // The dispatcher decides these games' flows: it too must keep relays off the tunnel.
    if (built.dispatcher) built.dispatcher->AddServerIps(ipv4Texts(relays));

    auto dnsPollution = std::make_shared<DnsPollutionConfigMgr>();
    // A failed parse leaves the member null rather than holding an unconfigured manager.
    if (dnsPollution->parse(*root)) built.dnsPollutionConfigMgr = std::move(dnsPollution);

    auto hotspot = std::make_shared<HotspotConfigMgr>();
    if (hotspot->parse(*root)) built.hotspotConfigMgr = std::move(hotspot);
    return built;
}

}  // namespace hxproxy
