// The manager's life cycle in virtual time, before any round runs: the
// refusals, a stop inside the start delay, another game's stop, a second
// init, the current-delay query's error documents, and tasks of an earlier
// run that must do nothing in the next one.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "engine/client/intermediary.h"
#include "engine/config/config_manager_agg.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/delay/gameCustomConf.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/ping/virtualLoop.h"

namespace {

using hxproxy::DelayDetectionManager;

constexpr uint32_t kManagerGame = 7;
const char* kSection = R"(, "delay_detection": {"enable": true, "interval": 2000,
    "area": [{"tag": "hk", "detection_ip": ["198.51.100.1"]}]})";

class DelayDetectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager()->reset();
        registerGame(8);
    }
    void TearDown() override {
        manager()->reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }
    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }
    static std::string document(uint32_t mode, const std::string& section = kSection) {
        return hxtest::clientStartDocument(kManagerGame, mode, "", section);
    }
    static void registerGame(uint32_t mode) {
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document(mode)));
    }
    // Runs `task` on the loop, as the engine client does.
    template <typename F>
    auto onLoop(F&& task) {
        decltype(task()) result{};
        boost::asio::post(*m_loop.io, [&] { result = task(); });
        m_loop.settle();
        return result;
    }
    std::string stop(uint32_t gameId) {
        return onLoop([gameId] { return manager()->stop(gameId); });
    }

    hxtest::VirtualLoop m_loop;
    std::shared_ptr<hxproxy::Intermediary> m_intermediary = std::make_shared<hxproxy::Intermediary>();
};

TEST_F(DelayDetectionManagerTest, ErrorDocumentsOfTheCurrentDelay) {
    EXPECT_EQ(*manager()->getCurrentDelay(), R"({"error":"Delay detection is not enabled"})");
    ASSERT_TRUE(manager()->init(document(8, R"(, "delay_detection": {"enable": false})"), kManagerGame));
    EXPECT_FALSE(manager()->isGameEnabled(kManagerGame));
    EXPECT_EQ(*manager()->getCurrentDelay(), R"({"error":"Delay detection is not enabled"})");
    manager()->reset();
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    EXPECT_TRUE(manager()->isGameEnabled(kManagerGame));
    EXPECT_FALSE(manager()->isGameEnabled(kManagerGame + 1));
    EXPECT_EQ(*manager()->getCurrentDelay(), R"({"error":"Delay detection is not ready"})");
}

TEST_F(DelayDetectionManagerTest, InitRefusals) {
    EXPECT_FALSE(manager()->init(document(8, ""), kManagerGame));  // no section
    EXPECT_FALSE(manager()->init(document(8), kManagerGame + 1));  // no such game
    EXPECT_FALSE(manager()->init("", kManagerGame));               // empty text
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    ASSERT_TRUE(onLoop([this] { return manager()->start(m_loop.io, m_intermediary); }));
    // While its run goes on, a second init changes nothing, not even with
    // detection switched off.
    EXPECT_FALSE(manager()->init(document(8, R"(, "delay_detection": {"enable": false})"), kManagerGame));
    EXPECT_TRUE(manager()->isGameEnabled(kManagerGame));
    EXPECT_EQ(stop(kManagerGame), "");
}

// The engine neither starts nor stops a run with detection off, nor one
// whose start failed after parsing: the next start's configuration applies
// all the same, and a failed parse leaves none behind.
TEST_F(DelayDetectionManagerTest, AConfigurationWhoseRunNeverStartedGivesWayToTheNext) {
    const std::string off = R"(, "delay_detection": {"enable": false})";
    struct Case {
        const char* name;
        std::string first, second;
        bool secondParses, enabledAfter;
    } cases[] = {
        {"disabled, then enabled", off, kSection, true, true},
        {"enabled, then disabled", kSection, off, true, false},
        {"enabled, then none", kSection, "", false, false},
    };
    for (const auto& c : cases) {
        manager()->reset();
        ASSERT_TRUE(manager()->init(document(8, c.first), kManagerGame)) << c.name;
        EXPECT_EQ(manager()->init(document(8, c.second), kManagerGame), c.secondParses) << c.name;
        EXPECT_EQ(manager()->isGameEnabled(kManagerGame), c.enabledAfter) << c.name;
    }

    // A run that started keeps its configuration until its stop.
    manager()->reset();
    ASSERT_TRUE(manager()->init(document(8, off), kManagerGame));
    ASSERT_TRUE(onLoop([this] { return manager()->start(m_loop.io, m_intermediary); }));
    EXPECT_FALSE(manager()->init(document(8), kManagerGame));
    EXPECT_FALSE(manager()->isGameEnabled(kManagerGame));
    EXPECT_EQ(stop(kManagerGame), "");
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    EXPECT_TRUE(manager()->isGameEnabled(kManagerGame));
}

TEST_F(DelayDetectionManagerTest, TheVpnModeRefusesEverything) {
    registerGame(2);
    EXPECT_FALSE(manager()->init(document(2), kManagerGame));
    manager()->setEnabledGame(kManagerGame, true);
    EXPECT_FALSE(manager()->start(m_loop.io, m_intermediary));
    EXPECT_FALSE(manager()->setGameCustomConfig(
        R"({"operations":[{"type":"delayDetection","value":{"server":{"address":"198.51.100.30","port":443}}}]})"));
    EXPECT_EQ(stop(kManagerGame), "");
    EXPECT_TRUE(manager()->isGameEnabled(kManagerGame));  // refused, so nothing was released
}

TEST_F(DelayDetectionManagerTest, StartNeedsALoopAndAnIntermediary) {
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    EXPECT_FALSE(manager()->start(nullptr, m_intermediary));
    EXPECT_FALSE(manager()->start(m_loop.io, nullptr));
}

TEST_F(DelayDetectionManagerTest, StopWithinTheStartDelayEndsWithNoResult) {
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    ASSERT_TRUE(onLoop([this] { return manager()->start(m_loop.io, m_intermediary); }));
    m_loop.advanceSeconds(4);
    EXPECT_FALSE(manager()->isReady());
    EXPECT_EQ(stop(kManagerGame), "");
    EXPECT_FALSE(manager()->isGameEnabled(kManagerGame));
    // The cancelled start wait never runs a round.
    m_loop.advanceSeconds(10);
    EXPECT_FALSE(manager()->isReady());
    EXPECT_EQ(*manager()->getCurrentDelay(), R"({"error":"Delay detection is not enabled"})");
    // The next acceleration can begin again.
    EXPECT_TRUE(manager()->init(document(8), kManagerGame));
}

TEST_F(DelayDetectionManagerTest, StopForAnotherGameChangesNothing) {
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    hxproxy::ConfigManagerAgg::instance()->parse(hxtest::clientStartDocument(kManagerGame + 1, 8));
    ASSERT_TRUE(onLoop([this] { return manager()->start(m_loop.io, m_intermediary); }));
    EXPECT_EQ(stop(kManagerGame + 1), "");
    EXPECT_TRUE(manager()->isGameEnabled(kManagerGame));
    EXPECT_EQ(stop(kManagerGame), "");
}

TEST_F(DelayDetectionManagerTest, ACustomConfigurationIsKeptOnlyWhenItApplies) {
    ASSERT_TRUE(manager()->init(document(8), kManagerGame));
    EXPECT_FALSE(manager()->setGameCustomConfig(R"({"operations":[]})"));
    EXPECT_FALSE(manager()->getGameCustomConf());
    ASSERT_TRUE(manager()->setGameCustomConfig(
        R"({"operations":[{"type":"delayDetection","value":{"server":{"address":"198.51.100.30","port":443}}}]})"));
    ASSERT_TRUE(manager()->getGameCustomConf());
    EXPECT_FALSE(manager()->getGameCustomConf()->isMultiLink());
    EXPECT_FALSE(manager()->setGameCustomConfig("not json"));
    EXPECT_FALSE(manager()->getGameCustomConf());
}

}  // namespace
