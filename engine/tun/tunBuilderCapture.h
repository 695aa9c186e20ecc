// A tun builder that records every call in a plain record; the set-up code
// reads the record, and its text form identifies a device's settings.
#pragma once

#include <string>
#include <vector>

#include "engine/common/rc.h"
#include "engine/tun/layer.h"
#include "engine/tun/tunBuilderBase.h"

namespace hxproxy {

// The record is the public fields after to_string, each starting at the default given here;
// tun_builder_persist is the one override whose body is shown.
class TunBuilderCapture : public TunBuilderBase, public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunBuilderCapture>;

    struct RemoteAddress {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const;
    };

    struct RerouteGW {
        bool ipv4 = false;
        bool ipv6 = false;
        unsigned int flags = 0;
        std::string to_string() const;
    };

    // Element of tunnel_addresses, add_routes and exclude_routes.
    struct Route {
        // add_route and exclude_route take no gateway or net30 argument and add_address takes no
        // metric, so in each of the three lists some Route fields have no matching argument.
        std::string address;
        int prefix_length = 0;
        int metric = -1;  // -1: none
        std::string gateway;
        bool ipv6 = false;
        bool net30 = false;
        std::string to_string() const;
    };

    struct DNSServer {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const;
    };

    struct ProxyHostPort {
        std::string host;
        int port = 0;
        // True only with a non-empty host; the port is not checked, so a host with port 0 still
        // counts as defined.
        bool defined() const { return !host.empty(); }
        std::string to_string() const;
    };

    bool tun_builder_set_layer(int layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefixLength, const std::string& gateway,
                                 bool ipv6, bool net30) override;
    bool tun_builder_set_route_metric_default(int metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_add_route(const std::string& address, int prefixLength, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefixLength, int metric,
                                   bool ipv6) override;
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override;
    bool tun_builder_add_search_domain(const std::string& domain) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, int port) override;
    bool tun_builder_set_proxy_https(const std::string& host, int port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    bool tun_builder_set_block_ipv6(bool block) override;
    bool tun_builder_set_adapter_domain_suffix(const std::string& suffix) override;
    // Always returns true and stores nothing in the record.
    bool tun_builder_persist() override { return true; }

    std::string to_string() const;

    std::string session_name;
    int mtu = 0;
    // Starts at layer 3, so a record whose tun_builder_set_layer is never called still names a
    // layer.
    Layer layer{Layer::OSI_LAYER_3};
    RemoteAddress remote_address;
    std::vector<Route> tunnel_addresses;
    // Both indexes start at -1, a value no vector position can take.
    int ipv4_address_index = -1;
    int ipv6_address_index = -1;
    RerouteGW reroute_gw;
    bool block_ipv6 = false;
    // Starts at -1, the same value Route::metric uses for no metric.
    int route_metric_default = -1;
    std::vector<Route> add_routes;
    std::vector<Route> exclude_routes;
    std::vector<DNSServer> dns_servers;
    std::vector<std::string> search_domains;
    std::string adapter_domain_suffix;
    std::vector<std::string> proxy_bypass;
    std::string proxy_auto_config_url;
    // http_proxy and https_proxy count as set only through ProxyHostPort::defined, that is, by a
    // non-empty host.
    ProxyHostPort http_proxy;
    ProxyHostPort https_proxy;
    std::vector<std::string> wins_servers;
};

}  // namespace hxproxy
