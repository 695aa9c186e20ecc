/*
 * Looks up, probes and compares the paths of a multi-link description by scanning its shared link
 * list in stored order.
 */
#include "engine/config/game/node/origin/multi_link_vo.h"

namespace hxproxy {

std::shared_ptr<LinkInfo> MultiLinkVO::getLinkByServerIp(const std::string& serverIp) const {
    for (const auto& link : m_links) {
        // The first hit in list order wins, so when two paths share a server IP the one earlier in
        // the list, the lower-delay one under the expected ordering, is returned.
        if (link->getServerIp() == serverIp) return link;
    }
    return nullptr;
}

bool MultiLinkVO::hasPublicIpv6() const {
    for (const auto& link : m_links) {
        auto exitNode = link->getExitNode();
        if (exitNode && !exitNode->getPublicIpv6().empty()) return true;
    }
    return false;
}

bool MultiLinkVO::operator==(const MultiLinkVO& other) const {
    if (this == &other) return true;
    // Checking the sizes first keeps the loop below from indexing past the end of the other list.
    if (m_area != other.m_area || m_links.size() != other.m_links.size()) return false;
    for (size_t i = 0; i < m_links.size(); ++i) {
        // The comparison goes position by position on the pointed-to links, so the same paths in
        // another order count as unequal.
        if (*m_links[i] != *other.m_links[i]) return false;
    }
    return true;
}

}  // namespace hxproxy
