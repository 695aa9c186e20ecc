/*
 * Parses and prints IPv4 text through Boost.Asio and converts between netmasks and prefix lengths
 * on the 32-bit value.
 */
#include "engine/tun/ipv4Addr.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/tun/addrText.h"

namespace hxproxy::IPv4 {

Addr Addr::from_string(const std::string& text, const std::string& title) {
    boost::system::error_code ec;
    boost::asio::ip::address_v4 a;
    // An embedded NUL becomes an invalid-argument error, so it produces the same message form as a
    // parse failure.
    if (addr_text::has_nul(text))
        ec = boost::asio::error::invalid_argument;
    else
        a = boost::asio::ip::make_address_v4(text, ec);
    if (ec) throw ipv4_exception(addr_text::parse_error(text, title, "v4", ec.message()));
    return from_uint32(a.to_uint());
}

Addr Addr::netmask_from_prefix_len(unsigned prefixLen) {
    if (prefixLen > 32) throw ipv4_exception("bad prefix len");
    // Handled separately because shifting a 32-bit value by 32 is undefined.
    if (prefixLen == 0) return Addr();
    // A length of 24 shifts all-ones left by 8, giving 0xFFFFFF00, that is 255.255.255.0.
    return from_uint32(~uint32_t(0) << (32 - prefixLen));
}

std::string Addr::to_string() const {
    return boost::asio::ip::address_v4(m_value).to_string();
}

unsigned Addr::prefix_len() const {
    unsigned len = 0;
    uint32_t v = m_value;
    while (len < 32 && (v & 0x80000000u)) {
        ++len;
        v <<= 1;
    }
    if (v != 0) throw ipv4_exception("malformed netmask");
    return len;
}

}  // namespace hxproxy::IPv4
