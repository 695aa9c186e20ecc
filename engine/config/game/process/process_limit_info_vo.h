#pragma once

// The per-process limits of one game.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "engine/config/game/process/process_limit_vo.h"

namespace hxproxy {

class ProcessLimitInfoVo {
public:
    // Ordered by identity, so two entries of the same name are both kept.
    using Limits = std::set<std::shared_ptr<ProcessLimitVo>>;

    explicit ProcessLimitInfoVo(const Limits& limits) : m_limits(limits) {}

    // The limit of the first entry named exactly name; 0 when none is.
    uint32_t getProcessLimit(const std::string& name) const {
        for (const auto& limit : m_limits) {
            if (limit->getName() == name) return limit->getLimit();
        }
        return 0;
    }
    size_t size() const { return m_limits.size(); }

private:
    Limits m_limits;
};

}  // namespace hxproxy
