#include "engine/delay/pingTrafficDelayUploader.h"

namespace hxproxy {

void PingTrafficDelayUploader::addDelay(int32_t delay) {
    if (m_delays.size() >= kWindow) {
        if (m_delays.front() == -1 && m_lostCount > 0) --m_lostCount;
        m_delays.pop_front();
    }
    m_delays.push_back(delay);
    if (delay == -1) ++m_lostCount;
}

}  // namespace hxproxy
