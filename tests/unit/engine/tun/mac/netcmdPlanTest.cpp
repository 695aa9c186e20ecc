/*
 * Checks planCommand, which translates macOS-style ifconfig, route and cache-flush argument lists
 * into Linux `ip` commands, and prefixFromNetmask. flat renders a Plan as one comparable line:
 * "ERROR" when the plan has an error, otherwise the commands separated by " ; " with their
 * arguments separated by spaces, and an empty string for a plan with no commands.
 */
#include <gtest/gtest.h>

#include "platform/programs/netcmdPlan.h"

namespace hxplatform::programs {
namespace {

// An error takes precedence over any commands the plan may hold.
std::string flat(const Plan& p) {
    if (!p.error.empty()) return "ERROR";
    std::string t;
    for (const auto& c : p.commands) {
        if (!t.empty()) t += " ; ";
        for (size_t i = 0; i < c.size(); ++i) t += (i ? " " : "") + c[i];
    }
    return t;
}

TEST(ProgramTable, FormsOfTheSetUp) {
    auto local = [](const std::string& a) {
        return a == "10.10.10.2" ? std::string("utun3") : std::string();
    };
    // Shown: a gateway inside a /24 gives the prefix form, while one outside it or a /32 mask
    // gives "peer"; an "UNSPEC" gateway is dropped; inet6 adds nodad; alias and -alias map to add
    // and del; route add maps to replace; -reject and -blackhole become route types; a scoped IPv6
    // gateway splits into via and dev; cache flushes plan nothing.
    struct Case {
        Argv mac;
        std::string expected;
    } cases[] = {
        {{"/sbin/ifconfig", "utun3", "down"}, "ip link set dev utun3 down"},
        {{"/sbin/ifconfig", "utun3", "10.10.10.2", "10.10.10.1", "netmask", "255.255.255.0", "mtu", "1400",
          "up"},
         "ip -4 addr replace 10.10.10.2/24 dev utun3 ; ip link set dev utun3 mtu 1400 up"},
        // A gateway outside the address's subnet is the far end of the link.
        {{"/sbin/ifconfig", "utun3", "10.55.0.2", "10.10.10.1", "netmask", "255.255.255.0", "mtu", "1500",
          "up"},
         "ip -4 addr replace 10.55.0.2 peer 10.10.10.1 dev utun3 ; ip link set dev utun3 mtu 1500 up"},
        {{"/sbin/ifconfig", "utun3", "10.10.10.2", "10.10.10.1", "netmask", "255.255.255.255", "mtu", "1500",
          "up"},
         "ip -4 addr replace 10.10.10.2 peer 10.10.10.1 dev utun3 ; ip link set dev utun3 mtu 1500 up"},
        {{"/sbin/ifconfig", "utun3", "10.10.10.2", "UNSPEC", "netmask", "255.255.255.0", "mtu", "1500", "up"},
         "ip -4 addr replace 10.10.10.2/24 dev utun3 ; ip link set dev utun3 mtu 1500 up"},
        {{"/sbin/ifconfig", "utun3", "inet6", "fd00::2/64", "up"},
         "ip -6 addr replace fd00::2/64 dev utun3 nodad ; ip link set dev utun3 up"},
        {{"/sbin/ifconfig", "bridge100", "alias", "192.168.2.254", "netmask", "255.255.255.0"},
         "ip -4 addr add 192.168.2.254/24 dev bridge100"},
        {{"/sbin/ifconfig", "bridge100", "-alias", "192.168.2.254", "netmask", "255.255.255.0"},
         "ip -4 addr del 192.168.2.254/24 dev bridge100"},
        {{"/sbin/route", "add", "-net", "1.0.0.0", "-netmask", "255.0.0.0", "10.10.10.1"},
         "ip -4 route replace 1.0.0.0/8 via 10.10.10.1"},
        {{"/sbin/route", "delete", "-net", "1.0.0.0", "-netmask", "255.0.0.0", "10.10.10.1"},
         "ip -4 route del 1.0.0.0/8 via 10.10.10.1"},
        {{"/sbin/route", "add", "-net", "10.10.10.0", "-netmask", "255.255.255.0", "10.10.10.2"},
         "ip -4 route replace 10.10.10.0/24 dev utun3"},
        {{"/sbin/route", "add", "-net", "0.0.0.0", "-netmask", "128.0.0.0", "-iface", "utun3", ""},
         "ip -4 route replace 0.0.0.0/1 dev utun3"},
        {{"/sbin/route", "add", "-net", "203.0.113.0", "-netmask", "255.255.255.0", "-reject", "10.10.10.1"},
         "ip -4 route replace unreachable 203.0.113.0/24"},
        {{"/sbin/route", "add", "-net", "203.0.113.0", "-netmask", "255.255.255.0", "-blackhole",
          "10.10.10.1"},
         "ip -4 route replace blackhole 203.0.113.0/24"},
        {{"/sbin/route", "add", "-cloning", "-net", "192.168.2.0", "-netmask", "255.255.255.0", "-interface",
          "bridge100"},
         "ip -4 route replace 192.168.2.0/24 dev bridge100"},
        {{"/sbin/route", "add", "-net", "-inet6", "2000::", "-prefixlen", "3", "-iface", "utun3"},
         "ip -6 route replace 2000::/3 dev utun3"},
        {{"/sbin/route", "add", "-net", "-inet6", "2001:db8::", "-prefixlen", "32", "fe80::1%en0"},
         "ip -6 route replace 2001:db8::/32 via fe80::1 dev en0"},
        {{"/usr/bin/dscacheutil", "-flushcache"}, ""},
        {{"/usr/bin/killall", "-HUP", "mDNSResponder"}, ""},
        // Unknown or malformed forms fail loudly.
        {{"/sbin/ifconfig", "utun3", "frobnicate"}, "ERROR"},
        {{"/sbin/route", "add", "-net", "1.0.0.0", "-netmask", "255.0.255.0", "10.10.10.1"}, "ERROR"},
        {{"/sbin/route", "add", "-net", "1.0.0.0", "-netmask", "255.0.0.0", ""}, "ERROR"},
        {{"/sbin/route", "flush"}, "ERROR"},
        {{"/usr/bin/killall", "Finder"}, "ERROR"},
        {{"/bin/rm", "-rf", "/"}, "ERROR"},
    };
    // The first two words of the input name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(flat(planCommand(c.mac, local)), c.expected) << c.mac[0] << " " << c.mac[1];
}

// Returns the number of leading one bits, or -1 for a gap in the mask or unparsable text.
TEST(ProgramTable, Netmasks) {
    EXPECT_EQ(prefixFromNetmask("0.0.0.0"), 0);
    EXPECT_EQ(prefixFromNetmask("128.0.0.0"), 1);
    EXPECT_EQ(prefixFromNetmask("255.255.255.255"), 32);
    EXPECT_EQ(prefixFromNetmask("255.0.255.0"), -1);
    EXPECT_EQ(prefixFromNetmask("garbage"), -1);
}

}  // namespace
}  // namespace hxplatform::programs
