#pragma once

// The alternative paths of one multi-link description, lowest delay first.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/game/node/origin/link_info.h"

namespace hxproxy {

class MultiLinkVO {
public:
    // links are expected sorted by ascending delay already.
    MultiLinkVO(const std::vector<std::shared_ptr<LinkInfo>>& links, const std::string& area)
        : m_links(links), m_area(area) {}

    size_t getLinkCount() const { return m_links.size(); }
    std::shared_ptr<LinkInfo> getLink(uint64_t index) const {
        return index < m_links.size() ? m_links[index] : nullptr;
    }
    std::vector<std::shared_ptr<LinkInfo>> getLinks() const { return m_links; }
    std::shared_ptr<LinkInfo> getLinkByServerIp(const std::string& serverIp) const;
    std::string getArea() const { return m_area; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    // True when the exit node of some path has a public IPv6 address.
    bool hasPublicIpv6() const;

    // Area and paths; the enabled flag is not compared.
    bool operator==(const MultiLinkVO& other) const;
    bool operator!=(const MultiLinkVO& other) const { return !(*this == other); }

private:
    std::vector<std::shared_ptr<LinkInfo>> m_links;
    std::string m_area;
    bool m_enabled = false;
};

}  // namespace hxproxy
