/*
 * Tests KcpVO, which picks how many copies of a packet to send. It reads delay variance and loss
 * rate from "dup" operations in a JSON string and checks them against an ordered list of rulers.
 * It also records whether the link has stayed stable and for how long, measured against a
 * deadline. The fixture gives each KcpVO a clock that reads the fixture's now field, so tests move
 * time by assigning to it. Static parseOperations is tested on its own for the values it extracts.
 */
#include <gtest/gtest.h>

#include "engine/config/game/custom/kcp_vo.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;

// Wraps one value as the only operation, of type "dup", in an operations array.
std::string dupOp(const std::string& value) {
    return R"({"operations":[{"type":"dup","value":)" + value + "}]}";
}

// The two measurements are written with two decimals, for example measure(0, 0.1) gives
// {"delayVariance":0.00,"lostRate":0.10} inside one dup operation.
std::string measure(double variance, double lost) {
    char buf[128];
    snprintf(buf, sizeof(buf), R"({"delayVariance":%.2f,"lostRate":%.2f})", variance, lost);
    return dupOp(buf);
}

class KcpVOTest : public ::testing::Test {
protected:
    std::shared_ptr<KcpVO> make(KcpVO::Rulers rulers, bool enable = true, uint8_t fixed = 0,
                                int32_t deadline = 30) {
        auto kcp = std::make_shared<KcpVO>(enable, false, fixed, rulers, deadline);
        // The clock lambda captures the fixture, so a KcpVO made here must not be used after its
        // test ends.
        kcp->setClock([this] { return now; });
        return kcp;
    }
    // A single ruler: variance threshold 10, loss threshold 0.05, copy count 2.
    static KcpVO::Rulers oneRuler() { return {std::make_shared<KcpDupRulerVo>(10.0f, 0.05f, 2)}; }

    uint32_t now = 1700000000;
};

TEST_F(KcpVOTest, AdaptiveCopyCountSequence) {
    auto kcp = make(oneRuler());
    EXPECT_EQ(kcp->getDup(), 1u);  // before any measurement
    EXPECT_TRUE(kcp->isStable());

    // A variance of 3.5 with no loss keeps the link stable at one copy.
    kcp->updateDup(measure(3.5, 0));
    EXPECT_TRUE(kcp->isStable());
    EXPECT_EQ(kcp->getDup(), 1u);

    // A loss of 0.1 exceeds the ruler's 0.05, so the count becomes 2 and the link is marked
    // unstable.
    kcp->updateDup(measure(0, 0.1));
    EXPECT_FALSE(kcp->isStable());
    EXPECT_EQ(kcp->getDup(), 2u);

    kcp->updateDup(measure(0, 0));
    EXPECT_FALSE(kcp->isStable());  // never comes back
    EXPECT_EQ(kcp->getDup(), 1u);
}

// Per these expectations, a variance of 5 is enough to end stability, yet it is below the ruler's
// 10, so the count stays at 1.
TEST_F(KcpVOTest, VarianceOfFiveIsUnstableButBelowRuler) {
    auto kcp = make(oneRuler());
    kcp->updateDup(measure(5.0, 0));
    EXPECT_FALSE(kcp->isStable());
    EXPECT_EQ(kcp->getDup(), 1u);
}

TEST_F(KcpVOTest, StableTimeLoggedOnlyPastDeadline) {
    LogCapture logs;
    auto kcp = make(oneRuler());
    const uint32_t start = now;
    // With a deadline of 30, the measurements at 0 and 30 seconds log nothing, because 30 is not
    // past it; the one at 31 logs once and sets the elapsed time to 31.
    for (uint32_t offset : {0u, 30u, 31u}) {
        now = start + offset;
        kcp->updateDup(measure(1, 0));
    }
    EXPECT_EQ(logs.count("stable time:"), 1u);
    EXPECT_TRUE(logs.has("stable time:31,"));
    EXPECT_EQ(kcp->getElapsed(), 31u);
}

TEST_F(KcpVOTest, RulersAreTriedInConfiguredOrder) {
    // The first ruler (50, 0.5, 4) is checked before the second (10, 0.05, 258). A variance of 20
    // passes only the second, and 258 keeps only its low byte, 2. A variance of 60 passes the
    // first, giving 4.
    auto kcp = make({std::make_shared<KcpDupRulerVo>(50.0f, 0.5f, 4),
                     std::make_shared<KcpDupRulerVo>(10.0f, 0.05f, 258)});
    kcp->updateDup(measure(20, 0));
    EXPECT_EQ(kcp->getDup(), 2u);  // 258, low 8 bits
    kcp->updateDup(measure(60, 0));
    EXPECT_EQ(kcp->getDup(), 4u);
}

TEST_F(KcpVOTest, NothingChangesWhenDisabledFixedOrMalformed) {
    auto disabled = make(oneRuler(), false);
    disabled->updateDup(measure(0, 0.9));
    EXPECT_TRUE(disabled->isStable());
    EXPECT_EQ(disabled->getDup(), 1u);

    // With a fixed count of 2 and no rulers, the count is 2 whatever is measured, and the link
    // reports unstable.
    auto fixed = make({}, true, 2);
    fixed->updateDup(measure(0, 0.9));
    EXPECT_EQ(fixed->getDup(), 2u);
    EXPECT_FALSE(fixed->isStable());

    auto kcp = make(oneRuler());
    LogCapture logs;
    // None of these six inputs changes the count or stability, not even the one whose second dup
    // entry carries a variance of 20. Exactly two of them log "wrong json str:".
    for (const char* text : {"not json", "[]", R"({"operations":[]})",
                             R"({"operations":[{"type":"dup","value":{"delayVariance":1}},
                                 {"type":"dup","value":{"delayVariance":20,"lostRate":0}}]})",
                             R"({"operations":[{"type":5,"value":{}}]})", R"({"operations":[3]})"}) {
        kcp->updateDup(text);
    }
    EXPECT_TRUE(kcp->isStable());
    EXPECT_EQ(kcp->getDup(), 1u);
    EXPECT_EQ(logs.count("wrong json str:"), 2u);
}

TEST(KcpVOParse, OperationsValues) {
    float v = 0, l = 0;
    // Operations of other types are skipped, and the values come from the dup entry.
    EXPECT_TRUE(KcpVO::parseOperations(
        R"({"operations":[{"type":"other","value":{}},{"type":"dup","value":{"delayVariance":7,"lostRate":0.5}}]})",
        v, l));
    EXPECT_FLOAT_EQ(v, 7.0f);
    EXPECT_FLOAT_EQ(l, 0.5f);

    v = 0;
    // The assignment l = 0 in the argument list resets l before the call. A negative variance and
    // a loss rate beyond float range both come back as 0, yet the parse still succeeds.
    EXPECT_TRUE(KcpVO::parseOperations(dupOp(R"({"delayVariance":-1,"lostRate":1e300})"), v, l = 0));
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(l, 0.0f);

    // A byte-order mark in front is skipped.
    EXPECT_TRUE(
        KcpVO::parseOperations("\xEF\xBB\xBF" + dupOp(R"({"delayVariance":1.5,"lostRate":0})"), v, l));
    EXPECT_FLOAT_EQ(v, 1.5f);
}

}  // namespace
}  // namespace hxproxy
