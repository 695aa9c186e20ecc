/*
 * Tests for TunProp::configure_builder, which reads an option list (built from comma-separated
 * text by OptionList::parse_csv_static) together with a Config, a server address and a quiet flag.
 * From these it drives a tun builder's setter calls and fills a State with the chosen addresses,
 * gateways and MTU. TestBuilder extends the capture so a test can make chosen setters fail and can
 * supply local networks. The TunPropTest fixture routes the log into `lines`, which lets each test
 * tell fatal problems, thrown out of configure_builder, from per-option problems that are logged
 * and skipped. Every configure call builds a fresh builder and State, so several calls in one test
 * stay independent.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/common/publicDns.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/client/tunProp.h"
#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy {
namespace {

// The settings the engine's tun input gives the tun properties.
TunProp::Config tun_input_config() {
    // mtu_max 0 matters in the Mtu test: with it, a pushed tun-mtu is ignored and set_mtu is never
    // called, while without tun-mtu the builder gets this 1500.
    TunProp::Config c;
    c.session_name = "just for the test";
    c.mtu = 1500;
    c.mtu_max = 0;
    c.layer = Layer(Layer::OSI_LAYER_3);
    return c;
}

// The option text the tun input writes for the default tun settings.
std::string default_tun_input_text(const std::string& dns) {
    return "dhcp-option DNS " + dns +
           ",route-gateway 10.10.10.1,topology subnet,ifconfig 10.10.10.2 255.255.255.0,peer-id 12014848,"
           "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,route "
           "16.0.0.0/4,"
           "route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1";
}

// A capture that can refuse chosen calls and offer local networks.
class TestBuilder : public TunBuilderCapture {
public:
    // Keys checked by the overrides below: "layer", "reroute", "dns", "route", "address", "mtu",
    // "proxy_http", "session". A present key makes that setter return false without calling the
    // base capture, so nothing is recorded for it.
    std::set<std::string> refuse;
    std::vector<std::string> local4, local6;
    // Counts set_mtu attempts, refused ones included, so a test can tell "never called" apart from
    // "called".
    int mtuCalls = 0;

    bool tun_builder_set_layer(int v) override {
        return !refuse.count("layer") && TunBuilderCapture::tun_builder_set_layer(v);
    }
    bool tun_builder_reroute_gw(bool a, bool b, unsigned f) override {
        return !refuse.count("reroute") && TunBuilderCapture::tun_builder_reroute_gw(a, b, f);
    }
    bool tun_builder_add_dns_server(const std::string& a, bool v6) override {
        return !refuse.count("dns") && TunBuilderCapture::tun_builder_add_dns_server(a, v6);
    }
    bool tun_builder_add_route(const std::string& a, int p, int m, bool v6) override {
        return !refuse.count("route") && TunBuilderCapture::tun_builder_add_route(a, p, m, v6);
    }
    bool tun_builder_add_address(const std::string& a, int p, const std::string& g, bool v6,
                                 bool n30) override {
        return !refuse.count("address") && TunBuilderCapture::tun_builder_add_address(a, p, g, v6, n30);
    }
    bool tun_builder_set_mtu(int m) override {
        ++mtuCalls;
        return !refuse.count("mtu") && TunBuilderCapture::tun_builder_set_mtu(m);
    }
    bool tun_builder_set_proxy_http(const std::string& h, int p) override {
        return !refuse.count("proxy_http") && TunBuilderCapture::tun_builder_set_proxy_http(h, p);
    }
    bool tun_builder_set_session_name(const std::string& n) override {
        return !refuse.count("session") && TunBuilderCapture::tun_builder_set_session_name(n);
    }
    // Returns the vectors the fixture copied in, so tests control which local networks TunProp
    // sees.
    std::vector<std::string> tun_builder_local_networks(bool ipv6) override { return ipv6 ? local6 : local4; }
};

class TunPropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shutting down first clears any sink left by an earlier test. The sink captures this, so
        // TearDown must shut the log down before the fixture is destroyed.
        Singleton<NuvixLog>::instance()->shutdown();
        Singleton<NuvixLog>::instance()->init([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { Singleton<NuvixLog>::instance()->shutdown(); }

    // Configures a fresh builder; returns what() of an escaping exception.
    std::string configure(const std::string& text, const TunProp::Config& config = tun_input_config(),
                          bool quiet = false, const IP::Addr& server = IP::Addr()) {
        // refuse, local4 and local6 are copied here, so a test must set them before calling
        // configure. A return of "" means nothing was thrown; messages carry their exception-type
        // prefix, such as "tun_prop_error: ".
        builder = TestBuilderPtr(new TestBuilder);
        builder->refuse = refuse;
        builder->local4 = local4;
        builder->local6 = local6;
        state = TunProp::State::Ptr(new TunProp::State);
        try {
            TunProp::configure_builder(builder.get(), state.get(), OptionList::parse_csv_static(text), config,
                                       server, quiet);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    bool logged(const std::string& text) const {
        // Substring match against every logged line, so a test can check a prefix or suffix of a
        // long message.
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Renders each Route through Route::to_string so whole lists can be compared as strings.
    std::vector<std::string> routes(const std::vector<TunBuilderCapture::Route>& list) const {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.to_string());
        return out;
    }

    using TestBuilderPtr = RCPtr<TestBuilder>;
    TestBuilderPtr builder;
    TunProp::State::Ptr state;
    std::set<std::string> refuse;
    std::vector<std::string> local4, local6;
    std::vector<std::string> lines;
};

TEST_F(TunPropTest, DefaultTunInputOptions) {
    // A client of no product line: the domestic resolver.
    const std::string dns = getPublicDnsServer(std::string());
    const std::string text = default_tun_input_text(dns);
    const IP::Addr server = IP::Addr::from_string("10.10.10.2");
    ASSERT_EQ(configure(text, tun_input_config(), false, server), "");
    const std::string expected =
        "Session Name: just for the test\n"
        "Layer: OSI_LAYER_3\n"
        "MTU: 1500\n"
        "Remote Address: 10.10.10.2\n"
        "Tunnel Addresses:\n"
        "  10.10.10.2/24 -> 10.10.10.1\n"
        "Reroute Gateway: IPv4=0 IPv6=0 flags=0x100\n"
        "Block IPv6: no\n"
        "Add Routes:\n"
        "  6.6.6.6/32\n"
        "  1.0.0.0/8\n"
        "  2.0.0.0/7\n"
        "  4.0.0.0/6\n"
        "  8.0.0.0/5\n"
        "  16.0.0.0/4\n"
        "  32.0.0.0/3\n"
        "  64.0.0.0/2\n"
        "  128.0.0.0/1\n"
        "Exclude Routes:\n"
        "DNS Servers:\n"
        "  " +
        dns +
        "\n"
        "Search Domains:\n";
    EXPECT_EQ(builder->to_string(), expected);
    EXPECT_EQ(builder->ipv4_address_index, 0);
    EXPECT_EQ(state->ipv4_address.to_string(), "10.10.10.2");
    EXPECT_EQ(state->ipv4_gateway.to_string(), "10.10.10.1");
    EXPECT_TRUE(state->ipv6_address.unspecified());
    // The builder got MTU 1500 from the Config, but State's mtu stays 0 because no tun-mtu was
    // pushed.
    EXPECT_EQ(state->mtu, 0);
    EXPECT_TRUE(lines.empty());

    // The persisted-device check: a quiet second run gives the same text.
    TunBuilderCapture::Ptr again(new TunBuilderCapture);
    // A null State is accepted, and quiet mode produces the same text, so the result depends only
    // on the options, Config and server address.
    TunProp::configure_builder(again.get(), nullptr, OptionList::parse_csv_static(text), tun_input_config(),
                               server, true);
    EXPECT_EQ(again->to_string(), expected);

    // The option list written back as text parses to the same list.
    const OptionList list = OptionList::parse_csv_static(text);
    std::string rebuilt;
    // Joins options with commas and their arguments with spaces. This rebuilds the input exactly
    // because no argument here contains a space or comma.
    for (const Option& o : list) {
        if (!rebuilt.empty()) rebuilt += ',';
        for (size_t i = 0; i < o.size(); ++i) rebuilt += (i ? " " : "") + o.ref(i);
    }
    EXPECT_EQ(rebuilt, text);
    const OptionList reparsed = OptionList::parse_csv_static(rebuilt);
    ASSERT_EQ(reparsed.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(reparsed[i], list[i]);
}

TEST_F(TunPropTest, ThrownErrors) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"route 1.0.0.0/8", "tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified"},
        {"topology p2p,ifconfig 10.8.0.2 10.8.0.1",
         "option_error: only topology 'subnet' and 'net30' supported"},
        {"topology", "option_error: option 'topology' must have at least 1 arguments"},
        {"ifconfig 10.8.0.2 10.8.0.6",
         "tun_prop_error: ifconfig addresses are not in the same /30 subnet (topology net30)"},
        {"ifconfig 10.8.0.2", "option_error: option 'ifconfig' must have at least 2 arguments"},
        {"ifconfig fd00::2 fd00::1", "tun_prop_error: ifconfig address is not IPv4 (topology net30)"},
        {"topology subnet,ifconfig fd00::2/64",
         "tun_prop_error: ifconfig address is not IPv4 (topology subnet)"},
        {"topology subnet,ifconfig 10.8.0.2/33",
         "addr_pair_mask_parse_error: AddrMaskPair parse error 'ifconfig': 10.8.0.2/33/ : ipv4_exception: "
         "bad prefix len"},
        {"topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway fd00::1",
         "tun_prop_error: route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 "
         "directive)"},
        {"ifconfig-ipv6 10.0.0.1/24", "tun_prop_error: ifconfig-ipv6 address is not IPv6"},
        {"ifconfig-ipv6 fd00::2/64 10.0.0.1", "tun_prop_error: ifconfig-ipv6 gateway is not IPv6"},
        {"ifconfig 10.8.0.2 10.8.0.1,tun-mtu 67", "option_error: tun-mtu parse/range issue"},
        {"ifconfig 10.8.0.2 10.8.0.1,tun-mtu 65536", "option_error: tun-mtu parse/range issue"},
        {"ifconfig 10.8.0.2 10.8.0.1,tun-mtu 1e3", "option_error: tun-mtu parse/range issue"},
        {"ifconfig 10.8.0.2 10.8.0.1,tun-mtu 12345678901234567",
         "option_error: option 'tun-mtu' is too long"},
        {"ifconfig 10.8.0.2 10.8.0.1,dns server 1 sni x",
         "option_error: dns server 1 does not have an address assigned"},
    };
    for (const auto& c : cases) EXPECT_EQ(configure(c.text), c.expected) << c.text;
    TunProp::Config layer2 = tun_input_config();
    layer2.layer = Layer(Layer::OSI_LAYER_2);
    // With a layer-2 Config, a missing ifconfig is not an error, and the Config's layer still
    // reaches the builder.
    EXPECT_EQ(configure("route 1.0.0.0/8", layer2), "");
    EXPECT_EQ(builder->layer.str(), std::string("OSI_LAYER_2"));
    TunProp::Config badLayer = tun_input_config();
    badLayer.layer = Layer(static_cast<Layer::Type>(3));
    // An invalid Layer::Type in the Config makes configure_builder throw Layer's own error.
    EXPECT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1", badLayer), "Layer: unrecognized layer type");
}

TEST_F(TunPropTest, Addresses) {
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1"), "");
    EXPECT_EQ(routes(builder->tunnel_addresses), std::vector<std::string>{"10.8.0.2/30 -> 10.8.0.1 [net30]"});
    EXPECT_EQ(state->ipv4_gateway.to_string(), "10.8.0.1");

    ASSERT_EQ(configure("topology subnet,ifconfig 10.8.0.2/24"), "");
    // In subnet form without route-gateway the gateway prints as "UNSPEC".
    EXPECT_EQ(routes(builder->tunnel_addresses), std::vector<std::string>{"10.8.0.2/24 -> UNSPEC"});

    ASSERT_EQ(configure("topology net30,topology subnet,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.0.0,"
                        "ifconfig-ipv6 fd00::2/64 fd00::1"),
              "");
    EXPECT_EQ(routes(builder->tunnel_addresses),
              (std::vector<std::string>{"10.8.0.2/16 -> 10.8.0.1", "fd00::2/64 -> fd00::1 [IPv6]"}));
    EXPECT_EQ(state->ipv6_address.to_string(), "fd00::2");
    EXPECT_EQ(state->ipv6_gateway.to_string(), "fd00::1");
    EXPECT_EQ(builder->ipv6_address_index, 1);
}

TEST_F(TunPropTest, RoutesAreCheckedOneByOne) {
    const std::string text =
        "ifconfig 10.8.0.2 10.8.0.1,"
        "route 10.0.0.1 255.0.0.0,"
        "route 10.0.0.0 255.0.0.0 net_gateway,"
        "route 11.0.0.0 255.0.0.0 gateway,"
        "route 12.0.0.0/8 net_gateway,"
        "route 13.0.0.0 255.0.0.0 vpn_gateway -1,"
        "route 14.0.0.0 255.0.0.0 vpn_gateway 1000001,"
        "route 15.0.0.0 255.255.0.0 vpn_gateway 7,"
        "route fd00::/8,"
        "route-ipv6 fd00::/8,"
        "route 0.0.0.0/4294967296,"
        "route 16.0.0.0 255.0.0.0 vpn_gateway 4294967295";
    ASSERT_EQ(configure(text), "");
    EXPECT_EQ(routes(builder->add_routes),
              (std::vector<std::string>{"13.0.0.0/8", "15.0.0.0/16 [METRIC=7]"}));
    EXPECT_EQ(routes(builder->exclude_routes), std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(
        logged("exception parsing IPv4 route: [route] [10.0.0.1] [255.0.0.0]:tun_prop_error: route is not "
               "canonical"));
    EXPECT_TRUE(
        logged("exception parsing IPv4 route: [route] [11.0.0.0] [255.0.0.0] [gateway]:tun_prop_route_error: "
               "route destinations other than vpn_gateway or net_gateway are not supported"));
    EXPECT_TRUE(logged(
        "exception parsing IPv4 route: [route] [12.0.0.0/8] [net_gateway]:addr_pair_mask_parse_error:"));
    EXPECT_TRUE(logged("[1000001]:option_error: option 'route'[4] must be in the range [0,1000000]"));
    EXPECT_TRUE(logged("exception parsing IPv4 route: [route] [fd00::/8]:tun_prop_error: route is not IPv4"));
    // Oversized numbers are refused, not wrapped into a default route or "no metric".
    EXPECT_TRUE(
        logged("[route] [0.0.0.0/4294967296]:addr_pair_mask_parse_error: AddrMaskPair parse error 'route': "
               "0.0.0.0/4294967296/ : number_parse_exception: prefix length"));
    EXPECT_TRUE(
        logged("[4294967295]:option_error: option 'route'[4] must be in the range [-2147483648,2147483647]"));
    // One line for each of the seven rejected routes, confirming the skipped route-ipv6 added no
    // log line.
    EXPECT_EQ(lines.size(), 7u);

    // With only an IPv6 address, the IPv4 route is dropped. The net_gateway route with metric 3
    // becomes an exclusion carrying METRIC=3, and a route-ipv6 with an IPv4 address or with host
    // bits set is logged.
    ASSERT_EQ(configure("ifconfig-ipv6 fd00::2/64,route 1.0.0.0/8,route-ipv6 fd01::/16,route-ipv6 fd02::/16 "
                        "net_gateway 3,"
                        "route-ipv6 1.0.0.0/8,route-ipv6 fd03::1/16"),
              "");
    EXPECT_EQ(routes(builder->add_routes), std::vector<std::string>{"fd01::/16 [IPv6]"});
    EXPECT_EQ(routes(builder->exclude_routes), std::vector<std::string>{"fd02::/16 [METRIC=3] [IPv6]"});
    EXPECT_TRUE(logged("[route-ipv6] [1.0.0.0/8]:tun_prop_error: route is not IPv6"));
    EXPECT_TRUE(logged(
        "exception parsing IPv6 route: [route-ipv6] [fd03::1/16]:tun_prop_error: route is not canonical"));
}

TEST_F(TunPropTest, RedirectFlags) {
    // Expected flag values are taken as the code produces them. ipv6 stays false in every case
    // because no ifconfig-ipv6 is given, and the unknown word "unknown" does not make configure
    // fail.
    struct Case {
        std::string options;
        unsigned flags;
        bool v4;
    } cases[] = {
        {"", 0x100, false},
        {"redirect-gateway def1 bypass-dhcp", 0x133, true},
        {"redirect-gateway def1 bypass-dhcp !ipv4", 0x33, false},
        {"redirect-private", 0x101, false},
        {"redirect-gateway,redirect-private local", 0x105, false},
        {"redirect-gateway autolocal bypass-dns block-local ipv6 unknown", 0x3cb, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1," + c.options), "") << c.options;
        EXPECT_EQ(builder->reroute_gw.flags, c.flags) << c.options;
        EXPECT_EQ(builder->reroute_gw.ipv4, c.v4) << c.options;
        EXPECT_FALSE(builder->reroute_gw.ipv6) << c.options;
    }
    // With only an IPv6 address, "redirect-gateway ipv6" sets the ipv6 reroute and leaves ipv4
    // false.
    ASSERT_EQ(configure("ifconfig-ipv6 fd00::2/64,redirect-gateway ipv6"), "");
    EXPECT_TRUE(builder->reroute_gw.ipv6);
    EXPECT_FALSE(builder->reroute_gw.ipv4);
}

TEST_F(TunPropTest, DhcpOptions) {
    // The quoted DOMAIN argument is split into separate domains. The PROXY_HTTP with port 0 is
    // logged and skipped, so the later one with port 3128 is kept. The IPv6 WINS address, the
    // unknown FOO, "DNS" without an address and a bare dhcp-option each add one log line, five in
    // all.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,dhcp-option DNS 10.0.0.1,dhcp-option DNS6 fd00::53,"
                        "dhcp-option DOMAIN a.example \"b.example c.example\",dhcp-option "
                        "ADAPTER_DOMAIN_SUFFIX s.example,"
                        "dhcp-option PROXY_BYPASS h1 h2,dhcp-option PROXY_HTTP proxy 0,dhcp-option FOO,"
                        "dhcp-option PROXY_HTTP proxy 3128,dhcp-option PROXY_HTTPS sproxy 3129,"
                        "dhcp-option PROXY_AUTO_CONFIG_URL http://p/a.pac,dhcp-option WINS 10.0.0.9,"
                        "dhcp-option WINS fd00::9,dhcp-option DNS,dhcp-option"),
              "");
    ASSERT_EQ(builder->dns_servers.size(), 2u);
    EXPECT_EQ(builder->dns_servers[0].to_string(), "10.0.0.1");
    EXPECT_EQ(builder->dns_servers[1].to_string(), "fd00::53 [IPv6]");
    EXPECT_EQ(builder->search_domains, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(builder->adapter_domain_suffix, "s.example");
    EXPECT_EQ(builder->proxy_bypass, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(builder->http_proxy.to_string(), "proxy 3128");
    EXPECT_EQ(builder->https_proxy.to_string(), "sproxy 3129");
    EXPECT_EQ(builder->proxy_auto_config_url, "http://p/a.pac");
    EXPECT_EQ(builder->wins_servers, std::vector<std::string>{"10.0.0.9"});
    EXPECT_TRUE(
        logged("exception parsing dhcp-option: [dhcp-option] [PROXY_HTTP] [proxy] [0]:host_port_error: bad "
               "PROXY_HTTP port number: 0"));
    EXPECT_TRUE(logged("Unknown pushed DHCP option: [dhcp-option] [FOO]"));
    EXPECT_TRUE(logged("[WINS] [fd00::9]:tun_prop_dhcp_option_error: WINS addresses must be IPv4"));
    EXPECT_TRUE(
        logged("[dhcp-option] [DNS]:option_error: option 'dhcp-option' must have exactly 3 arguments"));
    EXPECT_TRUE(
        logged("exception parsing dhcp-option: [dhcp-option]:option_error: option 'dhcp-option' must have at "
               "least 1 arguments"));
    EXPECT_EQ(lines.size(), 5u);
}

TEST_F(TunPropTest, DnsDirectivesTakePrecedence) {
    // Servers are ordered by priority (1 before 2) rather than by text order, and one server's
    // addresses keep their given order. When dns directives are present, dhcp-option DNS and
    // DOMAIN are logged as unknown and ignored.
    ASSERT_EQ(
        configure(
            "ifconfig 10.8.0.2 10.8.0.1,dns server 2 address 10.0.0.2,dns server 1 address 10.0.0.1 fd00::1,"
            "dns search-domains d.example,dhcp-option DNS 10.9.9.9,dhcp-option DOMAIN x.example"),
        "");
    std::vector<std::string> dns;
    for (const auto& s : builder->dns_servers) dns.push_back(s.to_string());
    EXPECT_EQ(dns, (std::vector<std::string>{"10.0.0.1", "fd00::1 [IPv6]", "10.0.0.2"}));
    EXPECT_EQ(builder->search_domains, std::vector<std::string>{"d.example"});
    EXPECT_TRUE(logged("Unknown pushed DHCP option: [dhcp-option] [DNS] [10.9.9.9]"));
    EXPECT_TRUE(logged("Unknown pushed DHCP option: [dhcp-option] [DOMAIN] [x.example]"));
}

TEST_F(TunPropTest, FallbackDns) {
    TunProp::Config c = tun_input_config();
    c.google_dns_fallback = true;
    // The two fallback servers are added only with redirect-gateway def1 and no pushed DNS, as the
    // next two configure calls show. A refused add_dns_server here is fatal, unlike the logged
    // refusal for dhcp-option DNS in BuilderRefusals.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,redirect-gateway def1", c), "");
    ASSERT_EQ(builder->dns_servers.size(), 2u);
    EXPECT_EQ(builder->dns_servers[0].address, "8.8.8.8");
    EXPECT_EQ(builder->dns_servers[1].address, "8.8.4.4");
    EXPECT_TRUE(logged("Google DNS fallback enabled"));

    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,redirect-gateway def1,dhcp-option DNS 10.0.0.1", c), "");
    EXPECT_EQ(builder->dns_servers.size(), 1u);
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1", c), "");
    EXPECT_TRUE(builder->dns_servers.empty());

    refuse = {"dns"};
    EXPECT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,redirect-gateway def1", c),
              "tun_prop_dhcp_option_error: tun_builder_add_dns_server failed for Google DNS");
}

TEST_F(TunPropTest, Mtu) {
    // With mtu_max 0 a pushed tun-mtu is ignored entirely: set_mtu is never called and the
    // builder's MTU stays 0.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,tun-mtu 1400"), "");
    EXPECT_EQ(builder->mtu, 0);
    EXPECT_EQ(builder->mtuCalls, 0);
    EXPECT_EQ(state->mtu, 0);

    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1"), "");
    EXPECT_EQ(builder->mtu, 1500);

    TunProp::Config c = tun_input_config();
    c.mtu_max = 9000;
    // The result is 1400 rather than the 9000 cap, and State records it. With tun-mtu 9500 alone,
    // the value is clamped to mtu_max, giving 9000.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,tun-mtu 9500,tun-mtu 1400", c), "");
    EXPECT_EQ(builder->mtu, 1400);
    EXPECT_EQ(state->mtu, 1400);
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,tun-mtu 9500", c), "");
    EXPECT_EQ(builder->mtu, 9000);
}

TEST_F(TunPropTest, RouteMetric) {
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,route-metric 5"), "");
    EXPECT_EQ(builder->route_metric_default, 5);
    // 2000000 is logged as out of range and leaves the default at -1; a non-numeric value is
    // logged as well. Neither is fatal.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,route-metric 2000000"), "");
    EXPECT_EQ(builder->route_metric_default, -1);
    EXPECT_TRUE(logged("exception processing route-metric: tun_prop_error: route-metric is out of range"));
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,route-metric x"), "");
    EXPECT_TRUE(
        logged("exception processing route-metric: option_error: option 'route-metric'[1] must be a number"));
}

TEST_F(TunPropTest, QuietRunLogsNothing) {
    TunProp::Config c = tun_input_config();
    c.google_dns_fallback = true;
    // Every fault here would normally add a log line, including the Google DNS fallback notice. In
    // quiet mode they are still skipped without throwing, and nothing is logged.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,redirect-gateway,route 10.0.0.1 255.0.0.0,route-metric x,"
                        "dhcp-option FOO,dhcp-option PROXY_HTTP h 0",
                        c, true),
              "");
    EXPECT_TRUE(lines.empty());
}

TEST_F(TunPropTest, LocalNetworksStayOutside) {
    local4 = {"192.168.1.0/24"};
    local6 = {"fd10::/64"};
    TunProp::Config c = tun_input_config();
    c.allow_local_lan_access = true;
    // allow_local_lan_access turns each local network into an exclusion in its own family, while
    // the pushed route is still added.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1,ifconfig-ipv6 fd00::2/64,route 1.0.0.0/8", c), "");
    EXPECT_EQ(routes(builder->add_routes), std::vector<std::string>{"1.0.0.0/8"});
    EXPECT_EQ(routes(builder->exclude_routes),
              (std::vector<std::string>{"192.168.1.0/24", "fd10::/64 [IPv6]"}));
}

TEST_F(TunPropTest, RemoteBypass) {
    TunProp::Config c = tun_input_config();
    c.remote_bypass = true;
    c.remote_list = std::vector<TunProp::RemoteEntry>{
        {"a", {IP::Addr::from_string("1.1.1.1"), IP::Addr::from_string("2.2.2.2")}},
        {"b", {IP::Addr::from_string("2.2.2.2"), IP::Addr::from_string("fd00::7")}},
    };
    const IP::Addr server = IP::Addr::from_string("1.1.1.1");
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1", c, false, server), "");
    EXPECT_EQ(routes(builder->exclude_routes),
              (std::vector<std::string>{"2.2.2.2/32", "fd00::7/128 [IPv6]"}));
    EXPECT_EQ(builder->remote_address.to_string(), "1.1.1.1");
    // Without a server address nothing is bypassed.
    ASSERT_EQ(configure("ifconfig 10.8.0.2 10.8.0.1", c), "");
    EXPECT_TRUE(builder->exclude_routes.empty());
}

TEST_F(TunPropTest, BuilderRefusals) {
    struct Case {
        std::set<std::string> refuse;
        std::string text, expected;
    } cases[] = {
        {{"layer"}, "ifconfig 10.8.0.2 10.8.0.1", "tun_prop_error: tun_builder_set_layer failed"},
        {{"reroute"},
         "ifconfig 10.8.0.2 10.8.0.1",
         "tun_prop_route_error: tun_builder_reroute_gw for redirect-gateway failed"},
        {{"mtu"}, "ifconfig 10.8.0.2 10.8.0.1", "tun_prop_error: tun_builder_set_mtu failed"},
        {{"session"}, "ifconfig 10.8.0.2 10.8.0.1", "tun_prop_error: tun_builder_set_session_name failed"},
        {{"address"},
         "ifconfig 10.8.0.2 10.8.0.1",
         "tun_prop_error: tun_builder_add_address IPv4 failed (topology net30)"},
        {{"address"},
         "topology subnet,ifconfig 10.8.0.2/24",
         "tun_prop_error: tun_builder_add_address IPv4 failed (topology subnet)"},
        {{"address"}, "ifconfig-ipv6 fd00::2/64", "tun_prop_error: tun_builder_add_address IPv6 failed"},
        {{"dns"},
         "ifconfig 10.8.0.2 10.8.0.1,dns server 0 address 10.0.0.1",
         "tun_prop_dhcp_option_error: tun_builder_add_dns_server failed"},
        {{"dns"}, "ifconfig 10.8.0.2 10.8.0.1,dhcp-option DNS 10.0.0.1", ""},
        {{"route"}, "ifconfig 10.8.0.2 10.8.0.1,route 1.0.0.0/8", ""},
        {{"proxy_http"}, "ifconfig 10.8.0.2 10.8.0.1,dhcp-option PROXY_HTTP h 80", ""},
    };
    for (const auto& c : cases) {
        refuse = c.refuse;
        EXPECT_EQ(configure(c.text), c.expected) << c.text;
    }
    EXPECT_TRUE(
        logged("exception parsing dhcp-option: [dhcp-option] [DNS] [10.0.0.1]:tun_prop_dhcp_option_error: "
               "tun_builder_add_dns_server failed"));
    EXPECT_TRUE(
        logged("exception parsing IPv4 route: [route] [1.0.0.0/8]:tun_prop_route_error: "
               "tun_builder_add_route failed"));
    EXPECT_TRUE(logged(
        "exception setting dhcp-option for proxy: tun_prop_dhcp_option_error: tun_builder_set_proxy_http"));
}

}  // namespace
}  // namespace hxproxy
