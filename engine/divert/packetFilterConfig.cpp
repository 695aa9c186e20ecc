// The packet filter's configuration readers: five-tuple rules, client address
// lists, paths, relay-server addresses, DNS rules of both document forms and
// the DNS answer replacements.
#include <arpa/inet.h>
#include <rapidjson/document.h>

#include <unordered_map>

#include "engine/common/clientConfigure.h"
#include "engine/common/common.h"
#include "engine/common/json_util.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/path_policy.h"
#include "engine/divert/packetFilter.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/divert/routeManager.h"
#include "engine/dns/dnsManager.h"
#include "engine/host/domainsHttpIntercept.h"
#include "engine/host/domainsModify.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Guards g_domainsModifyFactory. setDomainsModifyFactory and initDomainsModify both take it, so
// the factory can be replaced while filters are starting. initDomainsModify takes it while already
// holding m_objectsMutex.
std::mutex g_factoryMutex;
// One factory shared by every PacketFilter in the process. While it is empty, or when it returns
// null, initDomainsModify builds a plain DomainsModify instead.
PacketFilter::DomainsModifyFactory g_domainsModifyFactory;

const Value* divertOf(const Value& root) {
    return json::object(root, "divert");
}

// The string elements of an array; other elements are skipped.
template <typename Keep>
void collectStrings(const Value* list, std::set<std::string>& out, Keep keep) {
    // A null pointer or a non-array adds nothing and leaves out as it was. Duplicates collapse in
    // the set, so ["a","a",3] adds only "a".
    if (!list || !list->IsArray()) return;
    for (const Value& item : list->GetArray()) {
        if (!item.IsString()) continue;
        std::string text = json::str(item);
        if (keep(text)) out.insert(std::move(text));
    }
}

std::set<std::string> stringSet(const Value* list) {
    std::set<std::string> out;
    collectStrings(list, out, [](const std::string&) { return true; });
    return out;
}

std::set<std::string> ipv4Set(const Value* list) {
    std::set<std::string> out;
    collectStrings(list, out, [](const std::string& text) { return !RouteManager::isIpv6Text(text); });
    return out;
}

// "outTag" or, when present, "mOutTag"; false without a string "outTag".
bool readTag(const Value& entry, std::string& tag) {
    // A lone "mOutTag" is not enough. When both are strings, "mOutTag" wins, so
    // {"outTag":"a","mOutTag":"b"} yields "b".
    if (!json::getString(entry, "outTag", tag)) return false;
    json::getString(entry, "mOutTag", tag);
    return true;
}

// IsUint64 rejects negative, fractional and non-number values. On failure out keeps its previous
// value, so callers only assign when this returns true.
bool readUnsigned(const Value& obj, const char* name, uint64_t& out) {
    const Value* v = json::member(obj, name);
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

// inet_pton returns 1 only for a complete address of the given family. The 16-byte buffer fits an
// IPv6 address, and the parsed bytes are discarded.
bool validAddress(int family, const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

bool PacketFilter::validReplacement(const std::string& domain, const std::string& ipv4,
                                    const std::string& ipv6) {
    if ((ipv4.empty() || validAddress(AF_INET, ipv4)) && (ipv6.empty() || validAddress(AF_INET6, ipv6)))
        return true;
    HXLOG_WARN("dns replacement for %s skipped, invalid address ipv4=%s, ipv6=%s", domain.c_str(),
               ipv4.c_str(), ipv6.c_str());
    return false;
}

void PacketFilter::setDomainsModifyFactory(DomainsModifyFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_domainsModifyFactory = std::move(factory);
}

// With a dispatcher, only the answer replacements, the host overrides and the HTTP intercept are
// set up here. Otherwise a string "divert.apiVersion" selects the dns/tuple/defaultOutTag form.
// Any other value selects the domain_name/route/default form. Client lists and file paths are read
// in both forms.
void PacketFilter::parseConfig(const Value& root, bool hasDispatcher, bool httpFilterRunning) {
    if (!hasDispatcher) {
        const Value* apiVersion = json::member(divertOf(root), "apiVersion");
        if (apiVersion && apiVersion->IsString()) {
            parseDns(root);
            parseTuple(root);
            parseDefaultOutTag(root);
        } else {
            parseDomainName(root);
            parseRoute(root);
            parseDefaultAction(root);
        }
        parseClientDivert(root);
        setPath(root);
    }
    parseAnswerReplacements(root);
    initDomainsModify(root);
    if (httpFilterRunning) initHttpIntercept();
}

void PacketFilter::setPath(const Value& root) {
    // The engine runs as root: only absolute paths of existing regular files.
    auto vetted = [&root](const char* key, std::string& path) {
        // A missing or empty key is skipped silently; only a refused path is logged. The one path
        // string is reused, and each key that is read overwrites it.
        if (!json::getString(root, key, path) || path.empty()) return false;
        if (isReadableInputFile(path)) return true;
        HXLOG_WARN("divert config %s refused, not an absolute path to a regular file: %s", key, path.c_str());
        return false;
    };
    std::string path;
    if (vetted("mmdbPath", path)) m_routeManager->setMmdbPath(path);
    if (vetted("geositePath", path)) m_dnsManager->loadGeoSite(path, true);
}

// The new form's tuples sit directly under divert.tuple. The gateway route is added even when that
// array is absent.
void PacketFilter::parseTuple(const Value& root) {
    if (const Value* tuples = json::array(divertOf(root), "tuple")) {
        for (const Value& tuple : tuples->GetArray()) addTuple(tuple, false);
    }
    addGatewayRoute();
}

// The old form nests tuples under divert.route[].tuple. Routes without a tuple array are skipped,
// and the gateway route follows as in parseTuple.
void PacketFilter::parseRoute(const Value& root) {
    if (const Value* routes = json::array(divertOf(root), "route")) {
        for (const Value& route : routes->GetArray()) {
            const Value* tuples = json::array(route, "tuple");
            if (!tuples) continue;
            for (const Value& tuple : tuples->GetArray()) addTuple(tuple, true);
        }
    }
    addGatewayRoute();
}

void PacketFilter::addTuple(const Value& tuple, bool oldForm) {
    if (!tuple.IsObject() || !m_quintupleRouteManager) return;
    try {
        QuintupleRoute rule;
        // "outTagV6" is preferred over "outTag", and "mOutTag" then overrides either. A tuple with
        // none of the first two, or without an unsigned protocol, is dropped.
        if (!json::getString(tuple, "outTagV6", rule.outTag) &&
            !json::getString(tuple, "outTag", rule.outTag))
            return;
        json::getString(tuple, "mOutTag", rule.outTag);
        uint64_t number = 0;
        if (!readUnsigned(tuple, "protocol", number)) return;
        rule.protocol = static_cast<uint8_t>(number);
        if (json::getString(tuple, "srcIp", rule.srcIp) && !QuintupleRoute::isWildcardIp(rule.srcIp))
            ++rule.priority;
        if (readUnsigned(tuple, "srcPort", number)) rule.srcPort = static_cast<uint16_t>(number);
        // A port of zero counts as unset, whether it was given as 0 or left out, so it adds no
        // priority.
        if (rule.srcPort != 0) ++rule.priority;
        if (json::getString(tuple, "destIp", rule.destIp) && !QuintupleRoute::isWildcardIp(rule.destIp))
            ++rule.priority;
        if (readUnsigned(tuple, "destPort", number)) rule.destPort = static_cast<uint16_t>(number);
        if (rule.destPort != 0) ++rule.priority;
        if (readUnsigned(tuple, "exclusiveAction", number))
            rule.exclusiveAction = static_cast<uint32_t>(number);
        if (readUnsigned(tuple, "isGame", number)) rule.isGame = static_cast<uint8_t>(number);
        std::string domain;
        // A domain rule starts without an address. filterDnsPacket later feeds each answered
        // address to updateDomainIp for that name.
        if (json::getString(tuple, "destDomain", domain)) {
            ++rule.priority;
            m_quintupleRouteManager->addDomainRoute(domain, rule);
        } else {
            m_quintupleRouteManager->addRoute(rule);
        }
    } catch (const std::exception&) {
        // An exception drops only this tuple, and the loop goes on. The old form logs at info
        // level, the new form at debug level.
        if (oldForm) {
            HXLOG_INFO("wrong tuple info");
        } else {
            HXLOG_DEBUG("wrong tuple info");
        }
    }
}

// Adds one protocol-1 rule that sends traffic to the default gateway out as "local", at priority
// 1. Each parse of tuples or routes calls this once, and it does nothing when no gateway is found.
void PacketFilter::addGatewayRoute() {
    if (!m_quintupleRouteManager) return;
    const std::string gateway = getDefaultGateway();
    if (gateway.empty()) return;
    QuintupleRoute rule;
    rule.protocol = 1;
    rule.destIp = gateway;
    rule.priority = 1;
    rule.outTag = "local";
    m_quintupleRouteManager->addRoute(rule);
}

void PacketFilter::parseClientDivert(const Value& root) {
    // Reads clientDivert.ip[] entries of the form {outTag, ip:[...]}. Unlike the routing lists,
    // IPv6 texts are kept here.
    const Value* entries = json::array(json::object(root, "clientDivert"), "ip");
    if (!entries) return;
    for (const Value& entry : entries->GetArray()) {
        std::string tag;
        if (!entry.IsObject() || !readTag(entry, tag)) continue;
        const Value* ips = json::array(entry, "ip");
        if (!ips) continue;
        setIpVector(tag, stringSet(ips));
    }
}

std::string PacketFilter::getRouteDefaultAction(const Value& root) {
    if (const Value* routes = json::array(divertOf(root), "route")) {
        std::string action;
        for (const Value& route : routes->GetArray()) {
            // The first route with a string "default" decides the action. Without one, the action
            // is "tunnel".
            if (json::getString(route, "default", action)) return action;
        }
    }
    return "tunnel";
}

std::string PacketFilter::getDnsDefaultAction(const Value& root) {
    const Value* parse = json::array(json::object(divertOf(root), "domain_name"), "domain_name_parse");
    if (parse) {
        std::string action;
        for (const Value& entry : parse->GetArray()) {
            if (json::getString(entry, "default", action)) return action;
        }
    }
    return "tunnel";
}

// Gathers the addresses of the server, both cn2 areas, the area servers and both kinds of link
// into one set, so duplicates collapse. It hands them to the "local" list and records
// m_serverArea, which filterDnsPacket puts in place of "tunnel". A null node returns empty and
// changes nothing.
std::set<std::string> PacketFilter::parseServerIps(const std::shared_ptr<AccNodeE>& accNode) {
    if (!accNode) return {};
    std::set<std::string> addresses;
    auto add = [&addresses](const char* format, const std::string& address) {
        HXLOG_DEBUG(format, address.c_str());
        addresses.insert(address);
    };
    if (auto server = accNode->getServerNode()) {
        m_serverArea = server->getArea();
        add("server ip:%s", server->getAddress());
    }
    if (auto cn2 = accNode->getCn2Node()) {
        if (auto area = cn2->getCn2AreaNode()) {
            for (const auto& node : area->getNodeList()) add("cn2 server ip:%s", node->getAddress());
        }
        if (auto area = cn2->getCn2DownloadAreaNode()) {
            for (const auto& node : area->getNodeList())
                add("cn2 down load server ip:%s", node->getAddress());
        }
    }
    for (const auto& area : accNode->getAreaServerNodes()) {
        if (area) add("hap server ip:%s", area->getAddress());
    }
    if (auto multiLink = accNode->getMultiLink()) {
        for (const auto& link : multiLink->getLinks()) {
            if (link) add("mulkti link server ip:%s", link->getServerIp());
        }
    }
    for (const auto& areaLink : accNode->getAreaLinks()) {
        if (!areaLink) continue;
        for (const auto& link : areaLink->getLinks()) {
            if (link) add("multi area link server ip:%s", link->getServerIp());
        }
    }
    setIpVector("local", addresses);
    return addresses;
}

void PacketFilter::parseDns(const Value& root) {
    const Value* divert = divertOf(root);
    // dns.servers feeds the request-side tables (setDnsVector with true) and the request geosite
    // codes. routing.rules feeds the response-side domains, the address lists, geoip and the
    // response geosite codes.
    if (const Value* servers = json::array(json::object(divert, "dns"), "servers")) {
        for (const Value& server : servers->GetArray()) {
            std::string tag;
            if (!server.IsObject() || !readTag(server, tag)) continue;
            setDnsVector(tag, stringSet(json::member(server, "domains")), true);
            if (const Value* codes = json::array(server, "geosite")) {
                for (const Value& code : codes->GetArray()) {
                    if (code.IsString()) m_dnsManager->setRequestGeoSite(json::str(code), tag);
                }
            }
        }
    }
    if (const Value* rules = json::array(json::object(divert, "routing"), "rules")) {
        for (const Value& rule : rules->GetArray()) {
            std::string tag;
            if (!rule.IsObject() || !readTag(rule, tag)) continue;
            // In routing rules, "ip" keeps only non-IPv6 texts, while "ipv6" is taken whole.
            setDnsVector(tag, stringSet(json::member(rule, "domain")), false);
            setIpVector(tag, ipv4Set(json::member(rule, "ip")));
            setIpVector(tag, stringSet(json::member(rule, "ipv6")));
            if (const Value* codes = json::array(rule, "geoip")) {
                for (const Value& code : codes->GetArray()) {
                    if (code.IsString()) m_routeManager->addGeoIpRoute(json::str(code), tag);
                }
            }
            if (const Value* codes = json::array(rule, "geosite")) {
                for (const Value& code : codes->GetArray()) {
                    if (code.IsString()) m_dnsManager->setResponseGeoSite(json::str(code), tag);
                }
            }
        }
    }
}

void PacketFilter::parseDefaultOutTag(const Value& root) {
    const Value* divert = divertOf(root);
    std::string dnsDefault, routeDefault;
    // Unlike the old form, nothing falls back to "tunnel" here.
    const bool hasDns = json::getString(json::object(divert, "dns"), "defaultOutTag", dnsDefault);
    const bool hasRoute = json::getString(json::object(divert, "routing"), "defaultOutTag", routeDefault);
    HXLOG_DEBUG("dns action:%s, route action:%s", dnsDefault.c_str(), routeDefault.c_str());
    // A document without a default leaves that table without one.
    if (hasDns) setDnsVector(dnsDefault, {std::string(DnsManager::kDefaultKey)}, true);
    if (hasRoute) m_routeManager->setDefaultAction(routeDefault);
}

void PacketFilter::parseDomainName(const Value& root) {
    const Value* divert = divertOf(root);
    const Value* domainName = json::object(divert, "domain_name");
    enum class Kind { request, response, address };
    const std::pair<const Value*, Kind> lists[] = {
        {json::array(domainName, "domain_name_parse"), Kind::request},
        {json::array(domainName, "domain_name_data"), Kind::response},
        {json::array(divert, "route"), Kind::address},
    };
    // Each of the three lists is handled on its own, so a tag's union never mixes request,
    // response and address values.
    for (const auto& [list, kind] : lists) {
        if (!list) continue;
        // Every occurrence of a tag hands over the union of its lists across
        // the whole array. Repeating the same set changes nothing, so only
        // each tag's last occurrence is handed over: the result is the same,
        // without a cost that grows with the square of the document.
        std::unordered_map<std::string, std::set<std::string>> unions;
        std::unordered_map<std::string, size_t> lastOccurrence;
        std::vector<const std::string*> occurrences;
        for (const Value& element : list->GetArray()) {
            if (!element.IsObject()) continue;
            for (auto it = element.MemberBegin(); it != element.MemberEnd(); ++it) {
                // try_emplace keeps one stored key per tag. unordered_map never moves its nodes,
                // so the key pointers in occurrences stay valid through rehashing.
                auto [entry, fresh] = unions.try_emplace(json::str(it->name));
                lastOccurrence[entry->first] = occurrences.size();
                occurrences.push_back(&entry->first);
                // An entry whose value is not an array adds no values, but it still counts as an
                // occurrence. Its tag is then handed over, possibly with an empty set.
                if (kind == Kind::address) {
                    collectStrings(&it->value, entry->second,
                                   [](const std::string& text) { return !RouteManager::isIpv6Text(text); });
                } else {
                    collectStrings(&it->value, entry->second, [](const std::string&) { return true; });
                }
            }
        }
        // Tags are handed over in the order of their last occurrence. For
        // [{a:[x]},{b:[y]},{a:[z]}], the occurrences are a0, b1 and a2, so b gets {y} at 1 and a
        // gets {x,z} at 2.
        for (size_t i = 0; i < occurrences.size(); ++i) {
            const std::string& tag = *occurrences[i];
            if (lastOccurrence[tag] != i) continue;
            const std::set<std::string>& values = unions[tag];
            if (kind == Kind::address) {
                setIpVector(tag, values);
            } else {
                setDnsVector(tag, values, kind == Kind::request);
            }
        }
    }
}

void PacketFilter::parseDefaultAction(const Value& root) {
    applyDefaults(getDnsDefaultAction(root), getRouteDefaultAction(root));
}

// The old form always sets both defaults, using "tunnel" where the document names none.
void PacketFilter::applyDefaults(const std::string& dnsDefault, const std::string& routeDefault) {
    HXLOG_DEBUG("dns action:%s, route action:%s", dnsDefault.c_str(), routeDefault.c_str());
    setDnsVector(dnsDefault, {std::string(DnsManager::kDefaultKey)}, true);
    m_routeManager->setDefaultAction(routeDefault);
}

void PacketFilter::parseAnswerReplacements(const Value& root) {
    AnswerReplacements found;
    // The first entry for a key wins, across the sources and within one list.
    auto readHosts = [&found](const Value* list, bool logged) {
        if (!list || list->Empty()) return;
        for (const Value& entry : list->GetArray()) {
            std::string domain, ipv4, ipv6;
            if (!json::getString(entry, "domain", domain)) continue;
            json::getString(entry, "ip", ipv4);
            json::getString(entry, "ipv6", ipv6);
            if (ipv4.empty() && ipv6.empty()) continue;
            if (found.count(domain) || !validReplacement(domain, ipv4, ipv6)) continue;
            if (logged)
                HXLOG_DEBUG("domain:%s to host: ipv4=%s, ipv6=%s", domain.c_str(), ipv4.c_str(),
                            ipv6.c_str());
            found.emplace(std::move(domain), std::make_pair(std::move(ipv4), std::move(ipv6)));
        }
    };
    // Three sources are read in order: top-level dnsResponseReplace, then the game profile's
    // mobile_cdn list, then divert.dns.hosts. Because the first entry wins, an earlier source
    // shadows a later one for the same domain.
    readHosts(json::array(root, "dnsResponseReplace"), false);

    const Value* gameConfig = json::object(json::object(root, "customProfile"), "hxproxy_game_config");
    const Value* cdn = json::array(json::object(gameConfig, "mobile_cdn"), "dnsResponseReplace");
    if (cdn) {
        for (const Value& entry : cdn->GetArray()) {
            std::string domain, ipv4;
            // CDN entries carry only an IPv4 "ip", and it is required. The IPv6 side is stored
            // empty.
            if (!json::getString(entry, "domain", domain) || !json::getString(entry, "ip", ipv4)) continue;
            if (found.count(domain) || !validReplacement(domain, ipv4, {})) continue;
            HXLOG_DEBUG("cdn domain:%s to host:%s", domain.c_str(), ipv4.c_str());
            found.emplace(std::move(domain), std::make_pair(std::move(ipv4), std::string()));
        }
    }

    readHosts(json::array(json::object(divertOf(root), "dns"), "hosts"), true);

    // The map is built without the lock, which is then held only to merge. Emplace leaves any key
    // already present untouched, so replacements stored earlier, for example by changeHosts, stay.
    std::unique_lock<std::shared_mutex> lock(m_answerMutex);
    for (auto& [key, value] : found) m_answerReplacements.emplace(key, std::move(value));
}

void PacketFilter::initDomainsModify(const Value& root) {
    std::shared_ptr<DomainsModifyBase> modify;
    {
        std::lock_guard<std::mutex> lock(m_objectsMutex);
        // The object is created at most once per filter. It is stored before initial() runs, so a
        // failed start is not retried by later calls.
        if (m_domainsModify) return;
        {
            std::lock_guard<std::mutex> factoryLock(g_factoryMutex);
            if (g_domainsModifyFactory) modify = g_domainsModifyFactory(m_gameId);
        }
        if (!modify) modify = std::make_shared<DomainsModify>(m_gameId);
        m_domainsModify = modify;
    }
    // initial() runs outside m_objectsMutex on the local pointer, so the lock is not held during
    // setup. A thrown error is logged and parsing carries on.
    try {
        modify->initial(m_dnsManager, root);
    } catch (const std::exception& e) {
        HXLOG_ERROR("host overrides of game %u not started: %s", m_gameId, e.what());
    }
}

void PacketFilter::initHttpIntercept() {
    // Without a configured RPC address no intercept is created. When one exists it follows the
    // same create-once pattern as initDomainsModify.
    if (ClientConfigure::instance()->m_httpFilterRpcAddress.empty()) return;
    std::shared_ptr<DomainsHttpIntercept> intercept;
    {
        std::lock_guard<std::mutex> lock(m_objectsMutex);
        if (m_domainsHttpIntercept) return;
        intercept = std::make_shared<DomainsHttpIntercept>();
        m_domainsHttpIntercept = intercept;
    }
    intercept->initial(m_dnsManager);
}

}  // namespace hxproxy
