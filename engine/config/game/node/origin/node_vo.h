#pragma once

// One relay node: its address and port lists, handing out ports in round robin.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hxproxy {

// The lists change on the engine's loop only, and their readers by reference
// run there. The front takes a server port from its own thread, so taking a
// port and changing a list hold the node's lock.
class NodeVO {
public:
    using PortSet = std::set<uint16_t>;
    using PortList = std::vector<uint16_t>;

    NodeVO(const std::string& address, const PortSet& ports, const std::string& publicIpv6 = std::string());
    NodeVO(const std::string& address, const PortSet& tcpPorts, const PortSet& udpPorts,
           const std::string& publicIpv6);
    // A duplicate with its own round robin, starting again at the first port.
    explicit NodeVO(const std::shared_ptr<NodeVO>& other);

    std::string getAddress() const { return m_address; }
    std::string getPublicIpv6() const { return m_publicIpv6; }

    PortList& serverPorts() { return m_serverPorts; }
    PortList& tcpDataPorts() { return m_tcpDataPorts; }
    PortList& udpDataPorts() { return m_udpDataPorts; }
    PortList& fakeTcpDataPorts() { return m_fakeTcpDataPorts; }
    const PortList& serverPorts() const { return m_serverPorts; }
    const PortList& tcpDataPorts() const { return m_tcpDataPorts; }
    const PortList& udpDataPorts() const { return m_udpDataPorts; }
    const PortList& fakeTcpDataPorts() const { return m_fakeTcpDataPorts; }

    uint16_t nextServerPort() { return nextPort(m_serverPorts); }
    uint16_t nextTcpDataPort() { return nextPort(m_tcpDataPorts); }
    uint16_t nextUdpDataPort() { return nextPort(m_udpDataPorts); }

    void setTcpDataPorts(const PortSet& ports) { setPorts(m_tcpDataPorts, ports); }
    void setUdpDataPorts(const PortSet& ports) { setPorts(m_udpDataPorts, ports); }
    void setFakeTcpDataPorts(const PortSet& ports) { setPorts(m_fakeTcpDataPorts, ports); }

    void removeServerPort(uint16_t port) { removePort(m_serverPorts, port); }
    void removeTcpDataPort(uint16_t port) { removePort(m_tcpDataPorts, port); }
    void removeUdpDataPort(uint16_t port) { removePort(m_udpDataPorts, port); }
    void removeFakeTcpDataPort(uint16_t port) { removePort(m_fakeTcpDataPorts, port); }

    uint32_t roundRobinIndex() const;

    // Address and the four port lists; the IPv6 text and the index do not count.
    bool operator==(const NodeVO& other) const;
    bool operator!=(const NodeVO& other) const { return !(*this == other); }

    static constexpr uint16_t kFallbackPort = 443;

private:
    uint16_t nextPort(const PortList& list);
    void setPorts(PortList& list, const PortSet& ports);
    void removePort(PortList& list, uint16_t port);

    std::string m_address;
    std::string m_publicIpv6;
    PortList m_serverPorts;
    PortList m_tcpDataPorts;
    PortList m_udpDataPorts;
    PortList m_fakeTcpDataPorts;
    // Shared by the three next-port operations, so their calls interleave.
    uint32_t m_index = 0;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
