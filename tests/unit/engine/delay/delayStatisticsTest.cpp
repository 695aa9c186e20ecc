// The figures every detector reports, its failure budget, the probe clock's
// stamps, the game-delay uploader's window and the ping record's fields.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/delay/delayClock.h"
#include "engine/delay/delayResult.h"
#include "engine/delay/delayStatistics.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/ping/pingOutput.h"
#include "engine/ping/pinger.h"

namespace {

using hxproxy::DelayFigures;
using hxproxy::DelayStatistics;
using nlohmann::json;

// Counts every reply and every loss as sent before marking losses and recording delays, so the
// sent count is samples plus lost and each record sees the full sent and lost counts. For example,
// {1, 2, 4} with 3 lost gives 6 sent, 3 lost and 3 samples.
DelayStatistics withReplies(const std::vector<int32_t>& delays, uint32_t lost = 0) {
    DelayStatistics s;
    for (size_t i = 0; i < delays.size() + lost; ++i) s.countSent();
    for (uint32_t i = 0; i < lost; ++i) s.countLost();
    for (int32_t d : delays) s.record(d);
    return s;
}

std::string document(const DelayFigures& figures) {
    hxproxy::DelayResult result;
    return result.add("area", "local").statistics(figures).text();
}

// The expected figures are rounded to two places and use an integer mean. For {1, 2, 4} the mean
// is 7 / 3 = 2 and the deviations are -1, 0 and 2, so stdev is sqrt(5 / 3) = 1.29, mdev is (1 + 0
// + 2) / 3 = 1.0 and loss is 3 / 6 = 0.5.
TEST(DelayStatistics, WindowFiguresOfTheUsualCases) {
    struct Case {
        std::vector<int32_t> samples;
        uint32_t lost;
        int32_t middle;
        double stdev, mdev, loss;
    };
    // middle is the sorted sample at index size / 2, so {10, 20, 30, 40} gives 30 in either input
    // order and an empty window gives -1. In that case stdev is sqrt(500 / 4) = 11.18, and one
    // loss in seven sent gives 0.14.
    const Case cases[] = {
        {{}, 0, -1, 0, 0, 0},
        {{17}, 0, 17, 0, 0, 0},
        {{10, 20, 30, 40}, 0, 30, 11.18, 10, 0},
        {{40, 10, 30, 20}, 0, 30, 11.18, 10, 0},
        {{5, 5, 5, 5, 5, 5}, 1, 5, 0, 0, 0.14},
        {{1, 2, 4}, 3, 2, 1.29, 1.0, 0.5},
    };
    for (const auto& c : cases) {
        const auto f = withReplies(c.samples, c.lost).figures();
        EXPECT_EQ(f.middle, c.middle);
        EXPECT_DOUBLE_EQ(f.stdev, c.stdev);
        EXPECT_DOUBLE_EQ(f.mdev, c.mdev);
        EXPECT_DOUBLE_EQ(f.loss, c.loss);
        // count is the sent total, replies and losses together.
        EXPECT_EQ(f.count, c.samples.size() + c.lost);
    }
}

// Seven are sent and one is lost, with no reply: min, max, avg and middle fall back to -1, while
// loss still comes out as 1 / 7 = 0.14, and the statistics keys follow "area" in a fixed order.
TEST(DelayStatistics, DocumentOfADetectorWithoutReplies) {
    DelayStatistics s;
    for (int i = 0; i < 7; ++i) s.countSent();
    s.countLost();
    EXPECT_EQ(
        document(s.figures()),
        R"({"area":"local","ping_count":7,"delay_min":-1,"delay_max":-1,"delay_avg":-1,"delay_middle":-1,)"
        R"("delay_stdev":0.0,"delay_mdev":0.0,"pack_loss":0.14})");
    DelayStatistics all;
    all.countSent();
    all.countLost();
    // A loss of one is written as 1.0, a double, not as the integer 1.
    EXPECT_EQ(json::parse(document(all.figures()))["pack_loss"].dump(), "1.0");
}

// figures() finds the median without reordering the stored samples. figuresOf reads a pinger's
// sent count with a window held outside: {9, 3, 7, 1} sorts to {1, 3, 7, 9}, index 2 holds 7, and
// the caller's deque comes back as it was.
TEST(DelayStatistics, TheMedianLeavesTheWindowInOrder) {
    const auto s = withReplies({50, 10, 40, 20, 30});
    const std::deque<int32_t> before = s.samples();
    EXPECT_EQ(s.figures().middle, 30);
    EXPECT_EQ(s.samples(), before);
    // The pinger's window, read through its statistics, stays as it was too.
    std::deque<int32_t> window = {9, 3, 7, 1};
    hxproxy::PingStatistics ps;
    ps.sent = 4;
    EXPECT_EQ(DelayStatistics::figuresOf(ps, window).middle, 7);
    EXPECT_EQ(window, (std::deque<int32_t>{9, 3, 7, 1}));
}

// The running average divides the sum by the probes sent minus those lost, not by the replies.
// After 0, 30 and 60 with three sent, it is 90 / 3 = 30, where dividing by the two positive
// replies would give 45.
TEST(DelayStatistics, RunningFiguresFollowTheRecordingRule) {
    DelayStatistics s;
    for (int i = 0; i < 3; ++i) s.countSent();
    s.record(0);
    EXPECT_EQ(s.minDelay(), 0);
    EXPECT_EQ(s.avgDelay(), 0);
    s.record(30);  // a minimum that is not positive is always replaced
    EXPECT_EQ(s.minDelay(), 30);
    EXPECT_EQ(s.maxDelay(), 30);
    EXPECT_EQ(s.avgDelay(), 30);  // the first positive reply sets it
    s.record(60);
    EXPECT_EQ(s.minDelay(), 30);
    EXPECT_EQ(s.maxDelay(), 60);
    EXPECT_EQ(s.avgDelay(), 30);  // 90 over three probes not counted lost
}

// With one sent and one lost, the divisor sent minus lost is zero, so the average falls back to
// the replies: (40 + 60) / 2 = 50.
TEST(DelayStatistics, LateRepliesAfterEveryProbeWasLostAverageOverTheReplies) {
    DelayStatistics s;
    s.countSent();
    s.countLost();
    s.record(40);
    s.record(60);
    EXPECT_EQ(s.avgDelay(), 50);
}

// The window keeps only the newest 1200 samples, so the first reply of 1000 is dropped, while the
// sum and the maximum cover every reply: 1000 + 1200 * 10 = 13000, divided by 1201 sent and
// truncated to 10.
TEST(DelayStatistics, TheWindowKeeps1200AndTheAverageEveryReply) {
    DelayStatistics s;
    for (int i = 0; i < 1201; ++i) s.countSent();
    s.record(1000);
    for (int i = 0; i < 1200; ++i) s.record(10);
    EXPECT_EQ(s.samples().size(), 1200u);
    EXPECT_EQ(s.samples().front(), 10);
    EXPECT_EQ(s.delaySum(), 13000u);
    EXPECT_EQ(s.avgDelay(), 10);  // 13000 / 1201
    EXPECT_EQ(s.maxDelay(), 1000);
}

// A loss outcome (-1) fires from the tenth loss on while no answer has come. A positive outcome
// marks the budget connected, after which twenty further losses fire nothing, and reset clears
// that mark.
TEST(FailureBudget, TenthLossBeforeAnyAnswerAndEveryLaterOne) {
    hxproxy::FailureBudget budget;
    std::vector<int> fired;
    for (int i = 1; i <= 12; ++i)
        if (budget.onOutcome(-1)) fired.push_back(i);
    EXPECT_EQ(fired, (std::vector<int>{10, 11, 12}));
    EXPECT_FALSE(budget.onOutcome(25));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(budget.onOutcome(-1));
    budget.reset();
    EXPECT_FALSE(budget.connected());
}

// Stamps are 13-digit millisecond texts. parseStamp accepts only a string made wholly of digits,
// refusing signs, spaces and stray letters, while parseLeadingStamp takes the digits at the front
// and ignores whatever follows them.
TEST(DelayClock, StampsAreThirteenDigitsAndParsedOnlyWhole) {
    using namespace hxproxy::delayClock;
    EXPECT_EQ(stampText(stampMs()).size(), 13u);
    EXPECT_EQ(parseStamp("1700000000123"), 1700000000123);
    for (const char* bad : {"", "17000000001x3", " 1700000000123", "-170000000012", "+170000000012"})
        EXPECT_FALSE(parseStamp(bad)) << bad;
    EXPECT_EQ(parseLeadingStamp("1700000000123abc"), 1700000000123);
    EXPECT_FALSE(parseLeadingStamp("x1700000000123"));
    const int64_t now = stampMs();
    EXPECT_GE(delaySince(now), 0);
    EXPECT_LT(delaySince(now), 1000);
}

// Trace: 99 delays of 20 and one loss fill the 100 slots, then 99 more losses push out every 20,
// leaving 100 losses; the added 30 takes away two of them, so 98 remain.
TEST(PingTrafficDelayUploader, KeepsTheLastHundredAndTheirLostMarks) {
    hxproxy::PingTrafficDelayUploader uploader;
    uploader.setUploadEnabled(false);
    for (int i = 0; i < 99; ++i) uploader.addDelay(20);
    uploader.addDelay(-1);
    EXPECT_EQ(uploader.getLostCount(), 1u);
    for (int i = 0; i < 99; ++i) uploader.addDelay(-1);  // pushes out the answers
    EXPECT_EQ(uploader.getLostCount(), 100u);
    uploader.addDelay(30);  // drops the lost mark at the front, then replaces the oldest loss
    EXPECT_EQ(uploader.getDelays().size(), 100u);
    EXPECT_EQ(uploader.getLostCount(), 98u);
    EXPECT_EQ(uploader.getDelays().front(), 30);
    EXPECT_EQ(uploader.getDelays().back(), 30);
}

// ip keeps 15 characters and puts the terminator in ip[15]. game_server_ip is filled with 'z' and
// left with no terminator before the record is output 1000 times.
TEST(PingOutputRecord, LongTextsAreCutInsideTheirFields) {
    hxproxy::PingOutputRecord record;
    std::memset(record.game_server_ip, 'z', sizeof record.game_server_ip);
    hxproxy::PingOutputRecord::copyField(record.ip, "2001:db8:85a3::8a2e:370:7334");
    EXPECT_EQ(std::string(record.ip), "2001:db8:85a3::");
    EXPECT_EQ(record.ip[15], '\0');
    hxproxy::PingOutputRecord::copyField(record.type, "game_server");
    EXPECT_EQ(std::string(record.type), "game_server");
    EXPECT_EQ(record.type[23], '\0');
    hxproxy::PingOutput output;
    for (int i = 0; i < 1000; ++i) output.output(record);
}

}  // namespace
