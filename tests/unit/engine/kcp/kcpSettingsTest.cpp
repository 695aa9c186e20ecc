/*
 * Checks that applyKcpTuning carries KcpTuning presets and overrides onto both engines. The plain
 * engine takes dupFactor as a count of copies; the extended engine takes it as an on/off flag.
 * Settings on the extended proxy are checked on a stream created after tuning, so they must be
 * inherited, and an empty KcpTuning must leave the engine defaults untouched.
 */
#include <gtest/gtest.h>

#include "engine/kcp/kcpSettings.h"

using hxproxy::KcpTuning;

TEST(KcpTuning, PlainEngineTakesTheDuplicateFactorAsCopies) {
    const struct {
        uint32_t factor;
        uint8_t copies;
        bool announced;
    } cases[] = {{0, 1, false}, {1, 1, false}, {2, 2, true}, {9, 5, true}, {258, 5, true}};
    for (const auto& c : cases) {
        hxproxy::kcpplain::ikcpcb* kcp = hxproxy::kcpplain::ikcp_create(1, nullptr);
        KcpTuning t = KcpTuning::plainClient();
        t.mtu = 1200;
        t.dupFactor = c.factor;
        hxproxy::applyKcpTuning(kcp, t);
        EXPECT_EQ(kcp->dup, c.copies) << int(c.factor);
        EXPECT_EQ((kcp->probe & hxproxy::kcpplain::IKCP_ASK_CTL_PUSH) != 0, c.announced) << int(c.factor);
        EXPECT_EQ(kcp->mtu, 1200u);
        // plainClient supplies interval 3, fast resend 1 and no congestion window; the mtu of 1200
        // is an explicit override.
        EXPECT_EQ(kcp->interval, 3u);
        EXPECT_EQ(kcp->fastresend, 1);
        EXPECT_EQ(kcp->nocwnd, 1);
        hxproxy::kcpplain::ikcp_release(kcp);
    }
}

TEST(KcpTuning, ExtendedEngineSwitchesAdaptiveDuplicationOn) {
    namespace k = hxproxy::kcpext;
    const struct {
        uint32_t factor;
        bool adaptive;
        uint8_t dup;
    } cases[] = {{0, false, 0}, {1, false, 0}, {2, false, 1}, {3, false, 1}, {256, false, 1}, {0, true, 1}};
    for (const auto& c : cases) {
        k::ikcp_proxy* p = k::ikcp_create_proxy(1, nullptr);
        KcpTuning t = KcpTuning::proxyClient();
        t.dupFactor = c.factor;
        t.adaptiveDup = c.adaptive;
        hxproxy::applyKcpTuning(p, t);
        EXPECT_EQ(p->dup, c.dup) << int(c.factor) << c.adaptive;
        ASSERT_EQ(k::ikcp_send_proxy(p, "x", 1, 3), 0);
        k::ikcpcb* s = k::ikcp_find_stream_proxy(p, 3);
        // Stream 3 is created after tuning and inherits the flag along with windows 512/1024,
        // interval 1 and fast resend 2.
        EXPECT_EQ(s->dup, c.dup);
        EXPECT_EQ(s->snd_wnd, 512u);
        EXPECT_EQ(s->rcv_wnd, 1024u);
        EXPECT_EQ(s->interval, 1u);
        EXPECT_EQ(s->fastresend, 2);
        EXPECT_EQ(s->nocwnd, 1);
        k::ikcp_release_proxy(p);
    }
}

TEST(KcpTuning, UnsetValuesKeepTheEngineDefaults) {
    namespace k = hxproxy::kcpext;
    k::ikcp_proxy* p = k::ikcp_create_proxy(1, nullptr);
    hxproxy::applyKcpTuning(p, KcpTuning{});
    ASSERT_EQ(k::ikcp_send_proxy(p, "x", 1, 3), 0);
    k::ikcpcb* s = k::ikcp_find_stream_proxy(p, 3);
    // 32, 128, 100, nodelay 0 and mtu 1400 are the usual KCP defaults.
    EXPECT_EQ(s->snd_wnd, 32u);
    EXPECT_EQ(s->rcv_wnd, 128u);
    EXPECT_EQ(s->interval, 100u);
    EXPECT_EQ(s->nodelay, 0u);
    EXPECT_EQ(s->mtu, 1400u);
    k::ikcp_release_proxy(p);
}
