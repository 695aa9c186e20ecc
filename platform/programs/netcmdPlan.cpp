/*
 * Turns one macOS network command line into iproute2 argument lists without running anything.
 * planCommand dispatches on the program path to ifconfig or route, which match fixed argument
 * shapes. The result is a Plan of one or two commands, or a Plan whose error gives a reason
 * followed by the whole line. route asks the caller's lookup whether a gateway is a local address,
 * to turn it into a device route.
 */
#include "platform/programs/netcmdPlan.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace hxplatform::programs {

namespace {

bool isNumber(const std::string& s) {
    // At most five digits and no sign or spaces, so atoi on it cannot overflow an int.
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parseIpv4(const std::string& text, uint32_t& value) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // Host byte order, so masks and shifts act on the numeric value.
    value = ntohl(a.s_addr);
    return true;
}

bool isIpv4(const std::string& text) {
    uint32_t ignored = 0;
    return parseIpv4(text, ignored);
}

bool sameSubnet(const std::string& a, const std::string& b, int prefixLength) {
    uint32_t x = 0, y = 0;
    if (!parseIpv4(a, x) || !parseIpv4(b, y)) return false;
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t(0) << (32 - prefixLength);
    return (x & mask) == (y & mask);
}

std::string joined(const Argv& a) {
    std::string t;
    for (const auto& s : a) t += (t.empty() ? "" : " ") + s;
    return t;
}

Plan fail(const Argv& mac, const std::string& why) {
    Plan p;
    p.error = why + ": " + joined(mac);
    return p;
}

// /sbin/ifconfig forms.
Plan ifconfig(const Argv& a) {
    Plan p;
    if (a.size() < 3) return fail(a, "unsupported ifconfig form");
    const std::string& dev = a[1];
    // a[0] is the program path, a[1] the interface: "/sbin/ifconfig utun3 up" becomes ip link set
    // dev utun3 up.
    if (a.size() == 3 && (a[2] == "down" || a[2] == "up")) {
        p.commands.push_back({"ip", "link", "set", "dev", dev, a[2]});
        return p;
    }
    // IF ADDR GW netmask MASK mtu N up: a point-to-point address whose far
    // end is GW. When GW lies outside ADDR's subnet it becomes the peer, so
    // that routes through GW can be applied at all.
    if (a.size() == 9 && a[4] == "netmask" && a[6] == "mtu" && a[8] == "up") {
        int plen = prefixFromNetmask(a[5]);
        if (plen < 0 || !isNumber(a[7])) return fail(a, "bad netmask or mtu");
        Argv addr = {"ip", "-4", "addr", "replace", a[2] + "/" + std::to_string(plen), "dev", dev};
        if (isIpv4(a[3]) && !sameSubnet(a[2], a[3], plen))
            addr = {"ip", "-4", "addr", "replace", a[2], "peer", a[3], "dev", dev};
        p.commands.push_back(addr);
        p.commands.push_back({"ip", "link", "set", "dev", dev, "mtu", a[7], "up"});
        return p;
    }
    // IF inet6 ADDR/LEN up
    if (a.size() == 5 && a[2] == "inet6" && a[4] == "up" && a[3].find('/') != std::string::npos) {
        // nodad skips duplicate address detection so the address is usable at once.
        p.commands.push_back({"ip", "-6", "addr", "replace", a[3], "dev", dev, "nodad"});
        p.commands.push_back({"ip", "link", "set", "dev", dev, "up"});
        return p;
    }
    // IF alias|-alias IP netmask MASK
    if (a.size() == 6 && (a[2] == "alias" || a[2] == "-alias") && a[4] == "netmask") {
        int plen = prefixFromNetmask(a[5]);
        if (plen < 0) return fail(a, "bad netmask");
        // alias adds and -alias deletes the same address/prefix.
        p.commands.push_back({"ip", "-4", "addr", a[2] == "alias" ? "add" : "del",
                              a[3] + "/" + std::to_string(plen), "dev", dev});
        return p;
    }
    return fail(a, "unsupported ifconfig form");
}

// /sbin/route forms.
Plan route(const Argv& a, const LocalInterfaceOf& localInterfaceOf) {
    // The size check guarantees a[2] exists for the -cloning test below.
    if (a.size() < 4 || (a[1] != "add" && a[1] != "delete")) return fail(a, "unsupported route form");
    const bool add = a[1] == "add";
    size_t i = 2;
    bool cloning = false, inet6 = false, reject = false, blackhole = false;
    std::string net, mask, prefixlen, iface, gateway;
    bool haveGateway = false;
    if (a[i] == "-cloning") {
        cloning = true;
        ++i;
    }
    if (i >= a.size() || a[i] != "-net") return fail(a, "unsupported route form");
    ++i;
    if (i < a.size() && a[i] == "-inet6") {
        inet6 = true;
        ++i;
    }
    if (i >= a.size()) return fail(a, "missing destination");
    net = a[i++];
    if (inet6) {
        // IPv6 destinations need "-prefixlen N" with N at most 128; IPv4 ones need a contiguous
        // -netmask.
        if (i + 1 >= a.size() + 0 || a[i] != "-prefixlen") return fail(a, "missing -prefixlen");
        prefixlen = a[i + 1];
        i += 2;
        if (!isNumber(prefixlen) || std::atoi(prefixlen.c_str()) > 128) return fail(a, "bad prefix length");
    } else {
        if (i + 1 >= a.size() || a[i] != "-netmask") return fail(a, "missing -netmask");
        int plen = prefixFromNetmask(a[i + 1]);
        if (plen < 0) return fail(a, "bad netmask");
        prefixlen = std::to_string(plen);
        i += 2;
    }
    // Trailing flags come in any order; a bare word is taken as the gateway only when it is the
    // last word, and anything else fails.
    while (i < a.size()) {
        const std::string& w = a[i];
        if (w == "-reject") {
            reject = true;
            ++i;
        } else if (w == "-blackhole") {
            blackhole = true;
            ++i;
        } else if ((w == "-iface" || w == "-interface") && i + 1 < a.size()) {
            iface = a[i + 1];
            i += 2;
        } else if (i + 1 == a.size()) {
            gateway = w;
            haveGateway = true;
            ++i;
        } else {
            return fail(a, "unsupported route form");
        }
    }
    if (cloning && iface.empty()) return fail(a, "-cloning needs -interface");

    std::string scopedIface;
    if (haveGateway) {
        // A scoped gateway such as fe80::1%en0 splits into the address and the interface after the
        // percent sign.
        size_t pct = gateway.find('%');
        if (pct != std::string::npos) {
            scopedIface = gateway.substr(pct + 1);
            gateway = gateway.substr(0, pct);
        }
    }

    // add maps to "route replace", so adding a route that already exists does not fail.
    Argv cmd = {"ip", inet6 ? "-6" : "-4", "route", add ? "replace" : "del"};
    if (reject) cmd.push_back("unreachable");
    // With both flags reject wins; either kind gets no device or gateway.
    if (blackhole && !reject) cmd.push_back("blackhole");
    cmd.push_back(net + "/" + prefixlen);
    if (!reject && !blackhole) {
        // An explicit -interface takes precedence over any gateway.
        if (!iface.empty()) {
            cmd.insert(cmd.end(), {"dev", iface});
        } else if (haveGateway && !gateway.empty()) {
            // A gateway that is one of our own addresses means "on that link".
            std::string local = localInterfaceOf ? localInterfaceOf(gateway) : std::string();
            if (!local.empty()) {
                cmd.insert(cmd.end(), {"dev", local});
            } else {
                cmd.insert(cmd.end(), {"via", gateway});
                if (!scopedIface.empty()) cmd.insert(cmd.end(), {"dev", scopedIface});
            }
        } else if (add) {
            // A delete may name only the destination; an add needs a nexthop.
            return fail(a, "route without gateway or interface");
        }
    }
    Plan p;
    p.commands.push_back(cmd);
    return p;
}

}  // namespace

int prefixFromNetmask(const std::string& mask) {
    uint32_t m = 0;
    if (!parseIpv4(mask, m)) return -1;
    int plen = 0;
    while (plen < 32 && (m & (0x80000000u >> plen))) ++plen;
    uint32_t expected = plen == 0 ? 0 : ~uint32_t(0) << (32 - plen);
    return m == expected ? plen : -1;
}

Plan planCommand(const Argv& mac, const LocalInterfaceOf& localInterfaceOf) {
    if (mac.empty()) return fail(mac, "empty command");
    const std::string& prog = mac[0];
    if (prog == "/sbin/ifconfig") return ifconfig(mac);
    if (prog == "/sbin/route") return route(mac, localInterfaceOf);
    // The resolver here reads resolv.conf afresh; there is no cache to flush.
    if (prog == "/usr/bin/dscacheutil" && mac.size() == 2 && mac[1] == "-flushcache") return {};
    // An empty plan runs nothing, and hx-netcmd then exits 0.
    if (prog == "/usr/bin/killall" && mac.size() == 3 && mac[1] == "-HUP" && mac[2] == "mDNSResponder")
        return {};
    return fail(mac, "unsupported program");
}

}  // namespace hxplatform::programs
