// Parses arbitrary bytes as a game document and exercises the records built from it.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/game_agg.h"
#include "engine/config/game/game_json.h"
#include "engine/config/game/host_shared/host_shared_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/process/process_vo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document doc;
    hxproxy::gamejson::parseText(doc, reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError()) return 0;

    auto agg = std::make_shared<hxproxy::GameAgg>();
    if (agg->parse(doc)) {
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
        agg->deinit();
    }

    // The section readers are also called on runtime documents on their own.
    hxproxy::AccNodeE::parseAreaServers(doc);
    hxproxy::AccNodeE::parseAreaLinks(doc);
    hxproxy::AccNodeE::parseServerNode(doc);
    hxproxy::AccNodeE::parseMultiLink(doc, "fuzz");
    hxproxy::KcpVO kcp(true, false, 0, {std::make_shared<hxproxy::KcpDupRulerVo>(1.0f, 0.1f, 2)}, 30);
    kcp.updateDup(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
