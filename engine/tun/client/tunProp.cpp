/*
 * Turns parsed tun options plus a Config into calls on a TunBuilderBase, and records the chosen
 * addresses, gateways and MTU in an optional State. configure_builder runs the steps in a fixed
 * order: ifconfig addresses first, whose IP versions decide which route families are applied, then
 * redirect flags, default metric, remote bypass routes, pushed routes, gateway reroute, DNS and
 * DHCP options, remote address, layer, MTU and session name. Failures in the required steps throw
 * out. Failures in route-metric, single routes, remote bypass routes, single dhcp-options and
 * proxy settings are logged unless quiet, and the rest carries on.
 */
#include "engine/tun/client/tunProp.h"

#include <algorithm>

#include "engine/log/nuvixLog.h"
#include "engine/tun/addrList.h"
#include "engine/tun/addrMaskPair.h"
#include "engine/tun/dnsOptions.h"
#include "engine/tun/hostPort.h"
#include "engine/tun/split.h"

namespace hxproxy {

namespace {

// Upper bound shared by the route-metric option and the metric token of each route.
constexpr int kMaxRouteMetric = 1000000;

// Metric token of a route option; -1 (none) when absent.
int route_metric(const Option& o, size_t index) {
    if (o.size() <= index) return -1;
    const int metric = o.number_arg(index);
    if (metric != -1 && (metric < 0 || metric > kMaxRouteMetric)) o.range_error(index, 0, kMaxRouteMetric);
    return metric;
}

// Words are applied left to right from index 1, so later words override earlier ones, and unknown
// words are ignored. Example: starting from RG_IPv4, "def1 ipv6 !ipv4" leaves RG_DEF1 | RG_IPv6
// with the IPv4 bit cleared.
void apply_redirect_words(const Option& o, unsigned int& flags) {
    using RF = TunProp::RedirectFlags;
    for (size_t i = 1; i < o.size(); ++i) {
        const std::string& word = o.arg(i, 64);
        if (word == "local")
            flags |= RF::RG_LOCAL;
        else if (word == "autolocal")
            flags |= RF::RG_AUTO_LOCAL;
        else if (word == "def1")
            flags |= RF::RG_DEF1;
        else if (word == "bypass-dhcp")
            flags |= RF::RG_BYPASS_DHCP;
        else if (word == "bypass-dns")
            flags |= RF::RG_BYPASS_DNS;
        else if (word == "block-local")
            flags |= RF::RG_BLOCK_LOCAL;
        else if (word == "ipv4")
            flags |= RF::RG_IPv4;
        else if (word == "!ipv4")
            flags &= ~static_cast<unsigned int>(RF::RG_IPv4);
        else if (word == "ipv6")
            flags |= RF::RG_IPv6;
        else if (word == "!ipv6")
            flags &= ~static_cast<unsigned int>(RF::RG_IPv6);
    }
}

}  // namespace

void TunProp::configure_builder(TunBuilderBase* tb, State* state, const OptionList& opt, const Config& config,
                                const IP::Addr& serverAddr, bool quiet) {
    // The returned V4/V6 bits tell which address families exist, and they later gate which route
    // options are read.
    unsigned int ipFlags = apply_ifconfig(tb, state, opt);
    // A layer-2 tunnel counts as both families even without ifconfig, so both route kinds are
    // processed and the check below passes.
    if (config.layer.type() == Layer::OSI_LAYER_2) ipFlags |= IpVersionFlags::V4 | IpVersionFlags::V6;
    if (!ipFlags) throw tun_prop_error("one of ifconfig or ifconfig-ipv6 must be specified");

    // Redirect bits are read once here and shared by the route, reroute and DNS-fallback steps.
    const IpVersionFlags flags(ipFlags, read_redirect_flags(opt));

    // Never throws; a bad route-metric is only logged.
    apply_route_metric(tb, opt, quiet);

    // Bypass routes need all three: a remote list, the bypass switch, and a known current server.
    if (config.remote_list && config.remote_bypass && serverAddr.specified())
        apply_remote_bypass(tb, *config.remote_list, serverAddr, quiet);

    if (config.allow_local_lan_access) {
        // Works on a copy so the caller's list is left untouched. Each local network becomes a
        // net_gateway route, which route_is_added turns into an excluded route. IPv4 routes carry
        // an empty netmask slot so "net_gateway" lands at index 3, the slot apply_routes reads for
        // IPv4; IPv6 routes read it at index 2.
        OptionList withLocal(opt);
        for (const std::string& net : tb->tun_builder_local_networks(false))
            withLocal.append_option(Option{"route", net, "", "net_gateway"});
        for (const std::string& net : tb->tun_builder_local_networks(true))
            withLocal.append_option(Option{"route-ipv6", net, "net_gateway"});
        apply_routes(tb, withLocal, flags, quiet);
    } else {
        apply_routes(tb, opt, flags, quiet);
    }

    // Called even when no redirect is active; the builder then gets false for both families along
    // with the raw flag bits.
    if (!tb->tun_builder_reroute_gw(flags.redirect_v4(), flags.redirect_v6(), flags.redirect_flags()))
        throw tun_prop_route_error("tun_builder_reroute_gw for redirect-gateway failed");

    const bool dnsAdded = apply_dhcp_options(tb, opt, quiet);

    // Fallback resolvers are added only when IPv4 traffic is redirected and neither DnsOptions nor
    // dhcp-option supplied a server.
    if (flags.redirect_v4() && !dnsAdded && config.google_dns_fallback) {
        if (!quiet) HXLOG_ERROR("Google DNS fallback enabled");
        add_fallback_dns(tb);
    }

    if (serverAddr.specified() &&
        !tb->tun_builder_set_remote_address(serverAddr.to_string(), serverAddr.is_ipv6()))
        throw tun_prop_error("tun_builder_set_remote_address failed");

    if (!tb->tun_builder_set_layer(config.layer.value()))
        throw tun_prop_error("tun_builder_set_layer failed");

    // Runs whether or not a tun-mtu option exists; the Config MTU is the default.
    apply_mtu(tb, state, opt, config.mtu, config.mtu_max);

    // An empty session name skips the builder call entirely.
    if (!config.session_name.empty() && !tb->tun_builder_set_session_name(config.session_name))
        throw tun_prop_error("tun_builder_set_session_name failed");
}

// Starts from RG_DEFAULT (IPv4 only). Every redirect-gateway option is applied before any
// redirect-private option, whatever their order in the list. A redirect-private therefore always
// ends with RG_REROUTE_GW cleared and RG_ENABLE set, so redirect_v4 and redirect_v6 both report
// false.
unsigned int TunProp::read_redirect_flags(const OptionList& opt) {
    unsigned int flags = RedirectFlags::RG_DEFAULT;
    if (const OptionList::IndexList* idx = opt.find_indices("redirect-gateway")) {
        for (unsigned i : *idx) {
            flags |= RedirectFlags::RG_ENABLE | RedirectFlags::RG_REROUTE_GW;
            apply_redirect_words(opt[i], flags);
        }
    }
    if (const OptionList::IndexList* idx = opt.find_indices("redirect-private")) {
        for (unsigned i : *idx) {
            // Clears both bits, then sets RG_ENABLE back, leaving RG_REROUTE_GW off.
            flags = (flags &
                     ~static_cast<unsigned int>(RedirectFlags::RG_ENABLE | RedirectFlags::RG_REROUTE_GW)) |
                    RedirectFlags::RG_ENABLE;
            apply_redirect_words(opt[i], flags);
        }
    }
    return flags;
}

// Only the last topology, ifconfig and ifconfig-ipv6 options count. Topology defaults to net30,
// and any word other than subnet or net30 throws.
unsigned int TunProp::apply_ifconfig(TunBuilderBase* tb, State* state, const OptionList& opt) {
    enum Topology { NET30, SUBNET };
    Topology topology = NET30;
    if (const Option* o = opt.get_last("topology")) {
        const std::string& t = o->arg(1, 16);
        if (t == "subnet")
            topology = SUBNET;
        else if (t != "net30")
            throw option_error("only topology 'subnet' and 'net30' supported");
    }

    unsigned int result = 0;
    if (const Option* o = opt.get_last("ifconfig")) {
        if (topology == SUBNET) {
            // Subnet form: an address plus an optional netmask argument. The gateway comes from
            // route-gateway and is a default-constructed Addr when that option is absent.
            const IP::AddrMaskPair pair =
                IP::AddrMaskPair::from_string(o->arg(1, 256), o->optional_arg(2, 256), "ifconfig");
            const IP::Addr gateway = read_route_gateway(opt);
            if (!pair.addr.is_ipv4() || !pair.netmask.is_ipv4())
                throw tun_prop_error("ifconfig address is not IPv4 (topology subnet)");
            if (!tb->tun_builder_add_address(pair.addr.to_string(),
                                             static_cast<int>(pair.netmask.prefix_len()), gateway.to_string(),
                                             false, false))
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology subnet)");
            // State is optional; a null pointer just skips the bookkeeping.
            if (state) {
                state->ipv4_address = pair.addr;
                state->ipv4_gateway = gateway;
            }
        } else {
            const IP::Addr remote = IP::Addr::from_string(o->arg(2, 256));
            const IP::Addr local = IP::Addr::from_string(o->arg(1, 256));
            const IP::Addr netmask = IP::Addr::from_string("255.255.255.252");
            if (!local.is_ipv4() || !remote.is_ipv4())
                throw tun_prop_error("ifconfig address is not IPv4 (topology net30)");
            if ((local & netmask) != (remote & netmask))
                throw tun_prop_error("ifconfig addresses are not in the same /30 subnet (topology net30)");
            if (!tb->tun_builder_add_address(local.to_string(), 30, remote.to_string(), false, true))
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology net30)");
            if (state) {
                state->ipv4_address = local;
                state->ipv4_gateway = remote;
            }
        }
        result |= IpVersionFlags::V4;
    }

    if (const Option* o = opt.get_last("ifconfig-ipv6")) {
        // Address and prefix come from one argument. The gateway is optional argument 2, and
        // gatewayText stays empty when it is absent.
        const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o->arg(1, 256), "ifconfig-ipv6");
        if (!pair.addr.is_ipv6() || !pair.netmask.is_ipv6())
            throw tun_prop_error("ifconfig-ipv6 address is not IPv6");
        std::string gatewayText;
        if (o->size() >= 3) {
            const IP::Addr gateway = IP::Addr::from_string(o->arg(2, 256), "ifconfig-ipv6");
            if (!gateway.is_ipv6()) throw tun_prop_error("ifconfig-ipv6 gateway is not IPv6");
            gatewayText = gateway.to_string();
            if (state) state->ipv6_gateway = gateway;
        }
        if (!tb->tun_builder_add_address(pair.addr.to_string(), static_cast<int>(pair.netmask.prefix_len()),
                                         gatewayText, true, false))
            throw tun_prop_error("tun_builder_add_address IPv6 failed");
        if (state) state->ipv6_address = pair.addr;
        result |= IpVersionFlags::V6;
    }
    return result;
}

// Returns a default-constructed Addr when there is no route-gateway, and throws for an IPv6 value.
IP::Addr TunProp::read_route_gateway(const OptionList& opt) {
    const Option* o = opt.get_last("route-gateway");
    if (!o) return IP::Addr();
    const IP::Addr gateway = IP::Addr::from_string(o->arg(1, 256), "route-gateway");
    if (!gateway.is_ipv4())
        throw tun_prop_error(
            "route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)");
    return gateway;
}

// Every failure here is caught and logged: a missing number, a value outside 0..1000000 (unlike
// per-route metrics, -1 is rejected), or a builder refusal.
void TunProp::apply_route_metric(TunBuilderBase* tb, const OptionList& opt, bool quiet) {
    try {
        const Option* o = opt.get_last("route-metric");
        if (!o) return;
        const int metric = o->number_arg(1);
        if (metric < 0 || metric > kMaxRouteMetric) throw tun_prop_error("route-metric is out of range");
        if (!tb->tun_builder_set_route_metric_default(metric))
            throw tun_prop_error("tun_builder_set_route_metric_default failed");
    } catch (const std::exception& e) {
        if (!quiet) HXLOG_ERROR("exception processing route-metric: %s", e.what());
    }
}

// Gathers every resolved address of every remote and excludes each as a host route (/32 or /128,
// no metric) so the tunnel cannot capture traffic to other servers. The current server is skipped,
// and each failure is logged per address.
void TunProp::apply_remote_bypass(TunBuilderBase* tb, const std::vector<RemoteEntry>& remoteList,
                                  const IP::Addr& serverAddr, bool quiet) {
    IP::AddrList addresses;
    for (const RemoteEntry& entry : remoteList)
        for (const IP::Addr& a : entry.addresses) addresses.add(a);
    for (const IP::Addr& a : addresses) {
        if (a == serverAddr) continue;
        try {
            add_route_to_builder(tb, false, a, a.is_ipv6() ? 128 : 32, -1, a.is_ipv6());
        } catch (const std::exception& e) {
            if (!quiet)
                HXLOG_ERROR("exception adding remote bypass route: %s:%s", a.to_string().c_str(), e.what());
        }
    }
}

// IPv4 layout: network, optional netmask, gateway, metric at indices 1..4. IPv6 layout:
// network/prefix, gateway, metric at 1..3. A family is read only when its ifconfig bit is set. A
// failing route is logged and skipped.
void TunProp::apply_routes(TunBuilderBase* tb, const OptionList& opt, const IpVersionFlags& flags,
                           bool quiet) {
    if (flags.v4()) {
        if (const OptionList::IndexList* idx = opt.find_indices("route")) {
            for (unsigned i : *idx) {
                const Option& o = opt[i];
                try {
                    const IP::AddrMaskPair pair =
                        IP::AddrMaskPair::from_string(o.arg(1, 256), o.optional_arg(2, 256), "route");
                    // The metric is read before the canonical check, so a bad metric is what gets
                    // reported for a route with both problems.
                    const int metric = route_metric(o, 4);
                    if ((pair.addr & pair.netmask) != pair.addr)
                        throw tun_prop_error("route is not canonical");
                    if (!pair.addr.is_ipv4()) throw tun_prop_error("route is not IPv4");
                    const bool add = route_is_added(o, 3);
                    add_route_to_builder(tb, add, pair.addr, static_cast<int>(pair.netmask.prefix_len()),
                                         metric, false);
                } catch (const std::exception& e) {
                    if (!quiet)
                        HXLOG_ERROR("exception parsing IPv4 route: %s:%s", o.render().c_str(), e.what());
                }
            }
        }
    }
    if (flags.v6()) {
        if (const OptionList::IndexList* idx = opt.find_indices("route-ipv6")) {
            for (unsigned i : *idx) {
                const Option& o = opt[i];
                try {
                    const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o.arg(1, 256), "route-ipv6");
                    const int metric = route_metric(o, 3);
                    if ((pair.addr & pair.netmask) != pair.addr)
                        throw tun_prop_error("route is not canonical");
                    if (!pair.addr.is_ipv6()) throw tun_prop_error("route is not IPv6");
                    const bool add = route_is_added(o, 2);
                    add_route_to_builder(tb, add, pair.addr, static_cast<int>(pair.netmask.prefix_len()),
                                         metric, true);
                } catch (const std::exception& e) {
                    if (!quiet)
                        HXLOG_ERROR("exception parsing IPv6 route: %s:%s", o.render().c_str(), e.what());
                }
            }
        }
    }
}

// A missing gateway token means the route goes into the tunnel. "vpn_gateway" adds the route,
// "net_gateway" excludes it, and any other word throws.
bool TunProp::route_is_added(const Option& o, size_t index) {
    if (o.size() <= index) return true;
    const std::string& target = o.ref(index);
    if (target == "vpn_gateway") return true;
    if (target == "net_gateway") return false;
    throw tun_prop_route_error("route destinations other than vpn_gateway or net_gateway are not supported");
}

// add selects between an added route and an excluded one; any builder refusal becomes a route
// error.
void TunProp::add_route_to_builder(TunBuilderBase* tb, bool add, const IP::Addr& addr, int prefixLength,
                                   int metric, bool ipv6) {
    const std::string text = addr.to_string();
    if (add) {
        if (!tb->tun_builder_add_route(text, prefixLength, metric, ipv6))
            throw tun_prop_route_error("tun_builder_add_route failed");
    } else {
        if (!tb->tun_builder_exclude_route(text, prefixLength, metric, ipv6))
            throw tun_prop_route_error("tun_builder_exclude_route failed");
    }
}

// DnsOptions is applied first, and its failures throw out of this function. dhcp-option DNS
// entries are used only when DnsOptions has no servers, and DOMAIN entries only when it has no
// search domains, so the structured settings take precedence. Per-family addresses that are all
// zeros count as unset.
bool TunProp::apply_dhcp_options(TunBuilderBase* tb, const OptionList& opt, bool quiet) {
    bool dnsAdded = false;

    const DnsOptions dns(opt);
    for (const std::string& domain : dns.search_domains)
        if (!tb->tun_builder_add_search_domain(domain))
            throw tun_prop_dhcp_option_error("tun_builder_add_search_domain failed");
    for (const auto& entry : dns.servers) {
        const DnsServer& server = entry.second;
        if (!server.address4.all_zeros()) {
            if (!tb->tun_builder_add_dns_server(server.address4.to_string(), false))
                throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
            dnsAdded = true;
        }
        if (!server.address6.all_zeros()) {
            if (!tb->tun_builder_add_dns_server(server.address6.to_string(), true))
                throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
            dnsAdded = true;
        }
    }

    std::string httpHost, httpsHost, pacUrl;
    unsigned int httpPort = 0, httpsPort = 0;

    if (const OptionList::IndexList* idx = opt.find_indices("dhcp-option")) {
        for (unsigned i : *idx) {
            const Option& o = opt[i];
            try {
                const std::string& type = o.arg(1, 64);
                // DNS and DNS6 are handled alike; the family passed to the builder comes from the
                // parsed address, not from the type word.
                if ((type == "DNS" || type == "DNS6") && dns.servers.empty()) {
                    o.require_exactly(3);
                    const IP::Addr a = IP::Addr::from_string(o.arg(2, 256), "dns-server-ip");
                    if (!tb->tun_builder_add_dns_server(a.to_string(), a.is_ipv6()))
                        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
                    dnsAdded = true;
                } else if ((type == "DOMAIN" || type == "DOMAIN-SEARCH") && dns.search_domains.empty()) {
                    o.require_at_least(3);
                    // Each argument from index 2 on is split on spaces. Example: "dhcp-option
                    // DOMAIN a.com b.com" adds a.com and b.com.
                    for (size_t j = 2; j < o.size(); ++j)
                        for (const std::string& domain : Split::by_space(o.arg(j, 256)))
                            if (!tb->tun_builder_add_search_domain(domain))
                                throw tun_prop_dhcp_option_error("tun_builder_add_search_domain failed");
                } else if (type == "ADAPTER_DOMAIN_SUFFIX") {
                    o.require_exactly(3);
                    if (!tb->tun_builder_set_adapter_domain_suffix(o.arg(2, 256)))
                        throw tun_prop_dhcp_option_error("tun_builder_set_adapter_domain_suffix");
                } else if (type == "PROXY_BYPASS") {
                    o.require_at_least(3);
                    for (size_t j = 2; j < o.size(); ++j)
                        for (const std::string& host : Split::by_space(o.arg(j, 256)))
                            if (!tb->tun_builder_add_proxy_bypass(host))
                                throw tun_prop_dhcp_option_error("tun_builder_add_proxy_bypass");
                } else if (type == "PROXY_AUTO_CONFIG_URL") {
                    o.require_exactly(3);
                    // Proxy values are only remembered here, so a later option of the same type
                    // overwrites an earlier one; they are applied after the loop.
                    pacUrl = o.arg(2, 256);
                } else if (type == "PROXY_HTTP" || type == "PROXY_HTTPS") {
                    o.require_exactly(4);
                    const std::string& host = o.arg(2, 256);
                    unsigned int port = 0;
                    // check_port validates the text and writes the number into port.
                    HostPort::check_port(o.arg(3, 256), type, &port);
                    (type == "PROXY_HTTP" ? httpHost : httpsHost) = host;
                    (type == "PROXY_HTTP" ? httpPort : httpsPort) = port;
                } else if (type == "WINS") {
                    o.require_exactly(3);
                    const IP::Addr a = IP::Addr::from_string(o.arg(2, 256), "wins-server-ip");
                    if (!a.is_ipv4()) throw tun_prop_dhcp_option_error("WINS addresses must be IPv4");
                    if (!tb->tun_builder_add_wins_server(a.to_string()))
                        throw tun_prop_dhcp_option_error("tun_builder_add_wins_server failed");
                } else if (!quiet) {
                    HXLOG_ERROR("Unknown pushed DHCP option: %s", o.render().c_str());
                }
            } catch (const std::exception& e) {
                if (!quiet) HXLOG_ERROR("exception parsing dhcp-option: %s:%s", o.render().c_str(), e.what());
            }
        }
    }

    // Proxy failures are logged and do not affect the return value.
    try {
        if (!httpHost.empty() && !tb->tun_builder_set_proxy_http(httpHost, static_cast<int>(httpPort)))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_http");
        if (!httpsHost.empty() && !tb->tun_builder_set_proxy_https(httpsHost, static_cast<int>(httpsPort)))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_https");
        if (!pacUrl.empty() && !tb->tun_builder_set_proxy_auto_config_url(pacUrl))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_auto_config_url");
    } catch (const std::exception& e) {
        if (!quiet) HXLOG_ERROR("exception setting dhcp-option for proxy: %s", e.what());
    }
    return dnsAdded;
}

// Both resolvers must be accepted; if the first fails, the second is not attempted.
void TunProp::add_fallback_dns(TunBuilderBase* tb) {
    if (!tb->tun_builder_add_dns_server(kFallbackDnsPrimary, false) ||
        !tb->tun_builder_add_dns_server(kFallbackDnsSecondary, false))
        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed for Google DNS");
}

void TunProp::apply_mtu(TunBuilderBase* tb, State* state, const OptionList& opt, unsigned int mtu,
                        int mtuMax) {
    int value = static_cast<int>(mtu);
    if (const Option* o = opt.get_last("tun-mtu")) {
        const std::string& text = o->arg(1, 16);
        const bool negative = !text.empty() && text[0] == '-';
        // The length limit keeps at most 16 digits, so the accumulated value stays well inside
        // long long.
        bool ok = text.size() <= 16 && text.size() > (negative ? 1u : 0u);
        long long parsed = 0;
        for (size_t i = negative ? 1 : 0; ok && i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                ok = false;
            else
                parsed = parsed * 10 + (text[i] - '0');
        }
        // Negative values parse but then always fail the range check below.
        if (negative) parsed = -parsed;
        if (!ok || parsed < 68 || parsed > 65535) throw option_error("tun-mtu parse/range issue");
        value = std::min(static_cast<int>(parsed), mtuMax);
        // State->mtu is written only when the option exists, never for the Config default.
        if (state) state->mtu = value;
    }
    if (value != 0 && !tb->tun_builder_set_mtu(value)) throw tun_prop_error("tun_builder_set_mtu failed");
}

}  // namespace hxproxy
