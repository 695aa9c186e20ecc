/*
 * Unit tests for TunBuilderCapture, a builder that records each tun_builder_* call in public
 * fields and renders them as a multi-line text, and for the Layer type it stores. The tests
 * compare the full text of a fresh capture and of one where every setter was called. They also
 * check how the per-family address indexes track tunnel_addresses, how a single Route prints, that
 * reroute flags change the text, and which messages Layer conversions throw. what_of turns a
 * thrown exception into its message so errors can be compared as plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy {
namespace {

// Runs the callable and returns what() of any std::exception it throws, or "<no exception>" if it
// returns normally; an exception of any other type still propagates out of the test.
template <typename F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(TunBuilderCapture, NewCaptureText) {
    TunBuilderCapture::Ptr c(new TunBuilderCapture);
    // Section headers such as "Tunnel Addresses:" and "DNS Servers:" print even when their lists
    // are empty. Lines such as MTU, Route Metric Default, Adapter Domain Suffix, the proxy lines
    // and WINS Servers only appear in the next test, after their setters were called.
    EXPECT_EQ(c->to_string(),
              "Session Name: \n"
              "Layer: OSI_LAYER_3\n"
              "Remote Address: \n"
              "Tunnel Addresses:\n"
              "Reroute Gateway: IPv4=0 IPv6=0 flags=0x0\n"
              "Block IPv6: no\n"
              "Add Routes:\n"
              "Exclude Routes:\n"
              "DNS Servers:\n"
              "Search Domains:\n");
    // -1 marks "not set yet": no address of that family has been added, and no default route
    // metric has been given.
    EXPECT_EQ(c->ipv4_address_index, -1);
    EXPECT_EQ(c->ipv6_address_index, -1);
    EXPECT_EQ(c->route_metric_default, -1);
    EXPECT_TRUE(c->tun_builder_local_networks(false).empty());
    EXPECT_TRUE(c->tun_builder_local_networks(true).empty());
    // The base capture records settings without opening a device: persist reports true, new
    // reports false and establish returns -1.
    EXPECT_TRUE(c->tun_builder_persist());
    EXPECT_FALSE(c->tun_builder_new());
    EXPECT_EQ(c->tun_builder_establish(), -1);
}

TEST(TunBuilderCapture, EveryFieldInText) {
    TunBuilderCapture c;
    EXPECT_TRUE(c.tun_builder_set_session_name("s"));
    EXPECT_TRUE(c.tun_builder_set_layer(2));
    EXPECT_TRUE(c.tun_builder_set_mtu(1400));
    EXPECT_TRUE(c.tun_builder_set_remote_address("fd00::9", true));
    EXPECT_TRUE(c.tun_builder_add_address("10.8.0.2", 30, "10.8.0.1", false, true));
    EXPECT_TRUE(c.tun_builder_add_address("fd00::2", 64, "", true, false));
    EXPECT_TRUE(c.tun_builder_reroute_gw(true, false, 0x133));
    EXPECT_TRUE(c.tun_builder_set_block_ipv6(true));
    // 0 counts as a set value, so "Route Metric Default: 0" appears in the text; only -1 leaves
    // the line out.
    EXPECT_TRUE(c.tun_builder_set_route_metric_default(0));
    EXPECT_TRUE(c.tun_builder_add_route("10.0.0.0", 8, 5, false));
    // Metric -1 prints no METRIC tag, so this route shows only "[IPv6]".
    EXPECT_TRUE(c.tun_builder_exclude_route("fd01::", 16, -1, true));
    EXPECT_TRUE(c.tun_builder_add_dns_server("10.0.0.53", false));
    EXPECT_TRUE(c.tun_builder_add_dns_server("fd00::53", true));
    EXPECT_TRUE(c.tun_builder_add_search_domain("corp.example"));
    EXPECT_TRUE(c.tun_builder_set_adapter_domain_suffix("suffix.example"));
    EXPECT_TRUE(c.tun_builder_add_proxy_bypass("bypass.example"));
    EXPECT_TRUE(c.tun_builder_set_proxy_auto_config_url("http://pac.example/p.pac"));
    EXPECT_TRUE(c.tun_builder_set_proxy_http("proxy", 8080));
    EXPECT_TRUE(c.tun_builder_set_proxy_https("sproxy", 8443));
    EXPECT_TRUE(c.tun_builder_add_wins_server("10.0.0.9"));
    EXPECT_EQ(c.to_string(),
              "Session Name: s\n"
              "Layer: OSI_LAYER_2\n"
              "MTU: 1400\n"
              "Remote Address: fd00::9 [IPv6]\n"
              "Tunnel Addresses:\n"
              "  10.8.0.2/30 -> 10.8.0.1 [net30]\n"
              "  fd00::2/64 [IPv6]\n"
              "Reroute Gateway: IPv4=1 IPv6=0 flags=0x133\n"
              "Block IPv6: yes\n"
              "Route Metric Default: 0\n"
              "Add Routes:\n"
              "  10.0.0.0/8 [METRIC=5]\n"
              "Exclude Routes:\n"
              "  fd01::/16 [IPv6]\n"
              "DNS Servers:\n"
              "  10.0.0.53\n"
              "  fd00::53 [IPv6]\n"
              "Search Domains:\n"
              "  corp.example\n"
              "Adapter Domain Suffix: suffix.example\n"
              "Proxy Bypass:\n"
              "  bypass.example\n"
              "Proxy Auto Config URL: http://pac.example/p.pac\n"
              "HTTP Proxy: proxy 8080\n"
              "HTTPS Proxy: sproxy 8443\n"
              "WINS Servers:\n"
              "  10.0.0.9\n");
    // The indexes are positions in tunnel_addresses: the IPv4 address was added first (0), the
    // IPv6 one second (1).
    EXPECT_EQ(c.ipv4_address_index, 0);
    EXPECT_EQ(c.ipv6_address_index, 1);
}

TEST(TunBuilderCapture, SecondAddressOfAFamilyTakesTheIndex) {
    TunBuilderCapture c;
    // Each add overwrites its family's index with the new entry's position, so the last address
    // wins: the second IPv4 entry gives 1, and the IPv6 index stays -1.
    c.tun_builder_add_address("10.0.0.2", 24, "", false, false);
    c.tun_builder_add_address("10.0.1.2", 24, "", false, false);
    EXPECT_EQ(c.ipv4_address_index, 1);
    EXPECT_EQ(c.ipv6_address_index, -1);
    EXPECT_EQ(c.tunnel_addresses.size(), 2u);
}

TEST(TunBuilderCapture, RouteText) {
    TunBuilderCapture::Route r;
    r.address = "10.8.0.0";
    r.prefix_length = 24;
    r.gateway = "10.8.0.1";
    r.metric = 5;
    r.net30 = true;
    EXPECT_EQ(r.to_string(), "10.8.0.0/24 -> 10.8.0.1 [METRIC=5] [net30]");
    r.metric = -1;
    r.gateway.clear();
    r.net30 = false;
    EXPECT_EQ(r.to_string(), "10.8.0.0/24");
}

TEST(TunBuilderCapture, RerouteFlagsDistinguishCaptures) {
    // The text identifies a device's settings, so flags must show in it.
    TunBuilderCapture a, b;
    a.tun_builder_reroute_gw(true, false, 0x103);
    b.tun_builder_reroute_gw(true, false, 0x113);
    EXPECT_NE(a.to_string(), b.to_string());
}

TEST(Layer, Conversions) {
    TunBuilderCapture c;
    // Integer input accepts only 0, 2 and 3; 1 and 4 throw the "unrecognized layer value" message.
    EXPECT_EQ(what_of([&] { c.tun_builder_set_layer(1); }), "Layer: unrecognized layer value");
    EXPECT_EQ(what_of([&] { c.tun_builder_set_layer(4); }), "Layer: unrecognized layer value");
    EXPECT_TRUE(c.tun_builder_set_layer(0));
    EXPECT_EQ(c.layer.str(), std::string("UNDEF_LAYER"));
    EXPECT_TRUE(c.tun_builder_set_layer(3));
    EXPECT_EQ(c.layer.str(), std::string("OSI_LAYER_3"));
    EXPECT_EQ(Layer(Layer::OSI_LAYER_2).value(), 2);
    EXPECT_EQ(Layer(Layer::NONE).value(), 0);
    // 3 is not a valid Layer::Type, so str(), value() and to_string() on a capture holding it
    // throw "unrecognized layer type", a message distinct from the one for integer input.
    const Layer bad(static_cast<Layer::Type>(3));
    EXPECT_EQ(what_of([&] { bad.str(); }), "Layer: unrecognized layer type");
    EXPECT_EQ(what_of([&] { bad.value(); }), "Layer: unrecognized layer type");
    c.layer = bad;
    EXPECT_EQ(what_of([&] { c.to_string(); }), "Layer: unrecognized layer type");
}

}  // namespace
}  // namespace hxproxy
