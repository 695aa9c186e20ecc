/*
 * Stores the CN2 and CN2 download node lists and builds an area of fresh duplicates from a list on
 * each request. Each caller therefore rotates and edits ports on its own nodes, apart from the
 * stored ones.
 */
#include "engine/config/game/node/origin/cn2_node_vo.h"

namespace hxproxy {

namespace {

std::shared_ptr<AreaNodeVO> areaOfDuplicates(const std::vector<std::shared_ptr<NodeVO>>& nodes,
                                             const char* area) {
    // Null for an empty list, since AreaNodeVO's list constructor needs at least one node.
    if (nodes.empty()) return nullptr;
    std::list<std::shared_ptr<NodeVO>> copies;
    for (const auto& node : nodes) copies.push_back(std::make_shared<NodeVO>(node));
    return std::make_shared<AreaNodeVO>(copies, area);
}

}  // namespace

CN2NodeVO::CN2NodeVO(const std::vector<std::shared_ptr<NodeVO>>& cn2Nodes,
                     const std::vector<std::shared_ptr<NodeVO>>& cn2DownloadNodes)
    : m_cn2Nodes(cn2Nodes), m_cn2DownloadNodes(cn2DownloadNodes) {}

std::shared_ptr<AreaNodeVO> CN2NodeVO::getCn2AreaNode() const {
    return areaOfDuplicates(m_cn2Nodes, "cn2");
}

std::shared_ptr<AreaNodeVO> CN2NodeVO::getCn2DownloadAreaNode() const {
    return areaOfDuplicates(m_cn2DownloadNodes, "cn2_download");
}

}  // namespace hxproxy
