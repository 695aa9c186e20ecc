/*
 * Turns the "routing"."rules" array of a configuration into RoutingRuleConfig records. ParseOwn
 * walks the array in order and hands each element to ParseRule, which reads each optional key,
 * treats a key of the wrong JSON type as absent, and infers the rule type from the domain and
 * address arrays unless the destination ports admit 53. ParseDomainEntry expands one domain text
 * into entries and copies "geosite:" entries out of the shared matcher. A rejected element yields
 * null and is logged with its array index, and the elements after it are still parsed.
 */
#include "engine/dispatcher/router/routingConfigParser.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <limits>

#include "engine/common/textSplit.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/geosite/geoSiteMatch.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

constexpr uint16_t kDnsPort = 53;

// Null when the key is absent, so callers can chain tests with && instead of comparing against
// MemberEnd.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Also null when the key is present but not a string, which is why a wrong-typed key reads as
// absent.
const rapidjson::Value* stringMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = member(object, name);
    return value && value->IsString() ? value : nullptr;
}

// Built from the stored length, so an embedded NUL byte does not cut the text short.
std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// Serializes the value back to compact JSON, so an error line shows the rejected rule as written.
std::string printable(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// True when some range of the list admits port 53; ParseRule then leaves the rule type at Any, so
// the rule stays open to flows with and without a domain.
bool admitsDns(const PortList& ports) {
    for (const auto& range : ports.ranges()) {
        if (range->admits(kDnsPort)) return true;
    }
    return false;
}

// Splits a comma-separated string and trims spaces from each piece, so "tcp, udp" gives "tcp" and
// "udp"; an absent, non-string or empty value adds nothing.
void appendNames(const rapidjson::Value& object, const char* name, std::vector<std::string>& names) {
    const rapidjson::Value* value = stringMember(object, name);
    if (!value || value->GetStringLength() == 0) return;
    for (const std::string& piece : hxproxy::splitTrimmed(text(*value), ",")) names.push_back(hxproxy::trimSpaces(piece));
}

// An integer that fits 32 signed bits, taken as unsigned.
bool readU32(const rapidjson::Value& object, const char* name, uint32_t& out) {
    // IsInt fails for doubles and for integers beyond the int range, leaving `out` unchanged; a
    // negative int wraps, so -1 becomes 4294967295.
    const rapidjson::Value* value = member(object, name);
    if (!value || !value->IsInt()) return false;
    out = static_cast<uint32_t>(value->GetInt());
    return true;
}

routercommon::Domain makeEntry(routercommon::Domain_Type type, const std::string& value) {
    routercommon::Domain entry;
    entry.set_type(type);
    entry.set_value(value);
    return entry;
}

}  // namespace

// Prefixes are tried in table order; rfind(prefix, 0) matches only at position 0, and the first
// match returns. So "full:a.com" gives one Full entry "a.com", while a bare "full:" gives none.
std::vector<routercommon::Domain> ParseDomainEntry(const std::string& entryText) {
    struct Prefix {
        std::string_view text;
        routercommon::Domain_Type type;
    };
    static constexpr Prefix kPrefixes[] = {
        {"regexp:", routercommon::Domain_Type_Regex},
        {"domain:", routercommon::Domain_Type_RootDomain},
        {"full:", routercommon::Domain_Type_Full},
        {"keyword:", routercommon::Domain_Type_Plain},
    };
    std::vector<routercommon::Domain> entries;
    for (const Prefix& prefix : kPrefixes) {
        if (entryText.rfind(prefix.text, 0) == 0) {
            std::string value = entryText.substr(prefix.text.size());
            if (!value.empty()) entries.push_back(makeEntry(prefix.type, value));
            return entries;
        }
    }
    // Handled after the table because one code expands to many entries rather than one.
    static constexpr std::string_view kGeoSite = "geosite:";
    if (entryText.rfind(kGeoSite, 0) == 0) {
        const std::string code = entryText.substr(kGeoSite.size());
        // Held while copying: another game's dispatcher may replace it.
        std::shared_ptr<Router::GeoSiteMatch> sites = LoadGeoSiteMatch();
        // An empty code, or no matcher loaded yet, gives no entries, so this text adds no domain
        // condition.
        if (code.empty() || !sites) return entries;
        for (const routercommon::Domain* domain : sites->getDomains(code)) {
            entries.push_back(makeEntry(domain->type(), domain->value()));
        }
        return entries;
    }
    // Text with no known prefix, such as "a.com", is taken whole as a root domain.
    entries.push_back(makeEntry(routercommon::Domain_Type_RootDomain, entryText));
    return entries;
}

std::shared_ptr<RoutingRuleConfig> RoutingConfigParser::ParseRule(const rapidjson::Value& object) {
    if (!object.IsObject()) {
        // Not a rule at all: nothing it could route.
        HXLOG_ERROR("this rule has no outbound key,%s", printable(object).c_str());
        return nullptr;
    }
    auto rule = std::make_shared<RoutingRuleConfig>();
    // An absent or non-string tag leaves the tag empty and the rule kept; only a present but empty
    // string rejects it.
    if (const rapidjson::Value* tag = stringMember(object, "outboundTag")) {
        rule->outboundTag = text(*tag);
        if (rule->outboundTag.empty()) {
            HXLOG_ERROR("this rule has no outbound key,%s", printable(object).c_str());
            return nullptr;
        }
    }
    bool dnsPort = false;
    if (const rapidjson::Value* dport = stringMember(object, "dport")) {
        rule->dport = std::make_shared<PortList>(text(*dport));
        // Ports are read before domains and addresses because their result decides whether those
        // arrays set the rule type.
        dnsPort = admitsDns(*rule->dport);
    }
    if (const rapidjson::Value* sport = stringMember(object, "sport")) {
        rule->sport = std::make_shared<PortList>(text(*sport));
    }
    if (const rapidjson::Value* domains = member(object, "domains"); domains && domains->IsArray()) {
        for (const rapidjson::Value& element : domains->GetArray()) {
            if (!element.IsString()) continue;
            std::vector<routercommon::Domain> entries = ParseDomainEntry(text(element));
            // Elements that give no entries leave the type alone, so a rule made only of empty
            // "geosite:" texts stays Any.
            if (entries.empty()) continue;
            for (auto& entry : entries) rule->domains.push_back(std::move(entry));
            if (!dnsPort) rule->ruleType = static_cast<uint32_t>(RuleType::Domain);
        }
    }
    struct AddressKey {
        const char* name;
        std::vector<std::string> RoutingRuleConfig::*list;
        bool routed;
    };
    // The v6 keys share the IPv4 lists; only "dip" entries are also passed to
    // AddNonLocalIpToRouteTable.
    static constexpr AddressKey kAddressKeys[] = {
        {"dip", &RoutingRuleConfig::dip, true},
        {"dipv6", &RoutingRuleConfig::dip, false},
        {"sip", &RoutingRuleConfig::sip, false},
        {"sipv6", &RoutingRuleConfig::sip, false},
    };
    for (const AddressKey& key : kAddressKeys) {
        const rapidjson::Value* addresses = member(object, key.name);
        if (!addresses || !addresses->IsArray()) continue;
        // Domains are read first, so any domain entry (with ports not admitting 53) makes a later
        // address array reject the whole rule.
        if (rule->ruleType == static_cast<uint32_t>(RuleType::Domain)) {
            HXLOG_ERROR("this is a domain rule but has ip condition %d, %d", dnsPort ? 1 : 0,
                        static_cast<int>(rule->ruleType));
            return nullptr;
        }
        for (const rapidjson::Value& element : addresses->GetArray()) {
            if (element.IsString()) {
                std::string address = text(element);
                if (key.routed) AddNonLocalIpToRouteTable(*rule, address);
                ((*rule).*key.list).push_back(std::move(address));
            }
            // Runs for every element, string or not, so any non-empty address array types the rule
            // as an address rule.
            if (!dnsPort) rule->ruleType = static_cast<uint32_t>(RuleType::Ip);
        }
    }
    appendNames(object, "transportProtocol", rule->transportProtocol);
    appendNames(object, "appProtocol", rule->appProtocol);
    if (const rapidjson::Value* isGame = stringMember(object, "isGame")) {
        const std::string value = text(*isGame);
        // An empty string is accepted as no condition; any other value rejects the rule.
        if (value == "true" || value == "false") {
            rule->isGame = value;
        } else if (!value.empty()) {
            HXLOG_ERROR("isGame config is invalid %s", value.c_str());
            return nullptr;
        }
    }
    if (const rapidjson::Value* exclusive = stringMember(object, "nodeExclusive")) {
        const std::string value = text(*exclusive);
        // An unknown value only warns, and the rule is kept with no exclusivity setting.
        if (value == "exclusiveAll" || value == "exclusiveNormal" || value == "exclusiveOnly") {
            rule->nodeExclusive = value;
        } else {
            HXLOG_WARN("exclusiveType is illegal");
        }
    }
    // A failed read keeps 0, which means no condition.
    readU32(object, "packetSize", rule->packetSize);
    if (const rapidjson::Value* content = stringMember(object, "packetContent")) {
        rule->packetContent = text(*content);
    }
    readU32(object, "packetCount", rule->packetCount);
    HXLOG_DEBUG("parse rule type %d", static_cast<int>(rule->ruleType));
    return rule;
}

void RoutingConfigParser::ParseOwn(const std::shared_ptr<RoutingConfig>& config) {
    const rapidjson::Document* doc = document();
    // Each level is checked with IsObject before FindMember, which rapidjson requires of its
    // receiver.
    const rapidjson::Value* routing = doc && doc->IsObject() ? member(*doc, "routing") : nullptr;
    const rapidjson::Value* rules = routing && routing->IsObject() ? member(*routing, "rules") : nullptr;
    if (!rules || !rules->IsArray()) {
        HXLOG_ERROR("routing json has no member routing or routing->rules");
        return;
    }
    // Counts every element, rejected ones too, so a logged index is the element's array position.
    int index = 0;
    for (const rapidjson::Value& element : rules->GetArray()) {
        if (auto rule = ParseRule(element)) {
            config->rules.push_back(std::move(rule));
        } else {
            HXLOG_ERROR("ParseRule failed %d", index);
        }
        ++index;
    }
}

}  // namespace dispatcher
