// Wi-Fi and cellular link probes and the network detection manager, in
// virtual time: statistics windows, scoring, the run of wins that switches,
// and the configuration's bad inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/messagePost.h"
#include "engine/ping/mobileNetworkDetection.h"
#include "engine/ping/networkDetectionManager.h"
#include "engine/ping/networkReachableDetection.h"
#include "engine/ping/pingProxy.h"
#include "engine/ping/wifiNetworkDetection.h"
#include "engine/session/outputTransportBase.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/ping/pingLogLines.h"
#include "tests/unit/engine/ping/virtualLoop.h"

namespace {

using hxproxy::LinkStatistics;
using hxproxy::NetworkDetectionManager;
using nlohmann::json;

// A port nothing listens on: probes fail at once.
constexpr uint16_t kClosedPort = 9;

// An empty window reports max 0, min 1000 and zero for the rest.
TEST(LinkProbeTest, StatisticsWindowsFollowTheSamples) {
    hxtest::VirtualLoop loop;
    auto probe = std::make_shared<hxproxy::WifiNetworkDetection>(loop.io, nullptr);

    LinkStatistics empty = probe->getStatistics(5);
    EXPECT_EQ(empty.max, 0u);
    EXPECT_EQ(empty.min, 1000u);
    EXPECT_EQ(empty.avg, 0);
    EXPECT_EQ(empty.standardDeviation, 0);
    EXPECT_EQ(empty.lossRate, 0.0f);

    const int32_t samples[] = {10, -1, 30, 40, 50};
    for (uint32_t i = 0; i < 5; ++i) probe->setSample(i, samples[i]);
    // Five samples go in and two remain after the window is read, so reading a window of count + 1
    // consumes those samples. The one lost sample (-1) among the three gives the 1/3 loss rate.
    LinkStatistics window = probe->getStatistics(2);  // takes count + 1
    EXPECT_EQ(window.avg, 113);
    EXPECT_FLOAT_EQ(window.lossRate, 1.0f / 3.0f);
    EXPECT_EQ(window.max, 30u);
    EXPECT_EQ(window.min, 30u);
    EXPECT_EQ(window.standardDeviation, 81);
    EXPECT_EQ(probe->sampleCount(), 2u);

    // An all-lost window keeps the empty max and min values, while its loss rate is 1 and its avg
    // is 299.
    probe->clearSamples();
    for (uint32_t i = 0; i < 3; ++i) probe->setSample(i, -1);
    LinkStatistics lost = probe->getStatistics(5);
    EXPECT_EQ(lost.lossRate, 1.0f);
    EXPECT_EQ(lost.max, 0u);
    EXPECT_EQ(lost.min, 1000u);
    EXPECT_EQ(lost.avg, 299);
    probe->stop();
}

TEST(LinkProbeTest, ProbesEverySecondRecordHalfTheRoundTripAndStopAtTheCap) {
    hxtest::VirtualLoop loop;
    std::vector<std::pair<int, bool>> protects;
    auto probe = std::make_shared<hxproxy::WifiNetworkDetection>(loop.io, [&](int fd, bool cellular) {
        protects.emplace_back(fd, cellular);
        return true;
    });
    // The probe measures round trips on the virtual clock, so the recorded times follow AsioClock
    // advances.
    probe->setClock(hxtest::virtualMicros);
    probe->start("127.0.0.1", kClosedPort, "");
    // No sample after 1023 and one after 1024, so the first probe goes out at exactly 1024.
    loop.advance(1023);
    EXPECT_EQ(probe->sampleCount(), 0u);
    loop.advance(1);
    ASSERT_EQ(probe->sampleCount(), 1u);
    EXPECT_EQ(protects.size(), 1u);
    // The Wi-Fi probe asks for the non-cellular protect for its own socket.
    EXPECT_FALSE(protects[0].second);
    // A success 60 ms after the probe left records 30.
    hxproxy::AsioClock::advance(hxproxy::TimeType(62));
    probe->onPingCallback(0, proxyPing::PING_CALLBACK_SUCCESS, proxyPing::PING_TYPE_TCP, 0);
    LinkStatistics window = probe->getStatistics(0);
    EXPECT_NEAR(int(window.max), 30, 1);
    // A type-3 report asks for the cellular protect and stops nothing.
    EXPECT_TRUE(
        probe->onPingCallback(7, proxyPing::PING_CALLBACK_PROTECT_CELLULAR, proxyPing::PING_TYPE_TCP, 42));
    EXPECT_EQ(protects.back(), std::make_pair(42, true));

    // 700 samples far exceed the cap. After one more probe tick, the count must not exceed
    // kMaxSamples.
    for (int i = 0; i < 700; ++i) probe->setSample(uint32_t(100 + i), 5);
    loop.advance(1024);
    EXPECT_LE(probe->sampleCount(), hxproxy::NetworkDetectionBase::kMaxSamples);
    probe->stop();
}

TEST(LinkProbeTest, WithoutAProtectFunctionTheProbeSocketIsRefused) {
    hxtest::VirtualLoop loop;
    hxtest::PingLogLines log;
    auto probe = std::make_shared<hxproxy::MobileNetworkDetection>(loop.io, nullptr);
    // With no protect function, the protect request returns false and logs exactly one line.
    EXPECT_FALSE(probe->onPingCallback(1, proxyPing::PING_CALLBACK_PROTECT, proxyPing::PING_TYPE_TCP, 5));
    EXPECT_EQ(log.count("socket protected function is null."), 1u);
    probe->stop();
}

TEST(LinkProbeTest, ReachableWatcherReportsOnlyChanges) {
    hxtest::VirtualLoop loop;
    std::vector<bool> changes;
    auto watcher = std::make_shared<hxproxy::NetworkReachableDetection>(
        loop.io, [&](bool up) { changes.push_back(up); });
    using proxyPing::PING_CALLBACK_FAILURE;
    using proxyPing::PING_CALLBACK_SUCCESS;
    // The first success reports nothing, so the watcher starts out treating the link as up. The
    // repeated failure is not reported again.
    watcher->onPingCallback(0, PING_CALLBACK_SUCCESS, proxyPing::PING_TYPE_UDP);
    watcher->onPingCallback(1, PING_CALLBACK_FAILURE, proxyPing::PING_TYPE_UDP);
    watcher->onPingCallback(2, PING_CALLBACK_FAILURE, proxyPing::PING_TYPE_UDP);
    watcher->onPingCallback(3, PING_CALLBACK_SUCCESS, proxyPing::PING_TYPE_UDP);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    watcher->stop();
}

TEST(PingProxyTest, KindsMakeTheirLinesAndUnknownKindsNothing) {
    hxtest::VirtualLoop loop;
    int reports = 0;
    auto proxy = std::make_unique<proxyPing::PingProxy>(loop.io, [&](int, auto, auto, int) {
        ++reports;
        return true;
    });
    proxy->ping(1, "127.0.0.1", "", proxyPing::PING_TYPE_TCP, kClosedPort);
    proxy->ping(2, "127.0.0.1", "", proxyPing::PING_TYPE_UDP, kClosedPort);
    // Kinds 0 and 4 create no line of either type.
    proxy->ping(3, "127.0.0.1", "", proxyPing::PINGTYPE(0), kClosedPort);
    proxy->ping(4, "127.0.0.1", "", proxyPing::PINGTYPE(4), kClosedPort);
    EXPECT_EQ(proxy->tcpLineCount(), 1u);
    EXPECT_EQ(proxy->udpLineCount(), 1u);
    // Stopping an id with no line leaves the count unchanged.
    proxy->stopTcp(99);
    EXPECT_EQ(proxy->tcpLineCount(), 1u);
    proxy->stopTcp(1);
    EXPECT_EQ(proxy->tcpLineCount(), 0u);
    const int before = reports;
    proxy.reset();  // stops the UDP line: its later completions report nothing
    loop.settle();
    EXPECT_EQ(reports, before);
}

// --- the manager ----------------------------------------------------------------

TEST(NetworkDetectionRatioTest, RatiosAndScores) {
    // "7:3" splits into 0.7 and 0.3. Text with no second number, no digits, or a zero sum falls
    // back to an even split, and a number too large to parse throws out_of_range.
    struct Case {
        const char* text;
        float a, b;
    } cases[] = {{"7:3", 0.7f, 0.3f}, {"abc", 0.5f, 0.5f}, {"3", 0.5f, 0.5f},
                 {"3:", 0.5f, 0.5f},  {"0:0", 0.5f, 0.5f}, {"", 0.5f, 0.5f}};
    for (const auto& c : cases) {
        const auto [a, b] = NetworkDetectionManager::parseRatio(c.text);
        EXPECT_FLOAT_EQ(a, c.a) << c.text;
        EXPECT_FLOAT_EQ(b, c.b) << c.text;
    }
    EXPECT_THROW(NetworkDetectionManager::parseRatio("99999999999:1"), std::out_of_range);

    hxproxy::simpleNetworkEvaluation half;
    LinkStatistics wifi;
    wifi.standardDeviation = 10;
    LinkStatistics cellular;
    cellular.standardDeviation = 30;
    // Both scores fit 100 - standardDeviation / 2 with the other fields at their defaults: 100 - 5
    // = 95 and 100 - 15 = 85.
    EXPECT_EQ(NetworkDetectionManager::score(wifi, half), 95);
    EXPECT_EQ(NetworkDetectionManager::score(cellular, half), 85);
}

// Only uploadMessage records anything; the other delegate calls are ignored.
class RecordingDelegate : public hxproxy::clientSessionDelegator {
public:
    void onSessionConnected(uint32_t, uint32_t) override {}
    void onSessionClosed() override {}
    void uploadEvent(uint32_t, const std::string&, int32_t, const std::string&, const std::string&) override {
    }
    void uploadMessage(uint32_t, const std::string& name, const std::string& text) override {
        messages.emplace_back(name, text);
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

// Records each tun message's type and game id. onDataMessage opens no transport and returns null.
class TunHub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr, uint32_t gameId) override {
        messages.emplace_back(type, gameId);
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    std::vector<std::pair<hxproxy::TunMessageType, uint32_t>> messages;
};

class NetworkDetectionManagerTest : public ::testing::Test {
protected:
    static constexpr uint32_t kGame = 4242;

    // The manager reads its configuration text from the ClientConfigure singleton under this game
    // id, so the entry must exist before startWith.
    void SetUp() override { hxproxy::ClientConfigure::instance()->appendGameConfig(kGame); }
    void TearDown() override {
        // The manager is stopped before the game config it reads is removed.
        if (manager) manager->stop();
        manager.reset();
        hxproxy::ClientConfigure::instance()->cleanGameConfig(kGame);
    }
    static json config(int compareTimes = 3, int interval = 5) {
        return {{"nodeAddress", "127.0.0.1"},
                {"multiNetLink",
                 {{"networkSwitch",
                   {{"enable", true},
                    {"compareTimes", compareTimes},
                    {"compareInterval", interval},
                    {"packetLossVSdelay", "5:5"},
                    {"wifiVS4G", "5:5"}}},
                  {"networkCheck",
                   {{"publicCheckPoint",
                     {{"enable", true},
                      {"method", "tcp"},
                      {"address", {"nohost", "bad:", "127.0.0.1:" + std::to_string(kClosedPort)}}}},
                    {"nodeCheckPoint", {{"enable", true}, {"method", "tcp"}, {"port", kClosedPort}}}}}}}};
    }
    // The text is stored in the singleton before the manager is built, because start reads it from
    // there. Message type 0 starts the detection.
    void startWith(const std::string& text) {
        hxproxy::ClientConfigure::instance()->getClientConfig(kGame).m_multiNetLinkConfig = text;
        manager = std::make_shared<NetworkDetectionManager>(loop.io, &delegate, kGame);
        manager->setIntermediary(hub);
        manager->start(0);
    }
    bool started() {
        // Settles the loop on each poll, since the start completes through queued handlers.
        return hxtest::waitFor([&] {
            loop.settle();
            return manager->isRunning();
        });
    }
    // One evaluation with these windows (standard deviations; loss as -1 samples).
    void evaluate(int wifiSpread, int cellularSpread) {
        using K = NetworkDetectionManager;
        for (auto kind : {K::kCellularToNode, K::kCellularToPublic, K::kWifiToNode, K::kWifiToPublic}) {
            auto probe = manager->detection(kind);
            probe->clearSamples();
            const bool cellular = kind == K::kCellularToNode || kind == K::kCellularToPublic;
            const int spread = cellular ? cellularSpread : wifiSpread;
            // Two samples around 100 spread by `spread`.
            probe->setSample(1, 100 - spread);
            probe->setSample(2, 100 + spread);
        }
        manager->evaluate();
        loop.settle();
    }

    hxtest::VirtualLoop loop;
    RecordingDelegate delegate;
    std::shared_ptr<TunHub> hub = std::make_shared<TunHub>();
    std::shared_ptr<NetworkDetectionManager> manager;
};

TEST_F(NetworkDetectionManagerTest, SwitchesAfterTheRunOfWinsAndReportsTheWindows) {
    startWith(config(3).dump());
    ASSERT_TRUE(started());
    EXPECT_EQ(manager->publicAddress(), "127.0.0.1");
    EXPECT_EQ(manager->publicPort(), kClosedPort);
    // cellular, cellular, Wi-Fi, cellular, cellular, cellular: the sixth switches.
    const bool sequence[] = {true, true, false, true, true, true};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(manager->is4G()) << i;
        if (sequence[i])
            evaluate(40, 5);
        else
            evaluate(5, 40);
    }
    EXPECT_TRUE(manager->is4G());
    ASSERT_EQ(hub->messages.size(), 1u);
    EXPECT_EQ(hub->messages[0], std::make_pair(hxproxy::TunMessageType::kMobileLinkOn, kGame));
    ASSERT_EQ(delegate.messages.size(), 1u);
    EXPECT_EQ(delegate.messages[0].first, "UPLOAD_SWITCH");
    const auto report = json::parse(delegate.messages[0].second);
    // The key is spelled "networkSwtichTo" as the manager emits it. The report starts with that
    // key, followed by the time stamp.
    EXPECT_EQ(report["networkSwtichTo"], "4g");
    EXPECT_TRUE(report["timeStamp"].is_number_integer());
    EXPECT_EQ(report["network4gDetection"]["network4gToNode"]["standardDeviation"], 5);
    EXPECT_EQ(report["networkWifiDetection"]["networkWifiToPublic"]["standardDeviation"], 40);
    EXPECT_NE(delegate.messages[0].second.find(
                  R"("networkWifiToNode":{"min":60,"max":140,"avg":100,"standardDeviation":40})"),
              std::string::npos);
    EXPECT_EQ(delegate.messages[0].second.rfind(R"({"networkSwtichTo":"4g","timeStamp":)", 0), 0u);
    // The switch clears the probes' samples.
    EXPECT_EQ(manager->detection(NetworkDetectionManager::kWifiToNode)->sampleCount(), 0u);

    // Ties keep the current network; three Wi-Fi wins switch back.
    evaluate(10, 10);
    EXPECT_TRUE(manager->is4G());
    for (int i = 0; i < 3; ++i) evaluate(5, 40);
    EXPECT_FALSE(manager->is4G());
    ASSERT_EQ(hub->messages.size(), 2u);
    EXPECT_EQ(hub->messages[1].first, hxproxy::TunMessageType::kMobileLinkOff);
    EXPECT_EQ(json::parse(delegate.messages.back().second)["networkSwtichTo"], "wifi");
}

TEST_F(NetworkDetectionManagerTest, ACompareTimesOfOneSwitchesAtTheFirstWin) {
    startWith(config(1).dump());
    ASSERT_TRUE(started());
    evaluate(40, 5);
    EXPECT_TRUE(manager->is4G());
}

TEST_F(NetworkDetectionManagerTest, TheTimerEvaluatesEveryIntervalAndZeroMeansOneSecond) {
    // compareTimes 1000 is never reached in six evaluations, so no switch message is sent. An
    // interval of 0 is kept as 0 yet still runs one evaluation per second.
    startWith(config(1000, 0).dump());
    ASSERT_TRUE(started());
    EXPECT_EQ(manager->compareInterval(), 0);
    // Real probes to a closed port, one a second; each evaluation consumes
    // what came in since the last, so the samples do not pile up.
    for (int i = 0; i < 6; ++i) loop.advance(1024);
    for (auto kind : {NetworkDetectionManager::kCellularToNode, NetworkDetectionManager::kWifiToPublic})
        EXPECT_LE(manager->detection(kind)->sampleCount(), 2u);
    EXPECT_TRUE(delegate.messages.empty());
}

// Check points are tried in order. A port past an int fails the detection,
// and the start that ran it returns; the other forms keep what their text
// reads: no port skips the entry, letters give 0, a number keeps 16 bits.
TEST_F(NetworkDetectionManagerTest, EachMalformedCheckPointHasItsOutcomeAndNoneThrows) {
    const std::string kEmpty = "public ip is empty, start network detection failed.";
    const std::string kBroken = "parse network detection config failed: ";
    struct Case {
        std::vector<std::string> entries;
        bool running;
        uint16_t port;
        std::string failure;
    };
    // "-5" keeps 16 bits as 65536 - 5 = 65531, and "70009" as 70009 - 65536 = 4473. An overflowing
    // entry fails the whole parse before a later valid one is tried, while a valid entry placed
    // first is used.
    const Case cases[] = {
        {{""}, false, 0, kEmpty},
        {{"127.0.0.1"}, false, 0, kEmpty},
        {{"127.0.0.1:"}, false, 0, kEmpty},
        {{"127.0.0.1:abc"}, true, 0, ""},
        {{"127.0.0.1:-5"}, true, 65531, ""},
        {{"127.0.0.1:70009"}, true, 4473, ""},
        {{"127.0.0.1:99999999999"}, false, 0, kBroken},
        {{"127.0.0.1:-99999999999"}, false, 0, kBroken},
        {{"127.0.0.1:99999999999", "127.0.0.1:9"}, false, 0, kBroken},
        {{"127.0.0.1:9", "127.0.0.1:99999999999"}, true, 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.entries).dump());
        hxtest::PingLogLines log;
        auto text = config();
        text["multiNetLink"]["networkCheck"]["publicCheckPoint"]["address"] = c.entries;
        ASSERT_NO_THROW(startWith(text.dump()));
        if (c.running) {
            ASSERT_TRUE(started());
            EXPECT_EQ(manager->publicAddress(), "127.0.0.1");
            EXPECT_EQ(manager->publicPort(), c.port);
        } else {
            ASSERT_TRUE(hxtest::waitFor([&] {
                loop.settle();
                return log.count(c.failure) == 1;
            }));
            EXPECT_FALSE(manager->isRunning());
            // A failed start leaves no probes created.
            EXPECT_FALSE(manager->detection(NetworkDetectionManager::kWifiToNode));
        }
        manager->stop();
    }
}

TEST_F(NetworkDetectionManagerTest, BadConfigurationsFailWithTheirLogLines) {
    hxtest::PingLogLines log;
    // An empty text logs its own line and starts nothing.
    startWith("");
    EXPECT_EQ(log.count("network detection config is empty."), 1u);
    manager->stop();
    startWith("{not json");
    EXPECT_EQ(log.count("parse network detection config failed: "), 1u);
    manager->stop();
    auto noPublic = config();
    noPublic["multiNetLink"]["networkCheck"]["publicCheckPoint"]["address"] = {"nohost", "x:"};
    startWith(noPublic.dump());
    ASSERT_TRUE(hxtest::waitFor([&] {
        loop.settle();
        return log.count("public ip is empty, start network detection failed.") == 1;
    }));
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(log.count("start network detection failed."),
              4u);  // three failures, one line each plus the public one
    manager->stop();

    // Wrong types read as defaults; the rest still works.
    auto wrongTypes = config();
    wrongTypes["multiNetLink"]["networkSwitch"]["compareTimes"] = "3";
    wrongTypes["multiNetLink"]["networkSwitch"]["wifiVS4G"] = 7;
    wrongTypes["multiNetLink"]["networkCheck"]["nodeCheckPoint"]["port"] = json::array();
    // The leading UTF-8 byte-order mark must not stop the configuration from parsing.
    startWith("\xEF\xBB\xBF" + wrongTypes.dump());
    ASSERT_TRUE(started());
    // The string "3" reads as 0, and the numeric wifiVS4G falls back to the even split.
    EXPECT_EQ(manager->compareTimes(), 0);
    EXPECT_FLOAT_EQ(manager->evaluation()->wifiWeight, 0.5f);
    // An unknown message type is logged and leaves the running detection alone.
    manager->start(7);
    EXPECT_EQ(log.count("unknow network detection message type:7."), 1u);
}

}  // namespace
