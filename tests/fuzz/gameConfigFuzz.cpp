// Parses arbitrary bytes as a game document and exercises the records built from it.
#include <rapidjson/document.h>
#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/gameServerTable.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/game_agg.h"
#include "engine/config/game/game_json.h"
#include "engine/config/game/host_shared/host_shared_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/process/process_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/flow/endPointAdapter.h"

// Input that fails to parse ends the run; otherwise the section readers below still run whether or
// not the aggregate accepts the document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document doc;
    hxproxy::gamejson::parseText(doc, reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError()) return 0;

    auto agg = std::make_shared<hxproxy::GameAgg>();
    if (agg->parse(doc)) {
        // Each accessor may return null, so each part runs only when the aggregate built it.
        if (auto node = agg->getAccNodeE()) {
            node->resolveOutTag("tunnel");
            node->resolveOutTag("hap");
            if (auto server = node->getServerNode()) {
                server->nextServerPort();
                server->nextNode();
            }
        }
        if (auto process = agg->getProcessVO()) process->isAccProcess("game.exe");
        if (auto hostShared = agg->getHostSharedVO()) hostShared->getPlatformByMac("00:50:F2:12:34:56");
        if (auto selector = agg->getTunnelSelectorE()) {
            // No probe maker here: every region is down, the decision path still runs.
            const std::vector<std::string>* keys = selector->gameServerPingIps();
            // Without ping addresses there is no table, and every remote is then passed as known.
            std::unique_ptr<hxproxy::GameServerTable> table;
            if (keys) table = std::make_unique<hxproxy::GameServerTable>(*keys);
            // The region list includes the empty string alongside the named ones.
            for (const char* region : {"A", "B", "local", ""}) {
                hxproxy::EndPointAdapter remote(boost::asio::ip::make_address_v4("198.51.100.7"), 27015,
                                                hxproxy::EndPointAdapter::kProtocolUdp, region, false, false);
                selector->selectOutbound(remote, !table || table->contains(remote));
                // Marking a region up after its selection means the later regions run against a
                // selector with earlier regions up.
                selector->onRegionUp(region);
            }
            selector->getResultJson();
        }
        // Only an aggregate that parsed is deinitialized.
        agg->deinit();
    }

    // The section readers are also called on runtime documents on their own.
    hxproxy::AccNodeE::parseAreaServers(doc);
    // These static readers take the whole document, whatever shape the aggregate parse found.
    hxproxy::AccNodeE::parseAreaLinks(doc);
    hxproxy::AccNodeE::parseServerNode(doc);
    hxproxy::AccNodeE::parseMultiLink(doc, "fuzz");
    hxproxy::KcpVO kcp(true, false, 0, {std::make_shared<hxproxy::KcpDupRulerVo>(1.0f, 0.1f, 2)}, 30);
    // updateDup receives the raw input text, not the parsed document; it is reached only for text
    // that parsed without error.
    kcp.updateDup(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
