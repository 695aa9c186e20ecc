/*
 * Maps a rule's exclusivity name to one of three kinds and tests it against the context's node
 * flag.
 */
#include "engine/dispatcher/router/exclusiveTypeMatcher.h"

#include "engine/dispatcher/routingContext.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

ExclusiveTypeMatcher::ExclusiveTypeMatcher(const std::string& text) {
    if (text == "exclusiveAll") {
        m_type = kAll;
    } else if (text == "exclusiveNormal") {
        m_type = kNormal;
    } else if (text == "exclusiveOnly") {
        m_type = kOnly;
    } else {
        HXLOG_WARN("ExclusiveTypeMatcher exclusiveType is illegal");
    }
}

bool ExclusiveTypeMatcher::Apply(const RoutingContext& context) const {
    if (context.ignoreMask & kIgnoreExclusive) return true;
    // Only nodeExclusive 1 counts as exclusive, where kAll and kOnly hold; any other value counts
    // as shared, where kAll and kNormal hold.
    return context.nodeExclusive == 1 ? m_type != kNormal : m_type != kOnly;
}

}  // namespace dispatcher
