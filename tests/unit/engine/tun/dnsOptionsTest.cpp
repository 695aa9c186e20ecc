/*
 * Checks how DnsOptions turns comma-separated "dns ..." option text into per-priority server
 * records and search domains, and the exact option_error texts it raises. Every test goes through
 * parse, which builds an OptionList from the text and hands it to the DnsOptions constructor, so
 * parsing and validation both happen during construction. error_of turns a thrown exception into
 * its what() text so that expected messages can be compared as plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/tun/dnsOptions.h"

namespace hxproxy {
namespace {

// Returns the fully built options; any rejection surfaces as an exception thrown from the
// constructor, not as a status value.
DnsOptions parse(const std::string& text) {
    return DnsOptions(OptionList::parse_csv_static(text));
}

// Returns what() of the std::exception thrown, or the sentinel "<no exception>", so input that
// unexpectedly parses fails as a readable string mismatch inside the case loop.
std::string error_of(const std::string& text) {
    try {
        parse(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(DnsOptions, Addresses) {
    // One address fills only its own family's slot: the IPv4 address is set with port 0, and the
    // IPv6 slot stays all zeros.
    const DnsOptions a = parse("dns server 1 address 10.8.0.1");
    ASSERT_EQ(a.servers.count(1), 1u);
    EXPECT_EQ(a.servers.at(1).address4.to_string(), "10.8.0.1");
    EXPECT_EQ(a.servers.at(1).port4, 0u);
    EXPECT_TRUE(a.servers.at(1).address6.all_zeros());

    // Mixed families fill both slots at once; the IPv6 address needs brackets to carry a port
    // (853), while IPv4 takes plain host:port (53).
    const DnsOptions b = parse("dns server 1 address [fd00::1]:853 10.8.0.1:53");
    const DnsServer& s = b.servers.at(1);
    EXPECT_EQ(s.address6.to_string(), "fd00::1");
    EXPECT_EQ(s.port6, 853u);
    EXPECT_EQ(s.address4.to_string(), "10.8.0.1");
    EXPECT_EQ(s.port4, 53u);

    const DnsOptions c = parse("dns server 1 address ::1");
    EXPECT_EQ(c.servers.at(1).address6.to_string(), "::1");
    EXPECT_EQ(c.servers.at(1).port6, 0u);

    const DnsOptions d = parse("dns server 1 address 10.0.0.1:53 10.0.0.2");
    EXPECT_EQ(d.servers.at(1).address4.to_string(), "10.0.0.2");
    EXPECT_EQ(d.servers.at(1).port4, 0u);
}

TEST(DnsOptions, ServersAndFields) {
    // Settings for one server may be spread over several items in any order and are merged by
    // priority; repeated search-domains items accumulate in order.
    const DnsOptions o = parse(
        "dns server 0 address 10.0.0.1,dns server -5 address 10.0.0.2,dns server 0 resolve-domains a.com "
        "b.com,"
        "dns server 0 dnssec optional,dns server 0 transport DoT,dns server 0 sni dns.example,"
        "dns server -5 exclude-domains c.com,dns server -5 transport DoH,dns server -5 dnssec no,"
        "dns search-domains x.example y.example,dns search-domains z.example");
    ASSERT_EQ(o.servers.size(), 2u);
    // servers is ordered by priority, so -5 comes before 0.
    EXPECT_EQ(o.servers.begin()->first, -5);
    const DnsServer& s0 = o.servers.at(0);
    EXPECT_EQ(s0.domain_type, DnsServer::DOMAINS_RESOLVE);
    EXPECT_EQ(s0.domains, (std::vector<std::string>{"a.com", "b.com"}));
    EXPECT_EQ(s0.dnssec, DnsServer::SECURITY_OPTIONAL);
    EXPECT_EQ(s0.transport, DnsServer::TRANSPORT_TLS);
    EXPECT_EQ(s0.sni, "dns.example");
    const DnsServer& s5 = o.servers.at(-5);
    EXPECT_EQ(s5.domain_type, DnsServer::DOMAINS_EXCLUDE);
    EXPECT_EQ(s5.transport, DnsServer::TRANSPORT_HTTPS);
    EXPECT_EQ(s5.dnssec, DnsServer::SECURITY_NO);
    EXPECT_EQ(o.search_domains, (std::vector<std::string>{"x.example", "y.example", "z.example"}));
    // Empty text is accepted and yields no servers.
    EXPECT_TRUE(parse("").servers.empty());
}

TEST(DnsOptions, Errors) {
    const std::string pre = "option_error: ";
    // Covered: an unknown keyword or a missing argument; priorities 128, 12345 and -129 or
    // non-integer text (while -5 and 0 are accepted); a bracketed IPv6 address without a port;
    // port 0; a third address; resolve- and exclude-domains mixed in either order; 'Yes' and 'doh'
    // rejected where 'DoH' is accepted; and a server that ends up without an address.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"dns search-domains",
         pre + "dns option unknown or invalid number of parameters [dns] [search-domains]"},
        {"dns server 1", pre + "dns option unknown or invalid number of parameters [dns] [server] [1]"},
        {"dns servers 1 address 10.0.0.1",
         pre + "dns option unknown or invalid number of parameters [dns] [servers] [1] [address] [10.0.0.1]"},
        {"dns server 128 address 10.0.0.1", pre + "dns server priority '128' invalid"},
        {"dns server 12345 address 10.0.0.1", pre + "dns server priority '12345' invalid"},
        {"dns server -129 address 10.0.0.1", pre + "dns server priority '-129' invalid"},
        {"dns server 1x address 10.0.0.1", pre + "dns server priority '1x' invalid"},
        {"dns server \"\" address 10.0.0.1", pre + "dns server priority '' invalid"},
        {"dns server 1 address [fd00::1]", pre + "dns server 1 invalid address: [fd00::1]"},
        {"dns server 1 address 10.0.0.1:0", pre + "dns server 1 invalid address: 10.0.0.1:0"},
        {"dns server 1 address 1.1.1.1 2.2.2.2 3.3.3.3",
         pre + "dns server 1 option 'address' unknown or too many parameters"},
        {"dns server 1 resolve-domains a.com,dns server 1 exclude-domains b.com",
         pre + "dns server 1 cannot use exclude-domains and resolve-domains together"},
        {"dns server 1 exclude-domains a.com,dns server 1 resolve-domains b.com",
         pre + "dns server 1 cannot use resolve-domains and exclude-domains together"},
        {"dns server 1 address 1.1.1.1,dns server 1 dnssec Yes",
         pre + "dns server 1 dnssec setting 'Yes' invalid"},
        {"dns server 1 address 1.1.1.1,dns server 1 transport doh",
         pre + "dns server 1 transport 'doh' invalid"},
        {"dns server 1 address 1.1.1.1,dns server 1 sni a b",
         pre + "dns server 1 option 'sni' unknown or too many parameters"},
        {"dns server 1 address 1.1.1.1,dns server 1 colour red",
         pre + "dns server 1 option 'colour' unknown or too many parameters"},
        {"dns server 2 sni x,dns server 2 transport plain",
         pre + "dns server 2 does not have an address assigned"},
        {"dns server - address 10.0.0.1,dns server 3 dnssec yes",
         pre + "dns server 3 does not have an address assigned"},
    };
    // Each case must match the full message; streaming c.text names the failing input in the
    // report.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
    // A bad address is the address parser's own error.
    EXPECT_EQ(
        error_of("dns server 1 address nowhere").rfind("ip_exception: error parsing IP address 'nowhere'", 0),
        0u);
    // A lone "-" is priority 0.
    EXPECT_EQ(parse("dns server - address 10.0.0.1").servers.count(0), 1u);
}

}  // namespace
}  // namespace hxproxy
