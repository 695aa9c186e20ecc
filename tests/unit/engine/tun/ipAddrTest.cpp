/*
 * Exercises IP address parsing and formatting in the IPv4 and IPv6 wrappers and the unified
 * IP::Addr with its version checks, AddrMaskPair's address and netmask parsing,
 * parse_number_throw, and the deduplicating AddrList. Most checks compare exact exception texts
 * captured by what_of, because those texts are nested into other messages: AddrMaskPair, for
 * example, appends the inner ip or number error after the input text. kEinval keeps expectations
 * independent of the platform's wording for EINVAL.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>

#include "engine/tun/addrList.h"
#include "engine/tun/addrMaskPair.h"
#include "engine/tun/ipAddr.h"
#include "engine/tun/parseNumber.h"

namespace hxproxy {
namespace {

// The system's text for EINVAL, which the parsers append for malformed address text.
const std::string kEinval = std::strerror(EINVAL);

// Runs any callable and returns what() of the std::exception it throws, or "<no exception>" when
// nothing is thrown.
template <typename F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(IpAddr, ParsesBothFamiliesIpv6First) {
    // A "%5" suffix becomes the scope id, and the text parses as IPv6.
    const IP::Addr scoped = IP::Addr::from_string("fe80::1%5");
    ASSERT_TRUE(scoped.is_ipv6());
    EXPECT_EQ(scoped.as_ipv6().scope_id(), 5u);

    // An IPv4-mapped address stays IPv6 and prints back in mixed notation.
    const IP::Addr mapped = IP::Addr::from_string("::ffff:1.2.3.4");
    EXPECT_TRUE(mapped.is_ipv6());
    EXPECT_EQ(mapped.to_string(), "::ffff:1.2.3.4");

    const IP::Addr v4 = IP::Addr::from_string("10.1.2.3");
    ASSERT_TRUE(v4.is_ipv4());
    EXPECT_EQ(v4.as_ipv4().to_uint32(), 0x0A010203u);
    EXPECT_EQ(v4.to_string(), "10.1.2.3");
    // Output is compressed, so the run of zero groups becomes "::".
    EXPECT_EQ(IP::Addr::from_string("2001:db8:0:0:0:0:0:1").to_string(), "2001:db8::1");
    // A default-constructed address is unspecified and prints as "UNSPEC".
    EXPECT_EQ(IP::Addr().to_string(), "UNSPEC");
}

TEST(IpAddr, ParseErrorTexts) {
    struct Case {
        std::string text, title;
        // Requiring V4 or V6 rejects the other family with "wrong IP version", while malformed
        // text gets the EINVAL text; a non-empty title is inserted before the family word, and an
        // empty one adds nothing.
        IP::Addr::Version required;
        std::string expected;
    } cases[] = {
        {"10.0.0.1", "x", IP::Addr::V6,
         "ip_exception: error parsing x IPv6 address '10.0.0.1' : wrong IP version"},
        {"::1", "", IP::Addr::V4, "ip_exception: error parsing IPv4 address '::1' : wrong IP version"},
        {"10.0.0", "gw", IP::Addr::UNSPEC, "ip_exception: error parsing gw IP address '10.0.0' : " + kEinval},
        {"", "", IP::Addr::UNSPEC, "ip_exception: error parsing IP address '' : " + kEinval},
    };
    for (const auto& c : cases)
        EXPECT_EQ(what_of([&] { IP::Addr::from_string(c.text, c.title, c.required); }), c.expected) << c.text;

    // A NUL byte must not cut the text short into a valid address.
    const std::string withNul("1.2.3.4\0junk", 12);
    // The text holds a NUL right after a valid address; the parser must see all 12 bytes and fail
    // rather than accept 1.2.3.4.
    EXPECT_EQ(what_of([&] {
                  IP::Addr::from_string(withNul);
              }).rfind("ip_exception: error parsing IP address '1.2.3.4", 0),
              0u);
    // The family-specific parsers reject embedded NULs in the same way.
    EXPECT_THROW(IPv4::Addr::from_string(withNul), IPv4::ipv4_exception);
    EXPECT_THROW(IPv6::Addr::from_string(std::string("::1\0", 4)), IPv6::ipv6_exception);
    // Family-specific parsers report through their own exception type, which names the message
    // prefix.
    EXPECT_EQ(what_of([] { IPv4::Addr::from_string("10.0.0", "route-gateway"); }),
              "ipv4_exception: error parsing route-gateway IPv4 address '10.0.0' : " + kEinval);
    EXPECT_EQ(what_of([] { IPv6::Addr::from_string("1.2.3.4"); }),
              "ipv6_exception: error parsing IPv6 address '1.2.3.4' : " + kEinval);
}

TEST(IpAddr, VersionChecksAndUnspecified) {
    const IP::Addr v4 = IP::Addr::from_string("1.2.3.4");
    const IP::Addr v6 = IP::Addr::from_string("::1");
    const IP::Addr none;
    // Converting to the wrong family throws, & needs both operands of one version, and unspecified
    // operands fail with "address unspecified".
    EXPECT_EQ(what_of([&] { v4.as_ipv6(); }), "ip_exception: address is not IPv6");
    EXPECT_EQ(what_of([&] { v6.as_ipv4(); }), "ip_exception: address is not IPv4");
    EXPECT_EQ(what_of([&] { (void)(v4 & v6); }), "ip_exception: version inconsistency");
    EXPECT_EQ(what_of([&] { (void)(none & none); }), "ip_exception: address unspecified");
    EXPECT_EQ(what_of([&] { none.prefix_len(); }), "ip_exception: address unspecified");
    EXPECT_EQ(what_of([&] { IP::Addr::full_mask(IP::Addr::UNSPEC); }), "ip_exception: address unspecified");
    EXPECT_EQ(what_of([&] { IP::Addr::netmask_from_prefix_len(IP::Addr::UNSPEC, 8); }),
              "ip_exception: address unspecified");
    EXPECT_EQ(what_of([&] { none.to_socket_address(); }), "ip_exception: address unspecified");
    // Two unspecified addresses compare equal, while any real address differs from one.
    EXPECT_EQ(none, IP::Addr());
    EXPECT_NE(v4, none);
}

TEST(IpAddr, EqualityIncludesScope) {
    // The scope id takes part in equality, so %3 and %4 differ.
    EXPECT_EQ(IP::Addr::from_string("fe80::1%3"), IP::Addr::from_string("fe80::1%3"));
    EXPECT_NE(IP::Addr::from_string("fe80::1%3"), IP::Addr::from_string("fe80::1%4"));
    // The IPv4-compatible IPv6 form is a different address from plain IPv4 1.2.3.4.
    EXPECT_NE(IP::Addr::from_string("::1.2.3.4"), IP::Addr::from_string("1.2.3.4"));
}

TEST(IpAddr, NetmasksAndPrefixLengths) {
    EXPECT_EQ(IPv4::Addr::netmask_from_prefix_len(0).to_string(), "0.0.0.0");
    EXPECT_EQ(IPv4::Addr::netmask_from_prefix_len(32).to_string(), "255.255.255.255");
    // 20 bits give two full bytes plus the top four bits of the third byte (11110000 = 240).
    EXPECT_EQ(IPv4::Addr::netmask_from_prefix_len(20).to_string(), "255.255.240.0");
    EXPECT_EQ(what_of([] { IPv4::Addr::netmask_from_prefix_len(33); }), "ipv4_exception: bad prefix len");
    EXPECT_EQ(IPv6::Addr::netmask_from_prefix_len(0).to_string(), "::");
    EXPECT_EQ(IPv6::Addr::netmask_from_prefix_len(128).to_string(),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // 65 bits give four full groups plus the top bit of the fifth group, 0x8000.
    EXPECT_EQ(IPv6::Addr::netmask_from_prefix_len(65).to_string(), "ffff:ffff:ffff:ffff:8000::");
    EXPECT_EQ(what_of([] { IPv6::Addr::netmask_from_prefix_len(129); }), "ipv6_exception: bad prefix len");

    EXPECT_EQ(IP::Addr::from_string("0.0.0.0").prefix_len(), 0u);
    EXPECT_EQ(IP::Addr::from_string("255.255.255.255").prefix_len(), 32u);
    EXPECT_EQ(IP::Addr::from_string("255.255.255.0").prefix_len(), 24u);
    EXPECT_EQ(what_of([] { IP::Addr::from_string("255.255.0.255").prefix_len(); }),
              "ipv4_exception: malformed netmask");
    EXPECT_EQ(IP::Addr::from_string("ffff:ffff::").prefix_len(), 32u);
    EXPECT_EQ(IP::Addr::from_string("::").prefix_len(), 0u);
    // ffff::1 has a set bit after the zero run, so it is not a valid netmask.
    EXPECT_EQ(what_of([] { IP::Addr::from_string("ffff::1").prefix_len(); }),
              "ipv6_exception: malformed netmask");
    // full_mask is all ones for its family: 32 bits for V4, 128 for V6.
    EXPECT_EQ(IP::Addr::full_mask(IP::Addr::V4).to_string(), "255.255.255.255");
    EXPECT_EQ(IP::Addr::full_mask(IP::Addr::V6).prefix_len(), 128u);
}

TEST(IpAddr, Ipv6AndKeepsLeftScope) {
    const IP::Addr a = IP::Addr::from_string("fe80::1234:5678%7");
    const IP::Addr m = IP::Addr::from_string("ffff:ffff:ffff:ffff::%9");
    // & keeps the left operand's scope (7, not 9) and clears the low 64 bits, leaving fe80::.
    const IP::Addr r = a & m;
    EXPECT_EQ(r.as_ipv6().scope_id(), 7u);
    EXPECT_EQ(r.as_ipv6().to_uint128(), IP::Addr::from_string("fe80::").as_ipv6().to_uint128());
}

TEST(IpAddr, SocketAddressRoundTrip) {
    // Converting to a boost::asio address and back preserves the value, the scope id included.
    for (const char* text : {"192.168.1.20", "2001:db8::5", "fe80::1%5"}) {
        const IP::Addr a = IP::Addr::from_string(text);
        const boost::asio::ip::address s = a.to_socket_address();
        EXPECT_EQ(IP::Addr::from_socket_address(s), a) << text;
    }
    // to_bytes is in network order, so the first byte is 192.
    EXPECT_EQ(IP::Addr::from_string("192.168.1.20").to_socket_address().to_v4().to_bytes()[0], 192);
}

TEST(AddrMaskPair, AcceptedForms) {
    struct Case {
        // With no mask given, the netmask is the full host mask for the address's family; a
        // trailing "/" counts as no mask; a mask may be a netmask or a prefix length, either after
        // "/" or as the second argument.
        std::string addr, mask;
        std::string expected;  // addr/netmask
    } cases[] = {
        {"10.1.2.3", "", "10.1.2.3/255.255.255.255"},
        {"10.1.2.3/", "", "10.1.2.3/255.255.255.255"},
        {"10.0.0.0/255.255.0.0", "", "10.0.0.0/255.255.0.0"},
        {"10.0.0.0/8", "", "10.0.0.0/255.0.0.0"},
        {"10.0.0.0", "255.0.0.0", "10.0.0.0/255.0.0.0"},
        {"10.0.0.0", "8", "10.0.0.0/255.0.0.0"},
        {"fd00::/8", "", "fd00::/ff00::"},
        {"fd00::1", "", "fd00::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        const IP::AddrMaskPair p = IP::AddrMaskPair::from_string(c.addr, c.mask, "t");
        EXPECT_EQ(p.to_string(), c.expected) << c.addr << " " << c.mask;
        // Whatever the form, netmask always has the same version as addr.
        EXPECT_EQ(p.addr.version(), p.netmask.version());
    }
    EXPECT_EQ(IP::AddrMaskPair::from_string("10.0.0.0/255.255.0.0").netmask.prefix_len(), 16u);
}

TEST(AddrMaskPair, ErrorTexts) {
    // Every error starts with this prefix, followed by the quoted title, the input and the inner
    // exception text.
    const std::string pre = "addr_pair_mask_parse_error: AddrMaskPair parse error ";
    // One-text form: the message shows the text as given.
    struct Case {
        std::string text, title, expected;
    } cases[] = {
        {"10.0.0.1/33", "route", pre + "'route': 10.0.0.1/33 : ipv4_exception: bad prefix len"},
        {"10.0.0.0/255.0.255.0", "", pre + "'': 10.0.0.0/255.0.255.0 : ipv4_exception: malformed netmask"},
        {"10.0.0.0/8/9", "r", pre + "'r': 10.0.0.0/8/9 : addr_pair_string_error"},
        {"10.0.0.0/ff00::", "r", pre + "'r': 10.0.0.0/ff00:: : ip_exception: version inconsistency"},
        {"10.0.0.0/99999999999", "r",
         pre + "'r': 10.0.0.0/99999999999 : number_parse_exception: prefix length"},
        {"x", "ifc", pre + "'ifc': x : ip_exception: error parsing ifc IP address 'x' : " + kEinval},
    };
    for (const auto& c : cases)
        EXPECT_EQ(what_of([&] { IP::AddrMaskPair::from_string(c.text, c.title); }), c.expected) << c.text;

    // Two-text form: address "/" mask, also when the mask text is empty.
    EXPECT_EQ(what_of([] { IP::AddrMaskPair::from_string("10.0.0.0", "net_gateway", "route"); }),
              pre +
                  "'route': 10.0.0.0/net_gateway : ip_exception: error parsing IP address 'net_gateway' : " +
                  kEinval);
    EXPECT_EQ(
        what_of([] { IP::AddrMaskPair::from_string("bogus", "", "ifconfig"); }),
        pre + "'ifconfig': bogus/ : ip_exception: error parsing ifconfig IP address 'bogus' : " + kEinval);
    EXPECT_EQ(what_of([] { IP::AddrMaskPair::from_string("10.0.0.0/8", "255.0.0.0", "r"); }),
              pre + "'r': 10.0.0.0/8/255.0.0.0 : ip_exception: error parsing r IP address '10.0.0.0/8' : " +
                  kEinval);
}

TEST(AddrMaskPair, StringPair) {
    // StringPair holds at most two parts joined by "/"; a third push throws and leaves the size at
    // 2.
    IP::AddrMaskPair::StringPair p;
    EXPECT_EQ(p.to_string(), "");
    p.push_back("a");
    EXPECT_EQ(p.to_string(), "a");
    p.push_back("b");
    EXPECT_EQ(p.to_string(), "a/b");
    EXPECT_THROW(p.push_back("c"), IP::AddrMaskPair::StringPair::addr_pair_string_error);
    EXPECT_EQ(p.size(), 2u);
}

// Only plain decimal digits that fit in 32 bits are accepted: 4294967295 passes and 4294967296
// overflows; empty text, signs, whitespace and trailing letters fail; the message is the exception
// name plus the caller's field name.
TEST(ParseNumber, Cases) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0},           {"42", true, 42},          {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"99999999999", false, 0}, {"", false, 0},
        {"12a", false, 0},        {"-1", false, 0},          {"+1", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(parse_number_throw(c.text, "n"), c.value) << c.text;
        } else {
            EXPECT_EQ(what_of([&] { parse_number_throw(c.text, "prefix length"); }),
                      "number_parse_exception: prefix length")
                << c.text;
        }
    }
}

TEST(AddrList, KeepsDistinctAddressesInOrder) {
    IP::AddrList::Ptr list(new IP::AddrList);
    list->add(IP::Addr::from_string("1.1.1.1"));
    list->add(IP::Addr::from_string("::1"));
    list->add(IP::Addr::from_string("1.1.1.1"));
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].to_string(), "::1");
    IP::AddrList::Ptr other = list;
    EXPECT_EQ(list.use_count(), 2);
}

}  // namespace
}  // namespace hxproxy
