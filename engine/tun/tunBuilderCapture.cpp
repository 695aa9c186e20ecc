/*
 * Records the tun settings handed through the builder interface instead of applying them, and
 * renders the collection as text. Each override here stores its arguments and answers true. Scalar
 * settings are overwritten by later calls, while list settings append in call order, so repeated
 * calls are kept rather than merged. to_string writes sections in a fixed order and prints some
 * optional ones only when set.
 */
#include "engine/tun/tunBuilderCapture.h"

#include <cstdio>
#include <type_traits>

namespace hxproxy {

namespace {

// Writes the title line, then one indented line per entry; strings are written as they are, other
// element types through their own to_string. An empty list still prints its title.
template <typename T>
void render_list(std::string& out, const char* title, const std::vector<T>& list) {
    out += title;
    out += ":\n";
    for (const T& e : list) {
        out += "  ";
        if constexpr (std::is_same_v<T, std::string>)
            out += e;
        else
            out += e.to_string();
        out += '\n';
    }
}

}  // namespace

std::string TunBuilderCapture::RemoteAddress::to_string() const {
    return ipv6 ? address + " [IPv6]" : address;
}

std::string TunBuilderCapture::RerouteGW::to_string() const {
    char hex[16];
    // The buffer holds "0x", the hex digits and the terminator; for example ipv4 true, ipv6 false
    // and flags 5 render as "IPv4=1 IPv6=0 flags=0x5".
    std::snprintf(hex, sizeof(hex), "0x%x", flags);
    return std::string("IPv4=") + (ipv4 ? '1' : '0') + " IPv6=" + (ipv6 ? '1' : '0') + " flags=" + hex;
}

std::string TunBuilderCapture::Route::to_string() const {
    std::string out = address + '/' + std::to_string(prefix_length);
    if (!gateway.empty()) out += " -> " + gateway;
    if (metric >= 0) out += " [METRIC=" + std::to_string(metric) + ']';
    if (ipv6) out += " [IPv6]";
    if (net30) out += " [net30]";
    return out;
}

std::string TunBuilderCapture::DNSServer::to_string() const {
    return ipv6 ? address + " [IPv6]" : address;
}

std::string TunBuilderCapture::ProxyHostPort::to_string() const {
    return host + ' ' + std::to_string(port);
}

bool TunBuilderCapture::tun_builder_set_layer(int value) {
    // The capture does no range check of its own; any value that from_value accepts is stored and
    // answered true.
    layer = Layer::from_value(value);
    return true;
}

bool TunBuilderCapture::tun_builder_set_remote_address(const std::string& address, bool ipv6) {
    remote_address.address = address;
    remote_address.ipv6 = ipv6;
    return true;
}

bool TunBuilderCapture::tun_builder_add_address(const std::string& address, int prefixLength,
                                                const std::string& gateway, bool ipv6, bool net30) {
    // Addresses reuse the Route record; unlike routes, they fill gateway and net30 and leave
    // metric as Route defaults it.
    Route r;
    r.address = address;
    r.prefix_length = prefixLength;
    r.gateway = gateway;
    r.ipv6 = ipv6;
    r.net30 = net30;
    // A later address of the same family takes over the index; both stay listed.
    (ipv6 ? ipv6_address_index : ipv4_address_index) = static_cast<int>(tunnel_addresses.size());
    tunnel_addresses.push_back(std::move(r));
    return true;
}

bool TunBuilderCapture::tun_builder_set_route_metric_default(int metric) {
    route_metric_default = metric;
    return true;
}

bool TunBuilderCapture::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) {
    reroute_gw.ipv4 = ipv4;
    reroute_gw.ipv6 = ipv6;
    reroute_gw.flags = flags;
    return true;
}

bool TunBuilderCapture::tun_builder_add_route(const std::string& address, int prefixLength, int metric,
                                              bool ipv6) {
    Route r;
    r.address = address;
    r.prefix_length = prefixLength;
    r.metric = metric;
    r.ipv6 = ipv6;
    // Routes keep call order, and a repeated route is stored again.
    add_routes.push_back(std::move(r));
    return true;
}

bool TunBuilderCapture::tun_builder_exclude_route(const std::string& address, int prefixLength, int metric,
                                                  bool ipv6) {
    Route r;
    r.address = address;
    r.prefix_length = prefixLength;
    r.metric = metric;
    r.ipv6 = ipv6;
    // Excluded routes are a separate list, so one address can appear both added and excluded.
    exclude_routes.push_back(std::move(r));
    return true;
}

bool TunBuilderCapture::tun_builder_add_dns_server(const std::string& address, bool ipv6) {
    // A repeated server is appended again.
    dns_servers.push_back(DNSServer{address, ipv6});
    return true;
}

bool TunBuilderCapture::tun_builder_add_search_domain(const std::string& domain) {
    search_domains.push_back(domain);
    return true;
}

bool TunBuilderCapture::tun_builder_set_mtu(int value) {
    mtu = value;
    return true;
}

bool TunBuilderCapture::tun_builder_set_session_name(const std::string& name) {
    session_name = name;
    return true;
}

bool TunBuilderCapture::tun_builder_add_proxy_bypass(const std::string& host) {
    proxy_bypass.push_back(host);
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_auto_config_url(const std::string& url) {
    proxy_auto_config_url = url;
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_http(const std::string& host, int port) {
    http_proxy.host = host;
    http_proxy.port = port;
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_https(const std::string& host, int port) {
    https_proxy.host = host;
    https_proxy.port = port;
    return true;
}

bool TunBuilderCapture::tun_builder_add_wins_server(const std::string& address) {
    wins_servers.push_back(address);
    return true;
}

bool TunBuilderCapture::tun_builder_set_block_ipv6(bool block) {
    block_ipv6 = block;
    return true;
}

bool TunBuilderCapture::tun_builder_set_adapter_domain_suffix(const std::string& suffix) {
    adapter_domain_suffix = suffix;
    return true;
}

std::string TunBuilderCapture::to_string() const {
    std::string out;
    // Sections follow a fixed order and lists keep call order, so two captures fed the same calls
    // in the same order give equal text.
    out += "Session Name: " + session_name + '\n';
    out += std::string("Layer: ") + layer.str() + '\n';
    // An MTU of 0 is omitted.
    if (mtu) out += "MTU: " + std::to_string(mtu) + '\n';
    out += "Remote Address: " + remote_address.to_string() + '\n';
    render_list(out, "Tunnel Addresses", tunnel_addresses);
    out += "Reroute Gateway: " + reroute_gw.to_string() + '\n';
    out += std::string("Block IPv6: ") + (block_ipv6 ? "yes" : "no") + '\n';
    // A negative default such as -1 is left out.
    if (route_metric_default >= 0)
        out += "Route Metric Default: " + std::to_string(route_metric_default) + '\n';
    render_list(out, "Add Routes", add_routes);
    render_list(out, "Exclude Routes", exclude_routes);
    render_list(out, "DNS Servers", dns_servers);
    render_list(out, "Search Domains", search_domains);
    if (!adapter_domain_suffix.empty()) out += "Adapter Domain Suffix: " + adapter_domain_suffix + '\n';
    // Unlike the route and DNS sections, these lists are omitted entirely when empty.
    if (!proxy_bypass.empty()) render_list(out, "Proxy Bypass", proxy_bypass);
    if (!proxy_auto_config_url.empty()) out += "Proxy Auto Config URL: " + proxy_auto_config_url + '\n';
    // defined() alone decides whether a proxy line appears.
    if (http_proxy.defined()) out += "HTTP Proxy: " + http_proxy.to_string() + '\n';
    if (https_proxy.defined()) out += "HTTPS Proxy: " + https_proxy.to_string() + '\n';
    if (!wins_servers.empty()) render_list(out, "WINS Servers", wins_servers);
    return out;
}

}  // namespace hxproxy
