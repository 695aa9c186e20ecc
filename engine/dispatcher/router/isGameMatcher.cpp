/*
 * Reads "true" or "false" once and compares it with whether the context's isGame is nonzero; a set
 * ignore bit makes it hold.
 */
#include "engine/dispatcher/router/isGameMatcher.h"

#include "engine/dispatcher/routingContext.h"
#include "engine/log/nuvixLog.h"

namespace dispatcher {

IsGameMatcher::IsGameMatcher(const std::string& text) {
    if (text == "true") {
        m_isGame = true;
    } else if (text != "false") {
        HXLOG_ERROR("is game matcher construct wrong, v : %s", text.c_str());
    }
}

bool IsGameMatcher::Apply(const RoutingContext& context) const {
    if (context.ignoreMask & kIgnoreIsGame) return true;
    return m_isGame == (context.isGame != 0);
}

}  // namespace dispatcher
