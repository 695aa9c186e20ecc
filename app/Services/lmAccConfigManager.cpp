/*
 * Fetches the acceleration service's configuration models and turns one connect attempt's
 * HXVPNConfigInfo into the helper's two start dictionaries. Each request is a GET through the
 * shared LMHttpRequestManager, and its completion gets a model built from the answer's "data", or
 * nothing on failure. buildHelperConfig reads or creates the stored group id first. It then fills
 * the config dictionary and the cn2 dictionary, and last sets the config's "ns_server" from the
 * cn2 dictionary's divert document after it has been normalised. The split-flow key and the group
 * id both come from NSUserDefaults, and an empty stored text counts as unset.
 */
#include "app/Services/lmAccConfigManager.h"

#include <QJsonArray>
#include <QString>
#include <QUuid>
#include <random>

#include "app/Services/Api/lmCommonTool.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccOtherInfo.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmSplitFlow.h"
#include "platform/appkit/nsUserDefaults.h"

namespace hxapp {

namespace {

// Keeps dictionaries; anything else, null included, becomes {} so the helper always gets the kind
// it expects.
nlohmann::json objectOrEmpty(const nlohmann::json& value) {
    return value.is_object() ? value : nlohmann::json::object();
}

// Same rule for lists: a null or non-array value is written as [].
nlohmann::json arrayOrEmpty(const nlohmann::json& value) {
    return value.is_array() ? value : nlohmann::json::array();
}

// True only for a non-empty array; optional list keys are left out of the dictionaries when this
// is false.
bool hasEntries(const nlohmann::json& value) {
    return value.is_array() && !value.empty();
}

// A random id from 1 to 1000: the engine output modulo 1000 gives 0..999, and one is added. The
// engine is seeded once per thread.
std::uint32_t drawEventId() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine() % 1000) + 1;
}

// The name-server block of the divert document: the first route's when the document routes, else the
// document's own; "is_4g" tells the engine whether the uplink is a hotspot.
nlohmann::json nameServerEntry(const nlohmann::json& divert, bool hotspotWifi) {
    // Null, non-object or {} divert gives {}. Example: {"route":[{"ns_server":{"a":1}}]} with
    // hotspotWifi false gives {"a":1,"is_4g":1}. With "route": [] the document's own "ns_server"
    // is used instead.
    if (!divert.is_object() || divert.empty()) return nlohmann::json::object();
    const nlohmann::json* table = &divert;
    auto route = divert.find("route");
    if (route != divert.end() && route->is_array() && !route->empty()) {
        table = &route->front();
        // A first route that is not a dictionary gives {} rather than falling back to the
        // document.
        if (!table->is_object()) return nlohmann::json::object();
    }
    auto ns = table->find("ns_server");
    if (ns == table->end() || !ns->is_object()) return nlohmann::json::object();
    nlohmann::json entry = *ns;
    // Inverted: a hotspot Wi-Fi uplink writes 0 and every other uplink writes 1.
    entry["is_4g"] = hotspotWifi ? 0 : 1;
    return entry;
}

// The query shared by the four configuration requests: app number 5 and client type 60.
QJsonObject configParameters() {
    return QJsonObject{{"app_no", qint64(LMAccConfigManager::kAppNo)},
                       {"client_type", qint64(LMAccConfigManager::kClientType)}};
}

// Gives an empty value when the answer carries no result object.
QJsonValue answerData(const HXIOSHttpResponse& response) {
    return response.result ? response.result->value("data") : QJsonValue();
}

// A GET whose successful answer's data becomes the model.
template <typename Model>
void requestModel(const char* path, const QJsonObject& parameters,
                  std::function<void(std::optional<Model>)> completion) {
    // An unsuccessful answer yields nothing. A successful one always yields a model, even when
    // "data" is absent, because the model is then built from the empty value.
    LMHttpRequestManager::shared().send(HXHttpRequestManager::kMethodGet, path, parameters, std::nullopt, 0,
                                        [completion = std::move(completion)](const HXIOSHttpResponse& r) {
                                            if (!completion) return;
                                            if (!r.success) return completion(std::nullopt);
                                            completion(Model(answerData(r)));
                                        });
}

}  // namespace

void LMAccConfigManager::requestAccDetail(
    std::function<void(bool, std::optional<LMAccDetailModel>)> completion) {
    requestModel<LMAccDetailModel>(kAccDetailPath, configParameters(),
                                   [completion = std::move(completion)](std::optional<LMAccDetailModel> m) {
                                       // The flag only says whether a model arrived, so true
                                       // always comes with a value.
                                       if (completion) completion(m.has_value(), std::move(m));
                                   });
}

void LMAccConfigManager::requestGlobalConfig(
    std::function<void(std::optional<LMAccGlobalConfig>)> completion) {
    requestModel<LMAccGlobalConfig>(kGlobalConfigPath, configParameters(), std::move(completion));
}

void LMAccConfigManager::requestTrafficLine(std::function<void(std::optional<LMAccOtherInfo>)> completion) {
    requestModel<LMAccOtherInfo>(kTrafficLinePath, configParameters(), std::move(completion));
}

void LMAccConfigManager::requestSplitFlow(std::function<void(std::optional<LMSplitFlow>)> completion) {
    requestModel<LMSplitFlow>(kSplitFlowPath, configParameters(), std::move(completion));
}

void LMAccConfigManager::requestUpNodes(const std::string& lineNodeId, bool isNetwork,
                                        std::function<void(std::optional<LMAccUpNode>)> completion) {
    // Unlike requestModel, this reduces the answer to one dictionary first; the network variant
    // changes only the path.
    LMHttpRequestManager::shared().send(
        HXHttpRequestManager::kMethodGet, isNetwork ? kNetworkUpNodePath : kUpNodePath,
        QJsonObject{{"line_node_id", QString::fromStdString(lineNodeId)}}, std::nullopt, 0,
        [completion = std::move(completion)](const HXIOSHttpResponse& r) {
            if (!completion) return;
            QJsonValue data = answerData(r);
            // The service answers a list of path nodes; the first one is the entry.
            if (data.isArray()) data = data.toArray().isEmpty() ? QJsonValue() : data.toArray().at(0);
            if (!r.success || !data.isObject()) return completion(std::nullopt);
            completion(LMAccUpNode(data));
        });
}

std::string LMAccConfigManager::splitFlowKey() {
    return splitFlowKey(appkit::NSUserDefaults::standardUserDefaults());
}

std::string LMAccConfigManager::splitFlowKey(appkit::NSUserDefaults& defaults) {
    // A missing setting and an empty one both give the service's default key.
    std::string key = defaults.stringForKey(kSplitFlowKeyKey).value_or("");
    return key.empty() ? kDefaultSplitFlowKey : key;
}

HXVPNConfigInfo LMAccConfigManager::makeDefaultVPNConfig() {
    return makeDefaultVPNConfig(LMUserManager::shared().userInfo);
}

// Fields not set here keep the struct's defaults, such as rate limits of -1, which
// buildHelperConfig leaves out. Without a signed-in user the password is empty.
HXVPNConfigInfo LMAccConfigManager::makeDefaultVPNConfig(const std::optional<LMUserInfoModel>& user) {
    HXVPNConfigInfo config;
    config.password = user ? user->authPassword : std::string();
    config.newProxyMode = true;
    config.appType = "lumora-mac";
    config.localDiffluence = false;
    config.sn = LMCommonTool::serialNumber().value_or("");
    config.isHotspotMode = false;
    config.isHotspotWifiMode = false;
    config.isExclusive = false;
    config.accPing = false;
    config.clientType = 60;
    config.nodePort = "54";
    config.isUseMultiTunnel = false;
    config.isMultiLinkCheck = false;
    config.appVersion = LMCommonTool::appVersion();
    return config;
}

std::string LMAccConfigManager::groupId(appkit::NSUserDefaults& defaults) {
    std::string id = defaults.stringForKey(kGroupIdKey).value_or("");
    if (!id.empty()) return id;
    // An upper-case UUID without braces. It is saved and flushed at once, so every later call and
    // both reports use the same id.
    id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    defaults.setObject(QString::fromStdString(id), kGroupIdKey);
    defaults.synchronize();
    return id;
}

std::pair<nlohmann::json, nlohmann::json> LMAccConfigManager::buildHelperConfig(
    const HXVPNConfigInfo& config) {
    return buildHelperConfig(config, appkit::NSUserDefaults::standardUserDefaults());
}

std::pair<nlohmann::json, nlohmann::json> LMAccConfigManager::buildHelperConfig(
    const HXVPNConfigInfo& c, appkit::NSUserDefaults& defaults) {
    // Read first because it may create and store the id; both dictionaries carry this same value.
    const std::string group = groupId(defaults);

    nlohmann::json client = nlohmann::json::object();
    client["protocol"] = "UDP";
    client["username"] = c.username;
    client["password"] = c.password;
    client["sn"] = c.sn;
    client["eventId"] = drawEventId();
    // VLESS takes precedence: 16 for VLESS, else 8 for the new proxy mode, else 2.
    client["mode"] = c.isVless ? 16 : (c.newProxyMode ? 8 : 2);
    client["vpn_mode"] = c.isHotspotMode ? "HOTSPOT" : "TUN";
    // A type below 1 falls back to 20; the default record's 60 is written unchanged.
    client["client_type"] = c.clientType >= 1 ? c.clientType : 20;
    client["isUseMultiTunnel"] = c.isUseMultiTunnel;
    client["networkReachablePort"] = 0;
    client["product_line"] = {{"type", c.appType}, {"version", c.appVersion}};
    client["serverid"] = c.zoneId;
    client["uuid"] = c.uuid;
    client["select_zone_flag"] = c.zoneFlag;
    client["ping_full_link"] = c.ping_full_link;
    client["group_id"] = group;
    client["login_token"] = c.login_token;
    client["enableLwip"] = true;
    // A negative limit, including the struct default of -1, leaves the key out.
    if (c.total_up_rate_limit >= 0) client["total_up_rate_limit"] = c.total_up_rate_limit;
    if (c.total_down_rate_limit >= 0) client["total_down_rate_limit"] = c.total_down_rate_limit;

    nlohmann::json acc = nlohmann::json::object();
    acc["group_id"] = group;
    // The game id sent is fixed at 5, whatever gameId holds.
    acc["gameinfo"] = {{"game_id", 5}};
    // A VLESS port below 1 falls back to 9999.
    acc["server"] = {{"address", c.nodeIp}, {"port", c.vlessNodePort >= 1 ? c.vlessNodePort : 9999}};
    acc["client"] = std::move(client);
    acc["multiNetLink"] = objectOrEmpty(c.mutiTunnelConfig);
    acc["customProfile"] = {{"hxproxy_game_config", objectOrEmpty(c.hxproxy_game_config)},
                            {"hxproxy_config", {{"game_area", c.gameArea}}}};
    acc["global_config"] = arrayOrEmpty(c.netCoreGlobalConfigInfo);
    acc["delay_detection"] = objectOrEmpty(c.delay_detection);
    // Optional keys are written only when they have content, so the helper sees no difference
    // between an empty list and a missing key.
    if (!c.tlsSni.empty()) acc["SNI"] = c.tlsSni;
    if (hasEntries(c.multiLink)) acc["multiLink"] = c.multiLink;
    if (hasEntries(c.mutiZoneTunnelInfo)) acc["multiAreaLinks"] = c.mutiZoneTunnelInfo;

    nlohmann::json cn2 = nlohmann::json::object();
    cn2["divert"] = objectOrEmpty(c.divertInfo);
    cn2["cn2"] = objectOrEmpty(c.cn2Info);
    cn2["isExclusiveNode"] = c.isExclusive;
    cn2["haProxy"] = {{"hapAddress", c.node_list}, {"exclusiveHapAddress", c.exclusive_node_list}};
    if (hasEntries(c.mutiZoneInfo)) cn2["areaServerAddress"] = c.mutiZoneInfo;
    if (c.clientDivert.is_object() && !c.clientDivert.empty()) cn2["clientDivert"] = c.clientDivert;
    if (!c.geoIpSavePath.empty()) cn2["mmdbPath"] = c.geoIpSavePath;

    // Uses the divert value just normalised, so a non-dictionary divertInfo still gives {} here.
    acc["ns_server"] = nameServerEntry(cn2["divert"], c.isHotspotWifiMode);
    return {std::move(acc), std::move(cn2)};
}

nlohmann::json LMAccConfigManager::upNodeDictionary(const LMAccUpNode& node) {
    std::int64_t port = 443;
    // The port is the first path's first TCP port; with no paths, or a first path with no TCP
    // ports, it is 443. Example: paths [{tcp_port:[8443,80]}] give 8443.
    if (!node.path.empty() && !node.path.front().tcp_port.empty()) port = node.path.front().tcp_port.front();
    nlohmann::json paths = nlohmann::json::array();
    for (const LMAccPath& p : node.path)
        paths.push_back({{"ip", p.ip}, {"tcp_port", p.tcp_port}, {"udp_port", p.udp_port}});
    return {{"server", node.publicip},
            {"port", port},
            {"delay", node.delay},
            {"des", node.des},
            {"path", std::move(paths)}};
}

nlohmann::json LMAccConfigManager::upNodeDictionaries(const std::vector<LMAccUpNode>& nodes) {
    nlohmann::json out = nlohmann::json::array();
    // Keeps the nodes' order; an empty list gives [].
    for (const LMAccUpNode& node : nodes) out.push_back(upNodeDictionary(node));
    return out;
}

}  // namespace hxapp
