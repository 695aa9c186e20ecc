/*
 * Keeps one path's hops and a duplicate of the entry hop as its server node. Equality compares the
 * server address, the server nodes and the hops in order, all by value.
 */
#include "engine/config/game/node/origin/link_info.h"

namespace hxproxy {

LinkInfo::LinkInfo(const std::string& serverIp, const std::list<std::shared_ptr<NodeVO>>& hops,
                   const std::shared_ptr<LinkQuality>& quality)
    : m_serverIp(serverIp), m_hops(hops), m_quality(quality) {
    if (!m_hops.empty()) m_serverNode = std::make_shared<NodeVO>(m_hops.front());
}

bool LinkInfo::operator==(const LinkInfo& other) const {
    if (this == &other) return true;
    if (m_serverIp != other.m_serverIp) return false;
    // Two links without a server node match on that point; if only one lacks it, they differ.
    if (static_cast<bool>(m_serverNode) != static_cast<bool>(other.m_serverNode)) return false;
    if (m_serverNode && *m_serverNode != *other.m_serverNode) return false;
    if (m_hops.size() != other.m_hops.size()) return false;
    auto a = m_hops.begin();
    auto b = other.m_hops.begin();
    // The sizes were checked above, so b never runs past the end of the other list.
    for (; a != m_hops.end(); ++a, ++b) {
        if (**a != **b) return false;
    }
    return true;
}

}  // namespace hxproxy
