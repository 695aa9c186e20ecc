/*
 * Runs a message transfer between two KCP endpoints over a simulated link in manually advanced
 * virtual time, once for each engine variant, and checks that every message arrives once, in order
 * and intact. Each test builds a ManualKcpClock and a SimLink, creates one endpoint for each link
 * direction with make, and passes both to runTransfer with a TransferPlan. The asserts then read
 * the delivered count and the in-order flag from the TransferResult. All four variants share one
 * tuning base and differ only in the endpoint class and in the adaptiveDup or dupFactor setting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/kcp/kcpSimLink.h"

using namespace hxtest;

namespace {

// The variants the parameterised suite runs: both Plain values build a PlainEndpoint and both
// Extended values build an ExtEndpoint.
enum class Engine { ExtendedDupOff, ExtendedAdaptive, Plain, PlainDup2 };

// Gives the suffix gtest appends to each parameterised test name; "?" is reached only for a value
// outside the enumeration.
std::string name(Engine e)
{
    switch (e) {
    case Engine::ExtendedDupOff: return "ExtendedDupOff";
    case Engine::ExtendedAdaptive: return "ExtendedAdaptive";
    case Engine::Plain: return "Plain";
    case Engine::PlainDup2: return "PlainDup2";
    }
    return "?";
}

// Every variant gets windows of 128, nodelay 1, interval 10, resend 2 and nocwnd 1. Only
// ExtendedAdaptive turns on adaptiveDup and only PlainDup2 sets dupFactor to 2, so ExtendedDupOff
// and Plain share identical tuning and differ only in endpoint class.
hxproxy::KcpTuning tuningFor(Engine e)
{
    hxproxy::KcpTuning t;
    t.sndWnd = 128;
    t.rcvWnd = 128;
    t.nodelay = 1;
    t.interval = 10;
    t.resend = 2;
    t.nocwnd = 1;
    if (e == Engine::ExtendedAdaptive) t.adaptiveDup = true;
    if (e == Engine::PlainDup2) t.dupFactor = 2;
    return t;
}

// dir 0 and 1 pick the link's two directions; both ends of a pair get the same constant 77 and the
// same tuning for the variant.
std::unique_ptr<KcpEndpoint> make(Engine e, SimLink& link, int dir, const hxproxy::KcpClock& clock)
{
    if (e == Engine::Plain || e == Engine::PlainDup2) return std::make_unique<PlainEndpoint>(link, dir, clock, 77, tuningFor(e));
    return std::make_unique<ExtEndpoint>(link, dir, clock, 77, tuningFor(e));
}

class KcpOverLossyLink : public ::testing::TestWithParam<Engine> {};

}  // namespace

// 10 000 messages of mixed sizes over a link losing 20 % each way, with
// jitter that reorders datagrams: every message arrives once, in order, intact.
TEST_P(KcpOverLossyLink, DeliversTenThousandMessagesInOrder)
{
    hxproxy::ManualKcpClock clock(1000);
    // The 0.20 is the per-direction loss the comment above describes; the other fields are fixed,
    // so every run sees the same link.
    SimLink link(SimLinkConfig{0.20, 40, 10, 20260101});
    auto a = make(GetParam(), link, 0, clock);
    auto b = make(GetParam(), link, 1, clock);
    TransferPlan plan;
    plan.messages = 10000;
    plan.size = 300;
    plan.backlog = 100;
    // Caps the run at 1,200,000 virtual milliseconds.
    plan.maxMs = 20 * 60 * 1000;
    const TransferResult r = runTransfer(*a, *b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact) << "first bad message " << r.firstBadSeq;
    // Proves the link did drop datagrams in direction 0, so the delivery result was earned under
    // loss.
    EXPECT_GT(link.dropped(0), 0u);
}

TEST_P(KcpOverLossyLink, LargeMessagesOnACleanLink)
{
    hxproxy::ManualKcpClock clock(5);
    // No loss, so the 1300-byte messages test large payloads without any retransmission.
    SimLink link(SimLinkConfig{0.0, 10, 0, 3});
    auto a = make(GetParam(), link, 0, clock);
    auto b = make(GetParam(), link, 1, clock);
    TransferPlan plan;
    plan.messages = 500;
    plan.size = 1300;
    const TransferResult r = runTransfer(*a, *b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact);
}

INSTANTIATE_TEST_SUITE_P(Engines, KcpOverLossyLink,
                         ::testing::Values(Engine::ExtendedDupOff, Engine::ExtendedAdaptive, Engine::Plain, Engine::PlainDup2),
                         [](const ::testing::TestParamInfo<Engine>& info) { return name(info.param); });

TEST(KcpClock, VirtualTimeAcrossTheWrap)
{
    // The engines compare by 32-bit difference; a clock wrapping during a
    // transfer must not stall it.
    hxproxy::ManualKcpClock clock(0xFFFFFFFFu - 2000);
    // The clock starts 2000 below the 32-bit maximum, so it passes zero 2001 units into the
    // transfer.
    SimLink link(SimLinkConfig{0.05, 20, 0, 9});
    // Built directly rather than through make, with the ExtendedDupOff tuning and a constant of 5
    // for both ends.
    ExtEndpoint a(link, 0, clock, 5, tuningFor(Engine::ExtendedDupOff));
    ExtEndpoint b(link, 1, clock, 5, tuningFor(Engine::ExtendedDupOff));
    TransferPlan plan;
    plan.messages = 2000;
    plan.size = 100;
    const TransferResult r = runTransfer(a, b, link, clock, plan);
    EXPECT_EQ(r.delivered, plan.messages);
    EXPECT_TRUE(r.inOrderIntact);
}
