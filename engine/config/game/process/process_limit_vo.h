#pragma once

// A limit on one process of a game.

#include <cstdint>
#include <string>

namespace hxproxy {

class ProcessLimitVo {
public:
    ProcessLimitVo(const std::string& name, uint32_t limit) : m_name(name), m_limit(limit) {}
    std::string getName() const { return m_name; }
    uint32_t getLimit() const { return m_limit; }

private:
    std::string m_name;
    uint32_t m_limit = 0;
};

}  // namespace hxproxy
