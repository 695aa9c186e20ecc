/*
 * Builds relay nodes and serves their port lists, with one mutex guarding both the round-robin
 * cursor and every list edit. The two address-based constructors seed the server and TCP data
 * lists from the same TCP set, and only the four-argument one fills the UDP list. The copy
 * constructor takes the source node's lock while it reads that node's lists, and it gives the copy
 * a fresh cursor.
 */
#include "engine/config/game/node/origin/node_vo.h"

#include <algorithm>

namespace hxproxy {

// UDP and fake-TCP lists stay empty here, so nextUdpDataPort returns the fallback port until a UDP
// set is assigned.
NodeVO::NodeVO(const std::string& address, const PortSet& ports, const std::string& publicIpv6)
    : m_address(address),
      m_publicIpv6(publicIpv6),
      m_serverPorts(ports.begin(), ports.end()),
      m_tcpDataPorts(ports.begin(), ports.end()) {}

NodeVO::NodeVO(const std::string& address, const PortSet& tcpPorts, const PortSet& udpPorts,
               const std::string& publicIpv6)
    : m_address(address),
      m_publicIpv6(publicIpv6),
      m_serverPorts(tcpPorts.begin(), tcpPorts.end()),
      m_tcpDataPorts(tcpPorts.begin(), tcpPorts.end()),
      m_udpDataPorts(udpPorts.begin(), udpPorts.end()) {}

NodeVO::NodeVO(const std::shared_ptr<NodeVO>& other)
    : m_address(other->m_address), m_publicIpv6(other->m_publicIpv6) {
    // Only the port lists are read under the source's lock, because the lock guards only the lists
    // and the cursor, and the address strings are never changed after construction.
    std::lock_guard<std::mutex> lock(other->m_mutex);
    m_serverPorts = other->m_serverPorts;
    m_tcpDataPorts = other->m_tcpDataPorts;
    m_udpDataPorts = other->m_udpDataPorts;
    m_fakeTcpDataPorts = other->m_fakeTcpDataPorts;
}

uint16_t NodeVO::nextPort(const PortList& list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list returns the fallback without moving the cursor.
    if (list.empty()) return kFallbackPort;
    const uint32_t i = m_index++;
    // Example: with server ports {80, 443, 8080} and the cursor at 4, the result is 4 % 3 = 1,
    // which is 443. When the uint32 cursor wraps, the modulo keeps the result inside the list.
    return list[i % list.size()];
}

uint32_t NodeVO::roundRobinIndex() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index;
}

void NodeVO::setPorts(PortList& list, const PortSet& ports) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.assign(ports.begin(), ports.end());
}

void NodeVO::removePort(PortList& list, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erase-remove drops every copy of the port, and a port that is not in the list leaves the
    // list unchanged.
    list.erase(std::remove(list.begin(), list.end(), port), list.end());
}

bool NodeVO::operator==(const NodeVO& other) const {
    // Vector equality depends on order, so the same ports in a different order make the nodes
    // unequal.
    return m_address == other.m_address && m_serverPorts == other.m_serverPorts &&
           m_tcpDataPorts == other.m_tcpDataPorts && m_udpDataPorts == other.m_udpDataPorts &&
           m_fakeTcpDataPorts == other.m_fakeTcpDataPorts;
}

}  // namespace hxproxy
