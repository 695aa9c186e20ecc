// The gateway and interface lookups through platform/netlink, run
// inside a namespace with a veth pair and a default route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/common/common.h"
#include "platform/netlink/netlink.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace hxproxy {
namespace {

// Empty fixture. addNamespace and link, used in every test below, come from hxtest::NetnsTest.
class CommonNetnsTest : public hxtest::NetnsTest {};

// The client holds one veth end (nameA with addrA) and a default route through the peer's end
// (addrB), so each lookup below has exactly one answer inside that namespace.
TEST_F(CommonNetnsTest, GatewayInterfaceAndLocalAddress) {
    hxtest::NetNamespace& client = addNamespace();
    hxtest::NetNamespace& peer = addNamespace();
    hxtest::VethPair pair = link(client, peer);
    // The route has to be in place before client.run, because the lookups read the namespace's
    // routing table when they are called.
    client.exec({"ip", "route", "add", "default", "via", pair.addrB});

    std::string gateway, ifName, address, localIp;
    bool found = false, has = false, hasOther = false, wrongSubnet = true;
    // Every lookup runs inside client.run, so it sees the client namespace's links and routes
    // rather than the host's. Results leave through the captured locals and are checked after the
    // call returns.
    client.run([&] {
        gateway = getDefaultGateway();
        ifName = getDefaultNetIfName();
        found = getIPAddressbyIfName(ifName, gateway, address);
        localIp = getLocalIp();
        has = hasInterfaceAddress(pair.nameA, pair.addrA);
        // The match is per interface: addrB belongs to the peer's end of the pair, so it is
        // expected to be absent from nameA.
        hasOther = hasInterfaceAddress(pair.nameA, pair.addrB);
        std::string unused;
        // The flag starts as true, so the EXPECT_FALSE below also proves the call ran. It must
        // report no address on ifName for this gateway text.
        wrongSubnet = getIPAddressbyIfName(ifName, "192.0.2.1", unused);
    });
    EXPECT_EQ(gateway, pair.addrB);
    EXPECT_EQ(ifName, pair.nameA);
    EXPECT_TRUE(found);
    EXPECT_EQ(address, pair.addrA);
    EXPECT_EQ(localIp, pair.addrA);
    EXPECT_TRUE(has);
    EXPECT_FALSE(hasOther);
    EXPECT_FALSE(wrongSubnet);
}

TEST_F(CommonNetnsTest, NoDefaultRouteKeepsTheLastGateway) {
    hxtest::NetNamespace& client = addNamespace();
    hxtest::NetNamespace& peer = addNamespace();
    hxtest::VethPair pair = link(client, peer);
    client.exec({"ip", "route", "add", "default", "via", pair.addrB});
    std::string first, second, peerGateway;
    // Each read is its own run, so the route deletion between the two reads is seen by the second
    // one.
    client.run([&] { first = getDefaultGateway(); });
    client.exec({"ip", "route", "del", "default"});
    client.run([&] { second = getDefaultGateway(); });
    EXPECT_EQ(first, pair.addrB);
    // A dump without a default route changes nothing (the BSD walk finds no
    // qualifying message and leaves its text as it was).
    EXPECT_EQ(second, pair.addrB);
    // A second default route elsewhere replaces it.
    peer.exec({"ip", "route", "add", "default", "via", pair.addrA});
    // The peer has its own default route back to addrA, and its lookup returns that new gateway,
    // not the text the client still reports.
    peer.run([&] { peerGateway = getDefaultGateway(); });
    EXPECT_EQ(peerGateway, pair.addrA);
}

TEST_F(CommonNetnsTest, InterfaceNameSkipsDownAndLoopback) {
    hxtest::NetNamespace& client = addNamespace();
    std::string name;
    client.run([&] { name = getDefaultNetIfName(); });  // only lo, up
    // A fresh namespace has only loopback, which the lookup skips, so no name is found.
    EXPECT_EQ(name, "");
    hxtest::NetNamespace& peer = addNamespace();
    hxtest::VethPair pair = link(client, peer);
    // The kernel reports the new link running a moment after it is set up.
    hxtest::waitFor([&] {
        client.run([&] { name = getDefaultNetIfName(); });
        return name == pair.nameA;
    });
    EXPECT_EQ(name, pair.nameA);
    // Once the link is down, no interface qualifies and the name goes back to empty rather than
    // staying nameA.
    client.exec({"ip", "link", "set", pair.nameA, "down"});
    client.run([&] { name = getDefaultNetIfName(); });
    EXPECT_EQ(name, "");
}

TEST_F(CommonNetnsTest, NetlinkListMatchesGetifaddrs) {
    hxtest::NetNamespace& client = addNamespace();
    hxtest::NetNamespace& peer = addNamespace();
    hxtest::VethPair pair = link(client, peer);
    client.exec({"ip", "addr", "add", "10.99.0.5/16", "brd", "+", "dev", "lo"});
    std::vector<std::string> fromNetlink, fromLibc, broadcasts;
    bool ok = false;
    client.run([&] {
        std::vector<hxplatform::netlink::InterfaceEntry> entries;
        ok = hxplatform::netlink::listInterfaces(entries);
        for (const auto& e : entries) {
            // Only IPv4 entries are compared, because the libc loop below also keeps only AF_INET.
            if (e.family != AF_INET) continue;
            // brd starts as "-", so an entry without a broadcast is recorded as "name -".
            char mask[INET_ADDRSTRLEN], brd[INET_ADDRSTRLEN] = "-";
            inet_ntop(AF_INET, &e.netmask, mask, sizeof(mask));
            if (e.hasBroadcast) inet_ntop(AF_INET, &e.broadcast, brd, sizeof(brd));
            broadcasts.push_back(e.name + " " + brd);
            // Each row is "name address mask flags" with the flags masked to the same four bits as
            // the libc rows. The two vectors must therefore agree on content and order.
            fromNetlink.push_back(
                e.name + " " + hxplatform::netlink::addressText(e) + " " + mask + " " +
                std::to_string(e.flags & (IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_LOOPBACK)));
        }
        ifaddrs* list = nullptr;
        // If getifaddrs fails, fromLibc stays empty and the equality check below reports it.
        if (getifaddrs(&list) != 0) return;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, addr, sizeof(addr));
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof(mask));
            fromLibc.push_back(
                std::string(i->ifa_name) + " " + addr + " " + mask + " " +
                std::to_string(i->ifa_flags & (IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_LOOPBACK)));
        }
        freeifaddrs(list);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(fromNetlink, fromLibc);
    // At least three rows: lo's two addresses plus nameA.
    EXPECT_GE(fromNetlink.size(), 3u);
    // The broadcast address is the kernel's IFA_BROADCAST only, as on the BSDs.
    // (glibc's getifaddrs reports the own address there when none is set,
    // which would make getDefaultNetIfName skip such an interface.)
    EXPECT_EQ(broadcasts, (std::vector<std::string>{"lo -", "lo 10.99.255.255", pair.nameA + " -"}));
}

TEST_F(CommonNetnsTest, RouteDumpReportsTheMainTablesDefaultRoute) {
    hxtest::NetNamespace& client = addNamespace();
    hxtest::NetNamespace& peer = addNamespace();
    hxtest::VethPair pair = link(client, peer);
    client.exec({"ip", "route", "add", "default", "via", pair.addrB});
    // The same gateway is added again in table 100, so only a filter on the table can keep the
    // count at one.
    client.exec({"ip", "route", "add", "default", "via", pair.addrB, "table", "100"});
    std::vector<in_addr> gateways;
    bool ok = false;
    // The dump fills gateways with one in_addr per default route it accepts.
    client.run([&] { ok = hxplatform::netlink::defaultGatewaysIpv4(gateways); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(gateways.size(), 1u);  // table 100 is not the main table
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gateways[0], text, sizeof(text));
    EXPECT_EQ(text, pair.addrB);
}

}  // namespace
}  // namespace hxproxy
