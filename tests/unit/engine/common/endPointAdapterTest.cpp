// The endpoint adapter.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"

namespace hxproxy {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

// UDP over IPv4 with both trailing flags false; the endpoint type defaults to "local".
EndPointAdapter v4(const char* text, uint16_t port, const std::string& type = "local") {
    return EndPointAdapter(make_address_v4(text), port, EndPointAdapter::kProtocolUdp, type, false, false);
}
// TCP over IPv6 with type "cn2" and both trailing flags true. The test below shows this sets
// getIs4g and m_httpFilter.
EndPointAdapter v6(const char* text, uint16_t port) {
    return EndPointAdapter(make_address_v6(text), port, EndPointAdapter::kProtocolTcp, "cn2", true, true);
}

TEST(EndPointAdapter, ConstructorsSetTypeFlagsAndGameId) {
    // The game id is read from the ClientConfigure singleton at construction. a and b keep 4711
    // after the setting is reset, and an adapter built afterwards gets 0.
    ClientConfigure* settings = Singleton<ClientConfigure>::instance();
    settings->m_gameId = 4711;
    EndPointAdapter a = v4("10.0.0.1", 443, "tunnel-a");
    EndPointAdapter b = v6("fe80::1", 53);
    // Resetting the singleton keeps 4711 from leaking into other tests.
    settings->m_gameId = 0;
    // Address type 0 marks IPv4 and 6 marks IPv6; protocol 17 is UDP.
    EXPECT_EQ(a.getAddressType(), 0);
    EXPECT_EQ(a.getProtocol(), 17);
    EXPECT_EQ(a.getPort(), 443);
    EXPECT_EQ(a.getEndPointType(), "tunnel-a");
    EXPECT_EQ(a.getGameId(), 4711u);
    // m_isDns follows the port: false on 443, true for b on 53.
    EXPECT_FALSE(a.m_isDns);
    EXPECT_FALSE(a.getIs4g());
    EXPECT_FALSE(a.m_httpFilter);
    EXPECT_FALSE(a.isIpv6());
    EXPECT_EQ(b.getAddressType(), 6);
    EXPECT_TRUE(b.m_isDns);
    EXPECT_TRUE(b.getIs4g());
    EXPECT_TRUE(b.m_httpFilter);
    EXPECT_TRUE(b.isIpv6());
    EXPECT_EQ(b.getGameId(), 4711u);
    EXPECT_EQ(v4("1.1.1.1", 1).getGameId(), 0u);
    EXPECT_FALSE(a.m_cdnOptimizer || a.m_isGame || a.m_stackSession || a.m_localDivert);
    EXPECT_EQ(a.m_processId, 0u);
}

TEST(EndPointAdapter, DnsFlagAcrossSetPortCopyAndAssignment) {
    EndPointAdapter a = v4("10.0.0.1", 53);
    EXPECT_TRUE(a.m_isDns);
    a.setPort(80);
    EXPECT_TRUE(a.m_isDns);  // never cleared by setPort
    // The copy constructor recomputes the flag from the current port (80), while assignment below
    // copies the flag as it is.
    EndPointAdapter copy(a);
    EXPECT_FALSE(copy.m_isDns);  // recomputed from the port
    EndPointAdapter assigned = v4("1.2.3.4", 9);
    assigned = a;
    EXPECT_TRUE(assigned.m_isDns);  // copied
    EndPointAdapter c = v4("10.0.0.1", 80);
    c.setPort(53);
    EXPECT_TRUE(c.m_isDns);
}

TEST(EndPointAdapter, CopySharesAddressesAndEndpoints) {
    EndPointAdapter a = v4("10.0.0.1", 443);
    // Building the UDP endpoint first gives the copy one to share.
    a.getUdpEndpoint();
    EndPointAdapter b(a);
    // Copies share the same shared_ptr targets: the address object shows a use count of 2.
    EXPECT_EQ(a.m_addressV4.get(), b.m_addressV4.get());
    EXPECT_EQ(a.m_udpEndpoint.get(), b.m_udpEndpoint.get());
    EXPECT_EQ(a.m_addressV4.use_count(), 2);
}

TEST(EndPointAdapter, Texts) {
    // IPv6 text is not bracketed; the address and port are simply joined with a colon.
    EXPECT_EQ(v4("10.0.0.1", 443).toString(), "10.0.0.1:443");
    EXPECT_EQ(v6("fe80::1", 8080).toString(), "fe80::1:8080");
    EXPECT_EQ(v6("::1", 1).getAddressString(), "::1");
    EndPointAdapter none = v4("10.0.0.1", 1);
    // Without an address object, both text forms are empty.
    none.m_addressV4.reset();
    EXPECT_EQ(none.toString(), "");
    EXPECT_EQ(none.getAddressString(), "");
}

TEST(EndPointAdapter, SetAddress) {
    EndPointAdapter a = v4("10.0.0.1", 443);
    // Setting an IPv6 text fills m_addressV6 but leaves the address type at 0, so toString and
    // isIpv6 still use the IPv4 address.
    a.setAddress("fe80::1");
    ASSERT_TRUE(a.m_addressV6);
    EXPECT_EQ(a.m_addressV6->to_string(), "fe80::1");
    EXPECT_EQ(a.getAddressType(), 0);
    EXPECT_EQ(a.toString(), "10.0.0.1:443");
    EXPECT_FALSE(a.isIpv6());
    a.setAddress("10.9.9.9");
    EXPECT_EQ(a.toString(), "10.9.9.9:443");

    const std::vector<std::pair<std::string, bool>> cases = {
        // text, parses (IPv6 when "::" or two ':')
        {"1:2", false},      {"::ffff:1.2.3.4", true},
        {"1.2.3.4", true},   {"1:2:3:4:5:6:7:8", true},
        {"nonsense", false}, {"", false},
    };
    for (const auto& [text, parses] : cases) {
        // A text that does not parse throws boost::system::system_error and leaves both addresses
        // as they were.
        EndPointAdapter e = v4("10.0.0.1", 1);
        if (parses) {
            EXPECT_NO_THROW(e.setAddress(text)) << text;
        } else {
            EXPECT_THROW(e.setAddress(text), boost::system::system_error) << text;
            EXPECT_EQ(e.getAddressString(), "10.0.0.1") << text;
            EXPECT_FALSE(e.m_addressV6) << text;
        }
    }
    EndPointAdapter e = v4("10.0.0.1", 1);
    e.setAddress("::ffff:1.2.3.4");
    EXPECT_TRUE(e.m_addressV6->is_v4_mapped());
}

TEST(EndPointAdapter, NumericForms) {
    // getIpv4 is host-order and gives 0 for IPv6. getIpv6 on an IPv4 adapter gives sixteen zero
    // bytes.
    EXPECT_EQ(v4("10.1.2.3", 1).getIpv4(), 0x0A010203u);
    EXPECT_EQ(v6("::1", 1).getIpv4(), 0u);
    const auto bytes = v6("fe80::1", 1).getIpv6();
    EXPECT_EQ(bytes[0], 0xfe);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bytes[15], 1);
    const auto none = v4("1.2.3.4", 1).getIpv6();
    for (uint8_t b : none) EXPECT_EQ(b, 0);
}

TEST(EndPointAdapter, IsLoopback) {
    // The whole 127/8 range is loopback, but the v4-mapped form is not. An unknown address type
    // always gives false.
    EXPECT_TRUE(v4("127.255.0.1", 1).isLoopback());
    EXPECT_TRUE(v4("127.0.0.1", 1).isLoopback());
    EXPECT_FALSE(v4("128.0.0.1", 1).isLoopback());
    EXPECT_TRUE(v6("::1", 1).isLoopback());
    EXPECT_FALSE(v6("::ffff:127.0.0.1", 1).isLoopback());
    EndPointAdapter odd = v4("127.0.0.1", 1);
    odd.setAddressType(9);
    EXPECT_FALSE(odd.isLoopback());
}

TEST(EndPointAdapter, IsTunnelType) {
    // Only the exact, case-sensitive types "local", "cn2" and "cn2_download" are not tunnels.
    // Anything else, including empty text, is a tunnel.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"local", false}, {"cn2", false}, {"cn2_download", false}, {"cn2_down", true},
        {"LOCAL", true},  {"", true},     {"proxy-1", true},
    };
    for (const auto& [type, tunnel] : cases) EXPECT_EQ(v4("1.2.3.4", 1, type).isTunnelType(), tunnel) << type;
}

TEST(EndPointAdapter, SockaddrUnion) {
    auto sa = v4("192.168.1.2", 8080).toSockaddrUnion();
    EXPECT_EQ(sa->bytes[0], 0);
    EXPECT_EQ(sa->bytes[1], 2);
    EXPECT_EQ(sa->bytes[2], 0x1F);
    EXPECT_EQ(sa->bytes[3], 0x90);
    EXPECT_EQ(sa->bytes[4], 192);
    EXPECT_EQ(sa->bytes[5], 168);
    EXPECT_EQ(sa->bytes[6], 1);
    EXPECT_EQ(sa->bytes[7], 2);
    for (size_t i = 8; i < 28; ++i) EXPECT_EQ(sa->bytes[i], 0) << i;

    // For IPv6 the family is 30, bytes 2-3 hold the port (443 = 0x01BB), bytes 4-7 are zero, the
    // address fills bytes 8-23, and bytes 24-27 are zero.
    auto sa6 = v6("fe80::1", 443).toSockaddrUnion();
    EXPECT_EQ(sa6->bytes[1], 30);
    EXPECT_EQ(sa6->bytes[2], 0x01);
    EXPECT_EQ(sa6->bytes[3], 0xBB);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(sa6->bytes[i], 0);
    EXPECT_EQ(sa6->bytes[8], 0xfe);
    EXPECT_EQ(sa6->bytes[23], 1);
    for (size_t i = 24; i < 28; ++i) EXPECT_EQ(sa6->bytes[i], 0);

    EndPointAdapter none = v4("1.2.3.4", 7);
    none.m_addressV4.reset();
    // With no IPv4 address, the union falls back to the IPv6 family with zero address bytes.
    auto zero = none.toSockaddrUnion();
    EXPECT_EQ(zero->bytes[1], 30);
    for (size_t i = 8; i < 24; ++i) EXPECT_EQ(zero->bytes[i], 0);

    // Conversion to the native form happens only at the socket call.
    sockaddr_storage native{};
    socklen_t length = 0;
    // The union becomes the host's native sockaddr with its length, and fromNativeSockaddr turns
    // that back into an equal union.
    ASSERT_TRUE(toNativeSockaddr(*sa, native, length));
    EXPECT_EQ(length, sizeof(sockaddr_in));
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&native);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin->sin_port), 8080);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0A80102u);
    sockaddr_union back{};
    ASSERT_TRUE(fromNativeSockaddr(reinterpret_cast<const sockaddr*>(&native), length, back));
    EXPECT_TRUE(back == *sa);

    ASSERT_TRUE(toNativeSockaddr(*sa6, native, length));
    EXPECT_EQ(length, sizeof(sockaddr_in6));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&native)->sin6_family, AF_INET6);
    ASSERT_TRUE(fromNativeSockaddr(reinterpret_cast<const sockaddr*>(&native), length, back));
    EXPECT_TRUE(back == *sa6);

    sockaddr_union bad{};
    bad.sa.sa_family = 10;  // the Linux value is not a BSD family
    EXPECT_FALSE(toNativeSockaddr(bad, native, length));
    // A length of 4 is too short for either native form, so the conversion fails.
    EXPECT_FALSE(fromNativeSockaddr(reinterpret_cast<const sockaddr*>(&native), 4, back));
}

TEST(EndPointAdapter, SocketEndpoints) {
    EndPointAdapter a = v4("10.0.0.1", 443);
    // Each toUdpEndpoint call builds a fresh endpoint and stores it in m_udpEndpoint, replacing
    // the previous one.
    auto udp = a.toUdpEndpoint();
    EXPECT_EQ(udp.address().to_string(), "10.0.0.1");
    EXPECT_EQ(udp.port(), 443);
    auto first = a.m_udpEndpoint;
    auto shared = a.getUdpEndpoint();
    EXPECT_EQ(shared, a.m_udpEndpoint);
    EXPECT_NE(shared, first);  // every call builds a new endpoint
    EXPECT_EQ(a.toTcpEndpoint().port(), 443);
    EXPECT_EQ(a.getTcpEndpoint()->address().to_string(), "10.0.0.1");
    EXPECT_EQ(a.toIcmpEndpoint().address().to_string(), "10.0.0.1");

    EndPointAdapter b = v6("fe80::1", 80);
    EXPECT_TRUE(b.toUdpEndpoint().address().is_v6());
    EXPECT_EQ(b.toTcpEndpoint().address().to_string(), "fe80::1");

    // An unknown address type returns the endpoint built last (empty if none).
    EndPointAdapter c = v4("10.0.0.2", 99);
    // Type 3 builds nothing. With no endpoint built yet, the UDP port is 0 and the TCP endpoint is
    // null. After a build under type 0, type 3 returns that stored endpoint on port 99.
    c.setAddressType(3);
    EXPECT_EQ(c.toUdpEndpoint().port(), 0);
    EXPECT_EQ(c.getTcpEndpoint(), nullptr);
    c.setAddressType(0);
    c.toUdpEndpoint();
    c.setAddressType(3);
    EXPECT_EQ(c.toUdpEndpoint().port(), 99);
    EXPECT_NE(c.getUdpEndpoint(), nullptr);
}

}  // namespace
}  // namespace hxproxy
