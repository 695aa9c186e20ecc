// The fate of an area's detection ips, driven in virtual time by a small
// world: the point probes the ip it stands on once per interval, the
// relay's entries answer on their own interval while the player's path
// carries, and a probe through the relay towards the area (the game
// server's or the Riot game's, when the row has one) answers while the path
// and the relay's way to the area carry. A row cuts the player's path,
// silences the relay towards the area, leaves ips dead, drops an ip's next
// echoes, takes the flows away or has the relay sign in afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/delay/areaDetectionIps.h"
#include "engine/delay/delayStatistics.h"

namespace {

using hxproxy::AreaDetectionIps;
using Probe = AreaDetectionIps::Probe;

constexpr int kInterval = 1500;  // ms, as configured by default
constexpr int kRtt = 30;
// Phases of the other probes within an interval: no answer ever lands on
// one of the point's ticks.
constexpr int kEntryPhase = 500;
constexpr int kAreaPhase = 1000;

struct Span {
    int from = 0;
    int to = 0;
    bool covers(int t) const { return from <= t && t < to; }
};

bool within(const std::vector<Span>& spans, int t) {
    for (const auto& span : spans)
        if (span.covers(t)) return true;
    return false;
}

struct Row {
    const char* name;
    std::vector<std::string> ips;
    std::string start;
    std::set<std::string> dead;
    bool areaProbe = false;
    bool entries = true;              // the relay's own probes
    std::vector<Span> pathDown = {};  // the player's path, both ways
    std::vector<Span> areaDown = {};  // the relay towards the area
    std::vector<Span> noFlow = {};    // no flow takes the point's probes
    struct Drop {
        std::string ip;
        int after;
        int count;
    };
    std::optional<Drop> drop = {};  // the relay drops `ip`'s next echoes
    std::optional<int> newLoginAt = {};
    // Expected.
    std::string endsOn;  // empty: wherever
    std::vector<std::string> remaining;
    int maxPerDeadIp = 0;  // probes each dead ip may cost over the whole run; 0: unbounded
    // Probes the point may still send to `ip` from `from` on.
    struct Costs {
        std::string ip;
        int from;
        int most;
    };
    std::optional<Costs> costFrom = {};
    std::string firstAfterLogin = {};
};

struct Walk {
    std::string point;
    std::vector<std::string> remaining;
    std::map<std::string, int> probes;
    int probesFrom = 0;
    std::string firstAfterLogin;
    std::string trace;
};

Walk simulate(const Row& row, int until = 120000) {
    AreaDetectionIps ips(row.ips, row.start);
    Walk run;
    std::ostringstream trace;
    std::string current = row.start;
    const auto carries = [&](int t) { return !within(row.pathDown, t); };
    const auto reaches = [&](int t) { return carries(t) && !within(row.areaDown, t); };
    std::vector<int> entryAnswers, areaAnswers;
    struct Out {
        std::string ip;
        bool answered;
        bool carried;
    };
    std::optional<Out> out;
    int dropped = 0;
    bool loggedIn = false;
    const auto latestBy = [](const std::vector<int>& answers, int t) {
        uint64_t latest = 0;
        for (int at : answers)
            if (at <= t) latest = uint64_t(at);
        return latest;
    };
    const auto apply = [&](const AreaDetectionIps::Step& step, int t) {
        if (!step.erased.empty()) trace << t << " erase " << step.erased << "\n";
        if (!step.moveTo.empty()) {
            trace << t << " " << current << " -> " << step.moveTo << " (" << step.why << ")\n";
            current = step.moveTo;
        }
    };
    for (int t = 0; t <= until; ++t) {
        const int phase = t % kInterval;
        if (phase == kEntryPhase && row.entries && carries(t) && carries(t + kRtt))
            entryAnswers.push_back(t + kRtt);
        if (phase == kAreaPhase && row.areaProbe && reaches(t) && reaches(t + kRtt))
            areaAnswers.push_back(t + kRtt);
        if (phase != 0) continue;
        const AreaDetectionIps::Witnesses witnesses{latestBy(areaAnswers, t), latestBy(entryAnswers, t)};
        if (out) {
            const Probe probe = out->answered  ? Probe::answered
                                : out->carried ? Probe::lost
                                               : Probe::uncarried;
            trace << t << " " << out->ip << (out->answered ? " answered" : " lost") << "\n";
            apply(ips.settle(probe, uint64_t(t), witnesses), t);
        }
        if (row.newLoginAt && !loggedIn && t >= *row.newLoginAt) {
            loggedIn = true;
            apply(ips.newLogin(), t);
            run.firstAfterLogin = current;
        }
        ++run.probes[current];
        if (row.costFrom && current == row.costFrom->ip && t >= row.costFrom->from) ++run.probesFrom;
        bool answered = !row.dead.count(current) && reaches(t) && reaches(t + kRtt);
        if (row.drop && current == row.drop->ip && t > row.drop->after && dropped < row.drop->count) {
            ++dropped;
            answered = false;
        }
        out = Out{current, answered, !within(row.noFlow, t)};
    }
    run.point = current;
    run.remaining = ips.remaining();
    run.trace = trace.str();
    return run;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // The player's own network drops everything for 10 s: the point
        // leaves its ip and comes back to it once the path carries.
        {.name = "BothAnsweringThroughATenSecondOutageOfThePlayersPath",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{3000, 13000}},
         .endsOn = "a",
         .remaining = {"a", "b"}},
        {.name = "TheTrialsFirstProbeLostThenAnswering",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{3000, 13000}},
         .drop = Row::Drop{"a", 13000, 1},
         .endsOn = "a",
         .remaining = {"a", "b"}},
        {.name = "TheTrialsFirstTwoProbesLostThenAnswering",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{3000, 13000}},
         .drop = Row::Drop{"a", 13000, 2},
         .endsOn = "a",
         .remaining = {"a", "b"}},
        {.name = "TheTrialsFirstThreeProbesLostThenAnswering",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{3000, 13000}},
         .drop = Row::Drop{"a", 13000, 3},
         .endsOn = "a",
         .remaining = {"a", "b"}},
        // The relay keeps answering its own probes but reaches nothing of
        // the area for 20 s.
        {.name = "TheRelaySilentTowardsTheAreaForTwentySeconds",
         .ips = {"a", "b"},
         .start = "a",
         .areaDown = {{3000, 23000}},
         .remaining = {"a", "b"}},
        {.name = "TheRelaySilentTowardsTheAreaAndItsProbeForTwentySeconds",
         .ips = {"a", "b"},
         .start = "a",
         .areaProbe = true,
         .areaDown = {{3000, 23000}},
         .remaining = {"a", "b"}},
        {.name = "AnAreaOfOneIpThroughTheSameSilence",
         .ips = {"a"},
         .start = "a",
         .areaDown = {{3000, 23000}},
         .endsOn = "a",
         .remaining = {"a"}},
        // A dead ip: erased at its first silence when a probe of the area
        // answers meanwhile, else after its one trial.
        {.name = "OneDeadIpWithoutAProbeOfTheArea",
         .ips = {"d", "a"},
         .start = "d",
         .dead = {"d"},
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 8},
        {.name = "OneDeadIpWithAProbeOfTheArea",
         .ips = {"d", "a"},
         .start = "d",
         .dead = {"d"},
         .areaProbe = true,
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 4},
        // A silence no flow carried says nothing of the ip: its trial does.
        {.name = "ADeadIpWhoseFirstSilenceNoFlowCarried",
         .ips = {"d", "a"},
         .start = "d",
         .dead = {"d"},
         .areaProbe = true,
         .noFlow = {{0, 6000}},
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 8},
        // Nothing witnesses the player's path: the dead ip's trial tells
        // nothing, and it is not tried again.
        {.name = "ADeadIpWithNothingToWitnessThePlayersPath",
         .ips = {"d", "a"},
         .start = "d",
         .dead = {"d"},
         .entries = false,
         .endsOn = "a",
         .remaining = {"d", "a"},
         .maxPerDeadIp = 8},
        // Two dead of three, met in either order before the live one, or
        // one met and the other never: each costs at most its first silence
        // and one trial, and the point stays on the live ip.
        {.name = "TwoDeadMetInListOrderWithoutAProbeOfTheArea",
         .ips = {"d1", "d2", "a"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 8},
        {.name = "TwoDeadMetInListOrderWithAProbeOfTheArea",
         .ips = {"d1", "d2", "a"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .areaProbe = true,
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 4},
        {.name = "TwoDeadMetAgainstListOrderWithoutAProbeOfTheArea",
         .ips = {"d1", "a", "d2"},
         .start = "d2",
         .dead = {"d1", "d2"},
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 8},
        {.name = "TwoDeadMetAgainstListOrderWithAProbeOfTheArea",
         .ips = {"d1", "a", "d2"},
         .start = "d2",
         .dead = {"d1", "d2"},
         .areaProbe = true,
         .endsOn = "a",
         .remaining = {"a"},
         .maxPerDeadIp = 4},
        {.name = "TwoDeadOneNeverMetWithoutAProbeOfTheArea",
         .ips = {"a", "d1", "d2"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .endsOn = "a",
         .remaining = {"a", "d2"},
         .maxPerDeadIp = 8},
        {.name = "TwoDeadOneNeverMetWithAProbeOfTheArea",
         .ips = {"a", "d1", "d2"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .areaProbe = true,
         .endsOn = "a",
         .remaining = {"a", "d2"},
         .maxPerDeadIp = 4},
        // Nothing answers from the area: nothing tells the ips apart. With
        // the area's probe answering, all go but the last.
        {.name = "EveryIpDeadWithoutAProbeOfTheArea",
         .ips = {"d1", "d2"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .remaining = {"d1", "d2"}},
        {.name = "EveryIpDeadWithAProbeOfTheArea",
         .ips = {"d1", "d2"},
         .start = "d1",
         .dead = {"d1", "d2"},
         .areaProbe = true,
         .endsOn = "d2",
         .remaining = {"d2"},
         .costFrom = Row::Costs{"d1", 0, 4}},
        // The area comes back while the point stands on a dead ip it moved
        // to in the silence: a probe of the area brings the point back to
        // the live ip at its next interval; without one it waits out the
        // dead ip's four.
        {.name = "TheAreaBackWhileThePointStandsOnADeadIpWithAProbeOfTheArea",
         .ips = {"a", "d"},
         .start = "a",
         .dead = {"d"},
         .areaProbe = true,
         .areaDown = {{3000, 9000}},
         .endsOn = "a",
         .remaining = {"a", "d"},
         .costFrom = Row::Costs{"d", 9000, 1}},
        {.name = "TheAreaBackWhileThePointStandsOnADeadIpWithoutAProbeOfTheArea",
         .ips = {"a", "d"},
         .start = "a",
         .dead = {"d"},
         .areaDown = {{3000, 9000}},
         .endsOn = "a",
         .remaining = {"a", "d"},
         .costFrom = Row::Costs{"d", 9000, 4}},
        // The relay drops the point's first four echoes to "a", which is
        // left; its trial from "b" falls in an outage of the player's path
        // that covers it whole, or that begins during it and outlasts it.
        {.name = "AnOutageOfThePlayersPathCoversAWholeTrial",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{7400, 13400}},
         .drop = Row::Drop{"a", -1, 4},
         .endsOn = "a",
         .remaining = {"a", "b"}},
        {.name = "AnOutageOfThePlayersPathBeginsDuringATrial",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{7510, 20000}},
         .drop = Row::Drop{"a", -1, 4},
         .remaining = {"a", "b"}},
        // The relay restarts: it knows no flow until the session has signed
        // in afresh, and the ip the point left meanwhile is probed on the
        // new login's flow from its first probe.
        {.name = "TheRelaysNewLoginWhileAnIpIsLeft",
         .ips = {"a", "b"},
         .start = "a",
         .pathDown = {{3000, 13000}},
         .newLoginAt = 13000,
         .endsOn = "a",
         .remaining = {"a", "b"},
         .firstAfterLogin = "a"},
    };
    return table;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class AreaDetectionIpsTest : public ::testing::TestWithParam<Row> {};

TEST_P(AreaDetectionIpsTest, ThePointEndsWhereItShouldAndEachDeadIpCostsItsShare) {
    const Row& row = GetParam();
    const Walk run = simulate(row);
    SCOPED_TRACE(run.trace);
    if (!row.endsOn.empty()) EXPECT_EQ(run.point, row.endsOn);
    EXPECT_EQ(run.remaining, row.remaining);
    if (row.maxPerDeadIp > 0)
        for (const auto& ip : row.dead) {
            const auto probes = run.probes.find(ip);
            EXPECT_LE(probes == run.probes.end() ? 0 : probes->second, row.maxPerDeadIp) << ip;
        }
    if (row.costFrom) EXPECT_LE(run.probesFrom, row.costFrom->most);
    if (row.newLoginAt) EXPECT_EQ(run.firstAfterLogin, row.firstAfterLogin);
}

INSTANTIATE_TEST_SUITE_P(, AreaDetectionIpsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// The witnesses' answers and the point's settles share one order: an answer
// booked after a settle stands after it, whichever detector booked it.
TEST(AreaDetectionIpsOrderTest, AnAnswerBookedLaterStandsLaterOnTheOrder) {
    hxproxy::DelayStatistics entry, game;
    EXPECT_EQ(entry.lastAnswer(), 0u);
    entry.record(30);
    const uint64_t settled = hxproxy::DelayStatistics::answerOrder();
    EXPECT_LE(entry.lastAnswer(), settled);
    game.record(40);
    EXPECT_GT(game.lastAnswer(), settled);
    EXPECT_EQ(hxproxy::DelayStatistics::answerOrder(), game.lastAnswer());
}

}  // namespace
