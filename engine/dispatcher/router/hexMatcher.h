// Tests the packet's bytes for a pattern written in hexadecimal, either
// anywhere ("abcd") or at a byte offset ("2:abcd").
#pragma once

#include <string>

#include "engine/dispatcher/router/condition.h"

namespace dispatcher {

class HexMatcher : public Condition {
public:
    static constexpr int32_t kAnywhere = -1;

    // A text that is neither form leaves the pattern empty: never holds.
    explicit HexMatcher(const std::string& text);
    bool Apply(const RoutingContext& context) const override;

    int32_t offset() const { return m_offset; }
    const std::string& patternBytes() const { return m_bytes; }

private:
    int32_t m_offset = kAnywhere;
    std::string m_text;
    std::string m_bytes;
};

}  // namespace dispatcher
