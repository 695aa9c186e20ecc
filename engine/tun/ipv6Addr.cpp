/*
 * Converts the 128-bit value to and from 16 network-order bytes, the form Boost.Asio uses for
 * parsing and printing, and converts between netmasks and prefix lengths. The scope id travels
 * beside the value through each conversion.
 */
#include "engine/tun/ipv6Addr.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "engine/tun/addrText.h"

namespace hxproxy::IPv6 {

Addr Addr::from_bytes(const uint8_t* bytes, uint32_t scopeId) {
    uint128_t v = 0;
    // The first byte ends up in the top 8 bits, so ::1 gives the value 1.
    for (int i = 0; i < 16; ++i) v = (v << 8) | bytes[i];
    return from_uint128(v, scopeId);
}

void Addr::to_bytes(uint8_t* bytes) const {
    uint128_t v = m_value;
    // Fills from the last byte backwards, taking the low 8 bits each time; this is the inverse of
    // from_bytes.
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
}

Addr Addr::from_string(const std::string& text, const std::string& title) {
    boost::system::error_code ec;
    boost::asio::ip::address_v6 a;
    if (addr_text::has_nul(text))
        ec = boost::asio::error::invalid_argument;
    else
        a = boost::asio::ip::make_address_v6(text, ec);
    if (ec) throw ipv6_exception(addr_text::parse_error(text, title, "v6", ec.message()));
    const auto bytes = a.to_bytes();
    return from_bytes(bytes.data(), static_cast<uint32_t>(a.scope_id()));
}

Addr Addr::netmask_from_prefix_len(unsigned prefixLen) {
    if (prefixLen > 128) throw ipv6_exception("bad prefix len");
    // Shifting a 128-bit value by 128 is undefined, so length 0 is returned directly as all zeros.
    if (prefixLen == 0) return Addr();
    // A length of 64 leaves the upper 64 bits set, that is ffff:ffff:ffff:ffff::.
    return from_uint128(~uint128_t(0) << (128 - prefixLen));
}

std::string Addr::to_string() const {
    boost::asio::ip::address_v6::bytes_type bytes;
    to_bytes(bytes.data());
    return boost::asio::ip::address_v6(bytes, m_scopeId).to_string();
}

unsigned Addr::prefix_len() const {
    // top is the highest bit. Leading ones are counted, and any one bit left after them makes the
    // mask malformed.
    const uint128_t top = uint128_t(1) << 127;
    unsigned len = 0;
    uint128_t v = m_value;
    while (len < 128 && (v & top)) {
        ++len;
        v <<= 1;
    }
    if (v != 0) throw ipv6_exception("malformed netmask");
    return len;
}

}  // namespace hxproxy::IPv6
