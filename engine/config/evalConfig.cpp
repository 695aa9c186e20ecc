/*
 * Checks JSON configuration texts for the members the engine requires, and reads a few settings
 * out of them. Each eval function parses its own copy of the text and walks the required members
 * in a fixed order. At the first missing or mistyped member, it logs a specific message through
 * fail and returns false. sub lets a check chain into nested members without null tests: a missing
 * link becomes an empty object, so the next test fails with its own message. Some evaluators call
 * others on the same text, which parses it again.
 */
#include "engine/config/evalConfig.h"

#include <rapidjson/document.h>

#include <cstring>

#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// One shared, read-only empty object, built on first use. sub and the array walks substitute it
// for missing or non-object members.
const Value& emptyObject() {
    static const Value value(rapidjson::kObjectType);
    return value;
}

using json::hasArray;
using json::hasBool;
using json::hasInt;
using json::hasObject;
using json::hasString;
using json::hasUint;

const Value* find(const Value& obj, const char* name) {
    return json::member(obj, name);
}

// No kind is tested here; kinds are left to the has* checks.
bool has(const Value& obj, const char* name) {
    return find(obj, name) != nullptr;
}

// A member read on the way to a tested one: missing, or of another kind, it
// counts as an object without members so the next test reports itself.
const Value& sub(const Value& obj, const char* name) {
    const Value* v = json::object(obj, name);
    return v ? *v : emptyObject();
}

// An empty string fails, as does a missing or non-string member.
bool isNonEmptyString(const Value& obj, const char* name) {
    const Value* v = json::memberOfKind(&obj, name, &Value::IsString);
    return v && v->GetStringLength() > 0;
}

// Returns false so that a check can log and fail in one statement.
bool fail(const char* message) {
    HXLOG_ERROR("%s", message);
    return false;
}

// Each byte of the mark is dropped when it is the next one; a text that does
// not parse leaves a null document.
void parseText(rapidjson::Document& doc, const std::string& text) {
    json::parseRaw(doc, json::skipBomBytes(text));
}

// A missing or non-array list fails with missing, while an empty array passes. Each element must
// carry every tag array checked by evalDivertTags, and the first failing element ends the walk
// with failed.
bool evalRuleArray(const Value& parent, const char* name, const char* missing, const char* failed) {
    const Value* list = find(parent, name);
    if (!list || !list->IsArray()) return fail(missing);
    for (auto it = list->Begin(); it != list->End(); ++it) {
        if (!evalDivertTags(*it)) return fail(failed);
    }
    return true;
}

// add selects the messages for the cn2 checks. It also adds a full evalDivert run on the same text
// after the structure checks.
bool evalProcessDivertImpl(const std::string& text, bool add) {
    rapidjson::Document doc;
    parseText(doc, text);
    // A text that does not parse leaves a non-object document and fails here.
    if (!doc.IsObject() || !has(doc, "divert")) return fail("vpn divert config don't have divert object");
    const Value& divert = sub(doc, "divert");
    if (!hasArray(divert, "server_ip")) return fail("process divert config don't have server ip");
    if (!hasArray(divert, "cn2_ip")) {
        return fail(add ? "process add divert config don't have cn2 ip"
                        : "process divert config don't have cn2 ip");
    }
    if (!hasArray(divert, "cn2_download_ip")) {
        return fail(add ? "process add divert config don't have cn2 download ip"
                        : "process divert config don't have cn2 download ip");
    }
    if (!hasUint(divert, "game_id")) return fail("process divert config don't have game id");
    if (add && !evalDivert(text)) return fail("check divert config failed");
    return true;
}

// lastIsArray decides the kind of lastKey: an array for the public check point's address, an
// unsigned number for the gateway and node check points' port.
bool evalCheckPoint(const Value& networkCheck, const char* name, const char* missing,
                    const char* enableMessage, const char* methodMessage, const char* lastKey,
                    bool lastIsArray, const char* lastMessage) {
    const Value* point = find(networkCheck, name);
    if (!point || !point->IsObject()) return fail(missing);
    if (!hasBool(*point, "enable")) return fail(enableMessage);
    if (!hasString(*point, "method")) return fail(methodMessage);
    if (lastIsArray ? !hasArray(*point, lastKey) : !hasUint(*point, lastKey)) return fail(lastMessage);
    return true;
}

// A 16-bit port from an integer member; out-of-range values are refused.
bool readPort(const Value& obj, const char* name, uint16_t& out) {
    const Value* v = find(obj, name);
    if (!v) return false;
    // A number written with a fraction or exponent is parsed by rapidjson as a double and is
    // refused here. A missing member is refused without a message.
    if (!v->IsInt64()) {
        HXLOG_WARN("super proxy %s is not an integer", name);
        return false;
    }
    const int64_t value = v->GetInt64();
    // On any refusal, out keeps its earlier value. For example, 65535 is stored, while 65536 and
    // -1 are refused.
    if (value < 0 || value > 0xFFFF) {
        HXLOG_WARN("super proxy %s out of range:%lld", name, static_cast<long long>(value));
        return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool evalDivertTags(const Value& rule) {
    static const char* const kTags[][2] = {
        {"local", "divert config don't have  local array"},
        {"tunnel", "divert config don't have  tunnel array"},
        {"cn2", "divert config don't have  cn2 array"},
        {"cn2_download", "divert config don't have cn2_download array"},
        {"block", "divert config don't have  block array"},
    };
    // The five tag arrays are required in this order, and the first missing one is reported; they
    // may be empty.
    for (const auto& tag : kTags) {
        if (!hasArray(rule, tag[0])) return fail(tag[1]);
    }
    return true;
}

bool evalDomainName(const Value& root) {
    const Value& divert = sub(root, "divert");
    const Value& domainName = sub(divert, "domain_name");
    // The && chain stops at the first failing list, so only one message is logged per call.
    return evalRuleArray(domainName, "domain_name_parse", "divert config don't have domain name parse object",
                         "divert config check domain name parse object failed") &&
           evalRuleArray(domainName, "domain_name_data", "divert config don't have domain name data object",
                         "divert config check domain name data object failed") &&
           evalRuleArray(divert, "route", "divert config don't have route object",
                         "divert config check route object failed");
}

bool evalDns(const Value& root) {
    const Value& divert = sub(root, "divert");
    if (!hasObject(divert, "dns")) return fail("divert config don't have dns");
    const Value& dns = sub(divert, "dns");
    if (!hasArray(dns, "servers")) return fail("dns config don't have servers object");
    if (!hasString(dns, "defaultOutTag")) return fail("dns config don't have default_out_tag object");
    // Indexing happens only after hasArray confirmed servers. Each server must be an object with
    // an outTag string; a non-object falls back to the empty object and fails there. An empty
    // servers array passes.
    const Value& servers = dns["servers"];
    for (auto it = servers.Begin(); it != servers.End(); ++it) {
        const Value& server = it->IsObject() ? *it : emptyObject();
        if (!hasString(server, "outTag")) return fail("dns config don't have out_tag");
        const bool hasDomains = has(server, "domains");
        const bool hasGeosite = has(server, "geosite");
        // A server needs domains or geosite, and whichever is present must be an array, so
        // {"outTag":"x","geosite":"cn"} fails as illegal.
        if (!hasDomains && !hasGeosite) return fail("dns config don't have domains or geosite");
        if ((hasDomains && !hasArray(server, "domains")) || (hasGeosite && !hasArray(server, "geosite"))) {
            return fail("dns config domains or geosite are illegal");
        }
    }
    if (!hasObject(divert, "routing")) return fail("divert config don't have routing");
    const Value& routing = sub(divert, "routing");
    if (!hasString(routing, "defaultOutTag")) return fail("routing config don't have default_out_tag object");
    if (!hasArray(routing, "rules")) return fail("routing config don't have rules object");
    return true;
}

bool evalDivert(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    // A text that does not parse leaves a null document, so sub yields the empty object and the
    // final fail is reached. As in checkDivert, domain_name wins over apiVersion.
    const Value& divert = sub(doc, "divert");
    if (const Value* version = find(divert, "confVersion"); version && version->IsString()) {
        HXLOG_INFO("config version:%s", version->GetString());
    }
    if (hasObject(divert, "domain_name")) return evalDomainName(doc);
    if (hasString(divert, "apiVersion")) return evalDns(doc);
    return fail("divert config don't have dns object");
}

bool evalVpnDivert(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    // The divert object is required before the full check, which parses the text again.
    if (!doc.IsObject() || !has(doc, "divert")) return fail("vpn divert config don't have divert object");
    if (!evalDivert(text)) return fail("check divert config failed");
    return true;
}

bool evalProcessDivert(const std::string& text) {
    return evalProcessDivertImpl(text, false);
}

bool evalProcessAddDivert(const std::string& text) {
    return evalProcessDivertImpl(text, true);
}

bool evalLocalDivert(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    if (!hasObject(doc, "local")) return fail("divert config not have the local object");
    const Value& local = sub(doc, "local");
    // A handle member short-circuits the check: if it is an unsigned number, the server object is
    // not examined at all.
    if (has(local, "handle")) {
        return hasUint(local, "handle") ? true : fail("local divert config handle is invalied");
    }
    if (!hasObject(local, "server")) return fail("divert config not have the local  server object");
    const Value& server = sub(local, "server");
    if (!hasString(server, "localaddress")) return fail("local divert config is localaddress invalied");
    if (!hasArray(server, "localdnsservers")) return fail("local divert config localdnsserver is invalied");
    if (!hasUint(server, "mark")) return fail("local divert config mark is invalied");
    return true;
}

bool evalCn2(const std::string& text, bool skipProductLine) {
    rapidjson::Document doc;
    parseText(doc, text);
    // skipProductLine drops only the top-level product_line.type check; the remaining checks
    // always run.
    if (!skipProductLine && !has(sub(doc, "product_line"), "type")) {
        return fail("divert config not have the product object");
    }
    // When an acclink member is present, it alone decides the result: its cn2_config arrays are
    // checked and the cn2 object is never looked at.
    if (has(doc, "acclink")) {
        if (!hasObject(doc, "acclink")) return fail("acclink is invalid");
        const Value& acclink = sub(doc, "acclink");
        if (!has(acclink, "cn2_config")) return fail("no cn2_config found");
        if (!hasObject(acclink, "cn2_config")) return fail("cn2_config is invalid");
        const Value& cn2Config = sub(acclink, "cn2_config");
        if (!hasArray(cn2Config, "cn2_load_ip")) return fail("cn2_load_ip is invalid of cn2_config");
        if (!hasArray(cn2Config, "cn2_down_ip")) return fail("cn2_down_ip is invalid of cn2_config");
        return true;
    }
    if (!hasObject(doc, "cn2")) return fail("divert config not have the cn2 object");
    const Value& cn2 = sub(doc, "cn2");
    // As in the local check, a handle member replaces the server checks.
    if (has(cn2, "handle")) return hasUint(cn2, "handle") ? true : fail("cn2 config handle is invalied");
    if (!hasObject(cn2, "server")) return fail("divert config not have the cn2 server object");
    const Value& server = sub(cn2, "server");
    if (!hasString(server, "username")) return fail("cn2 config username is invalied");
    if (!hasString(server, "server_addr")) return fail("cn2 config server_addr is invalied");
    if (!hasString(server, "download_server_addr")) return fail("cn2 config download_server_addr is invalied");
    if (!hasArray(server, "portList")) return fail("cn2 config portList is invalied");
    return true;
}

bool evalStartConfig(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    // pending holds the multi-net-link result. A failure there does not stop the later checks; the
    // function returns that false only after they have all passed.
    bool pending = true;
    if (!has(doc, "server")) return fail("vpn config don't have server");
    const Value& server = sub(doc, "server");
    if (!hasString(server, "address")) return fail("config server object does not have legal address");
    if (!hasInt(server, "port")) return fail("config server object does not have legal port");
    if (!evalMultiLink(text)) return fail("config multi link is wrong");
    if (!has(doc, "client")) return fail("json handle don't have client object");
    const Value& client = sub(doc, "client");
    if (!hasString(client, "username")) return fail("vpn config don't have username");
    if (!hasString(client, "password")) return fail("vpn config don't have password");
    if (!hasString(client, "sn")) return fail("vpn config don't have sn");
    if (!hasUint(client, "eventId")) return fail("vpn config don't have eventId");
    if (!hasUint(client, "mode")) return fail("vpn config don't have mode");
    if (!hasUint(client, "client_type")) return fail("vpn config don't have clientType");
    // Only a literal true turns on the multi-net-link check; false, a missing member or another
    // kind skips it.
    if (const Value* multi = find(client, "isUseMultiTunnel"); multi && multi->IsTrue()) {
        pending = evalMultiNetLink(doc);
    }
    if (!has(client, "product_line")) return fail("proxy config don't have product line object");
    const Value& productLine = sub(client, "product_line");
    if (!isNonEmptyString(productLine, "type")) return fail("product line object don't have legal type");
    if (!isNonEmptyString(productLine, "version"))
        return fail("product line object don't have legal version");
    // serverid and select_zone_flag only need to exist; their kind is not checked.
    if (!has(client, "serverid")) return fail("vpn config don't have server id object");
    if (!has(client, "select_zone_flag")) return fail("vpn config don't have selecte zone flag object");
    // game_id is read from the top-level gameinfo object, not from client.
    if (!hasUint(sub(doc, "gameinfo"), "game_id")) return fail("vpn config don't have gameid");
    // A start document without an rpc object passes this step, since evalRpc treats that object as
    // optional.
    if (!evalRpc(text)) return fail("vpn config don't have socket proxy config");
    return pending;
}

bool evalMultiLink(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    const Value* links = find(doc, "multiLink");
    // multiLink is optional: when it is missing, of another kind or empty, the check passes.
    if (!links || !links->IsArray() || links->Empty()) return true;
    for (auto it = links->Begin(); it != links->End(); ++it) {
        const Value& link = it->IsObject() ? *it : emptyObject();
        if (!hasString(link, "server")) return fail("multi link info don't have server");
        const Value* path = find(link, "path");
        // A link without a path array passes once its server string is present.
        if (!path || !path->IsArray()) continue;
        for (auto hop = path->Begin(); hop != path->End(); ++hop) {
            const Value& element = hop->IsObject() ? *hop : emptyObject();
            if (!hasString(element, "ip")) return fail("multi link info don't have path ip");
            if (!hasArray(element, "tcp_port")) return fail("multi link info don't have path tcp_port");
            // An unknown proc name is logged by parseProtocolType but does not fail the check.
            if (const Value* proc = find(element, "proc"); proc && proc->IsString())
                parseProtocolType(json::str(*proc));
        }
    }
    return true;
}

bool evalRpc(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    // Only when the rpc object is present are its address string and port number required.
    if (!hasObject(doc, "rpc")) {
        HXLOG_DEBUG("proxy client start config don't have rpc object");
        return true;
    }
    const Value& rpc = sub(doc, "rpc");
    if (!hasString(rpc, "address")) return fail("proxy client start config don't have rpc address string");
    if (!hasUint(rpc, "port")) return fail("proxy client start config don't have rpc port uint16");
    return true;
}

bool evalMultiNetLink(const Value& root) {
    if (!has(root, "multiNetLink")) return fail("json handle don't have multiNetLink object");
    const Value& multi = sub(root, "multiNetLink");
    if (!hasBool(multi, "enable")) return fail("multiNetLink object does not have enable");
    // enable must be present and true, so a false flag fails like a missing one. networkSwitch is
    // checked before networkCheck, each by its own function reading from root again.
    if (!multi["enable"].GetBool()) return fail("multiNetLinkEnable is false");
    if (!hasObject(multi, "networkSwitch")) return fail("multiNetLink object does not have networkSwitch");
    if (!evalNetworkSwitch(root)) return false;
    if (!hasObject(multi, "networkCheck")) return fail("multiNetLink object does not have networkCheck");
    return evalNetworkCheck(root);
}

bool evalNetworkSwitch(const Value& root) {
    const Value& sw = sub(sub(root, "multiNetLink"), "networkSwitch");
    if (!hasBool(sw, "enable")) return fail("networkSwitch object does not have enable");
    // As for multiNetLink, a false enable fails the check.
    if (!sw["enable"].GetBool()) return fail("networkSwitchEnable is false");
    if (!hasUint(sw, "compareTimes")) return fail("networkSwitch object does not have compareTimes");
    if (!hasUint(sw, "compareInterval")) return fail("networkSwitch object does not have compareInterval");
    if (!hasString(sw, "packetLossVSdelay"))
        return fail("networkSwitch object does not have packetLossVSdelay");
    if (!hasString(sw, "wifiVS4G")) return fail("networkSwitch object does not have wifiVS4G");
    return true;
}

bool evalNetworkCheck(const Value& root) {
    const Value& check = sub(sub(root, "multiNetLink"), "networkCheck");
    // The check points are tested in the order gateway, public, node, and the first failure ends
    // the check.
    return evalCheckPoint(check, "gatewayCheckPoint", "networkCheck object does not have gatewayCheckPoint",
                          "gatewayCheckPoint object does not have enable",
                          "gatewayCheckPoint object does not have method", "port", false,
                          "gatewayCheckPoint object does not have port") &&
           evalCheckPoint(check, "publicCheckPoint", "networkCheck object does not have publicCheckPoint",
                          "publicCheckPoint object does not have enable",
                          "publicCheckPoint object does not have method", "address", true,
                          "publicCheckPoint object does not have address") &&
           evalCheckPoint(check, "nodeCheckPoint", "networkCheck object does not have nodeCheckPoint",
                          "nodeCheckPoint object does not have enable",
                          "nodeCheckPoint object does not have method", "port", false,
                          "nodeCheckPoint object does not have port");
}

// Matching is case-sensitive: "tcp" gives 1 and "quic" gives 4, while "TCP" or "" gives 0 with an
// error logged.
int parseProtocolType(const std::string& name) {
    if (name == "tcp") return 1;
    if (name == "tls") return 2;
    if (name == "udp") return 3;
    if (name == "quic") return 4;
    HXLOG_ERROR("unkonw protocol type:%s", name.c_str());
    return 0;
}

bool getSuperProxyConfig(const std::string& text) {
    rapidjson::Document doc;
    parseText(doc, text);
    const Value& superProxy = sub(sub(sub(doc, "customProfile"), "hxproxy_game_config"), "superProxy");
    const Value* domains = find(superProxy, "domains");
    // Returns false, with nothing written, when the domains array is missing; every later member
    // is optional.
    if (!domains || !domains->IsArray()) return false;
    HXLOG_DEBUG("get super_proxy config ");
    ClientConfig& config = *Singleton<ClientConfigure>::instance();
    // Non-string entries are skipped. Domains are added to m_httpInterceptDomains without clearing
    // it first.
    for (auto it = domains->Begin(); it != domains->End(); ++it) {
        if (!it->IsString()) continue;
        HXLOG_DEBUG("set http domain intercept:%s", it->GetString());
        config.m_httpInterceptDomains.insert(json::str(*it));
    }
    const Value& vip4Address = sub(doc, "vip4Address");
    // Both vip4 and vip4Gw must be strings, otherwise neither field is changed.
    if (hasString(vip4Address, "vip4") && hasString(vip4Address, "vip4Gw")) {
        config.m_vip4 = json::str(vip4Address["vip4"]);
        config.m_vip4Gw = json::str(vip4Address["vip4Gw"]);
    }
    // readPort leaves each port untouched when its member is missing or refused.
    readPort(superProxy, "servicePort", config.m_httpFilterServicePort);
    if (hasString(superProxy, "rpcAddress"))
        config.m_httpFilterRpcAddress = json::str(superProxy["rpcAddress"]);
    readPort(superProxy, "rpcPort", config.m_httpFilterRpcPort);
    return true;
}

// Returns the value of the first object in global_config whose key equals key, skipping non-object
// entries. A matching entry without a value member yields a pointer to a static null value, so a
// null result means only that the key was not found.
const Value* findGlobalConfigValue(const Value& root, const char* key) {
    static const Value kNull;
    const Value* list = json::array(root, "global_config");
    if (!list || list->Empty()) return nullptr;
    const size_t keyLength = std::strlen(key);
    for (auto it = list->Begin(); it != list->End(); ++it) {
        if (!it->IsObject()) continue;
        const Value* name = find(*it, "key");
        if (!json::stringEquals(name, std::string_view(key, keyLength))) continue;
        const Value* value = find(*it, "value");
        return value ? value : &kNull;
    }
    return nullptr;
}

}  // namespace hxproxy
