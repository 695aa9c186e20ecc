#pragma once

// One duplication ruler: at or above either threshold, send dup copies.

#include <cstdint>

namespace hxproxy {

class KcpDupRulerVo {
public:
    KcpDupRulerVo(float delayVariance, float lostRate, uint32_t dup)
        : m_delayVariance(delayVariance), m_lostRate(lostRate), m_dup(dup) {}

    float getDelayVariance() const { return m_delayVariance; }
    float getLostRate() const { return m_lostRate; }
    uint32_t getDup() const { return m_dup; }

private:
    float m_delayVariance;
    float m_lostRate;
    uint32_t m_dup;
};

}  // namespace hxproxy
