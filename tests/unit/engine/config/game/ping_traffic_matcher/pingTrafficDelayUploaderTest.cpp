// The game-delay uploader: its window and lost marks, the messages it raises,
// and its periodic re-upload in virtual time.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>

#include "engine/common/asioTimer.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "tests/support/ioPump.h"

namespace {

using hxproxy::PingTrafficDelayUploader;

// The answer kcpLookup gives for every call; tests set it, and TearDown clears it.
bool g_kcp = false;
bool kcpLookup(uint32_t) {
    return g_kcp;
}

class UploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test installs the lookup and a sink that keeps only type 0 messages named
        // GAME_DELAY_INFO; the sink is registered under this, so TearDown can remove exactly it.
        PingTrafficDelayUploader::setKcpLookup(&kcpLookup);
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t type, const std::string& name, const std::string& text) {
                if (type == 0 && name == "GAME_DELAY_INFO") messages.push_back(text);
            },
            {}, this);
    }
    void TearDown() override {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        // Clearing the lookup and the flag keeps one test's state from reaching the next.
        PingTrafficDelayUploader::setKcpLookup(nullptr);
        g_kcp = false;
    }
    std::shared_ptr<PingTrafficDelayUploader> make(uint32_t type = 0) {
        // Every uploader reports this UDP server, the area eu-west and game 42, which the expected
        // JSON repeats.
        hxproxy::EndPointAdapter server(boost::asio::ip::make_address_v4("198.51.100.7"), 3074, 17, "eu-west",
                                        false, false);
        server.setGameId(42);
        auto uploader = std::make_shared<PingTrafficDelayUploader>();
        // The callable's 0.25 shows up as loss_compensation when the lookup says KCP.
        uploader->init(server, type, [] { return 0.25f; });
        return uploader;
    }
    // Parses the most recent message, so a test must have raised one first.
    rapidjson::Document last() const {
        rapidjson::Document doc;
        doc.Parse(messages.back().c_str());
        return doc;
    }
    std::vector<std::string> messages;
};

TEST_F(UploaderTest, MessageCarriesTheServerTheKindAndTheLossRate) {
    auto uploader = make();
    // Each sample raises a message at once; with no losses, lost_rate is 0.
    uploader->addDelay(37);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              R"({"delay":37,"port":3074,"ip":"198.51.100.7","game_id":42,"game_area":"eu-west",)"
              R"("identification_type":"general","lost_rate":0.0})");
    // Type 0 gave general above; types 1 and 2 have names of their own, and any other number gives
    // unknown.
    for (uint32_t type : {1u, 2u, 9u}) {
        make(type)->addDelay(1);
        EXPECT_STREQ(last()["identification_type"].GetString(), type == 1   ? "precision"
                                                                : type == 2 ? "detect_point"
                                                                            : "unknown");
    }
}

TEST_F(UploaderTest, LossesShowTheLastDelayAndALateAnswerReplacesTheOldestLoss) {
    auto uploader = make();
    // With no answer yet, a loss is reported as delay -1.
    uploader->addDelay(-1);
    EXPECT_EQ(last()["delay"].GetInt(), -1);
    // Stopping does not silence addDelay: later samples still raise messages.
    uploader->stop();
    uploader->addDelay(20);
    // After an answer has come, a loss reports the last real delay instead.
    uploader->addDelay(-1);
    EXPECT_EQ(last()["delay"].GetInt(), 20);
    uploader->addDelay(-1);
    EXPECT_EQ(last()["delay"].GetInt(), 20);
    uploader->addDelay(25);
    EXPECT_EQ(last()["delay"].GetInt(), 25);
    // Five samples leave four in the window with one loss, and the average skips the loss: (20 +
    // 25 + 25) / 3 = 23 after truncation.
    EXPECT_EQ(uploader->getDelays(), (std::deque<int32_t>{20, 25, -1, 25}));
    EXPECT_EQ(uploader->getLostCount(), 1u);
    EXPECT_EQ(uploader->getLastDelay(), 25);
    EXPECT_EQ(uploader->getAverageDelay(), 23u);
}

TEST_F(UploaderTest, WindowOfAHundredAndItsLostRate) {
    auto uploader = make();
    uploader->addDelay(-1);
    for (int i = 0; i < 98; ++i) uploader->addDelay(10);  // the first answer replaces the loss
    EXPECT_EQ(uploader->getLostCount(), 0u);
    uploader->stop();
    for (int i = 0; i < 95; ++i) uploader->addDelay(10);
    EXPECT_FLOAT_EQ(uploader->getLostRate(), 0.0f);
    // 95 answers and then 5 losses fill the window: 5 / 100 = 0.05, and the message carries the
    // same rate.
    for (int i = 0; i < 5; ++i) uploader->addDelay(-1);
    EXPECT_EQ(uploader->getDelays().size(), 100u);
    EXPECT_FLOAT_EQ(uploader->getLostRate(), 0.05f);
    EXPECT_NEAR(last()["lost_rate"].GetDouble(), 0.05, 1e-6);
    // The 101st sample pushes out the first.
    uploader->addDelay(-1);
    EXPECT_EQ(uploader->getDelays().size(), 100u);
    // The sample pushed out was an answer, so the losses rise to 6.
    EXPECT_EQ(uploader->getLostCount(), 6u);
}

TEST_F(UploaderTest, DisabledUploadsStillCountAndRouteTagAndKcp) {
    auto uploader = make();
    // With uploads off, samples are still kept, but no message is raised.
    uploader->setUploadEnabled(false);
    uploader->addDelay(-1);
    uploader->addDelay(30);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(uploader->getDelays().size(), 2u);
    uploader->setUploadEnabled(true);
    // An empty route tag leaves the server's own area in game_area; a non-empty tag replaces it.
    uploader->setRouteTag("");
    uploader->addDelay(31);
    EXPECT_STREQ(last()["game_area"].GetString(), "eu-west");
    uploader->setRouteTag("local");
    uploader->addDelay(32);
    EXPECT_STREQ(last()["game_area"].GetString(), "local");
    EXPECT_FALSE(last().HasMember("loss_compensation"));
    // With the lookup answering true, the new uploader's message carries loss_compensation from
    // its init callable.
    g_kcp = true;
    auto kcp = make();
    kcp->addDelay(5);
    EXPECT_DOUBLE_EQ(last()["loss_compensation"].GetDouble(), 0.25);
}

TEST_F(UploaderTest, TimerReAddsASampleEveryPeriodUntilStopped) {
    using namespace std::chrono_literals;
    // The clock is driven by hand, so a timer expires on advance() and not on wall time.
    hxproxy::AsioClock::setManual(true);
    boost::asio::io_context io;
    // Runs the context briefly so that handlers already due get to run.
    auto run = [&] { hxtest::runIoFor(io, 15ms); };

    auto uploader = make();
    // Re-adds a sample every 1500 units of the manual clock.
    uploader->startTimer(io, 1500);
    hxproxy::AsioClock::advance(hxproxy::TimeType(1600));
    run();
    EXPECT_TRUE(messages.empty());  // empty window: only a warning
    uploader->addDelay(44);
    // The sample 44 raised one message; the timer's tick raises a second with the same delay.
    hxproxy::AsioClock::advance(hxproxy::TimeType(1536));
    run();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(last()["delay"].GetInt(), 44);
    uploader->stop();
    // stop() drops the timer, so even a long advance raises nothing more.
    EXPECT_FALSE(uploader->hasTimer());
    hxproxy::AsioClock::advance(hxproxy::TimeType(4000));
    run();
    EXPECT_EQ(messages.size(), 2u);
    // Restores the real clock for the tests that follow.
    hxproxy::AsioClock::setManual(false);
}

}  // namespace
