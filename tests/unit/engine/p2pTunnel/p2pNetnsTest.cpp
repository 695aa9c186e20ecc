// Two P2P clients against hx-rendezvous inside test namespaces: behind two
// masquerading NATs (holes, direct data, relayed data once the holes break),
// and across a lossy path (KCP delivers everything in order).
#include <arpa/inet.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/p2pTunnel/p2p_cli.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/p2pTunnel/p2pFixture.h"

namespace hxtest {
namespace {

using namespace std::chrono_literals;

std::string message(int i) {
    std::string m = std::to_string(i) + ":";
    m.resize(size_t(100 + (i * 37) % 1301), char('a' + i % 26));
    return m;
}

// Sends `count` messages from `from` to member `to` in paced batches, so that
// no socket buffer overflows; returns how many arrived.
size_t sendPaced(NsClient& from, uint16_t to, NsClient& at, int first, int count, int batchSize = 200) {
    const size_t start = at.received();
    for (int sent = 0; sent < count;) {
        const int batch = std::min(batchSize, count - sent);
        from.on([&] {
            for (int i = 0; i < batch; ++i) {
                std::string m = message(first + sent + i);
                from.client->resp_send(m.data(), int(m.size()), htons(to));
            }
        });
        sent += batch;
        waitFor([&] { return at.received() - start >= size_t(sent); }, 10s, 1ms);
    }
    waitFor([&] { return at.received() - start >= size_t(count); }, 10s);
    return at.received() - start;
}

uint64_t relayed(RelayProcess& server) {
    return server.command({{"command", "counters"}}).value("relayed", uint64_t(0));
}

class P2pNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
    }
};

void masquerade(const NetNamespace& nat, const std::string& outside) {
    nat.sysctl("net.ipv4.ip_forward", "1");
    nat.exec({"nft", "add", "table", "ip", "nat"});
    nat.exec({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"});
    nat.exec({"nft", "add", "rule", "ip", "nat", "post", "oifname", outside, "masquerade"});
    // Unsolicited datagrams die silently, as at a home router: an accepted one
    // would leave a conntrack entry that makes the NAT map the member's own
    // later flow to that sender onto another port.
    nat.exec({"nft", "add", "table", "inet", "fw"});
    nat.exec({"nft", "add chain inet fw in { type filter hook input priority 0 ; }"});
    nat.exec({"nft", "add", "rule", "inet", "fw", "in", "iifname", outside, "ct", "state", "new", "drop"});
}

TEST_F(P2pNetnsTest, HolesThroughTwoNatsThenRelayedWhenTheyBreak) {
    P2pLogLines logs;
    auto& hostA = addNamespace();
    auto& hostB = addNamespace();
    auto& natA = addNamespace();
    auto& natB = addNamespace();
    auto& wan = addNamespace();
    auto& srv = addNamespace();
    const auto lanA = link(hostA, natA);
    const auto lanB = link(hostB, natB);
    const auto wanA = link(natA, wan);
    const auto wanB = link(natB, wan);
    const auto wanS = link(srv, wan);
    wan.sysctl("net.ipv4.ip_forward", "1");
    hostA.exec({"ip", "route", "add", "default", "via", lanA.addrB});
    hostB.exec({"ip", "route", "add", "default", "via", lanB.addrB});
    natA.exec({"ip", "route", "add", "default", "via", wanA.addrB});
    natB.exec({"ip", "route", "add", "default", "via", wanB.addrB});
    srv.exec({"ip", "route", "add", "default", "via", wanS.addrB});
    masquerade(natA, wanA.nameA);
    masquerade(natB, wanB.nameA);

    RelayProcess server(HX_RENDEZVOUS_PATH, srv.name(), {"--listen", "0.0.0.0:0"});
    const udp::endpoint serverEp(boost::asio::ip::make_address_v4(wanS.addrA), server.port("udp"));
    NsClient a(hostA, "device-a", serverEp);
    NsClient b(hostB, "device-b", serverEp);

    ASSERT_TRUE(waitFor([&] { return a.inID() != 0 && b.inID() != 0; }, 20s));
    const uint16_t idA = a.inID(), idB = b.inID();
    ASSERT_NE(idA, idB);
    ASSERT_TRUE(waitFor([&] { return a.hole(idB) > 0 && b.hole(idA) > 0; }, 30s))
        << "holes " << a.hole(idB) << " " << b.hole(idA) << "\n"
        << (getenv("HX_P2P_DUMP") ? logs.dump() : std::string());
    char succ[64];
    std::snprintf(succ, sizeof succ, "hole succ 0x%X <--- 0x%X", idA, idB);
    EXPECT_GE(logs.count(succ), 1u);
    std::snprintf(succ, sizeof succ, "hole succ 0x%X <--- 0x%X", idB, idA);
    EXPECT_GE(logs.count(succ), 1u);

    const uint64_t relayedBefore = relayed(server);
    EXPECT_EQ(sendPaced(a, idB, b, 0, 10000), 10000u);
    const auto got = b.messages();
    for (int i = 0; i < 10000; i += 997)
        EXPECT_NE(std::find(got.begin(), got.end(), message(i)), got.end()) << i;
    EXPECT_EQ(relayed(server), relayedBefore) << "direct data went through the server";

    // The NATs can no longer reach each other: the holes break, the server relays.
    wan.exec({"nft", "add", "table", "inet", "cut"});
    wan.exec({"nft", "add chain inet cut between { type filter hook forward priority 0 ; }"});
    wan.exec({"nft", "add", "rule", "inet", "cut", "between", "iifname", wanA.nameB, "oifname", wanB.nameB,
              "drop"});
    wan.exec({"nft", "add", "rule", "inet", "cut", "between", "iifname", wanB.nameB, "oifname", wanA.nameB,
              "drop"});
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return a.hole(idB) == 0 && b.hole(idA) == 0; }, 20s));
    EXPECT_LE(std::chrono::steady_clock::now() - cut, 12s);
    EXPECT_EQ(sendPaced(a, idB, b, 20000, 300, 20), 300u);
    EXPECT_EQ(sendPaced(b, idA, a, 30000, 300, 20), 300u);
    EXPECT_GE(relayed(server), relayedBefore + 600);
}

TEST_F(P2pNetnsTest, KcpDeliversEverythingInOrderAcrossALossyPath) {
    auto& near = addNamespace();
    auto& far = addNamespace();
    auto path = lossyPath(near, far, {"@relay,loss=0.1,seed=3", "@client,loss=0.1,seed=4"});
    RelayProcess server(HX_RENDEZVOUS_PATH, far.name(), {"--listen", "0.0.0.0:0"});
    const udp::endpoint serverEp(boost::asio::ip::make_address_v4(path->relayAddress()), server.port("udp"));
    NsClient a(near, "device-a", serverEp);
    NsClient b(far, "device-b", serverEp);
    ASSERT_TRUE(waitFor([&] { return a.inID() != 0 && b.inID() != 0; }, 30s));
    const uint16_t idA = a.inID(), idB = b.inID();
    ASSERT_TRUE(waitFor([&] { return a.hole(idB) > 0 && b.hole(idA) > 0; }, 30s));

    for (int sends : {1, 3}) {
        a.on([&] {
            a.client->sw = 1;
            a.client->set_sends(sends);
        });
        b.on([&] {
            b.client->sw = 1;
            b.client->set_sends(sends);
        });
        const size_t start = b.received();
        const auto before = path->counters();
        // Paced so that KCP's backlog stays below the point where data would
        // go plain.
        for (int sent = 0; sent < 2000; sent += 250) {
            a.on([&] {
                for (int i = sent; i < sent + 250; ++i) {
                    std::string m = message(i);
                    ASSERT_EQ(a.client->resp_send(m.data(), int(m.size()), htons(idB)), 0);
                }
            });
            waitFor([&] { return b.received() - start + 500 >= size_t(sent + 250); }, 30s, 1ms);
        }
        ASSERT_TRUE(waitFor([&] { return b.received() - start >= 2000; }, 60s))
            << "sends " << sends << ": " << b.received() - start;
        const auto got = b.messages();
        ASSERT_EQ(got.size() - start, 2000u);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[start + size_t(i)], message(i)) << "sends " << sends;
        if (sends == 3) {
            // Every datagram left three times: the path saw at least three per segment.
            const auto after = path->counters();
            uint64_t packets = 0;
            for (size_t r = 0; r < after["rules"].size(); ++r)
                packets += after["rules"][r].value("matched", uint64_t(0)) -
                           before["rules"][r].value("matched", uint64_t(0));
            EXPECT_GE(packets, 3u * 2000u);
        }
    }
    EXPECT_EQ(relayed(server), 0u);
}

}  // namespace
}  // namespace hxtest
