// One end of a flow: IPv4 or IPv6 address, port and transport protocol, plus
// what classification and dispatch learn about the flow. Converts itself to
// Asio socket endpoints and to the 28-byte BSD socket address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/sockaddrUnion.h"

// Asio stays out of this widely included header.
namespace boost::asio::ip {
class address_v4;
class address_v6;
class udp;
class tcp;
class icmp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace hxproxy {

class EndPointAdapter {
public:
    using AddressV4 = boost::asio::ip::address_v4;
    using AddressV6 = boost::asio::ip::address_v6;
    using UdpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;
    using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;
    using IcmpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::icmp>;

    static constexpr uint8_t kAddressTypeV4 = 0;
    static constexpr uint8_t kAddressTypeV6 = 6;
    static constexpr uint8_t kProtocolIcmp = 1;
    static constexpr uint8_t kProtocolTcp = 6;
    static constexpr uint8_t kProtocolUdp = 17;

    EndPointAdapter(const AddressV4& address, uint16_t port, uint8_t protocol,
                    const std::string& endPointType, bool is4g, bool httpFilter);
    EndPointAdapter(const AddressV6& address, uint16_t port, uint8_t protocol,
                    const std::string& endPointType, bool is4g, bool httpFilter);
    // Shares the addresses and cached endpoints; m_isDns is recomputed from the port.
    EndPointAdapter(const EndPointAdapter& other);
    // Copies every field, m_isDns included.
    EndPointAdapter& operator=(const EndPointAdapter& other);
    ~EndPointAdapter();

    UdpEndpoint toUdpEndpoint();
    std::shared_ptr<UdpEndpoint> getUdpEndpoint();
    TcpEndpoint toTcpEndpoint();
    std::shared_ptr<TcpEndpoint> getTcpEndpoint();
    IcmpEndpoint toIcmpEndpoint();
    std::shared_ptr<sockaddr_union> toSockaddrUnion() const;

    std::string toString() const;
    std::string getAddressString() const;
    // IPv6 when the text holds "::" or at least two ':'; a malformed text
    // throws the network library's exception and changes nothing.
    void setAddress(const std::string& text);
    uint32_t getIpv4() const;
    std::array<uint8_t, 16> getIpv6() const;
    bool isIpv6() const { return !m_addressV4; }
    bool isLoopback() const;
    bool isTunnelType() const;

    uint16_t getPort() const { return m_port; }
    void setPort(uint16_t port);
    uint8_t getAddressType() const { return m_addressType; }
    void setAddressType(uint8_t type) { m_addressType = type; }
    uint8_t getProtocol() const { return m_protocol; }
    void setProtocol(uint8_t protocol) { m_protocol = protocol; }
    std::string getDomain() const { return m_domain; }
    void setDomain(const std::string& domain) { m_domain = domain; }
    bool getIs4g() const { return m_is4g; }
    void setIs4g(bool is4g) { m_is4g = is4g; }
    uint32_t getGameId() const { return m_gameId; }
    void setGameId(uint32_t gameId) { m_gameId = gameId; }
    const std::string& getEndPointType() const { return m_endPointType; }
    void setEndPointType(const std::string& type) { m_endPointType = type; }

    const std::shared_ptr<AddressV4>& addressV4() const { return m_addressV4; }
    const std::shared_ptr<AddressV6>& addressV6() const { return m_addressV6; }

    // Read and written directly by the components that classify the flow.
    uint16_t m_port;
    std::shared_ptr<AddressV4> m_addressV4;
    std::shared_ptr<AddressV6> m_addressV6;
    uint8_t m_addressType;
    uint8_t m_protocol;
    std::string m_domain;
    bool m_is4g;
    std::string m_endPointType;
    std::string m_originalEndPointType;
    std::shared_ptr<UdpEndpoint> m_udpEndpoint;
    std::shared_ptr<TcpEndpoint> m_tcpEndpoint;
    std::shared_ptr<IcmpEndpoint> m_icmpEndpoint;
    uint32_t m_gameId;
    bool m_httpFilter;
    bool m_cdnOptimizer = false;
    bool m_isGame = false;
    bool m_stackSession = false;
    uint32_t m_processId = 0;
    std::string m_processName;
    std::string m_hopText;
    std::string m_dnsQueryName;
    bool m_isDns;
    bool m_localDivert = false;
    // The tunnel selector sent the flow local and asks for it to be doubled.
    bool m_localDouble = false;

private:
    template <typename Endpoint>
    std::shared_ptr<Endpoint> buildEndpoint(std::shared_ptr<Endpoint>& cache, const char* what);
};

}  // namespace hxproxy
