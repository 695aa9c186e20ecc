// Connectivity pings and detections against loopback peers. Time-outs run in
// virtual time: the clock moves only once the peer has seen what the probe
// must have sent by then.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/ping/connectivityDetection.h"
#include "engine/ping/pingManager.h"
#include "engine/ping/probeClock.h"
#include "engine/ping/tcpConnectivityPing.h"
#include "engine/ping/udpConnectivityPing.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/ping/echoPeers.h"
#include "tests/unit/engine/ping/loopThread.h"

namespace {

using hxtest::EchoMode;
using hxtest::waitFor;
using nlohmann::json;
using namespace std::chrono_literals;

// Gathers result strings written on the loop thread while the test thread polls them. Every
// accessor takes the mutex, and `at` returns a copy so the text stays valid after the lock is
// released.
struct Texts {
    std::mutex mutex;
    std::vector<std::string> all;
    void add(const std::string& t) {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(t);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return all.size();
    }
    std::string at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return all.at(i);
    }
};

// Each test runs with the asio clock switched to manual, so a time-out fires only when a test
// calls expireOnce. Pings run on a fresh LoopThread per test.
class VirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override { hxproxy::AsioClock::setManual(true); }
    void TearDown() override {
        // Resetting the loop first joins its thread, so no handler is still running when the clock
        // goes back to real time.
        loop.reset();
        hxproxy::AsioClock::setManual(false);
    }
    // Past one 500 ms time-out.
    static void expireOnce() { hxproxy::AsioClock::advance(hxproxy::TimeType(520)); }

    // The callback holds the Texts by reference and ignores the ping argument, so the Texts must
    // outlive every delivery made to it.
    proxyPing::ResultCallback collect(Texts& texts) {
        return [&texts](const std::string& text, std::shared_ptr<proxyPing::PingBase>) { texts.add(text); };
    }

    // Pings start and stop on the loop's thread, as the ping manager runs them.
    std::shared_ptr<proxyPing::TcpConnectivityPing> startTcp(uint16_t port, Texts& texts, bool isPublic = false) {
        auto ping = std::make_shared<proxyPing::TcpConnectivityPing>();
        // call blocks until the lambda has run on the loop, so capturing the locals by reference
        // is valid.
        loop->call([&] {
            // The 3 passed here matches the three requests a silent TCP peer sees before the
            // time-out result.
            ping->init(loop->io, "127.0.0.1", port, collect(texts), 3, isPublic);
            return ping->start();
        });
        return ping;
    }
    // A budget of n gives n + 1 requests in all, as the UDP test shows: budget 0 sends one and
    // budget 3 sends four.
    std::shared_ptr<proxyPing::UdpConnectivityPing> startUdp(uint16_t port, Texts& texts, uint8_t budget) {
        auto ping = std::make_shared<proxyPing::UdpConnectivityPing>();
        loop->call([&] {
            ping->init(loop->io, "127.0.0.1", port, collect(texts), budget);
            return ping->start();
        });
        return ping;
    }
    void stopOnLoop(const std::shared_ptr<proxyPing::PingBase>& ping) {
        loop->call([&] {
            ping->stop();
            return 0;
        });
    }

    // Held in a unique_ptr so TearDown can destroy it, joining its thread, before the clock mode
    // is restored.
    std::unique_ptr<hxtest::LoopThread> loop = std::make_unique<hxtest::LoopThread>();
};

// The peer sends the first five payload bytes, waits 50 ms and then sends the rest. The result
// only passes if the ping joins the two reads before comparing them.
TEST_F(VirtualTimeTest, TcpEchoAnsweredInPiecesSucceeds) {
    hxtest::TcpEchoPeer peer(EchoMode::echoInPieces);
    Texts texts;
    auto ping = startTcp(peer.port, texts);
    ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
    EXPECT_EQ(texts.at(0), R"({"ip":"127.0.0.1","port":)" + std::to_string(peer.port) +
                               R"(,"protocol":"tcp","isSuccess":true})");
    // One request means the split answer was not treated as a failure that would trigger a retry.
    EXPECT_EQ(peer.requests, 1);
    stopOnLoop(ping);
}

TEST_F(VirtualTimeTest, SilentTcpEchoIsAskedThreeTimesOnOneConnection) {
    hxtest::TcpEchoPeer peer(EchoMode::silent);
    Texts texts;
    auto ping = startTcp(peer.port, texts);
    // Time advances only after the peer has counted request n. Each time-out therefore fires after
    // its request arrived, and the third one yields the result.
    for (int request = 1; request <= 3; ++request) {
        ASSERT_TRUE(waitFor([&] { return peer.requests == request; })) << request;
        EXPECT_EQ(texts.size(), 0u);
        expireOnce();
    }
    ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
    EXPECT_EQ(json::parse(texts.at(0)).value("errorMessage", ""), "recv msg timeout");
    EXPECT_EQ(peer.requests, 3);
    // All three requests share one connection: retries reuse it rather than reconnecting.
    EXPECT_EQ(peer.connections, 1);
    // A late completion or time-out delivers nothing more.
    expireOnce();
    stopOnLoop(ping);
    EXPECT_EQ(texts.size(), 1u);
}

// A far side slower than the time-out answers the first request after the
// retry went out: the port is reachable, not one that answers garbage. The
// retry's stamp may have a digit more than the echo that comes back.
TEST_F(VirtualTimeTest, TcpEchoOfTheFirstRequestArrivingAfterTheRetrySucceeds) {
    // Worked example with steadyMs at 1234. `power` grows to 10000, and the clock advances by
    // 10000 - 300 - 1234 = 8466 ms to 9700. The retry about half a second later then carries a
    // five-digit stamp against four. With +2000 the stamps are 12000 and about 12500, which have
    // the same digit count.
    for (const int64_t fromAPowerOfTen : {-300, 2000}) {
        SCOPED_TRACE(fromAPowerOfTen);
        // The first stamp that far from a power of ten ms, the retry's 507 ms
        // later: one digit more, or as many.
        const int64_t now = proxyPing::steadyMs();
        int64_t power = 10;
        while (power < now + 1000) power *= 10;
        hxproxy::AsioClock::advance(proxyPing::ticksOfMs(power + fromAPowerOfTen - now));
        // In `late` mode the first payload is echoed only when the retry arrives, and the retry is
        // never answered. Success here means the late echo of request 1 was accepted.
        hxtest::TcpEchoPeer peer(EchoMode::late);
        Texts texts;
        auto ping = startTcp(peer.port, texts);
        ASSERT_TRUE(waitFor([&] { return peer.requests == 1; }));
        expireOnce();
        ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
        EXPECT_EQ(texts.at(0), R"({"ip":"127.0.0.1","port":)" + std::to_string(peer.port) +
                                   R"(,"protocol":"tcp","isSuccess":true})");
        EXPECT_EQ(peer.requests, 2);
        EXPECT_EQ(peer.connections, 1);
        stopOnLoop(ping);
    }
}

TEST_F(VirtualTimeTest, PublicTcpDestinationSucceedsWithoutAnEcho) {
    hxtest::TcpEchoPeer peer(EchoMode::silent);
    Texts texts;
    // With isPublic set, success is reported although the peer counts no framed request.
    auto ping = startTcp(peer.port, texts, true);
    ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
    EXPECT_EQ(json::parse(texts.at(0)).value("isSuccess", false), true);
    EXPECT_EQ(peer.requests, 0);
}

TEST_F(VirtualTimeTest, UdpEchoRetriesOnFreshSocketsThenTimesOut) {
    // One silent peer serves both budgets, so `before` separates this pass's requests from the
    // previous pass's.
    hxtest::UdpEchoPeer silent(EchoMode::silent);
    for (uint8_t budget : {uint8_t(0), uint8_t(3)}) {
        Texts texts;
        const int before = silent.requests;
        auto ping = startUdp(silent.ports[0], texts, budget);
        for (int request = 1; request <= budget + 1; ++request) {
            ASSERT_TRUE(waitFor([&] { return silent.requests == before + request; })) << request;
            expireOnce();
        }
        ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
        // The UDP line orders its keys ip, protocol, port, unlike the TCP line. Both are compared
        // as exact strings.
        EXPECT_EQ(texts.at(0), R"({"ip":"127.0.0.1","protocol":"udp","port":)" +
                                   std::to_string(silent.ports[0]) +
                                   R"(,"isSuccess":false,"errorMessage":"recv msg timeout"})");
        EXPECT_EQ(silent.requests, before + budget + 1);
        stopOnLoop(ping);
    }
}

// A loopback port of the socket type that nothing listens on.
uint16_t closedPort(int type) {
    // Binds an ephemeral loopback port, then closes the socket, leaving a port number with no
    // listener.
    uint16_t port = 0;
    ::close(hxtest::loopbackSocket(type, port));
    return port;
}

// A request is awaited from when it leaves until its answer, its error or
// its time-out, and never past the result or a stop. Manual time moves only
// while none is: a count left over would hold it still for good, one dropped
// early would let it pass an answer on its way.
TEST_F(VirtualTimeTest, ARequestIsAwaitedUntilItsAnswerErrorTimeOutOrStop) {
    using proxyPing::ConnectivityProbe;
    // Four peers serve eight cases. The stop cases reuse the silent peers, so each case takes its
    // own baseline in `sent`.
    hxtest::TcpEchoPeer tcpEcho(EchoMode::echo), tcpSilent(EchoMode::silent);
    hxtest::UdpEchoPeer udpEcho(EchoMode::echo), udpSilent(EchoMode::silent);
    enum End { answer, refusal, timeOut, stop };
    struct Case {
        const char* name;
        bool tcp;
        uint16_t port;
        const std::atomic<int>* requests;  // the peer's count; none for a closed port
        End end;
    };
    const Case cases[] = {
        {"tcp answered", true, tcpEcho.port, &tcpEcho.requests, answer},
        {"udp answered", false, udpEcho.ports[0], &udpEcho.requests, answer},
        {"tcp refused", true, closedPort(SOCK_STREAM), nullptr, refusal},
        {"udp port unreachable", false, closedPort(SOCK_DGRAM), nullptr, refusal},
        {"tcp unanswered", true, tcpSilent.port, &tcpSilent.requests, timeOut},
        {"udp unanswered", false, udpSilent.ports[0], &udpSilent.requests, timeOut},
        {"tcp stopped", true, tcpSilent.port, &tcpSilent.requests, stop},
        {"udp stopped", false, udpSilent.ports[0], &udpSilent.requests, stop},
    };
    // awaitedAnswers is a process-wide count, so it is measured relative to its value before the
    // loop.
    const uint32_t before = ConnectivityProbe::awaitedAnswers();
    const auto awaited = [&] { return ConnectivityProbe::awaitedAnswers() - before; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texts texts;
        const int sent = c.requests ? c.requests->load() : 0;
        std::shared_ptr<proxyPing::PingBase> ping;
        if (c.tcp)
            ping = startTcp(c.port, texts);
        else
            ping = startUdp(c.port, texts, 1);
        switch (c.end) {
            case answer:
                ASSERT_TRUE(waitFor([&] { return texts.size() == 1; }));
                EXPECT_EQ(json::parse(texts.at(0)).value("isSuccess", false), true);
                break;
            case refusal:
                // No time has passed: the error came back at once.
                EXPECT_TRUE(waitFor([&] { return awaited() == 0; }));
                EXPECT_EQ(texts.size(), 0u) << "the retries wait for their time-outs";
                ASSERT_TRUE(waitFor([&] {
                    // Advancing only while nothing is awaited keeps the clock from jumping past a
                    // retry that is still out.
                    if (awaited() == 0) expireOnce();
                    return texts.size() == 1;
                }));
                break;
            case timeOut:
            case stop:
                // Exactly one request must be counted as awaited once the peer has seen it.
                ASSERT_TRUE(waitFor([&] { return *c.requests == sent + 1; }));
                EXPECT_EQ(awaited(), 1u) << "out and unanswered";
                if (c.end == stop) {
                    stopOnLoop(ping);
                    break;
                }
                // Each expiry either sends a retry the peer counts or produces the result. Three
                // TCP attempts and a UDP budget of 1 both end within four rounds.
                for (int retry = 0; retry < 4 && texts.size() == 0; ++retry) {
                    const int seen = *c.requests;
                    expireOnce();
                    ASSERT_TRUE(waitFor([&] { return *c.requests > seen || texts.size() == 1; }));
                    if (texts.size() == 0) EXPECT_EQ(awaited(), 1u) << "the retry is out";
                }
                ASSERT_EQ(texts.size(), 1u);
                EXPECT_EQ(json::parse(texts.at(0)).value("errorMessage", ""), "recv msg timeout");
                break;
        }
        // Whatever the ending, the count returns to its baseline. For the stop case, stop alone
        // must have released it.
        EXPECT_EQ(awaited(), 0u);
        // For the stop cases this is a second stop on the same ping.
        stopOnLoop(ping);
    }
}

TEST_F(VirtualTimeTest, DetectionKeepsItsWindowAndFinishesOnce) {
    hxtest::UdpEchoPeer peers(EchoMode::echo, 5);
    json ports = json::array();
    for (uint16_t p : peers.ports) ports.push_back(p);
    // Duplicates and a port above 65535 fold into the same five.
    ports.push_back(peers.ports[0]);
    ports.push_back(peers.ports[1] + 65536);
    // The string "80" yields no result of its own: only five successes come back before the finish
    // line.
    ports.push_back("80");
    // Both window sizes must deliver the same five results and exactly one finish line.
    for (uint32_t window : {0u, 2u}) {
        Texts texts;
        auto detection = std::make_shared<proxyPing::ConnectivityDetection>();
        detection->setCallback([&texts](const std::string& text) { texts.add(text); });
        detection->start(json{{"pingSessionSize", window},
                              {"destAddress", {{{"ip", "127.0.0.1"}, {"protocol", "udp"}, {"ports", ports}}}}}
                             .dump());
        ASSERT_TRUE(waitFor([&] { return texts.size() == 6; })) << window;
        EXPECT_EQ(texts.at(5), R"({"isFinish":true})");
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(json::parse(texts.at(i)).value("isSuccess", false), true);
        EXPECT_TRUE(detection->isFinished());
        detection->stop();
        // A stop after finishing adds no line.
        EXPECT_EQ(texts.size(), 6u);
    }
}

TEST_F(VirtualTimeTest, DroppedManagerStopsItsDetectionsAndDeliversNothingMore) {
    hxtest::TcpEchoPeer peer(EchoMode::silent);
    Texts texts;
    auto manager =
        std::make_shared<proxyPing::PingManager>(loop->io, [&](const std::string& t) { texts.add(t); });
    loop->call([&] {
        manager->startPing(
            proxyPing::PingManager::buildConnectivityConfig("127.0.0.1", {peer.port}, "tcp", false));
        // Called on the loop right after startPing, with the peer still silent.
        EXPECT_FALSE(manager->isFinished());
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return peer.requests == 1; }));
    loop->call([&] {
        manager.reset();  // the destructor stops and joins
        return 0;
    });
    // Four expiries cover the time-outs of all three TCP attempts, had the ping still been
    // running. The real-time sleep gives any stray delivery time to show up.
    for (int i = 0; i < 4; ++i) expireOnce();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(texts.size(), 0u);
}

TEST_F(VirtualTimeTest, FinishedDetectionDroppedWithoutStop) {
    hxtest::UdpEchoPeer peers(EchoMode::echo);
    Texts texts;
    auto detection = std::make_shared<proxyPing::ConnectivityDetection>();
    detection->setCallback([&texts](const std::string& text) { texts.add(text); });
    detection->start(
        json{{"destAddress", {{{"ip", "127.0.0.1"}, {"protocol", "udp"}, {"ports", {peers.ports[0]}}}}}}
            .dump());
    // Two lines are the single port's result and the finish line.
    ASSERT_TRUE(waitFor([&] { return texts.size() == 2; }));
    // Waiting until the test holds the only reference means the destructor runs here, on the test
    // thread.
    ASSERT_TRUE(waitFor([&] { return detection.use_count() == 1; }));
    detection.reset();  // joins the ended thread rather than aborting
}

}  // namespace
