/*
 * Unit tests for region probing in the tunnel selector, run on a manual Asio clock and a fake
 * millisecond clock. The fixture parses a selector with three regions: A with two echo ports, B
 * with one, and V6 with an IPv6 echo address. It registers a FakeControl for each region and for
 * "local", then attaches the selector's ping manager to that control manager. When a region comes
 * up, each echo port gets a tunnel output on the region's control and a direct output on "local".
 * A probe's payload is its send time in fake milliseconds and the reply echoes it back, so each
 * delay is g_nowMs at delivery minus the echoed stamp.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/common/asioTimer.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/delay/udpDetectioVO.h"
#include "engine/delay/udpPingManagerVO.h"
#include "engine/control/controlSessionManager.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"
#include "tests/unit/engine/config/game/tunnel_selector/selectorTestSupport.h"

namespace hxproxy {
namespace {

using namespace std::chrono_literals;
using hxtest::flow;
using hxtest::parseDoc;
using hxtest::selectorDoc;

// Read by the probes through setMsClock. SetUp resets it to 1000 because the value would otherwise
// carry over from one test to the next.
int64_t g_nowMs = 1000;
int64_t fakeMs() {
    return g_nowMs;
}

class RegionProbeTest : public hxtest::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        AsioClock::setManual(true);
        UdpDetectioVO::setMsClock(&fakeMs);
        g_nowMs = 1000;
        // Region probes are built by this factory. TearDown clears it so later tests see no
        // factory.
        hxproxy::RegionProbe::setFactory([] { return UdpPingManagerVO::create(); });
        selector = std::make_shared<TunnelSelectorE>();
        ASSERT_TRUE(selector->parse(*parseDoc(selectorDoc(
            R"({"selector_policy":{"proto":["udp"],"choice_mode":1},)"
            R"("game_region_echo_ips":{"A":{"ip":"192.0.2.1","port":[9000,9001]},"B":{"ip":"192.0.2.2","port":[9000]},)"
            R"("V6":{"ip":"2001:db8::1","port":[9000]}}})"))));
        manager = std::make_shared<ControlSessionManager>(1001);
        manager->setIoContext(m_io);
        // Every region the selector knows, plus "local", gets a control, so the direct half of
        // each probe pair has an output to open.
        for (const char* name : {"A", "B", "V6", "local"}) {
            controls[name] = std::make_shared<hxtest::FakeControl>();
            manager->addControlSession(name, controls[name]);
        }
        UdpPingManagerVO::attach(selector->udpPingManager(), manager);
    }
    void TearDown() override {
        hxproxy::RegionProbe::setFactory(nullptr);
        selector.reset();
        manager.reset();
        controls.clear();
        // Restart and poll run any handlers still queued by the objects just released, while the
        // manual and fake clocks are still installed.
        m_io->restart();
        m_io->poll();
        UdpDetectioVO::setMsClock(nullptr);
        AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    // Moves virtual time and lets the loop run the timers that came due.
    void advance(int64_t ticks) {
        AsioClock::advance(TimeType(ticks));
        // Ticks convert at 1024 per second with truncation: 1024 ticks add 1000 ms, while 10 ticks
        // add only 9 ms.
        g_nowMs += ticks * 1000 / 1024;
        hxtest::runIoFor(*m_io, 40ms);

    }

    std::shared_ptr<TunnelSelectorE> selector;
    std::shared_ptr<ControlSessionManager> manager;
    std::map<std::string, std::shared_ptr<hxtest::FakeControl>> controls;
};

TEST_F(RegionProbeTest, BurstsMeasureTunnelAndLocalDelays) {
    // The tick is set past kStart, so probes start as soon as the region comes up instead of
    // waiting out the delayed start.
    setTick(kStart + 10);
    selector->onRegionUp("B");
    auto tunnel = controls["B"]->outputs.at(0);
    auto direct = controls["local"]->outputs.at(0);
    ASSERT_EQ(tunnel->sent.size(), 1u);
    ASSERT_EQ(direct->sent.size(), 1u);
    EXPECT_EQ(tunnel->sent[0].bytes, "1000");
    EXPECT_EQ(tunnel->sent[0].destination, "192.0.2.2:9000");

    // Tunnel: 30 and 50 ms answers, then silence.
    g_nowMs = 1030;
    // The echo of "1000" arrives at 1030, which gives 30 ms and sends the next probe stamped 1030.
    tunnel->deliver("1000");
    ASSERT_EQ(tunnel->sent.size(), 2u);
    EXPECT_EQ(tunnel->sent[1].bytes, "1030");
    g_nowMs = 1080;
    // The echo of "1030" arrives at 1080, which gives 50 ms; the mean of 30 and 50 is the 40
    // expected in the log below.
    tunnel->deliver("1030");
    tunnel->deliver("1030");  // a duplicate only asks for the next probe
    // Local: five answers of 20 ms, the fifth closes the burst.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(direct->sent.size(), static_cast<size_t>(i + 1));
        const std::string text = direct->sent.back().bytes;
        // Each reply arrives 20 ms after the stamp it echoes, so every local sample is 20 ms.
        g_nowMs = std::stoll(text) + 20;
        direct->deliver(text);
    }
    tunnel->deliver("nonsense");
    EXPECT_TRUE(logged("unknow time:nonsense"));

    // Six probe ticks let the tunnel side reach five probes with only two answered, which gives
    // the 60.0 loss; the local side's five answers give 0.0.
    for (int i = 0; i < 6; ++i) advance(UdpDetectioVO::kTickTicks);
    EXPECT_EQ(tunnel->sent.size(), 5u);
    EXPECT_EQ(direct->sent.size(), 5u);
    EXPECT_TRUE(logged("delay:40, lost:60.0"));
    EXPECT_TRUE(logged("divertType:local, delay:20, lost:0.0"));

    // Local at 20 ms beats the tunnel at 40 ms, so a B flow to the added server goes local.
    selector->addGameServerIp("10.0.0.1");
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.1", 5000, 17, "B")), "local");
    const std::string report = selector->getResultJson();
    EXPECT_NE(
        report.find(R"({"region":"B","detect_address":"192.0.2.2","tunnel_delay":40,"local_delay":20})"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("reason":"region_delay_to_local")"), std::string::npos);

    // With B's control disconnected the choice stays local, and the report now gives the failed
    // region as the reason instead of the delay.
    controls["B"]->connected = false;
    EXPECT_EQ(hxtest::select(*selector, flow("10.0.0.1", 5000, 17, "B")), "local");
    EXPECT_NE(selector->getResultJson().find("region_acc_failed"), std::string::npos);
}

TEST_F(RegionProbeTest, TwoPortsGiveFourSessions) {
    setTick(kStart + 10);
    selector->onRegionUp("A");
    // Each of the two echo ports gives one tunnel session and one direct session.
    EXPECT_EQ(selector->udpPingManager()->sessionCount(), 4u);
    EXPECT_EQ(controls["A"]->outputs.size(), 2u);
    EXPECT_EQ(controls["local"]->outputs.size(), 2u);
}

TEST_F(RegionProbeTest, EarlyStartWaitsTwoSeconds) {
    selector->onRegionUp("B");
    // Without setTick the engine has not reached the start, so only the collector learns of B, and
    // the sessions wait for kDelayedStartTicks.
    EXPECT_EQ(selector->udpPingManager()->sessionCount(), 0u);
    EXPECT_TRUE(selector->latencyCollector()->hasRegion("B"));
    EXPECT_EQ(selector->latencyCollector()->shouldUseLocal("B").second, 2u);
    // A second up for the same region is only logged and schedules nothing more: two sessions
    // appear after the wait, not four.
    selector->onRegionUp("B");
    EXPECT_TRUE(logged("region:B already exist"));
    advance(UdpPingManagerVO::kDelayedStartTicks + 10);
    EXPECT_EQ(selector->udpPingManager()->sessionCount(), 2u);
}

TEST_F(RegionProbeTest, BadEchoAddressAndMissingTransportsMeasureNothing) {
    setTick(kStart + 10);
    // V6's echo address is IPv6, so no probe sessions are made for it.
    selector->onRegionUp("V6");
    EXPECT_EQ(selector->udpPingManager()->sessionCount(), 0u);
    EXPECT_TRUE(logged("echo address is not IPv4, region:V6"));

    // Controls that return no transport leave B without sessions, and ticking afterwards must not
    // reach a probe whose session is null.
    for (auto& [name, control] : controls) control->giveTransports = false;
    selector->onRegionUp("B");
    EXPECT_EQ(selector->udpPingManager()->sessionCount(), 0u);
    for (int i = 0; i < 3; ++i) advance(UdpDetectioVO::kTickTicks);
    EXPECT_FALSE(logged("session is nullptr, buffer size"));
}

TEST_F(RegionProbeTest, ZeroMsAnswersCountAgainWithoutWrapping) {
    // The probe is wired by hand, so replies can be fed to one probe directly without bringing a
    // region up.
    auto probe = std::make_shared<UdpDetectioVO>();
    auto remote = std::make_shared<EndPointAdapter>(flow("192.0.2.2", 9000, 17, "B"));
    auto output = std::make_shared<hxtest::FakeOutput>(*remote);
    auto session = std::make_shared<Session>(m_io, probe, output);
    probe->setSession(session);
    output->setSession(session);
    probe->start(m_io, remote, 2, "B");
    probe->setLatencyCollector(selector->latencyCollector());
    probe->onOutputConnected();
    ASSERT_EQ(output->sent.size(), 1u);
    // At g_nowMs 1000 the echo of "1000" measures 0 ms and leaves one reply pending.
    output->deliver("1000");  // 0 ms
    EXPECT_EQ(probe->getPendingReplies(), 1u);
    output->deliver("1000");  // taken as a first reply again: the burst closes
    EXPECT_EQ(probe->getPendingReplies(), 0u);
    EXPECT_EQ(probe->getDelay(), 0);
    // A further reply with nothing pending keeps the count at zero instead of wrapping the
    // unsigned counter.
    output->deliver("1000");
    EXPECT_EQ(probe->getPendingReplies(), 0u);
    probe->shutdown();
    EXPECT_FALSE(probe->isTicking());
}

}  // namespace
}  // namespace hxproxy
