/*
 * Collects detector result texts, grouped by path and target, and turns them into one compact JSON
 * document. Callers fill the public lists through keep and fill the link-info vectors, then call
 * build. build parses each text, drops malformed or non-object ones, and assembles the direct,
 * tunnel, bypass and link_info sections. It then clears every list and vector, so the next build
 * reports only what was kept after it. Link infos are written with their hop addresses and quality
 * figures, and empty sections are left out throughout.
 */
#include "engine/delay/delayDetectionResult.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/link_quality.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using Json = nlohmann::json;

// One stored list as an array of its objects. Detector texts come from our
// own detectors, but one broken text must not cost the whole document.
Json section(const DelayDetectionResult::List& list, const char* name) {
    // Only gateway entries are numbered, and only successful ones use up an index: the texts
    // [good, malformed, good] give indices 0 and 1.
    const bool gateway = std::string_view(name) == "gateway";
    Json array = Json::array();
    int64_t index = 0;
    for (const auto& text : list) {
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) {
            if (gateway)
                HXLOG_ERROR("parse gw ping stat failed, %s", text.c_str());
            else if (std::string_view(name) == "publics")
                HXLOG_ERROR("parse public stat error:%s", text.c_str());
            else
                HXLOG_ERROR("parse %s stat failed", name);
            continue;
        }
        // Valid JSON that is not an object, such as a number or an array, is dropped without a log
        // line.
        if (!value.is_object()) continue;
        if (gateway) value["index"] = index++;
        array.push_back(std::move(value));
    }
    return array;
}

void put(Json& object, const char* key, Json array) {
    // An empty array leaves the key out instead of writing [].
    if (!array.empty()) object[key] = std::move(array);
}

Json numbers(const std::vector<float>& values) {
    Json array = Json::array();
    for (float value : values) array.push_back(static_cast<double>(value));
    return array;
}

Json linkInfo(size_t index, const MultiLinkVO& description) {
    Json links = Json::array();
    for (const auto& link : description.getLinks()) {
        Json entry = Json::object();
        // A null link still adds an empty object, so positions in links follow the description's
        // order.
        if (!link) {
            links.push_back(std::move(entry));
            continue;
        }
        for (const auto& hop : link->getHopNodes()) {
            // Indexing a missing key creates a null, which push_back turns into an array; a link
            // with no hops gets no ip key.
            if (hop) entry["ip"].push_back(hop->getAddress());
        }
        if (auto quality = link->getLinkQuality()) {
            Json q = Json::object();
            q["delay"] = quality->getDelay();
            q["score"] = quality->getReportSc();
            q["eval_mode"] = quality->getReportCalcLinkType();
            put(q, "compute_max_delay", numbers(quality->getReportFDes()));
            put(q, "loss_rate", numbers(quality->getReportPls()));
            put(q, "jitter", numbers(quality->getReportWs()));
            Json flags = Json::array();
            for (bool flag : quality->getReportSs()) flags.push_back(flag);
            put(q, "is_pl", std::move(flags));
            entry["quality"] = std::move(q);
        }
        links.push_back(std::move(entry));
    }
    return Json{{"index", index}, {"area", description.getArea()}, {"links", std::move(links)}};
}

}  // namespace

bool DelayDetectionResult::empty() const {
    // Only the fifteen text lists are checked; link infos on their own do not make the result
    // non-empty.
    for (const List* list :
         {&gateway, &publics, &directDetectionPoint, &directGameServer, &directRiot, &tunnelDetectionPoint,
          &tunnelEntry, &tunnelExit, &tunnelGameServer, &tunnelRiot, &bypassDetectionPoint, &bypassEntry,
          &bypassExit, &bypassGameServer, &bypassRiot}) {
        if (!list->empty()) return false;
    }
    return true;
}

std::string DelayDetectionResult::build(bool tunnelMultiLink, bool bypassMultiLink) {
    Json result = Json::object();

    if (!gateway.empty() || !publics.empty() || !directDetectionPoint.empty() || !directGameServer.empty() ||
        !directRiot.empty()) {
        Json direct = Json::object();
        put(direct, "gateway", section(gateway, "gateway"));
        put(direct, "publics", section(publics, "publics"));
        put(direct, "detection_point", section(directDetectionPoint, "detection_point"));
        // A non-empty Riot list replaces the game-server list rather than merging with it: one
        // Riot text and three game-server texts give one game_server entry.
        put(direct, "game_server",
            section(!directRiot.empty() ? directRiot : directGameServer, "game_server"));
        if (!direct.empty()) result["direct"] = std::move(direct);
    }

    auto relay = [&](const char* key, bool multiHop, const List& point, const List& entry, const List& exit,
                     const List& game, const List& riot) {
        // A path with any stored text gets an object with multi_hop, even if every one of its
        // texts then fails to parse.
        if (point.empty() && entry.empty() && exit.empty() && game.empty() && riot.empty()) return;
        Json path = Json::object();
        path["multi_hop"] = multiHop;
        put(path, "detection_point", section(point, "detection_point"));
        put(path, "entry_node", section(entry, "entry_node"));
        put(path, "exit_node", section(exit, "exit_node"));
        put(path, "game_server", section(!riot.empty() ? riot : game, "game_server"));
        result[key] = std::move(path);
    };
    relay("tunnel", tunnelMultiLink, tunnelDetectionPoint, tunnelEntry, tunnelExit, tunnelGameServer,
          tunnelRiot);
    relay("bypass", bypassMultiLink, bypassDetectionPoint, bypassEntry, bypassExit, bypassGameServer,
          bypassRiot);

    // Link info is written only when both paths have descriptions. Tunnel ones are kept only if
    // some bypass description shares their area, and each keeps its original index: tunnel areas
    // [A, B] with bypass [B] give one tunnel entry with index 1.
    if (!tunnelLinkInfos.empty() && !bypassLinkInfos.empty()) {
        Json tunnelInfos = Json::array();
        for (size_t i = 0; i < tunnelLinkInfos.size(); ++i) {
            const std::string area = tunnelLinkInfos[i]->getArea();
            bool matched = false;
            for (const auto& bypass : bypassLinkInfos) matched = matched || bypass->getArea() == area;
            if (matched) tunnelInfos.push_back(linkInfo(i, *tunnelLinkInfos[i]));
        }
        Json bypassInfos = Json::array();
        for (size_t i = 0; i < bypassLinkInfos.size(); ++i)
            bypassInfos.push_back(linkInfo(i, *bypassLinkInfos[i]));
        result["link_info"] = Json{{"tunnel_link_infos", std::move(tunnelInfos)},
                                   {"bypass_link_infos", std::move(bypassInfos)}};
    }
    // Clearing happens on every build, so a second build with no new keeps returns a client_delay
    // holding one empty object.
    tunnelLinkInfos.clear();
    bypassLinkInfos.clear();
    for (List* list : {&gateway, &publics, &directDetectionPoint, &directGameServer, &directRiot,
                       &tunnelDetectionPoint, &tunnelEntry, &tunnelExit, &tunnelGameServer, &tunnelRiot,
                       &bypassDetectionPoint, &bypassEntry, &bypassExit, &bypassGameServer, &bypassRiot}) {
        list->clear();
    }

    Json document = Json::object();
    document["client_delay"] = Json::array({std::move(result)});
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace hxproxy
