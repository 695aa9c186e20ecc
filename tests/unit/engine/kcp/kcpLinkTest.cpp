/*
 * Runs whole transfers between two simulated endpoints over a SimLink driven by a manual clock,
 * once for each of four engine setups. Each test places one endpoint on side 0 and one on side 1
 * of the same link; runTransfer drives both with the clock and reports how many messages arrived
 * and whether they were intact and in order. A separate test starts the clock just before the
 * 32-bit wrap.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/kcpSimLink.h"

using namespace hxtest;

namespace {

using Engine = SimEngine;

class KcpOverLossyLink : public ::testing::TestWithParam<Engine> {};

}  // namespace

// 10 000 messages of mixed sizes over a link losing 20 % each way, with
// jitter that reorders datagrams: every message arrives once, in order, intact.
TEST_P(KcpOverLossyLink, DeliversTenThousandMessagesInOrder) {
    hxproxy::ManualKcpClock clock(1000);
    SimLink link(SimLinkConfig{0.20, 40, 10, 20260101});
    auto a = makeSimEndpoint(GetParam(), link, 0, clock, 77);
    auto b = makeSimEndpoint(GetParam(), link, 1, clock, 77);
    TransferPlan plan;
    plan.messages = 10000;
    plan.size = 300;
    plan.backlog = 100;
    // 20 * 60 * 1000 ms caps the transfer at twenty minutes of virtual time.
    plan.maxMs = 20 * 60 * 1000;
    const TransferResult r = runTransfer(*a, *b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact) << "first bad message " << r.firstBadSeq;
    // A nonzero drop count on side 0 shows the loss was really exercised, so the result is not the
    // outcome of a clean run.
    EXPECT_GT(link.dropped(0), 0u);
}

TEST_P(KcpOverLossyLink, LargeMessagesOnACleanLink) {
    hxproxy::ManualKcpClock clock(5);
    SimLink link(SimLinkConfig{0.0, 10, 0, 3});
    auto a = makeSimEndpoint(GetParam(), link, 0, clock, 77);
    auto b = makeSimEndpoint(GetParam(), link, 1, clock, 77);
    TransferPlan plan;
    plan.messages = 500;
    plan.size = 1300;
    const TransferResult r = runTransfer(*a, *b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact);
}

// simEngineName names each instance, so a failure shows which engine setup it came from.
INSTANTIATE_TEST_SUITE_P(Engines, KcpOverLossyLink,
                         ::testing::Values(Engine::ExtendedDupOff, Engine::ExtendedAdaptive, Engine::Plain,
                                           Engine::PlainDup2),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             return simEngineName(info.param);
                         });

TEST(KcpClock, VirtualTimeAcrossTheWrap) {
    // The engines compare by 32-bit difference; a clock wrapping during a
    // transfer must not stall it.
    hxproxy::ManualKcpClock clock(0xFFFFFFFFu - 2000);
    // The clock starts 2001 units before 2^32, so the transfer crosses the wrap early.
    SimLink link(SimLinkConfig{0.05, 20, 0, 9});
    ExtEndpoint a(link, 0, clock, 5, simTuning(Engine::ExtendedDupOff));
    ExtEndpoint b(link, 1, clock, 5, simTuning(Engine::ExtendedDupOff));
    TransferPlan plan;
    plan.messages = 2000;
    plan.size = 100;
    const TransferResult r = runTransfer(a, b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact);
}
