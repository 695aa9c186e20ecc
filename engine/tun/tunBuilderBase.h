// The calls through which tun settings are handed to whoever builds the
// device. Every operation answers false (or nothing) unless overridden, so
// a builder implements only what it supports.
#pragma once

#include <string>
#include <vector>

namespace hxproxy {

class TunBuilderBase {
public:
    virtual bool tun_builder_new() { return false; }
    // layer: 0, 2 or 3.
    virtual bool tun_builder_set_layer(int /*layer*/) { return false; }
    virtual bool tun_builder_set_remote_address(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_address(const std::string& /*address*/, int /*prefixLength*/,
                                         const std::string& /*gateway*/, bool /*ipv6*/, bool /*net30*/) {
        return false;
    }
    virtual bool tun_builder_set_route_metric_default(int /*metric*/) { return false; }
    virtual bool tun_builder_reroute_gw(bool /*ipv4*/, bool /*ipv6*/, unsigned int /*flags*/) { return false; }
    // metric -1: none.
    virtual bool tun_builder_add_route(const std::string& /*address*/, int /*prefixLength*/, int /*metric*/,
                                       bool /*ipv6*/) {
        return false;
    }
    virtual bool tun_builder_exclude_route(const std::string& /*address*/, int /*prefixLength*/, int /*metric*/,
                                           bool /*ipv6*/) {
        return false;
    }
    virtual bool tun_builder_add_dns_server(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_search_domain(const std::string& /*domain*/) { return false; }
    virtual bool tun_builder_set_mtu(int /*mtu*/) { return false; }
    virtual bool tun_builder_set_session_name(const std::string& /*name*/) { return false; }
    virtual bool tun_builder_add_proxy_bypass(const std::string& /*host*/) { return false; }
    virtual bool tun_builder_set_proxy_auto_config_url(const std::string& /*url*/) { return false; }
    virtual bool tun_builder_set_proxy_http(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_set_proxy_https(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_add_wins_server(const std::string& /*address*/) { return false; }
    virtual bool tun_builder_set_block_ipv6(bool /*block*/) { return false; }
    virtual bool tun_builder_set_adapter_domain_suffix(const std::string& /*suffix*/) { return false; }
    // A file descriptor, -1 on failure.
    virtual int tun_builder_establish() { return -1; }
    // True when a persisted device may be reused.
    virtual bool tun_builder_persist() { return true; }
    // Network texts to keep outside the tunnel.
    virtual std::vector<std::string> tun_builder_local_networks(bool /*ipv6*/) { return {}; }
    virtual void tun_builder_establish_lite() {}
    virtual void tun_builder_teardown(bool /*disconnect*/) {}

    virtual ~TunBuilderBase() = default;

protected:
    TunBuilderBase() = default;
    TunBuilderBase(const TunBuilderBase&) = default;
    TunBuilderBase& operator=(const TunBuilderBase&) = default;
};

}  // namespace hxproxy
