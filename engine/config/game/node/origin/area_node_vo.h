#pragma once

// The relay nodes that serve one area: a rotating list plus a working copy of
// the node in use, on which all port operations act.

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "engine/config/game/node/origin/node_vo.h"

namespace hxproxy {

// The working copy is replaced on the engine's loop while the front may take
// a server port from its own thread: the copy and the list are read and
// replaced under the area's lock.
class AreaNodeVO {
public:
    AreaNodeVO(const std::shared_ptr<NodeVO>& node, const std::string& area);
    // nodes must not be empty.
    AreaNodeVO(const std::list<std::shared_ptr<NodeVO>>& nodes, const std::string& area);

    std::shared_ptr<NodeVO> getCurrentNode() const;
    std::list<std::shared_ptr<NodeVO>> getNodeList() const;
    std::string getArea() const { return m_area; }
    void setArea(const std::string& area) { m_area = area; }
    std::string getAddress() const;
    bool isMainGame() const { return m_mainGame; }
    void setMainGame(bool mainGame) { m_mainGame = mainGame; }

    uint16_t nextServerPort() { return getCurrentNode()->nextServerPort(); }
    uint16_t nextTcpDataPort() { return getCurrentNode()->nextTcpDataPort(); }
    uint16_t nextUdpDataPort() { return getCurrentNode()->nextUdpDataPort(); }
    void setTcpDataPorts(const NodeVO::PortSet& ports) { getCurrentNode()->setTcpDataPorts(ports); }
    void setUdpDataPorts(const NodeVO::PortSet& ports) { getCurrentNode()->setUdpDataPorts(ports); }
    void setFakeTcpDataPorts(const NodeVO::PortSet& ports) { getCurrentNode()->setFakeTcpDataPorts(ports); }
    void removeServerPort(uint16_t port) { getCurrentNode()->removeServerPort(port); }
    void removeTcpDataPort(uint16_t port) { getCurrentNode()->removeTcpDataPort(port); }
    void removeUdpDataPort(uint16_t port) { getCurrentNode()->removeUdpDataPort(port); }
    void removeFakeTcpDataPort(uint16_t port) { getCurrentNode()->removeFakeTcpDataPort(port); }

    // Moves the front node to the back and returns a fresh copy of the new front.
    std::shared_ptr<NodeVO> nextNode();

private:
    std::list<std::shared_ptr<NodeVO>> m_nodes;
    std::shared_ptr<NodeVO> m_currentNode;
    std::string m_area;
    bool m_mainGame = false;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
