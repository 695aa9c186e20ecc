// The real-time delay report: a set time after the latest (re)start of
// detection, one document with the user, client, game, acceleration and the
// latest result of every running detector, posted to the configured URL.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/user_vo.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/log/nuvixLog.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/ping/httpClient.h"

namespace hxproxy {

namespace {

using Json = nlohmann::json;

// A detector's result text as JSON; a malformed one is left out, so one bad
// text never costs the whole report.
bool parsed(const std::string& text, Json& out) {
    // An empty text is left out without a log line.
    if (text.empty()) return false;
    // With exceptions off, parsing yields a discarded value instead of throwing, so a broken text
    // is only logged and dropped.
    out = Json::parse(text, nullptr, false);
    if (out.is_discarded()) {
        HXLOG_ERROR("real time report, malformed detector result skipped");
        return false;
    }
    // The serialized copy is thrown away; all that matters is whether serializing succeeds.
    try {
        (void)out.dump();  // invalid UTF-8 inside is refused here
    } catch (const Json::exception&) {
        HXLOG_ERROR("real time report, non-UTF-8 detector result skipped");
        return false;
    }
    return true;
}

template <typename Detector>
void addResult(Json& path, const char* key, const std::shared_ptr<Detector>& detector) {
    // A missing detector, or one whose text is empty or fails to parse, leaves the key unset
    // rather than null, so the receiver sees no entry at all.
    Json value;
    if (detector && parsed(detector->getResult(), value)) path[key] = std::move(value);
}

template <typename Detector>
void addResults(Json& path, const char* key, const std::vector<std::shared_ptr<Detector>>& detectors) {
    // Failed detectors are skipped, not stored as null: with three public detectors and one
    // malformed text, the array holds two entries. If every detector fails, the key is left out.
    Json list = Json::array();
    for (const auto& detector : detectors) {
        Json value;
        if (detector && parsed(detector->getResult(), value)) list.push_back(std::move(value));
    }
    if (!list.empty()) path[key] = std::move(list);
}

// A relay path's object: entry nodes, the exit node measured by the path's
// kind, detection point and game server; left out when none has a result.
void addRelayPath(Json& delay, const char* name, const RelayPathDetectors& detectors, bool multiLink) {
    Json path = Json::object();
    addResults(path, "entry_node", detectors.entries);
    // The multi-link exit detector is used only when the path is multi-link and that detector
    // exists. Otherwise the exit getter's result is reported, which also covers a multi-link path
    // with no exit detector.
    if (multiLink && detectors.exitDetector) {
        addResult(path, "exit_node", detectors.exitDetector);
    } else {
        addResult(path, "exit_node", detectors.exitGetter);
    }
    addResult(path, "detection_point", detectors.detectionPoint);
    addResult(path, "game_server", detectors.gameDetector);
    // An object with no entries is left out, so a path without results has no key under
    // client_delay.
    if (!path.empty()) delay[name] = std::move(path);
}

std::string nowMs() {
    // Milliseconds since the system clock's epoch, written as a decimal string rather than a JSON
    // number.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

}  // namespace

void DelayDetectionManager::startRealTimeReport() {
    auto settings = conf();
    // The URL is empty when there are no settings, so passing this check also means settings is
    // non-null for the later getRealTimeReportTime call.
    const std::string url = settings ? settings->getReportUrl() : std::string();
    const std::string token = ClientConfigure::instance()->m_loginToken;
    if (url.empty() || token.empty()) {
        HXLOG_ERROR("report url or token is empty");
        return;
    }
    // Without an io_context no timer can be armed, and the report is quietly not scheduled.
    if (!m_ioContext) return;
    // A restart replaces the pending wait. The cancelled wait completes with an error, which
    // onRealTimeReportTimer logs and ignores, so only the newest wait can send.
    if (m_realTimeReportTimer) {
        m_realTimeReportTimer->setStopped(true);
        m_realTimeReportTimer->cancel();
    }
    m_realTimeReportTimer = std::make_shared<AsioTimer>(*m_ioContext);
    // The generation is captured now, so a wait armed before a later generation change is dropped
    // by current() when it fires.
    const uint64_t generation = m_generation.load();
    const int64_t minutes = settings->getRealTimeReportTime();
    // One wait per call: the handler sends once and does not re-arm, so each further report needs
    // another startRealTimeReport.
    m_realTimeReportTimer->async_wait(TimeType(minutes * 60 * 1024),
                                      [this, generation](const boost::system::error_code& error) {
                                          onRealTimeReportTimer(generation, error);
                                      });
}

void DelayDetectionManager::onRealTimeReportTimer(uint64_t generation,
                                                  const boost::system::error_code& error) {
    if (error) {
        HXLOG_ERROR("real time report timer error,code=%d,msg=%s", error.value(), error.message().c_str());
        return;
    }
    if (!current(generation)) return;
    sendRealTimeReport();
}

void DelayDetectionManager::sendRealTimeReport() {
    // Building and posting are wrapped, so an exception from the JSON library or the HTTP client
    // ends in a log line instead of escaping the timer handler.
    try {
        const std::string text = buildRealTimeReport();
        HXLOG_DEBUG("report data: %s", text.c_str());
        auto settings = conf();
        if (!settings || !m_ioContext) return;
        auto client = HttpClient::create(*m_ioContext);
        // The callback holds its own reference to the client, keeping the request object alive
        // until the result arrives after this method has returned.
        client->post(settings->getReportUrl(), text, [client](const HttpClient::Result& result) {
            if (result.code == 1) {
                HXLOG_ERROR("report failed,code=%d,msg=%s", result.code, result.message.c_str());
            } else {
                HXLOG_INFO("report success");
            }
        });
    } catch (const std::exception& failure) {
        HXLOG_ERROR("real time report failed,exception=%s", failure.what());
    }
}

std::string DelayDetectionManager::buildRealTimeReport() {
    // Any piece of configuration may be absent; each field below falls back to an empty string or
    // zero, so these keys are always present.
    auto* registry = ConfigManagerAgg::instance();
    auto user = registry->getUserVO();
    auto client = registry->getClientVO();
    auto acc = registry->getAccVO();
    auto base = registry->getGameBaseE(m_gameId);
    auto settings = conf();

    Json doc = Json::object();
    doc["username"] = user ? user->getUsername() : std::string();
    doc["real_report"] = true;
    doc["start_acc_time"] = m_startAccTime;
    doc["report_time"] = nowMs();
    doc["sn"] = client ? client->getSn() : std::string();
    doc["networking_way"] = acc ? acc->getNetworkWay() : std::string();
    doc["client_info"] = {{"client_type", client ? static_cast<int64_t>(client->getClientType()) : 0},
                          {"product_line",
                           {{"type", client ? client->getProductLineType() : std::string()},
                            {"version", client ? client->getProductLineVersion() : std::string()}}}};
    doc["game_info"] = {{"id", m_gameId.load()},
                        {"name", settings ? settings->getGameName() : std::string()}};
    doc["acc_info"] = {{"group_id", ClientConfigure::instance()->m_groupId},
                       {"server_id", base ? base->getZoneId() : 0u},
                       {"zone", base ? base->getZoneFlag() : std::string()},
                       {"mode", base ? static_cast<int64_t>(base->getAccMode()) : 0}};

    Json delay = Json::object();
    Json direct = Json::object();
    addResult(direct, "gateway", m_gatewayDetector);
    addResults(direct, "publics", m_publicDetectors);
    addResult(direct, "detection_point", m_directDetectionPoint);
    addResult(direct, "game_server", m_directGameDetector);
    // The direct object appears only when the gateway, public, detection point or game server
    // detectors produced at least one parsed result.
    if (!direct.empty()) delay["direct"] = std::move(direct);
    addRelayPath(delay, "tunnel", m_tunnel, m_isMultiLink);
    // The bypass's own flag picks its exit detector, not the tunnel's.
    addRelayPath(delay, "bypass", m_bypass, isBypassMultiLink());
    doc["client_delay"] = std::move(delay);

    // Multi-hop details come only from the tunnel's game detector, and only when it is a
    // GameDelayDetector that carries multi-link info.
    auto game = std::dynamic_pointer_cast<GameDelayDetector>(m_tunnel.gameDetector);
    if (auto link = game ? game->getMultiLinkInfo() : nullptr) {
        doc["area"] = link->getArea();
        const auto links = link->getLinks();
        HXLOG_DEBUG("real time report, multi hop link size=%zu", links.size());
        if (!links.empty()) {
            Json hops = Json::array();
            for (const auto& path : links) {
                Json ips = Json::array();
                // A null link still adds an entry with an empty ip array, so the hop list keeps
                // one element per link, in link order.
                if (path) {
                    for (const auto& node : path->getHopNodes()) {
                        if (node) ips.push_back(node->getAddress());
                    }
                }
                hops.push_back({{"ip", std::move(ips)}});
            }
            doc["multi_hop_ip"] = std::move(hops);
        }
    }
    if (auto selector = registry->getTunnelSelectorE(m_gameId)) {
        const std::string text = selector->getResultJson();
        Json result;
        if (parsed(text, result)) {
            // Starting from null, the first assignment turns kept into an object. If neither key
            // holds an array, tunnel_selector_result is written as null. A result that is not an
            // object, such as a bare array, ends the same way.
            Json kept = nullptr;
            for (const char* key : {"force_to_local_region", "ping_result"}) {
                if (result.is_object() && result.contains(key) && result[key].is_array())
                    kept[key] = result[key];
            }
            doc["tunnel_selector_result"] = std::move(kept);
        }
    }
    // The replace handler swaps invalid UTF-8 in configuration strings for the replacement
    // character, so this dump does not throw on them.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace hxproxy
