// Turns the tun option list and a small configuration into calls on a tun
// builder: addresses, routes, DNS, proxy settings, layer, MTU, session name.
// Holds no state; every operation works on the builder it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/common/rc.h"
#include "engine/tun/exception.h"
#include "engine/tun/ipAddr.h"
#include "engine/tun/layer.h"
#include "engine/tun/optionList.h"
#include "engine/tun/tunBuilderBase.h"

namespace hxproxy {

class TunProp {
public:
    HX_EXCEPTION(tun_prop_error);
    HX_EXCEPTION(tun_prop_route_error);
    HX_EXCEPTION(tun_prop_dhcp_option_error);

    // A remote server and the addresses its name resolved to.
    struct RemoteEntry {
        std::string host;
        std::vector<IP::Addr> addresses;
    };

    struct Config {
        std::string session_name;
        unsigned int mtu = 0;  // used when the options carry no tun-mtu; 0 leaves it unset
        int mtu_max = 0;       // cap on a tun-mtu value
        bool google_dns_fallback = false;
        bool allow_local_lan_access = false;
        Layer layer{Layer::OSI_LAYER_3};
        std::optional<std::vector<RemoteEntry>> remote_list;
        bool remote_bypass = false;
    };

    // Filled while the builder is configured; read back by the tun client.
    struct State : public RC<thread_unsafe_refcount> {
        using Ptr = RCPtr<State>;

        std::string iface_name;
        IP::Addr ipv4_address;
        IP::Addr ipv6_address;
        IP::Addr ipv4_gateway;
        IP::Addr ipv6_gateway;
        int mtu = 0;  // written only when a tun-mtu option is present
        bool prefix_mode = false;
    };

    struct RedirectFlags {
        enum : unsigned int {
            RG_ENABLE = 0x1,
            RG_REROUTE_GW = 0x2,
            RG_LOCAL = 0x4,
            RG_AUTO_LOCAL = 0x8,
            RG_DEF1 = 0x10,
            RG_BYPASS_DHCP = 0x20,
            RG_BYPASS_DNS = 0x40,
            RG_BLOCK_LOCAL = 0x80,
            RG_IPv4 = 0x100,
            RG_IPv6 = 0x200,
            RG_DEFAULT = RG_IPv4,
        };
    };

    struct IpVersionFlags {
        enum : unsigned int { V4 = 0x1, V6 = 0x2 };

        IpVersionFlags(unsigned int ipFlags, unsigned int redirectFlags)
            : m_ip(ipFlags), m_redirect(redirectFlags) {}

        bool redirect_v4() const {
            constexpr unsigned int need =
                RedirectFlags::RG_ENABLE | RedirectFlags::RG_REROUTE_GW | RedirectFlags::RG_IPv4;
            return (m_ip & V4) && (m_redirect & need) == need;
        }
        bool redirect_v6() const {
            constexpr unsigned int need =
                RedirectFlags::RG_ENABLE | RedirectFlags::RG_REROUTE_GW | RedirectFlags::RG_IPv6;
            return (m_ip & V6) && (m_redirect & need) == need;
        }
        bool v4() const { return m_ip & V4; }
        bool v6() const { return m_ip & V6; }
        unsigned int redirect_flags() const { return m_redirect; }

    private:
        unsigned int m_ip;
        unsigned int m_redirect;
    };

    // The public resolver added by the DNS fallback.
    static constexpr const char* kFallbackDnsPrimary = "8.8.8.8";
    static constexpr const char* kFallbackDnsSecondary = "8.8.4.4";

    static void configure_builder(TunBuilderBase* tb, State* state, const OptionList& opt,
                                  const Config& config, const IP::Addr& serverAddr, bool quiet);

    // Bit 0: an IPv4 address was added, bit 1: an IPv6 address.
    static unsigned int apply_ifconfig(TunBuilderBase* tb, State* state, const OptionList& opt);
    static IP::Addr read_route_gateway(const OptionList& opt);
    static unsigned int read_redirect_flags(const OptionList& opt);
    static void apply_route_metric(TunBuilderBase* tb, const OptionList& opt, bool quiet);
    static void apply_remote_bypass(TunBuilderBase* tb, const std::vector<RemoteEntry>& remoteList,
                                    const IP::Addr& serverAddr, bool quiet);
    static void apply_routes(TunBuilderBase* tb, const OptionList& opt, const IpVersionFlags& flags,
                             bool quiet);
    static bool route_is_added(const Option& o, size_t index);
    static void add_route_to_builder(TunBuilderBase* tb, bool add, const IP::Addr& addr, int prefixLength,
                                     int metric, bool ipv6);
    // True when a DNS server was added.
    static bool apply_dhcp_options(TunBuilderBase* tb, const OptionList& opt, bool quiet);
    static void add_fallback_dns(TunBuilderBase* tb);
    static void apply_mtu(TunBuilderBase* tb, State* state, const OptionList& opt, unsigned int mtu,
                          int mtuMax);
};

}  // namespace hxproxy
