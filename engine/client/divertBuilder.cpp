#include "engine/client/divertBuilder.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/packetFilter.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/hotspot/hotspotConfigMgr.h"
#include "engine/http/superProxyStart.h"

namespace hxproxy {

DivertComponents::DivertComponents() = default;
DivertComponents::DivertComponents(DivertComponents&&) noexcept = default;

DivertComponents& DivertComponents::operator=(DivertComponents&& other) noexcept {
    if (this == &other) return *this;
    DivertComponents previous(std::move(*this));  // torn down in order as it goes out of scope
    dispatcher = std::move(other.dispatcher);
    packetFilter = std::move(other.packetFilter);
    dnsPollutionConfigMgr = std::move(other.dnsPollutionConfigMgr);
    hotspotConfigMgr = std::move(other.hotspotConfigMgr);
    return *this;
}

DivertComponents::~DivertComponents() {
    dispatcher.reset();
    if (packetFilter) {
        packetFilter->clear();
        packetFilter.reset();
    }
}

DivertComponents buildDivertComponents(const DivertSources& sources) {
    DivertComponents built;
    const rapidjson::Value& divert = sources.root["divert"];
    if (json::object(divert, "dispatcher")) {
        bool exclusive = false;
        std::string area;
        if (sources.accNode) {
            exclusive = sources.accNode->isExclusive();
            if (auto server = sources.accNode->getServerNode()) area = server->getArea();
        }
        built.dispatcher = std::make_shared<dispatcher::DefaultDispatcher>(
            divert, sources.mmdbPath, sources.geositePath, exclusive, area);
    }

    built.packetFilter = std::make_shared<PacketFilter>(sources.gameId);
    built.packetFilter->createQuintupleRouteManager(sources.accNode);
    built.packetFilter->parseConfig(sources.root, built.dispatcher != nullptr,
                                    SuperProxyStart::instance()->m_running);
    built.packetFilter->parseServerIps(sources.accNode);

    auto dnsPollution = std::make_shared<DnsPollutionConfigMgr>();
    if (dnsPollution->parse(sources.root)) built.dnsPollutionConfigMgr = std::move(dnsPollution);

    auto hotspot = std::make_shared<HotspotConfigMgr>();
    if (hotspot->parse(sources.root)) built.hotspotConfigMgr = std::move(hotspot);
    return built;
}

}  // namespace hxproxy
