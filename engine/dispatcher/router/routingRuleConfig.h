// One rule of a routing rule document, as read: the outbound tag, the rule
// type inferred while reading, and every condition's setting. Read-only once
// parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/portList.h"
#include "engine/dispatcher/router/ruleType.h"
#include "proto/geosite.pb.h"

namespace dispatcher {

struct RoutingRuleConfig {
    std::string outboundTag;
    uint32_t ruleType = static_cast<uint32_t>(RuleType::Any);
    // Own copies, also of entries taken from a domain list, so that a list
    // replaced by another game's dispatcher cannot pull them away.
    std::vector<routercommon::Domain> domains;
    std::vector<std::string> dip;
    std::vector<std::string> sip;
    // Null when the rule has no such key.
    std::shared_ptr<PortList> dport;
    std::shared_ptr<PortList> sport;
    std::vector<std::string> transportProtocol;
    std::vector<std::string> appProtocol;
    std::string isGame;         // "", "true" or "false"
    std::string nodeExclusive;  // "", "exclusiveAll", "exclusiveNormal" or "exclusiveOnly"
    uint32_t packetSize = 0;    // 0: no condition
    uint32_t packetCount = 0;   // 0: no condition
    std::string packetContent;  // hexadecimal pattern, "" for none
    // One of the document's default handlers, appended after its rules.
    bool isDefault = false;
};

}  // namespace dispatcher
