#pragma once

// One port entry of a game's port list: a single decimal port or a range
// "a-b". An entry whose text does not read as such stays invalid with
// min = max = 0.

#include <cstdint>
#include <string>

namespace hxproxy {

class PingTrafficPort {
public:
    // Ports at or above this are refused, as the rule documents always did.
    static constexpr uint32_t kPortCeiling = 65526;

    explicit PingTrafficPort(const std::string& text);

    bool isValid() const { return m_valid != 0; }
    bool isRange() const { return m_isRange != 0; }
    uint16_t min() const { return m_min; }
    uint16_t max() const { return m_max; }
    // The valid flag is not consulted: an invalid entry holds 0-0.
    bool contain(uint16_t port) const { return m_min <= port && port <= m_max; }
    bool contains(uint16_t port) const { return contain(port); }

private:
    uint8_t m_valid = 0;
    uint8_t m_isRange = 0;
    uint16_t m_min = 0;
    uint16_t m_max = 0;
};

}  // namespace hxproxy
