// The calls through which tun settings are handed to whoever builds the
// device. Every operation answers false (or nothing) unless overridden, so
// a builder implements only what it supports.
//
// Order of one set-up, all on the thread that starts the tun client (the
// engine's loop): tun_builder_new once; then the set/add calls, each at most
// as often as the options name it; then tun_builder_establish once (or
// tun_builder_establish_lite when the device persists); tun_builder_teardown
// at stop. A false answer from any set/add call ends the set-up with an error
// and nothing is established. Texts are borrowed for the call.
#pragma once

#include <string>
#include <vector>

namespace hxproxy {

class TunBuilderBase {
public:
    // Starts a new set-up; forgets what an earlier one collected.
    virtual bool tun_builder_new() { return false; }
    // layer: 0, 2 or 3.
    virtual bool tun_builder_set_layer(int /*layer*/) { return false; }
    // The relay's address, kept outside the tunnel's routes.
    virtual bool tun_builder_set_remote_address(const std::string& /*address*/, bool /*ipv6*/) {
        return false;
    }
    // One device address; `gateway` may be empty.
    virtual bool tun_builder_add_address(const std::string& /*address*/, int /*prefixLength*/,
                                         const std::string& /*gateway*/, bool /*ipv6*/, bool /*net30*/) {
        return false;
    }
    // Metric for routes added without one.
    virtual bool tun_builder_set_route_metric_default(int /*metric*/) { return false; }
    // Send all traffic of the family through the tunnel (default route).
    virtual bool tun_builder_reroute_gw(bool /*ipv4*/, bool /*ipv6*/, unsigned int /*flags*/) {
        return false;
    }
    // One route through the tunnel; metric -1: none.
    virtual bool tun_builder_add_route(const std::string& /*address*/, int /*prefixLength*/, int /*metric*/,
                                       bool /*ipv6*/) {
        return false;
    }
    // One route kept on the machine's own gateway.
    virtual bool tun_builder_exclude_route(const std::string& /*address*/, int /*prefixLength*/,
                                           int /*metric*/, bool /*ipv6*/) {
        return false;
    }
    // DNS servers and search domains, applied to the system at establish.
    virtual bool tun_builder_add_dns_server(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_search_domain(const std::string& /*domain*/) { return false; }
    // Device MTU, session name, proxy and WINS settings: at most once each.
    virtual bool tun_builder_set_mtu(int /*mtu*/) { return false; }
    virtual bool tun_builder_set_session_name(const std::string& /*name*/) { return false; }
    virtual bool tun_builder_add_proxy_bypass(const std::string& /*host*/) { return false; }
    virtual bool tun_builder_set_proxy_auto_config_url(const std::string& /*url*/) { return false; }
    virtual bool tun_builder_set_proxy_http(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_set_proxy_https(const std::string& /*host*/, int /*port*/) { return false; }
    virtual bool tun_builder_add_wins_server(const std::string& /*address*/) { return false; }
    // True: IPv6 is routed into the tunnel and dropped there.
    virtual bool tun_builder_set_block_ipv6(bool /*block*/) { return false; }
    virtual bool tun_builder_set_adapter_domain_suffix(const std::string& /*suffix*/) { return false; }
    // Applies everything collected and answers the device's descriptor,
    // which the caller owns from then on; -1 on failure (nothing is left set).
    virtual int tun_builder_establish() { return -1; }
    // Asked before establish: true when a persisted device may be reused.
    virtual bool tun_builder_persist() { return true; }
    // Network texts ("a.b.c.d/len") to keep outside the tunnel; asked while
    // routes are built.
    virtual std::vector<std::string> tun_builder_local_networks(bool /*ipv6*/) { return {}; }
    // Establish for a persisted device: settings only, no new descriptor.
    virtual void tun_builder_establish_lite() {}
    // Undo what establish set; `disconnect` true at the end of the run, false
    // when the device is kept for a reconnect. Called at most once per set-up.
    virtual void tun_builder_teardown(bool /*disconnect*/) {}

    virtual ~TunBuilderBase() = default;

protected:
    TunBuilderBase() = default;
    TunBuilderBase(const TunBuilderBase&) = default;
    TunBuilderBase& operator=(const TunBuilderBase&) = default;
};

}  // namespace hxproxy
