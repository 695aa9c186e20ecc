/*
 * Checks the node records by what they do: NodeVO hands out ports round-robin from its server,
 * TCP-data and UDP-data lists with one index shared by all three. AreaNodeVO rotates a list of
 * nodes and edits only a working copy of the current one, and CN2NodeVO builds its areas from
 * copies. MultiLinkVO and LinkInfo answer lookups by index and by server address. The helpers
 * node() and link() build shared records from literal addresses, port sets and a delay. Equality
 * in these records compares addresses and port lists, but not round-robin state, IPv6 text, link
 * quality or the enabled flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/cn2_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"

namespace hxproxy {
namespace {

// The ports may be listed in any order; the tests rely on the node handing them out ascending, and
// on its TCP-data list starting with the same ports as its server list.
std::shared_ptr<NodeVO> node(const std::string& addr, NodeVO::PortSet ports, const std::string& v6 = "") {
    return std::make_shared<NodeVO>(addr, ports, v6);
}

TEST(NodeVO, RoundRobinIsAscendingAndSharedBetweenLists) {
    // Ascending order from {9999, 2080, 7025} gives 2080, 7025, 9999, then wraps to 2080.
    auto n = node("1.1.1.1", {9999, 2080, 7025});
    EXPECT_EQ(n->nextServerPort(), 2080);
    EXPECT_EQ(n->nextServerPort(), 7025);
    EXPECT_EQ(n->nextServerPort(), 9999);
    EXPECT_EQ(n->nextServerPort(), 2080);

    // The index moves whichever list is read: the server pick 2080 moves it to 1, the TCP-data
    // pick at 1 gives 7025, and the next server pick wraps back to 2080.
    auto m = node("1.1.1.1", {2080, 7025});
    EXPECT_EQ(m->nextServerPort(), 2080);
    EXPECT_EQ(m->nextTcpDataPort(), 7025);
    EXPECT_EQ(m->nextServerPort(), 2080);
}

TEST(NodeVO, EmptyListGives443WithoutMovingIndex) {
    auto n = node("a", {1000, 2000});
    // The node starts with no UDP-data ports, so this read yields the fallback 443 and leaves the
    // index at 0, which the next server pick shows by giving 1000.
    EXPECT_EQ(n->nextUdpDataPort(), 443);
    EXPECT_EQ(n->nextServerPort(), 1000);
    n->removeServerPort(1000);
    // Removing a port that is not in the list leaves the list unchanged.
    n->removeServerPort(1234);
    EXPECT_EQ(n->serverPorts(), (NodeVO::PortList{2000}));
    n->removeServerPort(2000);
    EXPECT_EQ(n->nextServerPort(), 443);
}

TEST(NodeVO, SetPortsKeepsIndex) {
    auto n = node("a", {1, 2, 3});
    // Five picks over three ports leave the index at 5.
    for (int i = 0; i < 5; ++i) n->nextServerPort();
    n->setTcpDataPorts({5000, 5001});
    // The index survives the new list: 5 over two ports selects the second entry, 5001.
    EXPECT_EQ(n->nextTcpDataPort(), 5001);
}

TEST(NodeVO, EqualityIgnoresIpv6AndIndex) {
    auto a = node("a", {1, 2}, "::1");
    auto b = node("a", {1, 2}, "::2");
    // Moving b's index does not affect equality, and neither does the differing IPv6 text.
    b->nextServerPort();
    EXPECT_TRUE(*a == *b);
    // Dropping a TCP-data port does, so the TCP-data list takes part in the comparison.
    b->removeTcpDataPort(2);
    EXPECT_TRUE(*a != *b);
}

TEST(AreaNodeVO, PortChangesOnlyTouchWorkingCopy) {
    auto area = std::make_shared<AreaNodeVO>(node("a", {80, 443}), "x");
    // Removal acts on the area's working copy of the current node; the node in the list keeps both
    // ports.
    area->removeServerPort(80);
    EXPECT_EQ(area->getNodeList().front()->serverPorts(), (NodeVO::PortList{80, 443}));
    EXPECT_EQ(area->nextServerPort(), 443);
    // With one node, nextNode comes back to it but hands out a fresh copy with the full port list
    // and its own index, so the next pick is 80 again.
    auto fresh = area->nextNode();
    EXPECT_EQ(fresh->serverPorts(), (NodeVO::PortList{80, 443}));
    EXPECT_EQ(area->nextServerPort(), 80);
    // The current node is a distinct object from the list entry.
    EXPECT_NE(area->getCurrentNode().get(), area->getNodeList().front().get());
}

TEST(AreaNodeVO, NextNodeRotates) {
    std::list<std::shared_ptr<NodeVO>> nodes{node("A", {1}), node("B", {1}), node("C", {1})};
    AreaNodeVO area(nodes, "x");
    EXPECT_EQ(area.getAddress(), "A");
    // nextNode moves the old front to the back and returns the new front.
    EXPECT_EQ(area.nextNode()->getAddress(), "B");
    std::vector<std::string> order;
    for (const auto& n : area.getNodeList()) order.push_back(n->getAddress());
    EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A"}));
}

// The front reads the server's address and next port from its own thread
// while a control session on the loop drops unreachable ports and moves on
// to the next node.
TEST(AreaNodeVO, PortsAreReadWhileAnotherThreadRotatesAndRemoves) {
    std::list<std::shared_ptr<NodeVO>> nodes{node("A", {1000, 2000, 3000}), node("B", {4000, 5000})};
    AreaNodeVO area(nodes, "x");
    // Any port either node offers counts as valid, and so does the fallback port.
    const std::set<uint16_t> offered{1000, 2000, 3000, 4000, 5000, NodeVO::kFallbackPort};
    std::atomic<bool> done{false};
    std::atomic<int> strays{0};
    std::thread front([&] {
        while (!done) {
            const uint16_t port = area.nextServerPort();
            const std::string address = area.getAddress();
            // A port or address outside these sets would mean a read saw a half-updated record.
            if (offered.count(port) == 0 || (address != "A" && address != "B")) ++strays;
        }
    });
    // Each round drops a port from whichever node is current, replaces the TCP-data ports and
    // rotates, so the working copy is swapped out while the other thread reads it.
    for (int i = 0; i < 20000; ++i) {
        area.removeServerPort(2000);
        area.removeServerPort(4000);
        area.setTcpDataPorts({static_cast<uint16_t>(i), 7});
        area.nextNode();
    }
    done = true;
    front.join();
    EXPECT_EQ(strays, 0);
}

TEST(CN2NodeVO, AreasAreFreshDuplicates) {
    // Empty node lists give no areas at all.
    CN2NodeVO none({}, {});
    EXPECT_EQ(none.getCn2AreaNode(), nullptr);
    EXPECT_EQ(none.getCn2DownloadAreaNode(), nullptr);

    auto first = node("10.0.0.1", {1});
    CN2NodeVO cn2({first, node("10.0.0.2", {1})}, {node("10.0.0.3", {1})});
    auto area = cn2.getCn2AreaNode();
    ASSERT_TRUE(area);
    EXPECT_EQ(area->getArea(), "cn2");
    EXPECT_EQ(area->getAddress(), "10.0.0.1");
    // The area's node is a copy, not the node passed in.
    EXPECT_NE(area->getNodeList().front().get(), first.get());
    EXPECT_EQ(cn2.getCn2DownloadAreaNode()->getArea(), "cn2_download");
}

// Builds a link to the given server over the hops, with a LinkQuality made from the delay.
std::shared_ptr<LinkInfo> link(const std::string& server, uint32_t delay,
                               std::list<std::shared_ptr<NodeVO>> hops) {
    return std::make_shared<LinkInfo>(server, hops, std::make_shared<LinkQuality>(delay));
}

TEST(MultiLinkVO, LookupsAndPublicIpv6OfExitOnly) {
    auto l1 = link("s1", 20, {node("h1", {1}, "2001::1"), node("h2", {1})});
    MultiLinkVO ml({l1}, "area");
    // Only the exit hop, the last in the list, counts: h1 has IPv6 text but h2 does not.
    EXPECT_FALSE(ml.hasPublicIpv6());
    EXPECT_EQ(ml.getLink(0), l1);
    // An index past the end gives null.
    EXPECT_EQ(ml.getLink(1), nullptr);
    EXPECT_EQ(ml.getLinkByServerIp("s1"), l1);
    EXPECT_EQ(ml.getLinkByServerIp("nope"), nullptr);

    MultiLinkVO ml2({link("s1", 20, {node("h1", {1}), node("h2", {1}, "2001::2")})}, "area");
    EXPECT_TRUE(ml2.hasPublicIpv6());
}

TEST(LinkInfo, ServerNodeHasItsOwnRoundRobin) {
    auto first = node("h1", {1, 2});
    auto l = link("s", 1, {first});
    // The server node is a separate object with its own index: it gives 1 and then 2, while the
    // hop, which is the exit node passed in, still starts at 1.
    EXPECT_EQ(l->getServerNode()->nextServerPort(), 1);
    EXPECT_EQ(l->getServerNode()->nextServerPort(), 2);
    EXPECT_EQ(l->getHopNodes().front()->nextServerPort(), 1);
    EXPECT_EQ(l->getExitNode(), first);
}

TEST(MultiLinkVO, EqualityIgnoresQualityAndEnabled) {
    auto a = std::make_shared<MultiLinkVO>(
        std::vector<std::shared_ptr<LinkInfo>>{link("s", 10, {node("h", {1})})}, "x");
    auto b = std::make_shared<MultiLinkVO>(
        std::vector<std::shared_ptr<LinkInfo>>{link("s", 99, {node("h", {1})})}, "x");
    // The delays 10 and 99 and the enabled flag differ, yet the records compare equal.
    b->setEnabled(true);
    EXPECT_TRUE(*a == *b);
    auto c = std::make_shared<MultiLinkVO>(
        std::vector<std::shared_ptr<LinkInfo>>{link("s", 10, {node("h", {2})})}, "x");
    EXPECT_TRUE(*a != *c);
}

}  // namespace
}  // namespace hxproxy
