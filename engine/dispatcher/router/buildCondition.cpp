/*
 * Builds the condition chain of one rule record. A RuleTypeMatcher always comes first, and each
 * further matcher is added in a fixed order only when its field in the record is set, non-empty or
 * non-zero. A record with nothing but a rule type still gets a one-condition chain that tests the
 * rule type alone.
 */
#include "engine/dispatcher/router/buildCondition.h"

#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/domainMatcher.h"
#include "engine/dispatcher/router/exclusiveTypeMatcher.h"
#include "engine/dispatcher/router/hexMatcher.h"
#include "engine/dispatcher/router/isGameMatcher.h"
#include "engine/dispatcher/router/multiIPMatcher.h"
#include "engine/dispatcher/router/packetCountMatcher.h"
#include "engine/dispatcher/router/portMatcher.h"
#include "engine/dispatcher/router/routingRuleConfig.h"
#include "engine/dispatcher/router/ruleTypeMatcher.h"
#include "engine/dispatcher/router/sizeTypeMatcher.h"
#include "engine/dispatcher/router/stringListMatcher.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

std::shared_ptr<ConditionChan> BuildCondition(const RoutingRuleConfig& rule) {
    // Values above Domain are rejected before any matcher is built, so no chain exists for them.
    if (rule.ruleType > static_cast<uint32_t>(RuleType::Domain)) {
        HXLOG_ERROR("illegal rule type %d", static_cast<int>(rule.ruleType));
        return nullptr;
    }
    auto chain = std::make_shared<ConditionChan>();
    chain->Add(std::make_shared<RuleTypeMatcher>(rule.ruleType));
    if (!rule.isGame.empty()) chain->Add(std::make_shared<IsGameMatcher>(rule.isGame));
    if (!rule.nodeExclusive.empty()) chain->Add(std::make_shared<ExclusiveTypeMatcher>(rule.nodeExclusive));
    // Port lists are pointers: a null list adds no port condition, and a present list always adds
    // one.
    if (rule.dport) chain->Add(std::make_shared<PortMatcher>(*rule.dport, Direction::Destination));
    if (rule.sport) chain->Add(std::make_shared<PortMatcher>(*rule.sport, Direction::Source));
    if (!rule.transportProtocol.empty()) {
        chain->Add(
            std::make_shared<StringListMatcher>(rule.transportProtocol, StringListMatcher::Kind::Transport));
    }
    if (!rule.appProtocol.empty()) {
        chain->Add(
            std::make_shared<StringListMatcher>(rule.appProtocol, StringListMatcher::Kind::Application));
    }
    // Zero size and zero count mean no condition, so a rule cannot require a size or count of 0.
    if (rule.packetSize != 0) chain->Add(std::make_shared<SizeTypeMatcher>(rule.packetSize));
    if (rule.packetCount != 0) chain->Add(std::make_shared<PacketCountMatcher>(rule.packetCount));
    if (!rule.packetContent.empty()) chain->Add(std::make_shared<HexMatcher>(rule.packetContent));
    if (!rule.domains.empty()) chain->Add(std::make_shared<DomainMatcher>("mph", rule.domains));
    // Address matchers are added last, so address tests run only after every other condition has
    // held.
    if (!rule.dip.empty()) chain->Add(std::make_shared<MultiIPMatcher>(rule.dip, Direction::Destination));
    if (!rule.sip.empty()) chain->Add(std::make_shared<MultiIPMatcher>(rule.sip, Direction::Source));
    return chain;
}

}  // namespace dispatcher
