/*
 * Forwards Process to the wrapped outbound and leaves the context untouched when there is none.
 */
#include "engine/dispatcher/proxy/wrapHandler.h"

namespace dispatcher {

void WrapHandler::Process(const std::shared_ptr<OutboundContext>& context) {
    if (m_outbound) m_outbound->Process(context);
}

}  // namespace dispatcher
