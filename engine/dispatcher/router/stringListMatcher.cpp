/*
 * Compares the flow's transport name or application protocol with the configured names and holds
 * on the first equal entry. A set ignore bit for the chosen kind makes the test pass outright,
 * before any name is looked at.
 */
#include "engine/dispatcher/router/stringListMatcher.h"

#include <string_view>

#include "engine/dispatcher/routingContext.h"

namespace dispatcher {

namespace {

// Maps IP protocol numbers to the names the configuration uses; any other number gives an empty
// name, which Apply treats as no match.
std::string_view transportName(uint32_t protocol) {
    switch (protocol) {
        case 1:
            return "icmp";
        case 6:
            return "tcp";
        case 17:
            return "udp";
        default:
            return {};
    }
}

}  // namespace

bool StringListMatcher::Apply(const RoutingContext& context) const {
    std::string_view name;
    if (m_kind == Kind::Transport) {
        if (context.ignoreMask & kIgnoreTransportProtocol) return true;
        name = transportName(context.protocol);
        if (name.empty()) return false;
    } else {
        if (context.ignoreMask & kIgnoreAppProtocol) return true;
        // An empty application protocol matches only an empty configured name.
        name = context.appProtocol;
    }
    for (const std::string& wanted : m_names) {
        if (wanted == name) return true;
    }
    return false;
}

}  // namespace dispatcher
