#include "engine/ping/delayDetectionManager.h"

namespace hxproxy {

bool DelayDetectionManager::init(const std::string&, uint32_t) {
    // No detection settings are understood yet, so detection never applies.
    return false;
}

bool DelayDetectionManager::isGameEnabled(uint32_t gameId) const { return m_initialized && gameId == m_gameId; }

std::string DelayDetectionManager::stop(uint32_t gameId) {
    if (gameId == m_gameId) m_initialized = false;
    return {};
}

}  // namespace hxproxy
