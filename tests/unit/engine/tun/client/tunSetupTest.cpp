// The command lists of the device set-up, built from captures.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/tun/mac/tunSetup.h"
#include "tests/unit/engine/tun/mac/storeFixture.h"

namespace hxproxy::TunMac {
namespace {

using Argv = std::vector<std::string>;

TEST(TunSetupRoutes, CommandForms) {
    struct Case {
        std::string address;
        int prefix;
        std::string gateway, iface;
        unsigned flags;
        Argv add;
    };
    const std::vector<Case> cases = {
        {"1.0.0.0",
         8,
         "10.10.10.1",
         "utun0",
         0,
         {"/sbin/route", "add", "-net", "1.0.0.0", "-netmask", "255.0.0.0", "10.10.10.1"}},
        {"6.6.6.6",
         32,
         "10.10.10.1",
         "utun0",
         0,
         {"/sbin/route", "add", "-net", "6.6.6.6", "-netmask", "255.255.255.255", "10.10.10.1"}},
        {"10.10.10.2",
         24,
         "10.10.10.2",
         "utun0",
         0,
         {"/sbin/route", "add", "-net", "10.10.10.0", "-netmask", "255.255.255.0", "10.10.10.2"}},
        {"10.1.0.0",
         16,
         "",
         "utun0",
         Setup::R_IFACE,
         {"/sbin/route", "add", "-net", "10.1.0.0", "-netmask", "255.255.0.0", "-iface", "utun0", ""}},
        {"10.1.0.0",
         16,
         "",
         "en0",
         Setup::R_ONLINK,
         {"/sbin/route", "add", "-cloning", "-net", "10.1.0.0", "-netmask", "255.255.0.0", "-interface",
          "en0"}},
        {"fd00::5",
         64,
         "",
         "utun0",
         3,
         {"/sbin/route", "add", "-net", "-inet6", "fd00::", "-prefixlen", "64", "-iface", "utun0"}},
        {"2001:db8::1",
         128,
         "fe80::1",
         "en0",
         5,
         {"/sbin/route", "add", "-net", "-inet6", "2001:db8::1", "-prefixlen", "128", "fe80::1%en0"}},
        {"2000::",
         4,
         "::1",
         "lo0",
         21,
         {"/sbin/route", "add", "-net", "-inet6", "2000::", "-prefixlen", "4", "-reject", "::1%lo0"}},
    };
    for (const Case& c : cases) {
        auto cmds = Setup::route_commands(c.address, c.prefix, c.gateway, c.iface, c.flags);
        EXPECT_EQ(cmds.first->argv, c.add) << c.address;
        Argv del = c.add;
        del[1] = "delete";
        EXPECT_EQ(cmds.second->argv, del) << c.address;
    }
    // An address that cannot be parsed throws rather than yielding commands.
    EXPECT_ANY_THROW(Setup::route_commands("not-an-address", 8, "", "utun0", 0));
}

class TunSetupActions : public ::testing::Test {
protected:
    hxtest::TempStore store;  // the gateway lookup reads the store
    TunBuilderCapture pull;
    ActionList add, remove;
    std::ostringstream os;

    // Fills the add and remove lists; problems with the pushed options are written as lines to os,
    // not thrown.
    void build() { Setup::build_actions("utun4", pull, add, remove, os); }
    // Keeps only Command actions, so other actions such as the DNS step are counted by list size,
    // not here.
    std::vector<Argv> commands(const ActionList& list) {
        std::vector<Argv> out;
        for (const auto& a : list)
            if (auto* c = dynamic_cast<Command*>(a.get())) out.push_back(c->argv);
        return out;
    }
};

TEST_F(TunSetupActions, UsualOptionsGiveAddAndRemoveLists) {
    pull.mtu = 1500;
    pull.tun_builder_add_address("10.10.10.2", 24, "10.10.10.1", false, false);
    pull.tun_builder_add_route("6.6.6.6", 32, -1, false);
    pull.tun_builder_add_route("128.0.0.0", 1, -1, false);
    pull.tun_builder_add_dns_server("223.5.5.5", false);
    build();
    const std::vector<Argv> expectedAdd = {
        {"/sbin/ifconfig", "utun4", "down"},
        {"/sbin/ifconfig", "utun4", "10.10.10.2", "10.10.10.1", "netmask", "255.255.255.0", "mtu", "1500",
         "up"},
        {"/sbin/route", "add", "-net", "10.10.10.0", "-netmask", "255.255.255.0", "10.10.10.2"},
        {"/sbin/route", "add", "-net", "6.6.6.6", "-netmask", "255.255.255.255", "10.10.10.1"},
        {"/sbin/route", "add", "-net", "128.0.0.0", "-netmask", "128.0.0.0", "10.10.10.1"},
    };
    EXPECT_EQ(commands(add), expectedAdd);
    ASSERT_EQ(add.size(), 6u);
    // rfind at position 0 checks that the description starts with this text.
    EXPECT_EQ(add[5]->to_string().rfind("MacDNSAction: FLAGS=F RD=1", 0), 0u) << add[5]->to_string();
    const std::vector<Argv> expectedRemove = {
        {"/sbin/route", "delete", "-net", "10.10.10.0", "-netmask", "255.255.255.0", "10.10.10.2"},
        {"/sbin/route", "delete", "-net", "6.6.6.6", "-netmask", "255.255.255.255", "10.10.10.1"},
        {"/sbin/route", "delete", "-net", "128.0.0.0", "-netmask", "128.0.0.0", "10.10.10.1"},
        {"/sbin/ifconfig", "utun4", "down"},
    };
    // Routes are deleted in the order they were added, and the device is taken down last.
    EXPECT_EQ(commands(remove), expectedRemove);
    ASSERT_EQ(remove.size(), 5u);  // and the DNS restore, no proxy step
    EXPECT_EQ(remove[4]->to_string().rfind("MacDNSAction:", 0), 0u);
    EXPECT_EQ(os.str(), "");
}

TEST_F(TunSetupActions, IPv4RouteWithoutAddressIsSkippedWithAnError) {
    pull.tun_builder_add_route("1.0.0.0", 8, -1, false);
    pull.tun_builder_add_route("2.0.0.0", 7, -1, false);
    build();
    // Without an IPv4 address neither route can be built; each is skipped with its own error line.
    EXPECT_EQ(commands(add).size(), 1u);  // device down only
    EXPECT_EQ(os.str(),
              "ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway\n"
              "ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway\n");
}

TEST_F(TunSetupActions, BlockIPv6DropsIPv6AndAddsRejectRoutes) {
    pull.mtu = 1400;
    pull.tun_builder_add_address("fd00::2", 64, "", true, false);
    pull.tun_builder_add_route("2001:db8::", 32, -1, true);
    pull.tun_builder_set_block_ipv6(true);
    build();
    // The pushed IPv6 address and route are not applied; instead 2000::/4, 3000::/4 and fc00::/7
    // are rejected through ::1 on lo0.
    const std::vector<Argv> expected = {
        {"/sbin/ifconfig", "utun4", "down"},
        {"/sbin/route", "add", "-net", "-inet6", "2000::", "-prefixlen", "4", "-reject", "::1%lo0"},
        {"/sbin/route", "add", "-net", "-inet6", "3000::", "-prefixlen", "4", "-reject", "::1%lo0"},
        {"/sbin/route", "add", "-net", "-inet6", "fc00::", "-prefixlen", "7", "-reject", "::1%lo0"},
    };
    EXPECT_EQ(commands(add), expected);
}

TEST_F(TunSetupActions, IPv6AddressAndAutoConfigUrl) {
    pull.tun_builder_add_address("fd00::2", 64, "", true, false);
    pull.tun_builder_set_proxy_auto_config_url("http://pac.test/p.pac");
    build();
    const std::vector<Argv> cmds = commands(add);
    ASSERT_EQ(cmds.size(), 3u);
    // An IPv6 address gets its own inet6 form and an on-link route for its /64 through the device.
    EXPECT_EQ(cmds[1], (Argv{"/sbin/ifconfig", "utun4", "inet6", "fd00::2/64", "up"}));
    EXPECT_EQ(cmds[2], (Argv{"/sbin/route", "add", "-net", "-inet6", "fd00::", "-prefixlen", "64", "-iface",
                             "utun4"}));
    // Two actions beyond the three commands, as the proxy URL adds a step next to DNS.
    ASSERT_EQ(add.size(), 5u);  // + DNS and proxy
    ASSERT_EQ(remove.size(), 4u);
}

TEST(TunSetupEstablish, WrongConfigTypeIsRefused) {
    TunMac::Setup::Ptr setup(new TunMac::Setup());
    TunBuilderCapture pull;
    std::ostringstream os;
    try {
        // With no config passed, establish throws before doing anything, and the message names the
        // missing config.
        setup->establish(pull, nullptr, nullptr, os, "");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "tun_mac_setup: missing config");
    }
}

}  // namespace
}  // namespace hxproxy::TunMac
