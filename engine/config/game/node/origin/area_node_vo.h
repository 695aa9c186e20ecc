#pragma once

// The relay nodes that serve one area: a rotating list plus a working copy of
// the node in use, on which all port operations act.

#include <list>
#include <memory>
#include <string>

#include "engine/config/game/node/origin/node_vo.h"

namespace hxproxy {

class AreaNodeVO {
public:
    AreaNodeVO(const std::shared_ptr<NodeVO>& node, const std::string& area);
    // nodes must not be empty.
    AreaNodeVO(const std::list<std::shared_ptr<NodeVO>>& nodes, const std::string& area);

    std::shared_ptr<NodeVO> getCurrentNode() const { return m_currentNode; }
    std::list<std::shared_ptr<NodeVO>> getNodeList() const { return m_nodes; }
    std::string getArea() const { return m_area; }
    void setArea(const std::string& area) { m_area = area; }
    std::string getAddress() const { return m_currentNode ? m_currentNode->getAddress() : std::string(); }
    bool isMainGame() const { return m_mainGame; }
    void setMainGame(bool mainGame) { m_mainGame = mainGame; }

    uint16_t nextServerPort() { return m_currentNode->nextServerPort(); }
    uint16_t nextTcpDataPort() { return m_currentNode->nextTcpDataPort(); }
    uint16_t nextUdpDataPort() { return m_currentNode->nextUdpDataPort(); }
    void setTcpDataPorts(const NodeVO::PortSet& ports) { m_currentNode->setTcpDataPorts(ports); }
    void setUdpDataPorts(const NodeVO::PortSet& ports) { m_currentNode->setUdpDataPorts(ports); }
    void setFakeTcpDataPorts(const NodeVO::PortSet& ports) { m_currentNode->setFakeTcpDataPorts(ports); }
    void removeServerPort(uint16_t port) { m_currentNode->removeServerPort(port); }
    void removeTcpDataPort(uint16_t port) { m_currentNode->removeTcpDataPort(port); }
    void removeUdpDataPort(uint16_t port) { m_currentNode->removeUdpDataPort(port); }
    void removeFakeTcpDataPort(uint16_t port) { m_currentNode->removeFakeTcpDataPort(port); }

    // Moves the front node to the back and returns a fresh copy of the new front.
    std::shared_ptr<NodeVO> nextNode();

private:
    std::list<std::shared_ptr<NodeVO>> m_nodes;
    std::shared_ptr<NodeVO> m_currentNode;
    std::string m_area;
    bool m_mainGame = false;
};

}  // namespace hxproxy
