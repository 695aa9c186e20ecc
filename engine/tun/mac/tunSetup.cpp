/*
 * Opens a utun unit and brings it up by building two action lists from a capture of the wanted
 * settings: one that sets addresses, routes, DNS and proxy settings, and a remove list that holds
 * the undo step for each. establish first tears down any earlier set-up, then opens the device,
 * builds and executes the create list, and, if any step failed, runs the remove list and throws.
 * On success it points relay sockets at the interface that held the default route and hands the
 * descriptor to the caller. destroy moves the remove list out of the member before running it, so
 * each set-up is undone at most once. route_commands makes every route's add command and its
 * delete twin from one argument vector.
 */
#include "engine/tun/mac/tunSetup.h"

#include <sstream>

#include "engine/tun/ipAddr.h"
#include "engine/tun/mac/exceptionCode.h"
#include "engine/tun/mac/macDns.h"
#include "engine/tun/mac/macDnsWatchdog.h"
#include "engine/tun/mac/macGwInfo.h"
#include "engine/tun/mac/macProxy.h"
#include "engine/tun/mac/scopedFD.h"
#include "engine/tun/mac/utun.h"
#include "platform/netif/netif.h"

namespace hxproxy::TunMac {

namespace {
// Codes reported through ErrorCode: the first when a set-up step fails, the second when no utun
// unit could be opened.
constexpr uint32_t kErrorCodeSetupFailed = 17;
constexpr uint32_t kErrorCodeNoUtun = 18;
}  // namespace

// Undoes any set-up still in place; the log text of the undo goes to a stream that is thrown away.
Setup::~Setup() {
    std::ostringstream discard;
    destroy(discard);
}

void Setup::destroy(std::ostream& os) {
    if (!m_removeList) return;
    // Moving the list out leaves m_removeList empty, so a second call (for example from the
    // destructor after an explicit destroy) returns at once and the undo commands never run twice.
    RCPtr<ActionList> list = std::move(m_removeList);
    list->destroy(os);
    hxplatform::netif::setUplinkInterface("");
}

int Setup::establish(const TunBuilderCapture& pull, TunBuilderSetup::Config* config, void* /*stop*/,
                     std::ostream& os, const std::string& /*unused*/) {
    // config must be this class's own Config; a null pointer or any other Config type throws
    // tun_mac_setup.
    auto* conf = dynamic_cast<Config*>(config);
    if (!conf) throw tun_mac_setup("missing config");

    // Undoes a previous establish first, so the routes of two set-ups never stand side by side.
    destroy(os);

    // prefix_mode stays false when opening throws and becomes true only once a unit is open.
    conf->prefix_mode = false;
    ScopedFD fd;
    try {
        // open_any writes the unit's interface name into conf->iface_name, which every later
        // command uses.
        fd.reset(UTun::open_any(conf->iface_name));
    } catch (const std::exception& e) {
        // Every open failure, including all 256 units being taken, is reported under
        // kErrorCodeNoUtun.
        throw ErrorCode(kErrorCodeNoUtun, true, e.what());
    }
    conf->prefix_mode = true;

    RCPtr<ActionList> add(new ActionList());
    // A new remove list each time; the old one was moved out by the destroy above.
    m_removeList.reset(new ActionList());

    // The default route's interface before the tun takes it over.
    const std::string uplink = MacGWInfo().uplink();
    // On a throw here the descriptor is closed: nothing else owns it yet.
    build_actions(conf->iface_name, pull, *add, *m_removeList, os);
    // Runs the create list; failed steps are collected in failures() for the check below.
    add->execute(os);
    // Enabled before the failure check, so the destroy that follows a failure acts on an enabled
    // list.
    m_removeList->enable_destroy(true);
    if (!add->failures().empty()) {
        // A route or address that is not in place would send the traffic
        // meant for the tunnel past it: the device does not come up at all.
        const std::string failed = add->failures().front();
        os << "ERROR: " << add->failures().size() << " set-up step(s) failed, undoing" << std::endl;
        destroy(os);
        // Only the first failed step's text reaches the exception; the count goes to the log.
        throw ErrorCode(kErrorCodeSetupFailed, true, "tun set-up step failed: " + failed);
    }
    // Sockets towards relays and "local" destinations leave through the
    // interface that carried the default route before the tun took it.
    hxplatform::netif::setUplinkInterface(uplink);

    os << "open " << conf->iface_name << " SUCCEEDED" << std::endl;
    // release hands ownership to the caller, so the ScopedFD no longer closes the descriptor.
    return fd.release();
}

std::pair<RCPtr<Command>, RCPtr<Command>> Setup::route_commands(const std::string& address, int prefixLength,
                                                                const std::string& gateway,
                                                                const std::string& iface,
                                                                unsigned int flags) {
    RCPtr<Command> add(new Command());
    std::vector<std::string>& a = add->argv;
    if (!(flags & R_IPv6)) {
        const IPv4::Addr addr = IPv4::Addr::from_string(address);
        const IPv4::Addr mask = IPv4::Addr::netmask_from_prefix_len(static_cast<unsigned>(prefixLength));
        // Host bits are masked off, so any address inside the network gives the same route.
        const IPv4::Addr net = addr & mask;
        // R_ONLINK makes a cloning route bound to the interface; gateway is not used.
        if (flags & R_ONLINK) {
            a = {"/sbin/route",    "add",        "-cloning", "-net", net.to_string(), "-netmask",
                 mask.to_string(), "-interface", iface};
        } else {
            a = {"/sbin/route", "add", "-net", net.to_string(), "-netmask", mask.to_string()};
            if (flags & R_REJECT) a.push_back("-reject");
            if (flags & R_BLACKHOLE) a.push_back("-blackhole");
            // -iface is added only when R_IFACE is set and an interface name is given.
            if ((flags & R_IFACE) && !iface.empty()) {
                a.push_back("-iface");
                a.push_back(iface);
            }
            a.push_back(gateway);
        }
    } else {
        const IPv6::Addr addr = IPv6::Addr::from_string(address);
        const IPv6::Addr mask = IPv6::Addr::netmask_from_prefix_len(static_cast<unsigned>(prefixLength));
        const IPv6::Addr net = addr & mask;
        a = {"/sbin/route",
             "add",
             "-net",
             "-inet6",
             net.to_string(),
             "-prefixlen",
             std::to_string(prefixLength)};
        if (flags & R_REJECT) a.push_back("-reject");
        if (flags & R_BLACKHOLE) a.push_back("-blackhole");
        if ((flags & R_IFACE) && !iface.empty()) {
            a.push_back("-iface");
            a.push_back(iface);
        }
        // With R_IFACE the interface replaces the gateway; R_IFACE_HINT scopes the gateway to the
        // interface, as in "fe80::1%en0".
        if (!(flags & R_IFACE) && !gateway.empty())
            a.push_back((flags & R_IFACE_HINT) ? gateway + "%" + iface : gateway);
    }
    RCPtr<Command> del(new Command(a));
    // The delete command differs from the add only in its verb, so the undo names the same
    // network, mask and gateway.
    del->argv[1] = "delete";
    return {add, del};
}

void Setup::add_route(const std::string& address, int prefixLength, const std::string& gateway,
                      const std::string& iface, unsigned int flags, ActionList& create, ActionList& destroy) {
    auto cmds = route_commands(address, prefixLength, gateway, iface, flags);
    create.add(cmds.first);
    destroy.add(cmds.second);
}

void Setup::build_actions(const std::string& iface, const TunBuilderCapture& pull, ActionList& create,
                          ActionList& destroy, std::ostream& os) {
    // The current gateways are read here, before establish executes the create list, so they are
    // still the gateways from before the tun.
    const MacGWInfo gw;
    const bool gw4 = !gw.ipv4.iface.empty() && gw.ipv4.router.specified();
    const bool gw6 = !gw.ipv6.iface.empty() && gw.ipv6.router.specified();

    // An index below zero means the capture has no tunnel address of that family; at() throws on
    // an index past the end.
    const TunBuilderCapture::Route* local4 =
        pull.ipv4_address_index >= 0 ? &pull.tunnel_addresses.at(static_cast<size_t>(pull.ipv4_address_index))
                                     : nullptr;
    const TunBuilderCapture::Route* local6 =
        pull.ipv6_address_index >= 0 ? &pull.tunnel_addresses.at(static_cast<size_t>(pull.ipv6_address_index))
                                     : nullptr;

    // The same down command goes first into create and last into destroy, after every undo step
    // added below.
    RCPtr<Command> down(new Command({"/sbin/ifconfig", iface, "down"}));
    create.add(down);

    if (local4) {
        const IPv4::Addr mask =
            IPv4::Addr::netmask_from_prefix_len(static_cast<unsigned>(local4->prefix_length));
        create.add(
            RCPtr<Action>(new Command({"/sbin/ifconfig", iface, local4->address, local4->gateway, "netmask",
                                       mask.to_string(), "mtu", std::to_string(pull.mtu), "up"})));
        // The tunnel subnet is routed with the tunnel's own address as gateway.
        add_route(local4->address, local4->prefix_length, local4->address, iface, 0, create, destroy);
    }
    if (local6 && !pull.block_ipv6) {
        create.add(RCPtr<Action>(
            new Command({"/sbin/ifconfig", iface, "inet6",
                         local6->address + "/" + std::to_string(local6->prefix_length), "up"})));
        add_route(local6->address, local6->prefix_length, "", iface, R_IPv6 | R_IFACE, create, destroy);
    }

    // A pushed IPv4 route needs a tunnel IPv4 address with a gateway; without one it is logged and
    // skipped, and set-up goes on.
    for (const auto& route : pull.add_routes) {
        if (route.ipv6) {
            if (!pull.block_ipv6)
                add_route(route.address, route.prefix_length, "", iface, R_IPv6 | R_IFACE, create, destroy);
        } else if (local4 && !local4->gateway.empty()) {
            add_route(route.address, route.prefix_length, local4->gateway, iface, 0, create, destroy);
        } else {
            os << "ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway" << std::endl;
        }
    }

    // Excluded routes use the gateway from before the tun, so their traffic stays off the tunnel;
    // IPv6 ones scope the router to its interface.
    for (const auto& route : pull.exclude_routes) {
        if (route.ipv6) {
            if (pull.block_ipv6) continue;
            if (gw6)
                add_route(route.address, route.prefix_length, gw.ipv6.router.to_string(), gw.ipv6.iface,
                          R_IPv6 | R_IFACE_HINT, create, destroy);
            else
                os << "NOTE: cannot determine gateway for exclude IPv6 routes" << std::endl;
        } else {
            if (gw4)
                add_route(route.address, route.prefix_length, gw.ipv4.router.to_string(), gw.ipv4.iface, 0,
                          create, destroy);
            else
                os << "NOTE: cannot determine gateway for exclude IPv4 routes" << std::endl;
        }
    }

    const std::string gateway4 = local4 ? local4->gateway : std::string();
    const std::string gateway6 = local6 ? local6->gateway : std::string();
    const bool remoteIs6 = pull.remote_address.ipv6;
    const unsigned int rgFlags = pull.reroute_gw.flags;

    if (pull.reroute_gw.ipv4) {
        if (gw4) {
            // A host route to the relay through the old gateway keeps the tunnel's own packets off
            // the tunnel; it is skipped with RG_LOCAL or when the relay is of the other family.
            if (!remoteIs6 && !(rgFlags & RG_LOCAL))
                add_route(pull.remote_address.address, 32, gw.ipv4.router.to_string(), gw.ipv4.iface, 0,
                          create, destroy);
        } else {
            // With no default gateway found, this is only logged: the default routes below are
            // still added.
            os << "ERROR: cannot detect IPv4 default gateway" << std::endl;
        }
        if (!(rgFlags & RG_NO_DEFAULT_ROUTES)) {
            // Two /1 halves cover every IPv4 address and, being more specific than a /0 default,
            // win over it without deleting it.
            add_route("0.0.0.0", 1, gateway4, iface, 0, create, destroy);
            add_route("128.0.0.0", 1, gateway4, iface, 0, create, destroy);
        }
    }

    if (pull.reroute_gw.ipv6 && !pull.block_ipv6) {
        if (gw6) {
            if (remoteIs6 && !(rgFlags & RG_LOCAL))
                add_route(pull.remote_address.address, 128, gw.ipv6.router.to_string(), gw.ipv6.iface,
                          R_IPv6 | R_IFACE_HINT, create, destroy);
        } else {
            os << "ERROR: cannot detect IPv6 default gateway" << std::endl;
        }
        if (!(rgFlags & RG_NO_DEFAULT_ROUTES)) {
            // The IPv6 counterpart of the two halves: 0000::/1 and 8000::/1 through the tun
            // interface.
            add_route("0000::", 1, gateway6, iface, R_IPv6 | R_IFACE, create, destroy);
            add_route("8000::", 1, gateway6, iface, R_IPv6 | R_IFACE, create, destroy);
        }
    }

    // Rejecting routes on lo0 for 2000::/4, 3000::/4 and fc00::/7 keep global and unique-local
    // IPv6 traffic from leaving by any interface.
    if (pull.block_ipv6) {
        const unsigned int reject = R_IPv6 | R_IFACE_HINT | R_REJECT;
        add_route("2000::", 4, "::1", "lo0", reject, create, destroy);
        add_route("3000::", 4, "::1", "lo0", reject, create, destroy);
        add_route("fc00::", 7, "::1", "lo0", reject, create, destroy);
    }

    destroy.add(down);

    // DNS and proxy actions are appended after all the routes, so in the create list they run
    // after the routes.
    MacDNS::Config::Ptr dns(new MacDNS::Config(pull));
    MacDNSWatchdog::add_actions(dns, MacDNSWatchdog::FLUSH_RECONFIG, create, destroy);

    // Proxy settings are added only when the capture carries an auto-config URL.
    if (!pull.proxy_auto_config_url.empty()) ProxySettings::add_actions(pull, create, destroy);
}

}  // namespace hxproxy::TunMac
