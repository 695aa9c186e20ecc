// Parsed port list such as "80,443,8000-9000,!53" for the port rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dispatcher {

struct PortRange {
    uint32_t low = 0;
    uint32_t high = 0;
    bool negated = false;

    // Negation applies to this range only.
    bool admits(uint32_t port) const { return (low <= port && port <= high) != negated; }
};

class PortList {
public:
    PortList() = default;
    // Parses the text; use parse directly to learn whether it was valid.
    explicit PortList(std::string_view text);
    PortList(const PortList& other);
    PortList& operator=(const PortList& other);
    PortList(PortList&&) noexcept = default;
    PortList& operator=(PortList&&) noexcept = default;

    // Appends the ranges of text; false at the first bad piece, keeping the
    // ranges before it.
    bool parse(std::string_view text);
    // high * 65536 + low, 0 when the piece is not a range.
    static uint32_t parseRange(std::string_view piece);

    // True when at least one range admits the port; an empty list admits none.
    bool contains(uint32_t port) const;
    const std::vector<std::unique_ptr<PortRange>>& ranges() const { return m_ranges; }
    bool empty() const { return m_ranges.empty(); }

private:
    std::vector<std::unique_ptr<PortRange>> m_ranges;
};

}  // namespace dispatcher
