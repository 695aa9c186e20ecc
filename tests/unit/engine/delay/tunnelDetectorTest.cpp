// The detectors that probe through a tunnel, each wired into a session with
// a scripted output in virtual time: the far side's replies are the probes
// sent back with the echo-reply type.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/ipChecksum.h"
#include "engine/delay/exitDelayDetector.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/unit/engine/ping/virtualLoop.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using hxproxy::DelayDetector;
using hxtest::FakeOutput;
using nlohmann::ordered_json;

constexpr int64_t kSecond = 1024;  // ticks

std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const ordered_json doc = ordered_json::parse(text);
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    return keys;
}

const std::vector<std::string> kStatisticsKeys = {"ping_count",   "delay_min",   "delay_max",  "delay_avg",
                                                  "delay_middle", "delay_stdev", "delay_mdev", "pack_loss"};

std::vector<std::string> withStatistics(std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), kStatisticsKeys.begin(), kStatisticsKeys.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class TunnelDetectorTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (session) session->close();
        loop.settle();
    }

    template <typename Detector>
    std::shared_ptr<Detector> wire(const std::string& ip, uint32_t intervalMs = 1000) {
        destination = hxtest::sharedEndpoint(ip, 0, 1, "hk");
        auto detector = std::make_shared<Detector>(destination);
        detector->init(loop.io, intervalMs, "", {}, "");
        detector->setArea("hk");
        connect(detector);
        return detector;
    }
    void connect(const std::shared_ptr<hxproxy::InputTransportBase>& input) {
        output = std::make_shared<FakeOutput>(*destination);
        session = std::make_shared<hxproxy::Session>(loop.io, input, output);
        output->setSession(session);
        input->setSession(session);
    }
    // The last probe sent back as its echo reply.
    void reply(size_t trim = 0, std::string tail = {}) {
        ASSERT_FALSE(output->sent.empty());
        std::string bytes = output->sent.back().bytes;
        bytes[0] = 0;
        bytes.resize(bytes.size() - trim);
        output->deliver(bytes + tail);
    }

    hxtest::VirtualLoop loop;
    std::shared_ptr<hxproxy::EndPointAdapter> destination;
    std::shared_ptr<FakeOutput> output;
    std::shared_ptr<hxproxy::Session> session;
};

TEST_F(TunnelDetectorTest, ExitProbesCarryTheirSendTimeAndOnly21ByteRepliesCount) {
    auto exit = wire<hxproxy::ExitDelayDetector>("10.10.10.1");
    EXPECT_GT(exit->uploadUdpMessage({}, destination), 0u);
    ASSERT_EQ(output->sent.size(), 1u);
    const std::string probe = output->sent[0].bytes;
    ASSERT_EQ(probe.size(), 21u);
    EXPECT_EQ(probe[0], 8);
    EXPECT_EQ(probe[1], 0);
    EXPECT_EQ(hxproxy::internetChecksum(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()), 0);
    EXPECT_EQ(probe.substr(6, 2), std::string("\0\0", 2));
    EXPECT_EQ(output->sent[0].destination, "10.10.10.1:0");

    loop.advance(36);  // 35 ms
    reply(1);
    reply(0, "7");
    std::string letters = output->sent.back().bytes;
    letters[20] = 'x';
    output->deliver(letters);
    EXPECT_TRUE(exit->statistics().samples().empty());
    reply();
    ASSERT_EQ(exit->statistics().samples().size(), 1u);
    EXPECT_NEAR(exit->statistics().samples()[0], 35, 1);

    // The tick after an answered probe counts nothing lost; the next one does.
    loop.advance(kSecond - 36);
    ASSERT_EQ(output->sent.size(), 2u);
    EXPECT_EQ(output->sent[1].bytes[7], 1);  // sequence
    EXPECT_EQ(exit->statistics().lost(), 0u);
    loop.advance(kSecond);
    EXPECT_EQ(exit->statistics().lost(), 1u);
    // A probe the session refused is neither sent nor lost.
    output->takeAtMost = 0;
    loop.advance(kSecond);
    loop.advance(kSecond);
    EXPECT_EQ(exit->statistics().lost(), 2u);
    EXPECT_EQ(exit->statistics().sent(), 3u);

    EXPECT_EQ(exit->getTarget(), "10.10.10.1");
    const std::string doc = exit->getResult();
    EXPECT_EQ(keysOf(doc), withStatistics({"area", "from", "index", "ping_method", "ping_ip", "ping_dst"}));
    EXPECT_EQ(ordered_json::parse(doc)["ping_ip"], "10.10.10.1");
    EXPECT_EQ(ordered_json::parse(doc)["ping_dst"], "exit_node");
}

TEST_F(TunnelDetectorTest, GameDetectorReportsUnreachableAtTheTenthLossAndFeedsTheUploader) {
    auto game = wire<hxproxy::GameDelayDetector>("10.20.30.40");
    auto uploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    game->setDelayUploader(uploader);
    game->setGameServerIp("10.20.30.7");
    game->setProcessName("game.exe");
    game->setProtocol(1);
    std::vector<size_t> events;
    game->setCallback([&](std::shared_ptr<DelayDetector> who, const DelayDetector::Event& event) {
        EXPECT_EQ(who.get(), static_cast<DelayDetector*>(game.get()));
        EXPECT_EQ(event.code, 0);
        EXPECT_EQ(event.message, "unable connect to destination");
        events.push_back(output->sent.size());
        // The owner stops the detector from inside the call.
        if (events.size() == 2) who->stop();
    });
    game->uploadUdpMessage({}, {});
    for (int i = 0; i < 14; ++i) loop.advance(kSecond);
    EXPECT_EQ(events, (std::vector<size_t>{10, 11}));
    EXPECT_EQ(output->sent.size(), 11u);  // stopped: no further probe
    EXPECT_EQ(uploader->getLostCount(), 11u);

    const auto doc = ordered_json::parse(game->getResult());
    EXPECT_EQ(keysOf(game->getResult()), withStatistics({"index", "num", "area", "from", "ping_ip",
                                                         "game_server_ip", "ping_method", "ping_dst"},
                                                        {"process_name", "protocol"}));
    EXPECT_EQ(doc["ping_ip"], "10.20.30.40");
    EXPECT_EQ(doc["game_server_ip"], "10.20.30.7");
    EXPECT_EQ(doc["protocol"], "udp");
    EXPECT_EQ(doc["delay_middle"], -1);
    EXPECT_EQ(doc["pack_loss"].dump(), "1.0");
}

TEST_F(TunnelDetectorTest, GameDetectorAnsweredOnceRaisesNothingAndCountsDuplicateReplies) {
    auto game = wire<hxproxy::GameDelayDetector>("10.20.30.40");
    auto uploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    game->setDelayUploader(uploader);
    int events = 0;
    game->setCallback([&](std::shared_ptr<DelayDetector>, const DelayDetector::Event&) { ++events; });
    game->uploadUdpMessage({}, {});
    loop.advance(41);
    reply();
    reply();  // two answers to one probe: two samples
    EXPECT_EQ(game->statistics().samples().size(), 2u);
    for (int i = 0; i < 15; ++i) loop.advance(kSecond);
    EXPECT_EQ(events, 0);
    // The first tick finds its probe answered; the other fourteen do not.
    EXPECT_EQ(uploader->getDelays().size(), 2u + 14u);
    EXPECT_EQ(uploader->getLostCount(), 14u);
}

TEST_F(TunnelDetectorTest, GameDetectorCopyContinuesTheFiguresWithAFreshBudget) {
    auto game = wire<hxproxy::GameDelayDetector>("10.20.30.40");
    game->setIndex(4);
    game->setNum(2);
    std::vector<std::shared_ptr<DelayDetector>> restarts;
    game->setRestartCallback([&](std::shared_ptr<DelayDetector> d) { restarts.push_back(d); });
    game->uploadUdpMessage({}, {});
    loop.advance(20);
    reply();
    for (int i = 0; i < 9; ++i) loop.advance(kSecond);
    // The session shuts the detector down: the owner is asked to replace it.
    session->stop();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_FALSE(game->isRunning());

    auto copy = std::make_shared<hxproxy::GameDelayDetector>(*game);
    EXPECT_TRUE(copy->isRunning());
    EXPECT_EQ(copy->statistics().sent(), game->statistics().sent());
    EXPECT_EQ(copy->statistics().lost(), 8u);
    EXPECT_EQ(copy->statistics().samples(), game->statistics().samples());
    copy->init(loop.io, 1000, "", {}, "");
    connect(copy);
    int events = 0;
    copy->setCallback([&](std::shared_ptr<DelayDetector>, const DelayDetector::Event&) { ++events; });
    copy->uploadUdpMessage({}, {});
    for (int i = 0; i < 9; ++i) loop.advance(kSecond);
    EXPECT_EQ(events, 0);  // nine losses of a fresh budget
    loop.advance(kSecond);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(ordered_json::parse(copy->getResult())["index"], 4);
    // Stopped by its owner, a later shutdown restarts nothing.
    copy->stop();
    session->stop();
    EXPECT_EQ(restarts.size(), 1u);
}

// Each probe's fate goes to the owner as it settles; moved by its owner, the
// point probes the new ip and its figures carry on.
TEST_F(TunnelDetectorTest, DetectionPointReportsEveryProbeAndKeepsItsFiguresWhenMoved) {
    using Probe = hxproxy::TunnelDetectionPoint::Probe;
    auto point = wire<hxproxy::TunnelDetectionPoint>("10.40.0.1");
    std::vector<Probe> reports;
    point->setProbeCallback([&](std::shared_ptr<hxproxy::TunnelDetectionPoint> self, Probe probe) {
        EXPECT_EQ(self, point);
        reports.push_back(probe);
        if (reports.size() == 7) self->setDetectionIp("10.40.0.2");
    });
    point->uploadUdpMessage({}, destination);
    for (int i = 0; i < 3; ++i) loop.advance(kSecond);
    reply();
    for (int i = 0; i < 4; ++i) loop.advance(kSecond);
    EXPECT_EQ(reports, (std::vector<Probe>{Probe::lost, Probe::lost, Probe::lost, Probe::answered,
                                           Probe::lost, Probe::lost, Probe::lost}));
    EXPECT_EQ(output->sent.back().destination, "10.40.0.2:0");
    EXPECT_EQ(point->getTarget(), "10.40.0.2");
    loop.advance(kSecond);
    const auto doc = ordered_json::parse(point->getResult());
    EXPECT_EQ(doc["ping_ip"], "10.40.0.2");
    EXPECT_EQ(doc["ping_count"], 9);
    EXPECT_EQ(doc["pack_loss"].dump(), "0.78");
    EXPECT_EQ(keysOf(point->getResult()),
              withStatistics({"index", "area", "from", "ping_ip", "ping_method", "ping_dst"}));
}

// An interval whose probe no flow took is reported as such: it says nothing
// of the ip.
TEST_F(TunnelDetectorTest, DetectionPointTellsAProbeNoFlowTookFromOneLostOnAFlow) {
    using Probe = hxproxy::TunnelDetectionPoint::Probe;
    auto point = wire<hxproxy::TunnelDetectionPoint>("10.40.0.1");
    std::vector<Probe> reports;
    point->setProbeCallback(
        [&](std::shared_ptr<hxproxy::TunnelDetectionPoint>, Probe probe) { reports.push_back(probe); });
    bool flow = true;
    point->setFlowCheck(
        [&] { return flow ? hxproxy::RelayFlowTurn::carrying : hxproxy::RelayFlowTurn::none; });
    point->uploadUdpMessage({}, destination);
    loop.advance(kSecond);
    flow = false;
    loop.advance(kSecond);
    loop.advance(kSecond);
    EXPECT_EQ(reports, (std::vector<Probe>{Probe::lost, Probe::lost, Probe::uncarried}));
    EXPECT_EQ(point->statistics().lost(), 3u);
}

TEST_F(TunnelDetectorTest, DetectionPointSilentFromTheStartReportsEachLossAndFailsAtTheTenth) {
    using Probe = hxproxy::TunnelDetectionPoint::Probe;
    auto point = wire<hxproxy::TunnelDetectionPoint>("10.40.0.1");
    std::vector<uint32_t> losses, failures;
    point->setProbeCallback([&](std::shared_ptr<hxproxy::TunnelDetectionPoint>, Probe probe) {
        EXPECT_EQ(probe, Probe::lost);
        losses.push_back(point->statistics().lost());
    });
    point->setCallback([&](std::shared_ptr<DelayDetector> d, const DelayDetector::Event&) {
        failures.push_back(point->statistics().lost());
        d->stop();  // as the manager does, from inside the call
    });
    point->uploadUdpMessage({}, destination);
    for (int i = 0; i < 12; ++i) loop.advance(kSecond);
    EXPECT_EQ(losses, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}))
        << "stopped at the tenth, from inside its failure event";
    EXPECT_EQ(failures, (std::vector<uint32_t>{10}));
    EXPECT_EQ(output->sent.size(), 10u);
}

TEST_F(TunnelDetectorTest, WithTheSessionGoneNothingMoreIsSent) {
    auto point = wire<hxproxy::TunnelDetectionPoint>("10.40.0.1");
    point->uploadUdpMessage({}, destination);
    loop.advance(30);
    reply();
    const std::string before = point->getResult();
    session.reset();
    loop.advance(kSecond);
    loop.advance(kSecond);
    EXPECT_EQ(output->sent.size(), 1u);
    EXPECT_EQ(point->getResult(), before);
    EXPECT_EQ(point->uploadUdpMessage({}, destination), 0u);
}

// The owner moves a detector onto a flow of a new login with a probe still
// out on the old one: that probe is never answered, so it counts for
// nothing, unless its answer came first. Every tunnel detector, whether the
// old flow ended with its login first or still ran.
TEST_F(TunnelDetectorTest, TheProbeOutAtAMoveCountsForNothingAndTheFiguresStayExact) {
    enum class Old { endedWithItsLogin, stillRunning };
    using Make = std::function<std::shared_ptr<hxproxy::TunnelIcmpDetector>()>;
    const Make point = [this] { return wire<hxproxy::TunnelDetectionPoint>("10.40.0.1"); };
    const Make game = [this] { return wire<hxproxy::GameDelayDetector>("10.20.30.40"); };
    const Make exit = [this] { return wire<hxproxy::ExitDelayDetector>("10.10.10.1"); };
    struct Case {
        const char* name;
        const Make& make;
        Old old;
        bool answeredFirst;  // the probe out at the move was answered before it
    };
    const Case cases[] = {
        {"detection point", point, Old::endedWithItsLogin, false},
        {"detection point, old flow running", point, Old::stillRunning, false},
        {"game server", game, Old::endedWithItsLogin, false},
        {"game server, old flow running", game, Old::stillRunning, false},
        {"exit node", exit, Old::endedWithItsLogin, false},
        {"exit node, answered before the move", exit, Old::endedWithItsLogin, true},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        auto detector = c.make();
        // Two answered probes, then a third that is out when the relay goes.
        detector->uploadUdpMessage({}, destination);
        for (int i = 0; i < 2; ++i) {
            loop.advance(40);
            reply();
            loop.advance(kSecond - 40);
        }
        loop.advance(100);
        if (c.answeredFirst) reply();
        if (c.old == Old::endedWithItsLogin) session->stop();
        // As its owner moves it.
        session->releaseInput();
        session->close();
        ASSERT_TRUE(detector->rejoin(loop.io)) << name;
        connect(detector);
        detector->uploadUdpMessage({}, destination);
        // On the new flow: one lost, the next answered.
        loop.advance(kSecond);
        loop.advance(60);
        reply();

        const uint32_t sent = c.answeredFirst ? 5 : 4;
        const auto& stats = detector->statistics();
        EXPECT_EQ(stats.sent(), sent) << name;
        EXPECT_EQ(stats.lost(), 1u) << name;
        ASSERT_EQ(stats.samples().size(), sent - 1) << name;
        int64_t sum = 0;
        for (int32_t delay : stats.samples()) sum += delay;
        EXPECT_EQ(stats.avgDelay(), int32_t(sum / int64_t(sent - 1))) << name;
        const auto doc = ordered_json::parse(detector->getResult());
        EXPECT_EQ(doc["ping_count"], sent) << name;
        EXPECT_EQ(doc["pack_loss"].dump(), c.answeredFirst ? "0.2" : "0.25") << name;
        session->close();
        session.reset();
    }
}

// A tunnel detector whose flow ends keeps ticking while its owner looks at
// the flow at each interval: an interval with no flow to be had counts one
// probe lost, in that interval (the probe out when the flow ended, the
// first); a flow the owner opens carries the next probe, and the figures go
// on. Without an owner's look, an ended flow leaves it silent, as before.
TEST_F(TunnelDetectorTest, AFlowThatEndsIsLookedAtEachIntervalAndEachIntervalWithoutOneCountsLost) {
    using Make = std::function<std::shared_ptr<hxproxy::TunnelIcmpDetector>()>;
    const Make point = [this] { return wire<hxproxy::TunnelDetectionPoint>("10.40.0.1"); };
    const Make game = [this] { return wire<hxproxy::GameDelayDetector>("10.20.30.40"); };
    const Make exit = [this] { return wire<hxproxy::ExitDelayDetector>("10.10.10.1"); };
    for (const auto& [name, make] : {std::pair{"detection point", point}, std::pair{"game server", game},
                                     std::pair{"exit node", exit}}) {
        auto detector = make();
        int looks = 0;
        detector->setFlowCheck([&] {
            if (!session || !session->isClosed()) return hxproxy::RelayFlowTurn::carrying;
            if (++looks < 3) return hxproxy::RelayFlowTurn::none;
            session->releaseInput();
            session->close();
            EXPECT_TRUE(detector->rejoin(loop.io));
            connect(detector);
            detector->uploadUdpMessage({}, destination);
            return hxproxy::RelayFlowTurn::reopened;
        });
        detector->uploadUdpMessage({}, destination);
        loop.advance(40);
        reply();
        loop.advance(kSecond - 40 + 100);
        session->stop();
        const auto& stats = detector->statistics();
        EXPECT_EQ(stats.sent(), 2u) << name;
        for (uint32_t lost = 1; lost <= 3; ++lost) {
            loop.advance(kSecond);
            EXPECT_EQ(stats.lost(), lost) << name;
        }
        EXPECT_EQ(stats.sent(), 4u + 1u) << name << ": two intervals without a flow, one on the new one";
        loop.advance(40);
        reply();
        loop.advance(kSecond);
        EXPECT_EQ(stats.lost(), 3u) << name;
        EXPECT_EQ(stats.replies(), 2u) << name;
        // As its owner stops it.
        detector->stop();
        session->close();
        session.reset();
    }
    auto silent = point();
    silent->uploadUdpMessage({}, destination);
    session->stop();
    for (int i = 0; i < 3; ++i) loop.advance(kSecond);
    EXPECT_EQ(output->sent.size(), 1u);
    EXPECT_EQ(silent->statistics().lost(), 0u);
}

class RiotTunnelTest : public TunnelDetectorTest {
protected:
    std::shared_ptr<hxproxy::RiotGameDetector> makeRiot(uint32_t count) {
        destination = hxtest::sharedEndpoint("10.50.0.9", 5100, 17, "hk");
        destination->m_processName = "League of Legends.exe";
        auto riot = std::make_shared<hxproxy::RiotGameDetector>(
            loop.io, "hk", destination, hxtest::bytesBuffer("game datagram"), 1000, count);
        riot->setFrom("no-multi");
        connect(riot);
        return riot;
    }
    // Intervals whose probe is answered 41 ms after it left.
    void answeredIntervals(int count) {
        for (int i = 0; i < count; ++i) {
            loop.advance(41);
            output->deliver("answer");
            loop.advance(kSecond - 41);
        }
    }
};

TEST_F(RiotTunnelTest, CountedRunCompletesOnceAtItsLastTick) {
    auto riot = makeRiot(10);
    auto uploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    riot->setDelayUploader(uploader);
    std::vector<std::pair<uint32_t, uint32_t>> done;
    riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
    riot->uploadUdpMessage({}, destination);
    for (int i = 0; i < 12; ++i) {
        loop.advance(41);
        if (output->sent.size() == size_t(i + 1)) output->deliver("answer");
        loop.advance(kSecond - 41);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, 10u);
    EXPECT_NEAR(done[0].second, 40, 1);
    EXPECT_EQ(output->sent.size(), 10u);
    EXPECT_EQ(output->sent[0].bytes, "game datagram");
    EXPECT_EQ(output->sent[0].destination, "10.50.0.9:5100");
    EXPECT_EQ(uploader->getDelays().size(), 10u);
    const auto doc = ordered_json::parse(riot->getResult());
    EXPECT_EQ(keysOf(riot->getResult()), withStatistics({"index", "num", "area", "from", "ping_ip",
                                                         "game_server_ip", "ping_method", "ping_dst"},
                                                        {"process_name", "protocol"}));
    EXPECT_EQ(doc["ping_ip"], doc["game_server_ip"]);
    EXPECT_EQ(doc["process_name"], "League of Legends.exe");
    EXPECT_EQ(doc["protocol"], "udp");
    EXPECT_EQ(doc["pack_loss"].dump(), "0.0");
}

TEST_F(RiotTunnelTest, UnansweredRunCompletesWithTheLargestAverage) {
    auto riot = makeRiot(3);
    std::vector<uint32_t> averages;
    riot->setDelayCallback([&](uint32_t, uint32_t average) { averages.push_back(average); });
    riot->uploadUdpMessage({}, destination);
    for (int i = 0; i < 5; ++i) loop.advance(kSecond);
    EXPECT_EQ(averages, (std::vector<uint32_t>{4294967295u}));
    const auto doc = ordered_json::parse(riot->getResult());
    EXPECT_EQ(doc["pack_loss"].dump(), "1.0");
    EXPECT_EQ(doc["delay_min"], -1);
    EXPECT_EQ(doc["delay_middle"], -1);
}

// A counted run whose session ends before its last tick still completes,
// once, with what it measured so far; its owner's own stop completes nothing.
TEST_F(RiotTunnelTest, CountedRunCompletesOnceWhenItsSessionEndsFirst) {
    struct Case {
        const char* name;
        void (*end)(std::shared_ptr<hxproxy::Session>&, hxproxy::RiotGameDetector&);
        bool completes;
    };
    const Case cases[] = {
        {"the session stops (its tunnel closed)",
         [](std::shared_ptr<hxproxy::Session>& s, hxproxy::RiotGameDetector&) { s->stop(); }, true},
        {"the session is gone",
         [](std::shared_ptr<hxproxy::Session>& s, hxproxy::RiotGameDetector&) { s.reset(); }, true},
        {"the owner stops it",
         [](std::shared_ptr<hxproxy::Session>& s, hxproxy::RiotGameDetector& riot) {
             riot.shutdown();
             s->close();
         },
         false},
    };
    for (const auto& c : cases) {
        auto riot = makeRiot(10);
        std::vector<std::pair<uint32_t, uint32_t>> done;
        riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
        riot->uploadUdpMessage({}, destination);
        for (int i = 0; i < 3; ++i) {
            loop.advance(41);
            output->deliver("answer");
            loop.advance(kSecond - 41);
        }
        ASSERT_TRUE(done.empty()) << c.name;
        auto sent = output->sent.size();
        c.end(session, *riot);
        for (int i = 0; i < 12; ++i) loop.advance(kSecond);
        if (c.completes) {
            ASSERT_EQ(done.size(), 1u) << c.name;
            EXPECT_GE(done[0].first, 3u) << c.name;
            EXPECT_LE(done[0].first, 4u) << c.name;
            EXPECT_NEAR(done[0].second, 40, 1) << c.name;
        } else {
            EXPECT_TRUE(done.empty()) << c.name;
        }
        EXPECT_EQ(output->sent.size(), sent) << c.name;
        // A later stop by its owner reports nothing more.
        riot->shutdown();
        loop.advance(kSecond);
        EXPECT_EQ(done.size(), c.completes ? 1u : 0u) << c.name;
        if (session) session->close();
        session.reset();
    }
}

// A counted run moved onto a flow of a new login with a probe out: that
// probe counts for nothing and the run still sends its count, or, answered
// before the move, it closes its interval.
TEST_F(RiotTunnelTest, TheProbeOutAtAMoveCountsForNothingAndTheRunKeepsItsCount) {
    for (const bool answeredFirst : {false, true}) {
        const std::string name = answeredFirst ? "answered before the move" : "unanswered at the move";
        auto riot = makeRiot(5);
        std::vector<std::pair<uint32_t, uint32_t>> done;
        riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
        riot->uploadUdpMessage({}, destination);
        answeredIntervals(2);
        loop.advance(100);
        if (answeredFirst) output->deliver("answer");
        // As its owner moves it.
        session->releaseInput();
        session->close();
        ASSERT_TRUE(riot->rejoin()) << name;
        connect(riot);
        riot->uploadUdpMessage({}, destination);
        // The first probe on the new flow is lost, the others answered.
        for (int i = 0; i < 6 && done.empty(); ++i) {
            if (i > 0)
                answeredIntervals(1);
            else
                loop.advance(kSecond);
        }
        ASSERT_EQ(done.size(), 1u) << name;
        EXPECT_EQ(done[0].first, 5u) << name;
        EXPECT_EQ(output->sent.size(), answeredFirst ? 2u : 3u) << name;
        const auto& stats = riot->statistics();
        EXPECT_EQ(stats.sent(), 5u) << name;
        EXPECT_EQ(stats.lost(), 1u) << name;
        ASSERT_EQ(stats.samples().size(), 4u) << name;
        int64_t sum = 0;
        for (int32_t delay : stats.samples()) sum += delay;
        EXPECT_EQ(done[0].second, uint32_t(sum / 4)) << name;
        const auto doc = ordered_json::parse(riot->getResult());
        EXPECT_EQ(doc["ping_count"], 5) << name;
        EXPECT_EQ(doc["pack_loss"].dump(), "0.2") << name;
        riot->shutdown();
        session->close();
        session.reset();
    }
}

// A counted run whose flow ends does not end early while its owner looks at
// its flow at each interval: an interval the owner finds no flow for counts
// its probe lost in that interval, and the run carries on over the flow the
// owner opens next, or, never given one, completes at its count.
TEST_F(RiotTunnelTest, ACountedRunWhoseFlowEndsGoesOnWithItsOwnersNextFlow) {
    for (const bool moved : {true, false}) {
        const std::string name = moved ? "a flow opened at the third interval" : "no flow to be had";
        auto riot = makeRiot(6);
        int looks = 0;
        riot->setFlowCheck([&] {
            if (!session || !session->isClosed()) return hxproxy::RelayFlowTurn::carrying;
            if (!moved || ++looks < 3) return hxproxy::RelayFlowTurn::none;
            // As its owner opens the next flow.
            session->releaseInput();
            session->close();
            EXPECT_TRUE(riot->rejoin());
            connect(riot);
            riot->uploadUdpMessage({}, destination);
            return hxproxy::RelayFlowTurn::reopened;
        });
        std::vector<std::pair<uint32_t, uint32_t>> done;
        riot->setDelayCallback([&](uint32_t count, uint32_t average) { done.emplace_back(count, average); });
        riot->uploadUdpMessage({}, destination);
        answeredIntervals(2);
        loop.advance(100);
        session->stop();
        // Each interval without a flow counts one probe lost, in its own interval.
        for (uint32_t lost = 1; lost <= 2; ++lost) {
            loop.advance(kSecond);
            EXPECT_EQ(riot->statistics().lost(), lost) << name;
        }
        EXPECT_TRUE(done.empty()) << name;
        EXPECT_EQ(output->sent.size(), 3u) << name;
        // The third look: a new flow, or none again.
        loop.advance(kSecond);
        EXPECT_EQ(riot->statistics().lost(), 3u) << name;
        for (int i = 0; i < 3 && done.empty(); ++i) {
            loop.advance(41);
            if (moved) output->deliver("answer");
            loop.advance(kSecond - 41);
        }
        ASSERT_EQ(done.size(), 1u) << name;
        EXPECT_EQ(done[0].first, 6u) << name;
        const auto& stats = riot->statistics();
        EXPECT_EQ(stats.sent(), 6u) << name;
        EXPECT_EQ(stats.lost(), moved ? 3u : 4u) << name;
        EXPECT_EQ(stats.samples().size(), moved ? 3u : 2u) << name;
        if (moved) EXPECT_EQ(output->sent.size(), 1u) << name;
        // Its owner's stop after the end reports nothing more.
        riot->shutdown();
        loop.advance(kSecond);
        EXPECT_EQ(done.size(), 1u) << name;
        session->close();
        session.reset();
    }
}

TEST_F(RiotTunnelTest, ProbesWaitForTheOutputAndShutdownDropsThem) {
    auto riot = makeRiot(0);
    output->takeAtMost = 0;
    EXPECT_EQ(riot->uploadUdpMessage({}, destination), 0u);
    loop.advance(kSecond);  // the waiting probe counts lost, the next one waits too
    ASSERT_EQ(output->sent.size(), 2u);
    output->sent.clear();
    output->takeAtMost = static_cast<size_t>(-1);
    session->notifyOutputConnected();
    EXPECT_EQ(output->sent.size(), 2u);
    output->takeAtMost = 0;
    loop.advance(kSecond);
    riot->shutdown();
    output->takeAtMost = static_cast<size_t>(-1);
    output->sent.clear();
    session->notifyOutputConnected();
    EXPECT_TRUE(output->sent.empty());
    EXPECT_EQ(riot->statistics().sent(), 3u);
}

}  // namespace
