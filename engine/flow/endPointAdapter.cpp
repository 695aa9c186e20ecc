/*
 * Builds and converts one end of a flow. The constructors store the address in the shared pointer
 * for its family, take the game id from the client settings' default record, and mark the flow as
 * DNS when the port is 53. The Asio endpoint getters rebuild from the current address and port on
 * each call and keep the latest result in a per-transport cache that copies share. buildEndpoint
 * and isLoopback go by m_addressType, while toSockaddrUnion, toString and the address accessors
 * check which address pointer is held.
 */
#include "engine/flow/endPointAdapter.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

constexpr uint16_t kDnsPort = 53;

// The game id of the client settings' default record (the main game).
uint32_t defaultGameId() {
    return Singleton<ClientConfigure>::instance()->m_gameId;
}

// setAddress treats two or more colons as IPv6; for example, "1:2:3:4:5:6:7:8" counts 7.
size_t colonCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == ':';
    return n;
}

}  // namespace

EndPointAdapter::EndPointAdapter(const AddressV4& address, uint16_t port, uint8_t protocol,
                                 const std::string& endPointType, bool is4g, bool httpFilter)
    : m_port(port),
      m_addressV4(std::make_shared<AddressV4>(address)),
      m_addressType(kAddressTypeV4),
      m_protocol(protocol),
      m_is4g(is4g),
      m_endPointType(endPointType),
      m_gameId(defaultGameId()),
      m_httpFilter(httpFilter),
      m_isDns(port == kDnsPort) {}

EndPointAdapter::EndPointAdapter(const AddressV6& address, uint16_t port, uint8_t protocol,
                                 const std::string& endPointType, bool is4g, bool httpFilter)
    : m_port(port),
      m_addressV6(std::make_shared<AddressV6>(address)),
      m_addressType(kAddressTypeV6),
      m_protocol(protocol),
      m_is4g(is4g),
      m_endPointType(endPointType),
      m_gameId(defaultGameId()),
      m_httpFilter(httpFilter),
      m_isDns(port == kDnsPort) {}

EndPointAdapter::EndPointAdapter(const EndPointAdapter& other)
    : m_port(other.m_port),
      m_addressV4(other.m_addressV4),
      m_addressV6(other.m_addressV6),
      m_addressType(other.m_addressType),
      m_protocol(other.m_protocol),
      m_domain(other.m_domain),
      m_is4g(other.m_is4g),
      m_endPointType(other.m_endPointType),
      m_originalEndPointType(other.m_originalEndPointType),
      m_udpEndpoint(other.m_udpEndpoint),
      m_tcpEndpoint(other.m_tcpEndpoint),
      m_icmpEndpoint(other.m_icmpEndpoint),
      m_gameId(other.m_gameId),
      m_httpFilter(other.m_httpFilter),
      m_cdnOptimizer(other.m_cdnOptimizer),
      m_isGame(other.m_isGame),
      m_stackSession(other.m_stackSession),
      m_processId(other.m_processId),
      m_processName(other.m_processName),
      m_hopText(other.m_hopText),
      m_dnsQueryName(other.m_dnsQueryName),
      m_isDns(other.m_port == kDnsPort),
      m_localDivert(other.m_localDivert),
      m_localDouble(other.m_localDouble) {}

EndPointAdapter& EndPointAdapter::operator=(const EndPointAdapter& other) = default;

EndPointAdapter::~EndPointAdapter() = default;

// Rebuilds on every call so that a changed address or port is picked up, replacing this object's
// cached pointer; copies keep the endpoint they shared before. When m_addressType does not match a
// held address, it logs and returns the previous cache, which is null if nothing was built yet.
template <typename Endpoint>
std::shared_ptr<Endpoint> EndPointAdapter::buildEndpoint(std::shared_ptr<Endpoint>& cache, const char* what) {
    if (m_addressType == kAddressTypeV4 && m_addressV4) {
        cache = std::make_shared<Endpoint>(*m_addressV4, m_port);
    } else if (m_addressType == kAddressTypeV6 && m_addressV6) {
        cache = std::make_shared<Endpoint>(*m_addressV6, m_port);
    } else {
        HXLOG_ERROR("unrecognise %s ip address type:%u", what, static_cast<unsigned>(m_addressType));
    }
    return cache;
}

EndPointAdapter::UdpEndpoint EndPointAdapter::toUdpEndpoint() {
    auto endpoint = buildEndpoint(m_udpEndpoint, "udp");
    // A default-constructed endpoint stands in when no endpoint has been built.
    return endpoint ? *endpoint : UdpEndpoint();
}

std::shared_ptr<EndPointAdapter::UdpEndpoint> EndPointAdapter::getUdpEndpoint() {
    return buildEndpoint(m_udpEndpoint, "udp");
}

EndPointAdapter::TcpEndpoint EndPointAdapter::toTcpEndpoint() {
    auto endpoint = buildEndpoint(m_tcpEndpoint, "tcp");
    return endpoint ? *endpoint : TcpEndpoint();
}

std::shared_ptr<EndPointAdapter::TcpEndpoint> EndPointAdapter::getTcpEndpoint() {
    return buildEndpoint(m_tcpEndpoint, "tcp");
}

EndPointAdapter::IcmpEndpoint EndPointAdapter::toIcmpEndpoint() {
    auto endpoint = buildEndpoint(m_icmpEndpoint, "icmp");
    return endpoint ? *endpoint : IcmpEndpoint();
}

std::shared_ptr<sockaddr_union> EndPointAdapter::toSockaddrUnion() const {
    auto address = std::make_shared<sockaddr_union>();
    std::memset(address->bytes, 0, sizeof(address->bytes));
    // Swaps the two port bytes, which gives network order on a little-endian host; for example,
    // 443 (0x01BB) becomes 0xBB01.
    const uint16_t port = static_cast<uint16_t>((m_port >> 8) | (m_port << 8));
    // The IPv4 address is used whenever it is held, whatever m_addressType says. With neither
    // address held, the result has the IPv6 family and an all-zero address.
    if (m_addressV4) {
        address->in.sin_family = kBsdAfInet;
        address->in.sin_port = port;
        const auto bytes = m_addressV4->to_bytes();
        std::memcpy(address->in.sin_addr, bytes.data(), 4);
    } else {
        address->in6.sin6_family = kBsdAfInet6;
        address->in6.sin6_port = port;
        if (m_addressV6) {
            const auto bytes = m_addressV6->to_bytes();
            std::memcpy(address->in6.sin6_addr, bytes.data(), 16);
        }
    }
    return address;
}

std::string EndPointAdapter::toString() const {
    const std::string address = getAddressString();
    // With no address the result is empty rather than ":port". IPv6 is not bracketed, so loopback
    // with port 53 gives "::1:53".
    if (address.empty()) return {};
    return address + ":" + std::to_string(m_port);
}

std::string EndPointAdapter::getAddressString() const {
    if (m_addressV4) return m_addressV4->to_string();
    if (m_addressV6) return m_addressV6->to_string();
    return {};
}

void EndPointAdapter::setAddress(const std::string& text) {
    const bool ipv6 = text.find("::") != std::string::npos || colonCount(text) >= 2;
    if (ipv6) {
        m_addressV6 = std::make_shared<AddressV6>(boost::asio::ip::make_address_v6(text));
    } else {
        m_addressV4 = std::make_shared<AddressV4>(boost::asio::ip::make_address_v4(text));
    }
}

uint32_t EndPointAdapter::getIpv4() const {
    return m_addressV4 ? m_addressV4->to_uint() : 0;
}

std::array<uint8_t, 16> EndPointAdapter::getIpv6() const {
    std::array<uint8_t, 16> bytes{};
    if (m_addressV6) {
        const auto raw = m_addressV6->to_bytes();
        std::memcpy(bytes.data(), raw.data(), 16);
    }
    return bytes;
}

bool EndPointAdapter::isLoopback() const {
    if (m_addressType == kAddressTypeV4) return m_addressV4 && (m_addressV4->to_uint() >> 24) == 127;
    if (m_addressType == kAddressTypeV6) return m_addressV6 && m_addressV6->is_loopback();
    HXLOG_ERROR("isLoopback unrecognise ip address type:%u", static_cast<unsigned>(m_addressType));
    return false;
}

bool EndPointAdapter::isTunnelType() const {
    // Every other type counts as a tunnel type, the empty text included.
    return m_endPointType != "local" && m_endPointType != "cn2" && m_endPointType != "cn2_download";
}

void EndPointAdapter::setPort(uint16_t port) {
    // Once either the old or the new port is 53, the flow stays marked as DNS; moving the port
    // away from 53 does not clear the mark.
    if (port == kDnsPort || m_port == kDnsPort) m_isDns = true;
    m_port = port;
}

}  // namespace hxproxy
