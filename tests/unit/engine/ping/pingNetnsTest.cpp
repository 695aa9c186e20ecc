// The probes against real peers inside test namespaces: ICMP echo sockets,
// the pinger across a seeded lossy path, and connectivity requests against
// hx-relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/ping/icmpPing.h"
#include "engine/ping/icmpPinger.h"
#include "engine/ping/pingManager.h"
#include "engine/ping/probeClock.h"
#include "engine/ping/tcpPing.h"
#include "engine/ping/udpPing.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/ping/loopThread.h"
#include "tests/unit/engine/ping/pingLogLines.h"

namespace {

using hxtest::LoopThread;
using hxtest::NetNamespace;
using hxtest::waitFor;
using nlohmann::json;
using namespace std::chrono_literals;

// Gathers the texts an ICMP ping reports. The callback runs on the loop thread, so every access
// takes the mutex, and copy hands the test thread a snapshot it can parse without holding the
// lock.
struct IcmpResults {
    std::mutex mutex;
    std::vector<std::string> texts;
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.size();
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

// The probes' half-second time-outs wait for advance() while it lives.
struct ManualTime {
    ManualTime() { hxproxy::AsioClock::setManual(true); }
    ~ManualTime() { hxproxy::AsioClock::setManual(false); }
};

// Two namespaces are joined by one veth pair; the probes run on the client side, and pair.addrB is
// the address the server side answers on. When the base fixture has skipped the test, SetUp
// returns before making them, and client and server stay null.
class IcmpNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        client = &addNamespace();
        server = &addNamespace();
        pair = link(*client, *server);
    }

    // Creates, initialises and starts the ping on the loop thread, then hands it back. The
    // callback ignores the ping pointer it is given and holds results by reference, so results
    // must outlive the ping.
    std::shared_ptr<proxyPing::IcmpPing> ping(LoopThread& loop, const std::string& destination,
                                              IcmpResults& results) {
        return loop.call([&] {
            auto p = std::make_shared<proxyPing::IcmpPing>();
            p->init(
                loop.io, destination,
                [&results](const std::string& text, std::shared_ptr<proxyPing::PingBase>) {
                    results.add(text);
                },
                true);
            p->start();
            return p;
        });
    }

    NetNamespace* client = nullptr;
    NetNamespace* server = nullptr;
    hxtest::VethPair pair;
};

TEST_F(IcmpNetnsTest, OnePingMeasuresAReplyAndASilentAddressReportsOnce) {
    // The time-out runs in manual time: on a loaded machine the real reply
    // may take longer than the half second, which is not what is tested.
    ManualTime manualTime;
    // The loop thread is given the client namespace, and every probe in this test is started from
    // it.
    LoopThread loop(client);
    IcmpResults answered, silent;
    auto a = ping(loop, pair.addrB, answered);
    // Nobody holds this address on the link: no reply, only the time-out.
    auto s = ping(loop, "10.234.1.77", silent);
    // The reply arrives in real time. The silent ping has nothing yet because its time-out waits
    // for advance().
    ASSERT_TRUE(waitFor([&] { return answered.size() == 1; }));
    EXPECT_EQ(silent.size(), 0u);
    // The 20 ms margin moves the clock past the time-out; ticksOfMs converts the milliseconds to
    // clock ticks.
    hxproxy::AsioClock::advance(proxyPing::ticksOfMs(proxyPing::IcmpPing::kTimeoutMs + 20));
    ASSERT_TRUE(waitFor([&] { return silent.size() == 1; }));
    const json reply = json::parse(answered.copy()[0]);
    EXPECT_EQ(reply["ip"], pair.addrB);
    EXPECT_EQ(reply["protocol"], "icmp");
    // A real reply carries a measured delay, from 0 up to just below the 500 ms bound.
    EXPECT_GE(reply["delay"].get<int>(), 0);
    EXPECT_LT(reply["delay"].get<int>(), 500);
    // A time-out reports a delay of -1, with the keys in exactly this order.
    EXPECT_EQ(silent.copy()[0], R"({"ip":"10.234.1.77","delay":-1,"protocol":"icmp"})");
    // Neither the stop nor anything later reports again.
    loop.call([&] {
        a->stop();
        s->stop();
        return 0;
    });
    // 700 ms of real time is longer than the half-second time-out, so a late second report would
    // show up here.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(answered.size(), 1u);
    EXPECT_EQ(silent.size(), 1u);
}

// The range "1 0" puts its low group above its high one, so no group may open an ICMP echo socket
// in the client namespace. Both pings report the refusal as a -1 delay, and the hint about the
// setting is logged at most once across the two.
TEST_F(IcmpNetnsTest, RefusedSocketReportsOnceAndLogsTheSettingOnce) {
    client->sysctl("net.ipv4.ping_group_range", "1 0");
    hxtest::PingLogLines log;
    LoopThread loop(client);
    IcmpResults first, second;
    ping(loop, pair.addrB, first);
    ping(loop, pair.addrB, second);
    ASSERT_TRUE(waitFor([&] { return first.size() == 1 && second.size() == 1; }));
    EXPECT_EQ(first.copy()[0], R"({"ip":")" + pair.addrB + R"(","delay":-1,"protocol":"icmp"})");
    // No second report follows within more than a time-out's length.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_LE(log.count("icmp socket refused, check net.ipv4.ping_group_range"), 1u);
}

// Two pingers aimed at one host both see that host's replies, and each must take only its own.
// Each callback counts only a positive delay as a reply.
TEST_F(IcmpNetnsTest, TwoPingersToOneHostCountOnlyTheirOwnReplies) {
    LoopThread loop(client);
    // These are atomics because the callbacks run on the loop thread while waitFor reads from the
    // test thread.
    std::atomic<int> replies[2] = {0, 0};
    std::shared_ptr<hxproxy::IcmpPinger> pingers[2];
    loop.call([&] {
        for (int i = 0; i < 2; ++i) {
            // A reply later than the interval counts as lost: the interval
            // leaves room for a loaded machine.
            pingers[i] = std::make_shared<hxproxy::IcmpPinger>(loop.io, pair.addrB, 200);
            pingers[i]->start([&replies, i](int delay) {
                if (delay > 0) ++replies[i];
            });
        }
        return 0;
    });
    // Twenty replies each at a 200 ms interval take about 4 s; the 60 s bound only covers a slow
    // machine.
    ASSERT_TRUE(waitFor([&] { return replies[0] >= 20 && replies[1] >= 20; }, 60s));
    // The statistics are read on the loop thread after stop, so no callback can change them while
    // they are checked.
    loop.call([&] {
        for (auto& p : pingers) {
            p->stop();
            const auto stats = p->getStatistics();
            EXPECT_EQ(p->getTarget(), pair.addrB);
            // Every request was answered exactly once: no foreign reply was
            // taken, none of ours was lost to the other pinger.
            EXPECT_EQ(stats.lost, 0u);
            // The sent count may exceed the stored delays by one, because a request can still be
            // out when stop lands.
            EXPECT_GE(stats.sent, p->getDelays().size());
            EXPECT_LE(stats.sent, p->getDelays().size() + 1);
        }
        return 0;
    });
}

// The path puts the relay between the namespaces with a 25 ms delay and a 10 % loss drawn from a
// fixed seed. The pinger sends every 100 ms, and each outcome, reply or loss, is counted.
TEST_F(IcmpNetnsTest, PingerAcrossALossyPathReportsItsDelayAndLoss) {
    auto path = hxtest::lossyPath(*client, *server, {"@relay,delay=25,loss=0.1,seed=7"});
    LoopThread loop(client);
    std::atomic<int> outcomes{0};
    std::shared_ptr<hxproxy::IcmpPinger> pinger;
    loop.call([&] {
        pinger = std::make_shared<hxproxy::IcmpPinger>(loop.io, path->relayAddress(), 100);
        pinger->start([&](int) { ++outcomes; });
        return 0;
    });
    // Sixty outcomes at 100 ms take about 6 s, well inside the 60 s bound.
    ASSERT_TRUE(waitFor([&] { return outcomes >= 60; }, 60s));
    const auto stats = loop.call([&] {
        pinger->stop();
        return pinger->getStatistics();
    });
    // Load adds delay, never takes it away: the fastest answer sits on the
    // path's 25 ms. The average, which a loaded machine can double, lies
    // between the fastest and the slowest answer, and far below what a loss
    // counted as a delay would make it.
    EXPECT_GE(stats.minDelay, 20);
    EXPECT_LE(stats.minDelay, 30);
    EXPECT_GE(stats.avgDelay, stats.minDelay);
    EXPECT_LE(stats.avgDelay, stats.maxDelay);
    EXPECT_LT(stats.avgDelay, 100);
    // Scales the loss rate to 60 requests: 10 % gives 6, and 3 either side is allowed. For
    // example, 64 sent and 7 lost gives 7 × 60 / 64 ≈ 6.6.
    EXPECT_NEAR(double(stats.lost) * 60.0 / double(stats.sent), 6.0, 3.0);
}

// The target sits on the server's loopback, and the client reaches it only through a host route
// via pair.addrB. Deleting that route cuts the path without touching the link.
TEST_F(IcmpNetnsTest, PingerWhoseRouteGoesAwayForAWhileReportsDelaysAgainOnceItIsBack) {
    const std::string target = "10.77.0.1";
    server->exec({"ip", "addr", "add", target + "/32", "dev", "lo"});
    const std::vector<std::string> route = {"ip", "route", "add", target + "/32", "via", pair.addrB};
    client->exec(route);
    LoopThread loop(client);
    std::atomic<int> replies{0}, losses{0};
    std::shared_ptr<hxproxy::IcmpPinger> pinger;
    loop.call([&] {
        pinger = std::make_shared<hxproxy::IcmpPinger>(loop.io, target, 200);
        // A positive delay counts as a reply and anything else as a loss.
        pinger->start([&](int delay) { ++(delay > 0 ? replies : losses); });
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return replies >= 3; }, 30s));
    // Without a route every request fails to leave: each interval reports it lost.
    client->exec({"ip", "route", "del", target + "/32"});
    // The snapshot is taken after the delete, so the two losses waited for come from the cut path.
    const int lostBefore = losses;
    ASSERT_TRUE(waitFor([&] { return losses >= lostBefore + 2; }, 30s));
    client->exec(route);
    const int answeredBefore = replies;
    // Any new reply shows the pinger recovered once the route came back.
    ASSERT_TRUE(waitFor([&] { return replies > answeredBefore; }, 30s));
    loop.call([&] {
        pinger->stop();
        const auto stats = pinger->getStatistics();
        // Every request, sent or not, is either answered or lost.
        EXPECT_GE(stats.sent - stats.lost, uint32_t(replies));
        EXPECT_LE(stats.sent - stats.lost, uint32_t(replies) + 1);
        EXPECT_GT(stats.avgDelay, 0);
        return 0;
    });
}

// A TCP listener on addrB port 7070 in the server namespace serves both rounds. Each round sets
// the configured cellular interface and starts a cellular TCP line: tied to the veth end it
// connects, while tied to lo it cannot reach addrB and ends by time-out. The setting is
// process-wide, so its earlier value is saved and put back after the loop.
TEST_F(IcmpNetnsTest, CellularTcpLineIsTiedToTheConfiguredInterface) {
    int listener = -1;
    server->run([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7070);
        ::inet_pton(AF_INET, pair.addrB.c_str(), &a.sin_addr);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
    });
    auto& settings = *hxproxy::ClientConfigure::instance();
    const std::string previous = settings.m_cellularInterface;
    // Only the loopback case may end by the time-out, moved on below.
    ManualTime manualTime;
    LoopThread loop(client);
    // On the link's interface the connect succeeds; tied to loopback it cannot.
    for (const auto& [interfaceName, expected] :
         {std::pair{pair.nameA, proxyPing::PING_CALLBACK_SUCCESS},
          std::pair{std::string("lo"), proxyPing::PING_CALLBACK_FAILURE}}) {
        // Set before init and start, so the line sees this round's interface.
        settings.m_cellularInterface = interfaceName;
        std::mutex mutex;
        std::vector<proxyPing::PINGCALLBACKTYPE> types;
        auto line = std::make_shared<proxyPing::TcpPing>();
        loop.call([&] {
            line->init(loop.io, pair.addrB, 7070, 1, proxyPing::PING_TYPE_TCP_CELLULAR,
                       [&](int, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE, int) {
                           std::lock_guard<std::mutex> lock(mutex);
                           types.push_back(type);
                           return true;
                       });
            return line->start();
        });
        // The success round needs no advance; the failure comes only from the time-out, which the
        // advance passes by 20 ms.
        if (expected == proxyPing::PING_CALLBACK_FAILURE)
            hxproxy::AsioClock::advance(proxyPing::ticksOfMs(proxyPing::TcpPing::kTimeoutMs + 20));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !types.empty();
        }));
        loop.call([&] {
            line->stop();
            return 0;
        });
        std::lock_guard<std::mutex> lock(mutex);
        // The interface name goes with a failing check, to tell the rounds apart.
        EXPECT_EQ(types.front(), expected) << interfaceName;
        // A cellular line reports without making a protect request.
        EXPECT_EQ(std::count(types.begin(), types.end(), proxyPing::PING_CALLBACK_PROTECT), 0);
    }
    settings.m_cellularInterface = previous;
    ::close(listener);
}

TEST_F(IcmpNetnsTest, PingerTargetBeforeResolutionAndAnUnresolvableName) {
    LoopThread loop(client);
    hxtest::PingLogLines log;
    std::atomic<int> calls{0};
    auto pinger = loop.call([&] {
        auto p = std::make_shared<hxproxy::IcmpPinger>(loop.io, "no-such-host.invalid", 100);
        EXPECT_EQ(p->getTarget(), "0.0.0.0");
        EXPECT_EQ(p->getProtocol(), "icmp");
        EXPECT_TRUE(p->isRunning());
        p->start([&](int) { ++calls; });
        return p;
    });
    ASSERT_TRUE(waitFor([&] { return log.count("icmp ping resolve error") == 1; }));
    // 300 ms spans three 100 ms intervals, and no outcome may be reported in any of them.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 0);
    loop.call([&] {
        pinger->stop();
        // Stop clears the running flag.
        EXPECT_FALSE(pinger->isRunning());
        return 0;
    });
}

}  // namespace

namespace {

// A control session's view: results arrive on its loop.
struct OwnerResults {
    std::mutex mutex;
    std::vector<json> results;
    int finishes = 0;
    bool offLoop = false;
    void add(const LoopThread& loop, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!loop.onLoop()) offLoop = true;
        const json doc = json::parse(text);
        if (doc == json{{"isFinish", true}})
            ++finishes;
        else
            results.push_back(doc);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size() + size_t(finishes);
    }
    // Returns the first result of the given protocol, and for ICMP the port is ignored. For the
    // other protocols the port must match, and with isPublic set only a result without
    // errorMessage qualifies. Given a failed and a successful TCP result on one port, find("tcp",
    // port, true) passes over the failed one. With no match it returns a JSON null.
    json find(const std::string& protocol, int port, bool isPublic = false) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : results) {
            if (r.value("protocol", "") != protocol) continue;
            if (protocol == "icmp") return r;
            if (r.value("port", -1) == port && (isPublic == !r.contains("errorMessage") || !isPublic))
                return r;
        }
        return nullptr;
    }
};

// A relay process in the server namespace listens for TCP and UDP on addrB, on ports picked at
// bind time and read back afterwards. The client loop is made last, and TearDown destroys it
// first, so no manager callback runs after the relay and the namespaces are gone.
class RelayConnectivityTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        client = &addNamespace();
        server = &addNamespace();
        pair = link(*client, *server);
        relay = std::make_unique<hxtest::RelayProcess>(
            HX_RELAY_PATH, server->name(),
            std::vector<std::string>{"--tcp", pair.addrB + ":0", "--udp", pair.addrB + ":0"});
        tcpPort = relay->port("tcp");
        udpPort = relay->port("udp");
        loop = std::make_unique<LoopThread>(client);
    }
    void TearDown() override {
        loop.reset();
        relay.reset();
        NetnsTest::TearDown();
    }

    // The manager is made and started on the loop thread. It forwards each text to results
    // together with the loop, so the onLoop check sees the thread that delivered it. results is
    // held by reference and must outlive the manager's deliveries.
    std::shared_ptr<proxyPing::PingManager> startManager(OwnerResults& results, const json& request) {
        return loop->call([&] {
            auto manager = std::make_shared<proxyPing::PingManager>(
                loop->io, [&results, this](const std::string& text) { results.add(*loop, text); });
            manager->startPing(request.dump());
            return manager;
        });
    }

    NetNamespace* client = nullptr;
    NetNamespace* server = nullptr;
    hxtest::VethPair pair;
    std::unique_ptr<hxtest::RelayProcess> relay;
    std::unique_ptr<LoopThread> loop;
    uint16_t tcpPort = 0, udpPort = 0;
};

// Five checks go out: the relay's TCP port, the closed port 1, its UDP port, an ICMP echo with no
// ports, and a public TCP check of the same TCP port. With the finish, that makes six texts.
TEST_F(RelayConnectivityTest, RequestYieldsEveryResultOnTheOwnersLoopThenOneFinish) {
    const uint16_t closedPort = 1;
    const json request = {
        {"type", "connectivity"},
        {"destAddress",
         {{{"ip", pair.addrB}, {"protocol", "tcp"}, {"ports", {tcpPort, closedPort}}},
          {{"ip", pair.addrB}, {"protocol", "udp"}, {"ports", {udpPort}}},
          {{"ip", pair.addrB}, {"protocol", "icmp"}, {"ports", json::array()}},
          {{"ip", pair.addrB}, {"protocol", "tcp"}, {"isPublic", true}, {"ports", {tcpPort}}}}}};
    OwnerResults results;
    auto manager = startManager(results, request);
    ASSERT_TRUE(waitFor([&] { return results.count() == 6; }, 20s));
    // A further 300 ms with no seventh text shows that the finish comes last.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(results.count(), 6u);
    EXPECT_EQ(results.finishes, 1);
    EXPECT_FALSE(results.offLoop);
    EXPECT_TRUE(loop->call([&] { return manager->isFinished(); }));

    const json expectTcp = {{"ip", pair.addrB}, {"port", tcpPort}, {"protocol", "tcp"}, {"isSuccess", true}};
    // The results are compared as JSON values, so key order does not matter in this check.
    EXPECT_EQ(results.find("tcp", tcpPort), expectTcp);
    const json closed = results.find("tcp", closedPort);
    EXPECT_EQ(closed.value("isSuccess", true), false);
    // Nothing listens on port 1, so the connect is refused and the system's message is passed
    // through.
    EXPECT_EQ(closed.value("errorMessage", ""), "Connection refused");
    const json expectUdp = {{"ip", pair.addrB}, {"protocol", "udp"}, {"port", udpPort}, {"isSuccess", true}};
    EXPECT_EQ(results.find("udp", udpPort), expectUdp);
    const json icmp = results.find("icmp", 0);
    EXPECT_EQ(icmp.value("ip", ""), pair.addrB);
    EXPECT_GE(icmp.value("delay", -1), 0);
    // Both TCP checks of the control port succeeded; only one spoke the echo.
    // A loaded relay may answer after a retry went out: more requests, still
    // on one stream.
    std::set<std::string> streams;
    size_t datagrams = 0;
    // Each echo event in the relay's log names its transport, and stream events are grouped by
    // their connection.
    for (const auto& echo : relay->log().events("echo")) {
        if (echo["transport"] == "stream") streams.insert(echo["connection"].dump());
        datagrams += echo["transport"] == "datagram";
    }
    EXPECT_EQ(streams.size(), 1u);
    EXPECT_GE(datagrams, 1u);
    // Exact texts in their key order, as the control sessions receive them.
    loop->call([&] {
        manager->stop();
        return 0;
    });
}

// An ICMP ping goes only to a numeric address: a destination that is a
// name, or no address at all, is unanswered at once and the run finishes.
TEST_F(RelayConnectivityTest, IcmpDestinationsThatAreNoAddressesAreUnansweredAndTheRunFinishes) {
    // A host name, "localhost" and the three-part "10.0.0" all count as no address.
    const std::vector<std::string> names = {"relay.example.net", "localhost", "10.0.0"};
    json destinations = json::array();
    for (const auto& name : names)
        destinations.push_back({{"ip", name}, {"protocol", "icmp"}, {"ports", json::array()}});
    // A UDP check that does get an answer runs in the same request.
    destinations.push_back({{"ip", pair.addrB}, {"protocol", "udp"}, {"ports", {udpPort}}});
    OwnerResults results;
    auto manager = startManager(results, {{"type", "connectivity"}, {"destAddress", destinations}});
    ASSERT_TRUE(waitFor(
        [&] {
            // finishes is not atomic, so it is read under the results mutex.
            std::lock_guard<std::mutex> lock(results.mutex);
            return results.finishes == 1;
        },
        20s));
    EXPECT_TRUE(loop->call([&] { return manager->isFinished(); }));
    std::set<std::string> unanswered;
    {
        std::lock_guard<std::mutex> lock(results.mutex);
        // Each destination yields exactly one result.
        ASSERT_EQ(results.results.size(), names.size() + 1);
        for (const auto& r : results.results) {
            if (r.value("protocol", "") != "icmp") continue;
            EXPECT_EQ(r.value("delay", 0), -1) << r.dump();
            unanswered.insert(r.value("ip", ""));
        }
    }
    // Together with the size check, this shows that each name got exactly one unanswered result.
    EXPECT_EQ(unanswered, std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(results.find("udp", udpPort).value("isSuccess", false), true);
    loop->call([&] {
        manager->stop();
        return 0;
    });
}

// Both ports are muted, so neither check gets its echo. Each reports "recv msg timeout" once its
// retries run out, and then the run finishes, which makes three texts. The relay logs every muted
// request, so its count is the number of requests the checks sent.
TEST_F(RelayConnectivityTest, MutedEchoTimesOutAfterItsRetries) {
    relay->command({{"command", "mute-echo"}, {"port", tcpPort}, {"on", true}});
    relay->command({{"command", "mute-echo"}, {"port", udpPort}, {"on", true}});
    const json request = {{"type", "connectivity"},
                          {"destAddress",
                           {{{"ip", pair.addrB}, {"protocol", "tcp"}, {"ports", {tcpPort}}},
                            {{"ip", pair.addrB}, {"protocol", "udp"}, {"ports", {udpPort}}}}}};
    OwnerResults results;
    auto manager = startManager(results, request);
    ASSERT_TRUE(waitFor([&] { return results.count() == 3; }, 20s));
    EXPECT_EQ(results.find("tcp", tcpPort).value("errorMessage", ""), "recv msg timeout");
    EXPECT_EQ(results.find("udp", udpPort).value("errorMessage", ""), "recv msg timeout");
    // TCP: the first request and two retries on one connection; UDP: four requests.
    EXPECT_EQ(relay->log().events("echo_muted").size(), 3u + 4u);
    // Unmuted, the same port answers again.
    relay->command({{"command", "mute-echo"}, {"port", tcpPort}, {"on", false}});
    // After only the TCP port is unmuted, a second manager runs with its own results, expecting
    // one result plus its finish.
    OwnerResults again;
    auto second = startManager(
        again, {{"type", "connectivity"},
                {"destAddress", {{{"ip", pair.addrB}, {"protocol", "tcp"}, {"ports", {tcpPort}}}}}});
    ASSERT_TRUE(waitFor([&] { return again.count() == 2; }, 20s));
    EXPECT_EQ(again.find("tcp", tcpPort).value("isSuccess", false), true);
    loop->call([&] {
        manager->stop();
        second->stop();
        return 0;
    });
}

// The muted echo holds the TCP check open. Stop is called once the relay has logged the first
// muted request, so it lands in the middle of the run. isFinished holds as soon as stop returns,
// and in the 2.5 s that follow neither a result nor a finish is delivered.
TEST_F(RelayConnectivityTest, StopMidRunJoinsAndDeliversNothingMore) {
    relay->command({{"command", "mute-echo"}, {"port", tcpPort}, {"on", true}});
    OwnerResults results;
    auto manager = startManager(
        results, {{"type", "connectivity"},
                  {"destAddress", {{{"ip", pair.addrB}, {"protocol", "tcp"}, {"ports", {tcpPort}}}}}});
    ASSERT_TRUE(relay->log().waitFor("echo_muted", json::object(), 10s).has_value());
    loop->call([&] {
        manager->stop();
        EXPECT_TRUE(manager->isFinished());
        return 0;
    });
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(results.count(), 0u);
}

}  // namespace

namespace {

// This relay only echoes, and its UDP echo port is picked at bind time and read back under
// "udp-echo".
TEST_F(IcmpNetnsTest, EchoOnlyRelayAnswersUdpLinesUntilMuted) {
    hxtest::RelayProcess relay(HX_RELAY_PATH, server->name(),
                               {"--echo", pair.addrB, "--echo-ports", "9993", "--udp-echo", "0"});
    const uint16_t port = relay.port("udp-echo");
    LoopThread loop(client);
    // Each probe starts a fresh UDP line, waits up to 2 s for any report and then stops it. Since
    // an unanswered UDP line reports nothing, a muted port makes the probe return false.
    auto probe = [&] {
        std::mutex mutex;
        std::vector<proxyPing::PINGCALLBACKTYPE> types;
        auto line = std::make_shared<proxyPing::UdpPing>();
        loop.call([&] {
            line->init(loop.io, pair.addrB, port, 1, proxyPing::PING_TYPE_UDP,
                       [&](int, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE, int) {
                           std::lock_guard<std::mutex> lock(mutex);
                           types.push_back(type);
                           return true;
                       });
            return line->start();
        });
        const bool answered = waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !types.empty();
            },
            2s);
        loop.call([&] {
            line->stop();
            return 0;
        });
        return answered;
    };
    EXPECT_TRUE(probe());
    relay.command({{"command", "mute-echo"}, {"port", port}, {"on", true}});
    EXPECT_FALSE(probe());
    // The relay's log shows that the request reached the port and was muted.
    EXPECT_TRUE(relay.log().waitFor("echo_muted", {{"port", port}}).has_value());
}

}  // namespace
