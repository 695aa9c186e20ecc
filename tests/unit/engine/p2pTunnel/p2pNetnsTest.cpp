// Two P2P clients against hx-rendezvous inside test namespaces: behind two
// masquerading NATs (holes, direct data, relayed data once the holes break),
// and across a lossy path (KCP delivers everything in order).
#include <arpa/inet.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <optional>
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

// Three hosts behind one router that also runs hx-rendezvous, which forgets
// a member 4 s after its last heartbeat (one missed 3-second beat). A host's uplink can be cut at the
// router, so that its member drops out while its client runs on.
class P2pMemberIdNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        router = &addNamespace();
        router->sysctl("net.ipv4.ip_forward", "1");
        for (auto* host : {&hostA, &hostB, &hostD}) {
            *host = &addNamespace();
            const auto uplink = link(**host, *router);
            (*host)->exec({"ip", "route", "add", "default", "via", uplink.addrB});
            uplinks.push_back(uplink);
        }
        startRendezvous("0");
    }
    void TearDown() override {
        rendezvous.reset();
        NetnsTest::TearDown();
    }

    void startRendezvous(const std::string& port) {
        // Bound to one address, so that its answers to every host come from it.
        rendezvous.emplace(
            HX_RENDEZVOUS_PATH, router->name(),
            std::vector<std::string>{"--listen", uplinks[0].addrB + ":" + port, "--forget-seconds", "4"});
        serverEp = udp::endpoint(boost::asio::ip::make_address_v4(uplinks[0].addrB), rendezvous->port("udp"));
    }
    void restartRendezvous() {
        const std::string port = std::to_string(rendezvous->port("udp"));
        rendezvous->stop();
        rendezvous.reset();
        startRendezvous(port);
    }

    // Nothing passes the router to or from host `i` (0 A, 1 B, 2 D) while cut.
    void cut(size_t i) {
        const std::string table = "cut" + std::to_string(i), dev = uplinks[i].nameB;
        router->exec({"nft", "add", "table", "inet", table});
        for (const char* hook : {"input", "forward", "output"})
            router->exec({"nft", "add chain inet " + table + " " + hook + " { type filter hook " + hook +
                                     " priority 0 ; }"});
        router->exec({"nft", "add", "rule", "inet", table, "input", "iifname", dev, "drop"});
        router->exec({"nft", "add", "rule", "inet", table, "forward", "iifname", dev, "drop"});
        router->exec({"nft", "add", "rule", "inet", table, "forward", "oifname", dev, "drop"});
        router->exec({"nft", "add", "rule", "inet", table, "output", "oifname", dev, "drop"});
    }
    void restore(size_t i) { router->exec({"nft", "delete", "table", "inet", "cut" + std::to_string(i)}); }

    std::unique_ptr<NsClient> client(NetNamespace* host, const std::string& inflag) {
        auto c = std::make_unique<NsClient>(*host, inflag, serverEp);
        c->on([&] { c->client->sw = 1; });
        return c;
    }
    // A (0x1001), then B (0x1002), registered and listed to each other, and
    // 40 messages each way between them.
    void meet(std::unique_ptr<NsClient>& a, std::unique_ptr<NsClient>& b) {
        a = client(hostA, "member-a");
        ASSERT_TRUE(waitFor([&] { return a->inID() != 0; }, 15s));
        b = client(hostB, "member-b");
        ASSERT_TRUE(waitFor([&] { return knowEachOther(*a, *b); }, 20s));
        ASSERT_EQ(a->inID(), 0x1001);
        ASSERT_EQ(b->inID(), 0x1002);
        ASSERT_EQ(exchange(*a, *b, "before", 40), std::make_pair(size_t(40), size_t(40)));
    }
    static bool lists(NsClient& c, uint16_t id) {
        const auto ids = c.members();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    static bool knowEachOther(NsClient& a, NsClient& b) {
        const uint16_t idA = a.inID(), idB = b.inID();
        return idA && idB && lists(a, idB) && lists(b, idA);
    }

    // `count` messages each way over KCP, sent at once; how many each side got
    // before the first one missing or out of order.
    static std::pair<size_t, size_t> exchange(NsClient& a, NsClient& b, const std::string& label, int count) {
        const size_t startA = a.received(), startB = b.received();
        const uint16_t idA = a.inID(), idB = b.inID();
        auto text = [&](const char* side, int i) { return label + " " + side + std::to_string(i); };
        a.on([&] {
            for (int i = 0; i < count; ++i) {
                std::string m = text("a", i);
                EXPECT_EQ(a.client->resp_send(m.data(), int(m.size()), htons(idB)), 0);
            }
        });
        b.on([&] {
            for (int i = 0; i < count; ++i) {
                std::string m = text("b", i);
                EXPECT_EQ(b.client->resp_send(m.data(), int(m.size()), htons(idA)), 0);
            }
        });
        waitFor(
            [&] { return a.received() - startA >= size_t(count) && b.received() - startB >= size_t(count); },
            15s);
        auto inOrder = [&](NsClient& at, size_t start, const char* side) {
            const auto got = at.messages();
            size_t n = 0;
            while (start + n < got.size() && int(n) < count && got[start + n] == text(side, int(n))) ++n;
            return n;
        };
        return {inOrder(a, startA, "b"), inOrder(b, startB, "a")};
    }

    NetNamespace* router = nullptr;
    NetNamespace* hostA = nullptr;
    NetNamespace* hostB = nullptr;
    NetNamespace* hostD = nullptr;
    std::vector<VethPair> uplinks;
    std::optional<RelayProcess> rendezvous;
    udp::endpoint serverEp;
};

// B's uplink drops until A and B have dropped each other. B comes back under
// its old id, or, once D has taken that id, under a new one; every message
// each way arrives afterwards.
enum class Away { sameIdBack, idTakenWhileAStillHadB, idTakenAfterADroppedB };

class P2pMemberAwayNetnsTest : public P2pMemberIdNetnsTest, public ::testing::WithParamInterface<Away> {};

TEST_P(P2pMemberAwayNetnsTest, TalksAgainUnderItsOldOrANewId) {
    const Away away = GetParam();
    std::unique_ptr<NsClient> a, b;
    meet(a, b);
    if (HasFatalFailure()) return;
    const uint16_t idA = a->inID(), idB = b->inID();

    cut(1);
    ASSERT_TRUE(rendezvous->log().waitFor("forget", {{"inflag", "member-b"}}, 15s));
    if (away != Away::idTakenWhileAStillHadB)
        ASSERT_TRUE(waitFor([&] { return !lists(*a, idB); }, 20s)) << "A dropped B";
    std::unique_ptr<NsClient> d;
    if (away != Away::sameIdBack) {
        d = client(hostD, "member-d");
        ASSERT_TRUE(waitFor([&] { return d->inID() == idB && lists(*a, idB); }, 15s));
    }
    ASSERT_TRUE(waitFor([&] { return !lists(*b, idA); }, 20s)) << "B dropped A";
    restore(1);

    const uint16_t back = away == Away::sameIdBack ? idB : 0x1003;
    ASSERT_TRUE(waitFor([&] { return b->inID() == back && knowEachOther(*a, *b); }, 20s))
        << "B is " << std::hex << b->inID();
    const auto got = exchange(*a, *b, "after", 40);
    EXPECT_EQ(got.first, 40u) << "A got from B";
    EXPECT_EQ(got.second, 40u) << "B got from A";
}

INSTANTIATE_TEST_SUITE_P(Ids, P2pMemberAwayNetnsTest,
                         ::testing::Values(Away::sameIdBack, Away::idTakenWhileAStillHadB,
                                           Away::idTakenAfterADroppedB),
                         [](const ::testing::TestParamInfo<Away>& info) -> std::string {
                             switch (info.param) {
                                 case Away::sameIdBack:
                                     return "SameIdBack";
                                 case Away::idTakenWhileAStillHadB:
                                     return "IdTakenWhileAStillHadB";
                                 case Away::idTakenAfterADroppedB:
                                     return "IdTakenAfterADroppedB";
                             }
                             return "";
                         });

// The server restarts and hands the ids out anew while the members stay up:
// D comes first and takes A's id, B keeps its own, A comes last.
TEST_F(P2pMemberIdNetnsTest, ARendezvousRestartThatReshufflesIdsLeavesTheConversationGoingOn) {
    std::unique_ptr<NsClient> a, b;
    meet(a, b);
    if (HasFatalFailure()) return;
    const uint16_t idA = a->inID(), idB = b->inID();

    cut(0);
    cut(1);
    restartRendezvous();
    auto d = client(hostD, "member-d");
    ASSERT_TRUE(waitFor([&] { return d->inID() == idA; }, 15s));
    restore(1);
    ASSERT_TRUE(waitFor([&] { return lists(*b, idA) && lists(*d, idB); }, 15s)) << "B kept its id";
    restore(0);
    ASSERT_TRUE(waitFor([&] { return a->inID() == 0x1003 && knowEachOther(*a, *b); }, 20s))
        << "A is " << std::hex << a->inID();
    ASSERT_EQ(b->inID(), idB);
    const auto got = exchange(*a, *b, "after", 40);
    EXPECT_EQ(got.first, 40u) << "A got from B";
    EXPECT_EQ(got.second, 40u) << "B got from A";
}

}  // namespace
}  // namespace hxtest
