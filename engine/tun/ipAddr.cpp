/*
 * Implements the version-tagged address. Each operation switches on m_version and forwards to the
 * IPv4 or IPv6 class, throwing ip_exception for an unspecified address where a value is needed.
 * Parsing and socket conversion go through Boost.Asio and keep the IPv6 scope id. Operations that
 * combine two addresses require both to have the same version.
 */
#include "engine/tun/ipAddr.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/tun/addrText.h"

namespace hxproxy::IP {

Addr Addr::from_string(const std::string& text, const std::string& title, Version required) {
    // Text with an embedded NUL is rejected first and reported as an invalid-argument error in the
    // same message form as a parse failure.
    if (addr_text::has_nul(text)) {
        const boost::system::error_code ec = boost::asio::error::invalid_argument;
        throw ip_exception(addr_text::parse_error(text, title, "", ec.message()));
    }
    boost::system::error_code ec;
    Addr result;
    // IPv6 is tried first, and its error code is then reused for the IPv4 attempt, so text that
    // fails both reports the IPv4 parse error.
    const boost::asio::ip::address_v6 a6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) {
        const auto bytes = a6.to_bytes();
        result = Addr(IPv6::Addr::from_bytes(bytes.data(), static_cast<uint32_t>(a6.scope_id())));
    } else {
        const boost::asio::ip::address_v4 a4 = boost::asio::ip::make_address_v4(text, ec);
        if (ec) throw ip_exception(addr_text::parse_error(text, title, "", ec.message()));
        // to_uint gives host order, the form the IPv4 class stores.
        result = Addr(IPv4::Addr::from_uint32(a4.to_uint()));
    }
    if (required != UNSPEC && result.m_version != required)
        throw ip_exception(addr_text::parse_error(text, title, version_word(required), "wrong IP version"));
    return result;
}

const char* Addr::version_word(Version version) {
    switch (version) {
        case V4:
            return "v4";
        case V6:
            return "v6";
        default:
            return "v?";
    }
}

std::string Addr::to_string() const {
    switch (m_version) {
        case V4:
            return m_v4.to_string();
        case V6:
            return m_v6.to_string();
        default:
            return "UNSPEC";
    }
}

const IPv4::Addr& Addr::as_ipv4() const {
    // Asking for the wrong family throws rather than returning the zero-valued member of the other
    // family.
    if (m_version != V4) throw ip_exception("address is not IPv4");
    return m_v4;
}

const IPv6::Addr& Addr::as_ipv6() const {
    if (m_version != V6) throw ip_exception("address is not IPv6");
    return m_v6;
}

Addr Addr::netmask_from_prefix_len(Version version, unsigned prefixLen) {
    switch (version) {
        case V4:
            return Addr(IPv4::Addr::netmask_from_prefix_len(prefixLen));
        case V6:
            return Addr(IPv6::Addr::netmask_from_prefix_len(prefixLen));
        default:
            throw ip_exception("address unspecified");
    }
}

Addr Addr::full_mask(Version version) {
    switch (version) {
        case V4:
            return Addr(IPv4::Addr::from_uint32(~uint32_t(0)));
        case V6:
            return Addr(IPv6::Addr::from_uint128(~IPv6::uint128_t(0)));
        default:
            throw ip_exception("address unspecified");
    }
}

unsigned Addr::prefix_len() const {
    switch (m_version) {
        case V4:
            return m_v4.prefix_len();
        case V6:
            return m_v6.prefix_len();
        default:
            throw ip_exception("address unspecified");
    }
}

void Addr::check_same_version(const Addr& a, const Addr& b) {
    if (a.m_version != b.m_version) throw ip_exception("version inconsistency");
}

// Mixed families throw before the switch. For V6, the result keeps this address's scope id, not
// the mask's.
Addr Addr::operator&(const Addr& mask) const {
    check_same_version(*this, mask);
    switch (m_version) {
        case V4:
            return Addr(m_v4 & mask.m_v4);
        case V6:
            return Addr(m_v6 & mask.m_v6);
        default:
            throw ip_exception("address unspecified");
    }
}

// Different versions are unequal without comparing values, and two unspecified addresses compare
// equal. V6 equality also compares the scope id.
bool Addr::operator==(const Addr& other) const {
    if (m_version != other.m_version) return false;
    switch (m_version) {
        case V4:
            return m_v4 == other.m_v4;
        case V6:
            return m_v6 == other.m_v6;
        default:
            return true;
    }
}

// The inverse of from_socket_address: V6 bytes are written in network order, and the scope id is
// carried over.
boost::asio::ip::address Addr::to_socket_address() const {
    switch (m_version) {
        case V4:
            return boost::asio::ip::address_v4(m_v4.to_uint32());
        case V6: {
            boost::asio::ip::address_v6::bytes_type bytes;
            m_v6.to_bytes(bytes.data());
            return boost::asio::ip::address_v6(bytes, m_v6.scope_id());
        }
        default:
            throw ip_exception("address unspecified");
    }
}

Addr Addr::from_socket_address(const boost::asio::ip::address& address) {
    // Any address that is not V4 is read as V6.
    if (address.is_v4()) return Addr(IPv4::Addr::from_uint32(address.to_v4().to_uint()));
    const boost::asio::ip::address_v6 a6 = address.to_v6();
    const auto bytes = a6.to_bytes();
    return Addr(IPv6::Addr::from_bytes(bytes.data(), static_cast<uint32_t>(a6.scope_id())));
}

}  // namespace hxproxy::IP
