// The damage meter's parsers, tables and report, fed message bodies
// directly; the tick runs in manual time.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "tests/unit/engine/config/game/star_resonance/dps/dpsStream.h"

namespace {

using hxproxy::ByteSpan;
using hxproxy::PlayerDamage;
using hxproxy::StarResonanceDpsService;
using namespace dpsstream;

constexpr uint64_t kAlice = 1001;
constexpr uint64_t kBob = 1002;
constexpr uint64_t kStatsMonster = 9000;

// The clock is manual, so onDMGCheckTimer sees only the time that advanceMillis adds. Reports are
// kept for takeReports.
class DpsStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hxproxy::AsioClock::setManual(true);
        service = std::make_shared<StarResonanceDpsService>();
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t type, const std::string& name, const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                if (type == 0 && name == "AION_DPS_INFO") reports.push_back(text);
            },
            nullptr, this);
    }
    void TearDown() override {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::AsioClock::setManual(false);
    }

    // Wraps the body with message and passes it to processPayload, skipping the framing and
    // connection checks.
    void body(const Bytes& b) { service->processPayload(ByteSpan(message(b))); }
    uint64_t damage(const std::string& name) const {
        PlayerDamage record;
        return service->getPlayerDamageCopy(name, record) ? record.totalDamage : 0;
    }
    // Converts to the clock's 1024 units per second, truncating: 1000 ms becomes 1024 units, 500
    // ms becomes 512.
    void advanceMillis(int64_t ms) { hxproxy::AsioClock::advance(hxproxy::TimeType(ms * 1024 / 1000)); }
    std::vector<std::string> takeReports() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }

    std::shared_ptr<StarResonanceDpsService> service;
    std::mutex mutex;
    std::vector<std::string> reports;
};

// Form A accepts up to 255 bytes and form B up to 63. Names must be non-empty and well-formed
// UTF-8 with no byte below 0x20 and no 0x7f, and a form B length reaching past the body is
// refused.
TEST_F(DpsStatisticsTest, IdentityNamesMustBeCleanText) {
    struct Case {
        const char* what;
        Bytes body;
        std::string expected;
    };
    const std::string name63(63, 'b'), name64(64, 'b'), name255(255, 'a');
    const Case cases[] = {
        {"form A", identityA(1, "Alice", {0x10, 0x20}), "Alice"},
        {"form A, 255 bytes", identityA(2, name255), name255},
        {"form A, UTF-8", identityA(3, "\xe6\x98\x9f\xe7\x81\xab"), "\xe6\x98\x9f\xe7\x81\xab"},
        {"form A, control byte",
         identityA(4,
                   "Al\x1f"
                   "ce"),
         ""},
        {"form A, DEL", identityA(5, "Al\x7f"), ""},
        {"form A, broken UTF-8", identityA(6, "Al\xc3("), ""},
        {"form A, overlong UTF-8", identityA(7, "A\xc0\xaf"), ""},
        {"form A, surrogate", identityA(8, "A\xed\xa0\x80"), ""},
        {"form A, cut UTF-8", identityA(9, "Al\xe6\x98"), ""},
        {"form A, empty name", identityA(10, ""), ""},
        {"form B", identityB(11, "Bob"), "Bob"},
        {"form B, 63 bytes", identityB(12, name63), name63},
        {"form B, 64 bytes", identityB(13, name64), ""},
        {"form B, control byte", identityB(14, "B\x01"), ""},
        {"form B, name past the body", identityB(15, "Bob", 40), ""},
    };
    // The ids in the cases run from 1 in table order, so this counter tracks them.
    uint64_t id = 1;
    for (const Case& c : cases) {
        body(c.body);
        EXPECT_EQ(service->getPlayerInfo(id), c.expected) << c.what;
        ++id;
    }
}

TEST_F(DpsStatisticsTest, NamesChangeAndTheTableIsBounded) {
    body(identityA(kAlice, "Alice"));
    body(identityB(kAlice, "Alicia"));
    EXPECT_EQ(service->getPlayerInfo(kAlice), "Alicia");

    for (uint64_t id = 1; id <= StarResonanceDpsService::kMaxTableEntries + 10; ++id)
        service->addPlayerInfo(id + 100000, "P");
    // Alice already fills one slot, so new ids 100001 through 100000 + kMaxTableEntries − 1 fill
    // the table, and the later ones are dropped.
    EXPECT_EQ(service->getPlayerInfo(100000 + StarResonanceDpsService::kMaxTableEntries - 1), "P");
    EXPECT_EQ(service->getPlayerInfo(100000 + StarResonanceDpsService::kMaxTableEntries + 5), "");
    // Known ids still take new names when the table is full.
    body(identityA(kAlice, "Alice"));
    EXPECT_EQ(service->getPlayerInfo(kAlice), "Alice");

    // The summon map starts empty, so ids 1 through kMaxTableEntries fit and the next is dropped.
    // Id 1 can still change owner from 7 to 8.
    for (uint64_t id = 1; id <= StarResonanceDpsService::kMaxTableEntries + 10; ++id)
        service->addSummonOwnerMap(id, 7);
    EXPECT_EQ(service->getSummonOwnerID(StarResonanceDpsService::kMaxTableEntries), 7u);
    EXPECT_EQ(service->getSummonOwnerID(StarResonanceDpsService::kMaxTableEntries + 1), 0u);
    service->addSummonOwnerMap(1, 8);
    EXPECT_EQ(service->getSummonOwnerID(1), 8u);
}

TEST_F(DpsStatisticsTest, HitsCountOnlyFromKnownPlayersOnOthers) {
    body(identityA(kAlice, "Alice"));
    body(identityA(kBob, "Bob"));
    struct Case {
        const char* what;
        Bytes body;
        uint64_t alice;
    };
    const Case cases[] = {
        {"type 4", hit(kAlice, kStatsMonster, 10, 4), 10},   {"type 5", hit(kAlice, kStatsMonster, 10, 0x25), 10},
        {"type 6", hit(kAlice, kStatsMonster, 10, 6), 10},   {"type 7", hit(kAlice, kStatsMonster, 10, 0x107), 10},
        {"type 3", hit(kAlice, kStatsMonster, 10, 3), 0},    {"type 8", hit(kAlice, kStatsMonster, 10, 8), 0},
        {"amount 0", hit(kAlice, kStatsMonster, 0), 0},      {"target is a player", hit(kAlice, kBob, 10), 0},
        {"unknown source", hit(4242, kStatsMonster, 10), 0}, {"heal", heal(kAlice, 500), 0},
        {"heal of an unknown id", heal(4242, 500), 0},
    };
    // Each case is measured as the change in Alice's total. Types 4 to 7 add their amount, and
    // types 3 and 8, a zero amount, a player target, an unknown source and heals add nothing.
    for (const Case& c : cases) {
        const uint64_t before = damage("Alice");
        body(c.body);
        EXPECT_EQ(damage("Alice") - before, c.alice) << c.what;
    }
    EXPECT_EQ(damage("Bob"), 0u);
}

TEST_F(DpsStatisticsTest, SummonHitsCountForTheirOwner) {
    body(identityA(kBob, "Bob"));
    body(summon(5001, kBob));
    EXPECT_EQ(service->getSummonOwnerID(5001), kBob);
    body(hit(5001, kStatsMonster, 40));
    EXPECT_EQ(damage("Bob"), 40u);
    // A summon hitting itself hits its owner, a player: not counted.
    body(hit(5001, 5001, 40));
    EXPECT_EQ(damage("Bob"), 40u);
    // Two ids with one name share a record that keeps the first id.
    body(identityA(kAlice, "Bob"));
    body(hit(kAlice, kStatsMonster, 2));
    PlayerDamage record;
    ASSERT_TRUE(service->getPlayerDamageCopy("Bob", record));
    // The shared record holds 40 from Bob's summon plus 2 from Alice's id, and keeps Bob's id.
    EXPECT_EQ(record.totalDamage, 42u);
    EXPECT_EQ(record.playerId, kBob);
}

TEST_F(DpsStatisticsTest, TickCountsBattleTimeThenReports) {
    body(identityA(kAlice, "Alice"));
    body(identityB(kBob, "Bob"));
    body(hit(kAlice, kStatsMonster, 300));
    body(hit(kBob, kStatsMonster, 100));
    // One second after the hits, each player's battleTime is 2 and the total is 1. Dps is 300 / 2
    // = 150 and 100 / 2 = 50, and Bob's percent is 100 × 100 / 300 = 33.
    advanceMillis(1000);
    service->onDMGCheckTimer();
    auto reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        reports[0],
        R"({"dmgInfo":[{"playerName":"Alice","totalDamage":300,"battleTime":2,"dps":150,"damagePercent":100},)"
        R"({"playerName":"Bob","totalDamage":100,"battleTime":2,"dps":50,"damagePercent":33}],)"
        R"("totalBattleTime":1})");

    // Past 1.101 s since the last hit battle time stops; past 2 s the total does.
    advanceMillis(1000);
    service->onDMGCheckTimer();
    PlayerDamage record;
    ASSERT_TRUE(service->getPlayerDamageCopy("Alice", record));
    EXPECT_EQ(record.battleTime, 2);
    EXPECT_EQ(service->totalBattleTime(), 1u);

    // The reset clears damage and the report. The next tick sends nothing.
    service->resetDpsData();
    EXPECT_EQ(service->getDpsInfo(), "");
    takeReports();
    advanceMillis(1000);
    service->onDMGCheckTimer();
    EXPECT_TRUE(takeReports().empty());
    // Names learnt before the reset still count.
    body(hit(kBob, kStatsMonster, 7));
    // Half a second is enough for a report. 7 / 2 truncates to 3 dps.
    advanceMillis(500);
    service->onDMGCheckTimer();
    reports = takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        reports[0],
        R"({"dmgInfo":[{"playerName":"Bob","totalDamage":7,"battleTime":2,"dps":3,"damagePercent":100}],)"
        R"("totalBattleTime":1})");
}

TEST_F(DpsStatisticsTest, ReportStaysValidJsonAndPercentInRange) {
    service->addPlayerInfo(1, "q\"uo\\te \xe6\x98\x9f");
    service->addPlayerInfo(2, "max");
    service->playerDPSStatistic(1, kStatsMonster, 5);
    // UINT64_MAX − 1 + 10 stops at UINT64_MAX instead of wrapping.
    service->playerDPSStatistic(2, kStatsMonster, UINT64_MAX - 1);
    service->playerDPSStatistic(2, kStatsMonster, 10);
    PlayerDamage record;
    ASSERT_TRUE(service->getPlayerDamageCopy("max", record));
    EXPECT_EQ(record.totalDamage, UINT64_MAX);

    const std::string json = service->getDpsInfo();
    rapidjson::Document doc;
    // Validating the encoding shows that quotes, backslashes and UTF-8 in the name come out as
    // valid JSON. The larger total is listed first.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json;
    const auto& info = doc["dmgInfo"];
    ASSERT_EQ(info.Size(), 2u);
    EXPECT_EQ(std::string(info[1]["playerName"].GetString()), "q\"uo\\te \xe6\x98\x9f");
    // Even at UINT64_MAX the top record shows 100 and the small one 0, so the percent stays within
    // 0 to 100.
    EXPECT_EQ(info[0]["damagePercent"].GetInt(), 100);
    EXPECT_EQ(info[1]["damagePercent"].GetInt(), 0);
}

}  // namespace
