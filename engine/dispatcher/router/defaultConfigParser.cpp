/*
 * Turns the three default handler keys of the parser's object into catch-all rules. Each key with
 * a string value gets an outbound tag through GetOrCreateOutboundTag. It then gets one rule record
 * with a fixed rule type and destination port text, marked isDefault and appended to the
 * configuration.
 */
#include "engine/dispatcher/router/defaultConfigParser.h"

#include <rapidjson/document.h>

#include "engine/dispatcher/proxy/outbound.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

namespace {

struct DefaultRule {
    const char* key;
    const char* fallbackTag;
    RuleType type;
    const char* dport;
};

// Each entry gives the document key to read, the tag used when no matching outbound exists, the
// rule type, and the destination port text handed to PortList.
constexpr DefaultRule kDefaultRules[] = {
    {"defaultRoutingHandler", kDefaultRoutingTag, RuleType::Ip, "!53"},
    {"defaultDnsHandler", kDefaultDnsTag, RuleType::Any, "53"},
    {"defaultDomainHandler", kDefaultDomainTag, RuleType::Domain, "!53"},
};

}  // namespace

void DefaultConfigParser::ParseOwn(const std::shared_ptr<RoutingConfig>& config) {
    const rapidjson::Document* doc = document();
    if (doc && doc->IsObject()) {
        for (const DefaultRule& entry : kDefaultRules) {
            auto member = doc->FindMember(entry.key);
            // A missing or non-string key adds nothing for that entry; the other entries are still
            // read.
            if (member == doc->MemberEnd() || !member->value.IsString()) continue;
            const std::string handlerType(member->value.GetString(), member->value.GetStringLength());
            const std::string tag = GetOrCreateOutboundTag(handlerType, entry.fallbackTag);
            // An empty tag means the outbound could not be created, so no rule is added that
            // points at a missing tag.
            if (tag.empty()) continue;
            auto rule = std::make_shared<RoutingRuleConfig>();
            rule->outboundTag = tag;
            rule->ruleType = static_cast<uint32_t>(entry.type);
            rule->dport = std::make_shared<PortList>(entry.dport);
            rule->isDefault = true;
            config->rules.push_back(std::move(rule));
        }
    }
    // The count includes the rules that earlier parsers in the chain added, and it is logged even
    // when there is no document.
    HXLOG_DEBUG("rule totaol count %d", static_cast<int>(config->rules.size()));
}

}  // namespace dispatcher
