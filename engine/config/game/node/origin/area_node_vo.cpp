/*
 * Holds an area's node list and a working duplicate of its front node, which receives every port
 * operation. getCurrentNode, getNodeList and nextNode take m_mutex, so the duplicate can be
 * replaced while other threads read it.
 */
#include "engine/config/game/node/origin/area_node_vo.h"

namespace hxproxy {

AreaNodeVO::AreaNodeVO(const std::shared_ptr<NodeVO>& node, const std::string& area)
    : m_nodes{node}, m_currentNode(std::make_shared<NodeVO>(node)), m_area(area) {}

AreaNodeVO::AreaNodeVO(const std::list<std::shared_ptr<NodeVO>>& nodes, const std::string& area)
    : m_nodes(nodes), m_area(area) {
    // Callers never pass an empty list; without a node there is no working copy.
    if (!m_nodes.empty()) m_currentNode = std::make_shared<NodeVO>(m_nodes.front());
}

std::shared_ptr<NodeVO> AreaNodeVO::getCurrentNode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentNode;
}

std::list<std::shared_ptr<NodeVO>> AreaNodeVO::getNodeList() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nodes;
}

// Returns an empty string when there is no working copy.
std::string AreaNodeVO::getAddress() const {
    auto node = getCurrentNode();
    return node ? node->getAddress() : std::string();
}

std::shared_ptr<NodeVO> AreaNodeVO::nextNode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list keeps the current copy, which may be null.
    if (m_nodes.empty()) return m_currentNode;
    std::shared_ptr<NodeVO> front = m_nodes.front();
    m_nodes.pop_front();
    m_nodes.push_back(front);
    // Port changes made on the old copy are dropped, though callers holding its pointer keep using
    // it. For example, A, B, C becomes B, C, A, and a fresh copy of B is returned.
    m_currentNode.reset();
    m_currentNode = std::make_shared<NodeVO>(m_nodes.front());
    return m_currentNode;
}

}  // namespace hxproxy
