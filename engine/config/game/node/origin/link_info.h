#pragma once

// One multi-link path: entered through its server address, carried by a chain
// of relay hops (entry first, exit last).

#include <list>
#include <memory>
#include <string>

#include "engine/config/game/node/origin/link_quality.h"
#include "engine/config/game/node/origin/node_vo.h"

namespace hxproxy {

class LinkInfo {
public:
    // hops must not be empty: the server node is a duplicate of the first hop.
    LinkInfo(const std::string& serverIp, const std::list<std::shared_ptr<NodeVO>>& hops,
             const std::shared_ptr<LinkQuality>& quality);

    std::string getServerIp() const { return m_serverIp; }
    std::shared_ptr<NodeVO> getServerNode() const { return m_serverNode; }
    std::list<std::shared_ptr<NodeVO>> getHopNodes() const { return m_hops; }
    std::shared_ptr<NodeVO> getExitNode() const { return m_hops.empty() ? nullptr : m_hops.back(); }
    std::shared_ptr<LinkQuality> getLinkQuality() const { return m_quality; }

    // Quality figures are not compared.
    bool operator==(const LinkInfo& other) const;
    bool operator!=(const LinkInfo& other) const { return !(*this == other); }

private:
    std::string m_serverIp;
    std::shared_ptr<NodeVO> m_serverNode;
    std::list<std::shared_ptr<NodeVO>> m_hops;
    std::shared_ptr<LinkQuality> m_quality;
};

}  // namespace hxproxy
