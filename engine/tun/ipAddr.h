// Version-independent IP address: unspecified, IPv4 or IPv6. The address
// parser of the tun layer and of configuration and rules elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "engine/tun/exception.h"
#include "engine/tun/ipv4Addr.h"
#include "engine/tun/ipv6Addr.h"

namespace boost::asio::ip {
class address;
}

namespace hxproxy::IP {

HX_EXCEPTION(ip_exception);

class Addr {
public:
    enum Version : uint32_t { UNSPEC = 0, V4 = 1, V6 = 2 };

    Addr() = default;
    explicit Addr(const IPv4::Addr& a) : m_version(V4), m_v4(a) {}
    explicit Addr(const IPv6::Addr& a) : m_version(V6), m_v6(a) {}

    // Tries IPv6 first, then IPv4; a required version other than UNSPEC
    // rejects the other family.
    static Addr from_string(const std::string& text, const std::string& title = {},
                            Version required = UNSPEC);
    static Addr from_ipv4(const IPv4::Addr& a) { return Addr(a); }
    static Addr from_ipv6(const IPv6::Addr& a) { return Addr(a); }
    static Addr netmask_from_prefix_len(Version version, unsigned prefixLen);
    // The all-ones (host) mask of that version.
    static Addr full_mask(Version version);
    static void check_same_version(const Addr& a, const Addr& b);
    static Addr from_socket_address(const boost::asio::ip::address& address);

    // "UNSPEC" for an unspecified address.
    std::string to_string() const;
    boost::asio::ip::address to_socket_address() const;

    Version version() const { return m_version; }
    bool specified() const { return m_version != UNSPEC; }
    bool unspecified() const { return m_version == UNSPEC; }
    bool is_ipv4() const { return m_version == V4; }
    bool is_ipv6() const { return m_version == V6; }

    const IPv4::Addr& as_ipv4() const;
    const IPv6::Addr& as_ipv6() const;

    unsigned prefix_len() const;

    // This address masked by the right operand, which must be of the same version.
    Addr operator&(const Addr& mask) const;
    bool operator==(const Addr& other) const;
    bool operator!=(const Addr& other) const { return !(*this == other); }

    // "v4", "v6" or "v?".
    static const char* version_word(Version version);

private:
    Version m_version = UNSPEC;
    IPv4::Addr m_v4;
    IPv6::Addr m_v6;
};

}  // namespace hxproxy::IP
