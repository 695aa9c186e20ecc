#include "engine/lwip/lwipManager.h"

#include <boost/asio/io_context.hpp>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

std::string LwipManager::dispatchDnsRequest(void*, BufferPtr&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No dispatcher is attached until the routing of the stack exists.
    HXLOG_ERROR("call lwip dns dispatcher,but it is null");
    return {};
}

std::string LwipManager::dispatchDomain(void*) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return "tunnel";
}

}  // namespace hxproxy
