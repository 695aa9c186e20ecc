// The LAN-sharing manager without devices: console recognition and the
// session sweep in virtual time, divert options stopping the LAN flows, the
// scan for a game id, the stack of manager mode 16 with a TCP handshake
// through the sharing input, and a de-initialisation after which late
// completions touch nothing.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/hotspot/hotspotInput.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/hotspot/hotspotTunClientWrapper.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/session.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::HotspotManager;

// Game id that start() passes by default and that tun messages must carry.
constexpr uint32_t kGameId = 7;

// Intermediary that records each tun message and hands back no output for data flows.
class RecordingHub : public hxproxy::IntermediaryBase {
public:
    struct Message {
        hxproxy::TunMessageType type;
        Bytes packet;
        uint32_t gameId;
    };
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        // A null buffer is recorded as empty bytes, so the message is still counted.
        messages.push_back({type, buffer ? Bytes(buffer->c_data(), buffer->c_data_end()) : Bytes(), gameId});
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return {};
    }
    std::vector<Message> messages;
};

// One report that EventUpLoad handed to the sink: its name and its text.
struct Report {
    std::string name, text;
};

// Fixture over LogCapture with a manual clock, a recording hub and a report sink; managers made
// with start() are deinitialised in TearDown.
class HotspotManagerTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        // With the manual clock, timers expire only when advanceTo moves the clock.
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        hub = std::make_shared<RecordingHub>();
        // Client mode 17 is the default; tests that need another call setMode before start().
        setMode(17);
        // The sinks are registered with this fixture as owner, so clearSinksOf in TearDown removes
        // exactly them.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                reports.push_back({name, text});
            },
            nullptr, this);
        // TCP stays in lwIP for a manager started after the sharing stack.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
    }
    // Each manager is deinitialised before the drain so queued completions run against stopped
    // managers; the netif must be gone afterwards.
    void TearDown() override {
        for (auto& m : managers) m->deInitial();
        drain();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->reset();
        EXPECT_EQ(netif_default, nullptr);
        LogCapture::TearDown();
    }
    static void setMode(uint32_t mode) {
        hxproxy::ClientConfigure::instance()->getClientConfig(0).m_mode = mode;
    }

    // Builds a manager on the shared io, wires the recording hub, keeps it for TearDown and
    // initialises it for gameId.
    std::shared_ptr<HotspotManager> start(uint32_t gameId = kGameId) {
        auto m = std::make_shared<HotspotManager>(io, nullptr);
        m->setIntermediary(hub);
        managers.push_back(m);
        m->initial(gameId);
        return m;
    }
    // Virtual time (1/1024 s); every expiry of the cycles in `periods`
    // (period, moment armed) runs on its own, so each wait re-arms at its
    // own expiry.
    void advanceTo(int64_t target) {
        // Steps one virtual tick at a time but only stops where some cycle expires. Example:
        // periods {{P,0}} and target 2P advance the clock by P, run one completion, then do it
        // again at 2P, and the final advance is zero.
        for (int64_t t = position + 1; t <= target; ++t) {
            int due = 0;
            // t > armed keeps the arming moment itself from counting as an expiry; several cycles
            // due at one tick each need one completion.
            for (auto [p, armed] : periods) due += t > armed && (t - armed) % p == 0 ? 1 : 0;
            if (!due) continue;
            hxproxy::AsioClock::advance(hxproxy::TimeType(t - position));
            position = t;
            for (int i = 0; i < due; ++i) {
                io->restart();
                // One completion is run per due cycle, so a timer that was not armed or re-armed
                // fails here instead of hanging.
                ASSERT_EQ(io->run_one_for(std::chrono::seconds(10)), 1u) << "no timer fired at " << t;
            }
        }
        hxproxy::AsioClock::advance(hxproxy::TimeType(target - position));
        position = target;
    }
    // n is counted in console-check periods, not raw ticks.
    void ticks(int64_t n) { advanceTo(position + n * HotspotManager::kNsCheckTicks); }
    void drain() {
        io->restart();
        io->poll();
    }
    // Counts NS_UPLOAD reports whose text holds "true" (up) or "false" (down).
    size_t nsReports(bool up) const {
        size_t n = 0;
        for (const auto& r : reports)
            n += r.name == "NS_UPLOAD" && r.text.find(up ? "true" : "false") != std::string::npos;
        return n;
    }
    // A session whose output goes to `address:port` over `protocol`.
    std::shared_ptr<hxproxy::Session> session(const std::string& address, uint16_t port, uint8_t protocol) {
        // The input and output are made first and then given the session, since the session takes
        // both at construction.
        auto input = std::make_shared<hxtest::FakeInput>();
        auto output =
            std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf(address, port, protocol, "tunnel"));
        auto s = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(s);
        output->setSession(s);
        return s;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<RecordingHub> hub;
    std::vector<std::shared_ptr<HotspotManager>> managers;
    std::vector<Report> reports;
    // Cycles advanceTo models as (period, moment armed); by default only the console check, armed
    // at 0.
    std::vector<std::pair<int64_t, int64_t>> periods{{HotspotManager::kNsCheckTicks, 0}};
    int64_t position = 0;
};

// Console detection reports once, sets a down deadline 600 check periods ahead, and reports down
// once after it passes.
TEST_F(HotspotManagerTest, ConsoleIsReportedOnceAndGoesAfterTenMinutesOfSilence) {
    auto m = start();
    EXPECT_EQ(m->getModeType(), 18u);
    m->checkNsConnected("Mozilla/5.0 NX NIFM/00", "ctest.example");
    // A repeated detection while the console is up adds no report.
    m->checkNsConnected("Mozilla/5.0 NX NIFM/00", "ctest.example");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "NS_UPLOAD");
    EXPECT_EQ(reports[0].text,
              R"({"nsInfo":{"isUp":true,"hostName":"ctest.example","userAgent":"Mozilla/5.0 NX NIFM/00"}})");
    EXPECT_TRUE(m->isNsUp());

    const uint64_t base = hxproxy::tickTockCounts.load();
    EXPECT_EQ(m->getNsDownCount(), base + 600);
    // Activity halfway moves the deadline; an earlier one never pulls it back.
    ticks(300);
    // After 300 periods the refresh sets the deadline to base + 300 + 600 = base + 900.
    m->refreshNsAlive();
    EXPECT_EQ(m->getNsDownCount(), base + 900);
    // At period 900 the console is still up; the down report comes at the first check past the
    // deadline.
    ticks(600);
    EXPECT_EQ(nsReports(false), 0u);
    ticks(1);
    ASSERT_EQ(nsReports(false), 1u);
    EXPECT_EQ(reports.back().text, R"({"nsInfo":{"isUp":false,"hostName":"","userAgent":""}})");
    // tickTockCounts rose by 901, one for each check period run.
    EXPECT_EQ(hxproxy::tickTockCounts.load(), base + 901);
    EXPECT_FALSE(m->isNsUp());
    // Further checks after the down report add nothing.
    ticks(5);
    EXPECT_EQ(reports.size(), 2u);
}

// Each case pairs a user agent and host with whether the console check must report a console.
TEST_F(HotspotManagerTest, WhatCountsAsAConsole) {
    struct Case {
        const char* userAgent;
        const char* host;
        bool console;
    } cases[] = {
        {"", "www.google.com", true},
        {"", "www.google.com.example", false},
        {"", "xwww.google.com", false},
        {"", "conntest.nintendowifi.net", true},
        {"", "a.nintendo.net", true},
        {"agent nintendo.net", "", true},
        {"NX NIFM", "", true},
        {"nx nifm", "WWW.GOOGLE.COM", false},
        {"curl/8", "example.com", false},
    };
    for (const Case& c : cases) {
        // A fresh manager per case, with reports cleared, so each case sees at most its own
        // report.
        auto m = start();
        reports.clear();
        m->checkNsConnected(c.userAgent, c.host);
        EXPECT_EQ(m->isNsUp(), c.console) << c.userAgent << " " << c.host;
        EXPECT_EQ(reports.size(), c.console ? 1u : 0u) << c.host;
    }
}

// Each case applies one operations document to four filed sessions and lists which must be closed
// at once.
TEST_F(HotspotManagerTest, DivertOptionsStopTheMatchingSessions) {
    struct Case {
        const char* name;
        std::string operations;
        std::vector<bool> stopped;  // udp 53, udp 3074 at .5, udp 3074 at .6, tcp 443
    } cases[] = {
        {"every UDP",
         R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"tunnel","protocol":17}}]})",
         {true, true, true, false}},
        {"one port",
         R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"local","protocol":17,"destPort":3074}}]})",
         {false, true, true, false}},
        {"port and address",
         R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"local","protocol":17,"destPort":3074,"destIp":"203.0.113.6"}}]})",
         {false, false, true, false}},
        {"malformed address ignored",
         R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"local","protocol":17,"destPort":3074,"destIp":"203.0.113"}}]})",
         {false, true, true, false}},
        {"block",
         R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"block","protocol":17}}]})",
         {false, false, false, false}},
        {"delete",
         R"({"operations":[{"type":"divert","value":{"option":"delete","outTag":"tunnel","protocol":17}}]})",
         {false, false, false, false}},
        {"malformed then valid",
         "\xEF\xBB\xBF"
         R"({"operations":[{"type":"divert","value":{"option":"add","protocol":6}},
                          {"type":"divert","value":{"option":"add","outTag":"tunnel"}},
                          {"type":"divert","value":{}},
                          {"type":"other","value":{"option":"add","outTag":"tunnel","protocol":17}},
                          {"type":"divert","value":{"option":"add","outTag":"tunnel","protocol":6}}]})",
         {false, false, false, true}},
        {"no operations", R"({"operations":{}})", {false, false, false, false}},
        {"not json", "{", {false, false, false, false}},
    };
    for (const Case& c : cases) {
        auto m = start();
        // Two UDP sessions to port 3074 differ only in address, so a destIp filter can tell them
        // apart.
        std::vector<std::shared_ptr<hxproxy::Session>> sessions = {
            session("203.0.113.5", 53, 17), session("203.0.113.5", 3074, 17),
            session("203.0.113.6", 3074, 17), session("203.0.113.5", 443, 6)};
        for (size_t i = 0; i < sessions.size(); ++i) m->addSession("key-" + std::to_string(i), sessions[i]);
        // The call returns true even for malformed or non-JSON input; the effect is judged only by
        // which sessions close.
        EXPECT_TRUE(m->setDivertOption(c.operations)) << c.name;
        for (size_t i = 0; i < sessions.size(); ++i)
            EXPECT_EQ(sessions[i]->isClosed(), c.stopped[i]) << c.name << " session " << i;
        // Stopped sessions stay filed until the sweep.
        EXPECT_EQ(m->sessionCount(), sessions.size()) << c.name;
        // Each case's manager is stopped before the next one starts.
        m->deInitial();
    }
    // These log lines come from the malformed operations and the delete case, checked once after
    // all cases ran.
    EXPECT_TRUE(logged("do not have outtag"));
    EXPECT_TRUE(logged("do not have protocol"));
    EXPECT_TRUE(logged("divert option do not have option"));
    EXPECT_TRUE(logged("option is:delete"));
    EXPECT_TRUE(logged("divert option destIp is not an IPv4 address:203.0.113"));
}

// A divert stops the UDP session; after the grace period the sweep drops it from the table while
// the TCP session stays filed and open.
TEST_F(HotspotManagerTest, StoppedSessionsLeaveTheTableOnceClosedAndTheBasicFlowReachesThemAll) {
    auto m = start();
    auto kept = session("203.0.113.5", 443, 6);
    auto stopped = session("203.0.113.5", 3074, 17);
    m->addSession("tcp-1", kept);
    m->addSession("udp-203.0.113.5:3074", stopped);
    // A tunnel divert for protocol 17 closes only the UDP session.
    m->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"tunnel","protocol":17}}]})");
    ASSERT_TRUE(stopped->isClosed());

    m->switchBasicFlow(true);
    EXPECT_TRUE(m->getBasicFlow());
    // Two check periods beyond the session's stop grace give the sweep time to run after the grace
    // ends.
    ticks(hxproxy::Session::kStopGraceTicks + 2);
    EXPECT_FALSE(m->hasSession("udp-203.0.113.5:3074"));
    EXPECT_TRUE(m->hasSession("tcp-1"));
    EXPECT_FALSE(kept->isClosed());

    // A replaced session is closed.
    auto replacement = session("203.0.113.5", 80, 6);
    // Filing a new session under an existing key closes the one it replaces, and the count stays
    // one.
    m->addSession("tcp-1", replacement);
    EXPECT_TRUE(kept->isClosed());
    EXPECT_EQ(m->sessionCount(), 1u);
}

// Without a game id, tun-up arms a scan that re-arms each kScanTicks and starts nothing; once a
// later initial names the game, the next scan starts the LAN side and the scan stops.
TEST_F(HotspotManagerTest, WithoutAGameIdTheScanRepeatsUntilOneIsKnown) {
    auto m = start(0);
    EXPECT_TRUE(m->tunConnected());
    // The scan cycle is modelled from 0 alongside the console check.
    periods.push_back({HotspotManager::kScanTicks, 0});
    advanceTo(3 * HotspotManager::kScanTicks + 10);
    EXPECT_EQ(m->startCount(), 0u);
    // Three scan expiries fall before 3 * kScanTicks + 10, and the message has appeared four times
    // by then.
    EXPECT_EQ(count("start hotspot scan timer"), 4u);

    // A later initial re-arms the console check and names the game.
    m->initial(kGameId);
    drain();
    // initial re-armed the console check now, so its cycle counts from the current position.
    periods[0].second = position;
    advanceTo(4 * HotspotManager::kScanTicks);
    EXPECT_EQ(m->startCount(), 1u);
    // After the start the scan is not re-armed, so its cycle is dropped and no further scan
    // message appears up to 8 * kScanTicks.
    periods.pop_back();
    advanceTo(8 * HotspotManager::kScanTicks);
    EXPECT_EQ(m->startCount(), 1u);
    EXPECT_EQ(count("start hotspot scan timer"), 4u);

    // With the id known, tun-up opens the LAN side at once.
    EXPECT_TRUE(m->tunConnected());
    EXPECT_EQ(m->startCount(), 2u);
}

// After deInitial, timers, settings, filter, sessions, game id and console state are cleared, and
// a completion already queued before the stop does nothing.
TEST_F(HotspotManagerTest, DeInitialLeavesNothingAndLateCompletionsDoNothing) {
    auto m = start(0);
    // An empty filter document still sets the BT action to local, which deInitial must clear.
    EXPECT_TRUE(m->initGameFilter("{}"));
    EXPECT_EQ(hxproxy::ProtocolFilter::instance()->getAction("BT"), "local");
    m->addSession("udp-a", session("203.0.113.5", 3074, 17));
    m->tunConnected();
    m->checkNsConnected("NX NIFM", "");
    ASSERT_TRUE(m->hasScanTimer());
    ASSERT_TRUE(m->hasNsCheckTimer());

    // Both waits expire; one completion runs and the other is queued when
    // the run stops.
    hxproxy::AsioClock::advance(hxproxy::TimeType(2 * HotspotManager::kScanTicks));
    io->restart();
    ASSERT_EQ(io->run_one_for(std::chrono::seconds(10)), 1u);
    const uint64_t tick = hxproxy::tickTockCounts.load();
    const size_t scans = count("start hotspot scan timer");
    // The queued completion runs in the drain after deInitial and must neither count a tick nor
    // log a scan.
    m->deInitial();
    drain();
    EXPECT_EQ(hxproxy::tickTockCounts.load(), tick);
    EXPECT_EQ(count("start hotspot scan timer"), scans);

    EXPECT_FALSE(m->hasScanTimer());
    EXPECT_FALSE(m->hasNsCheckTimer());
    EXPECT_FALSE(m->hasSettings());
    EXPECT_FALSE(m->hasPacketFilter());
    EXPECT_EQ(m->sessionCount(), 0u);
    EXPECT_EQ(m->getGameId(), 0u);
    EXPECT_FALSE(m->isNsUp());
    EXPECT_EQ(m->getNsDownCount(), 0u);
    EXPECT_EQ(hxproxy::ProtocolFilter::instance()->getAction("BT"), "");

    // Nothing after the stop opens anything or files a flow.
    EXPECT_TRUE(m->tunConnected());
    EXPECT_FALSE(m->hasScanTimer());
    auto late = session("203.0.113.5", 80, 6);
    // A session filed after the stop is closed rather than kept.
    m->addSession("tcp-9", late);
    EXPECT_EQ(m->sessionCount(), 0u);
    EXPECT_TRUE(late->isClosed());
    EXPECT_EQ(m->startCount(), 0u);
    // The only report is the console-up one from the detection above.
    EXPECT_EQ(reports.size(), 1u) << "the stop leaves the console state without a report";
}

// Without the game's divert settings the manager has no filter, and checkIp answers tunnel.
TEST_F(HotspotManagerTest, WithoutSettingsTheFlowsAreTunnelled) {
    auto m = start();
    EXPECT_TRUE(logged("divertVO is nullptr, game id:7"));
    EXPECT_FALSE(m->hasSettings());
    auto src = hxtest::sharedEndpoint("192.168.2.20", 5000);
    auto dst = hxtest::sharedEndpoint("203.0.113.5", 3074);
    EXPECT_EQ(m->checkIp(src, dst, nullptr, true), "tunnel");
    EXPECT_TRUE(logged("HotspotManager::checkIp, filter is nullptr, so return tunnel type divert"));
}

// Mode 18 is logged as unsupported and the manager falls back to mode 16, whose lwIP stack is
// initialised and later torn down by deInitial.
TEST_F(HotspotManagerTest, UnsupportedModeLogsAndKeepsTheStack) {
    setMode(18);
    // The stack mode adds a 255-tick cycle alongside the console check, so advanceTo models both.
    periods = {{255, 0}, {HotspotManager::kNsCheckTicks, 0}};
    auto m = start();
    EXPECT_TRUE(logged("hotspot manager initial mode type,but it didn't support the mode type 18"));
    EXPECT_EQ(m->getModeType(), 16u);
    EXPECT_TRUE(hxproxy::LwipStack::instance()->isInitialized());
    m->deInitial();
    EXPECT_FALSE(hxproxy::LwipStack::instance()->isInitialized());
}

// Manager mode 16: the stack takes the tun settings' first address, a TCP
// connection opened on it leaves as tun message 5 and the answer written
// through the sharing input completes it.
TEST_F(HotspotManagerTest, ModeSixteenRunsTheStackThroughTheControlSessions) {
    setMode(16);
    periods = {{255, 0}, {HotspotManager::kNsCheckTicks, 0}};
    auto m = start();
    ASSERT_EQ(m->getModeType(), 16u);
    ASSERT_TRUE(hxproxy::LwipStack::instance()->isInitialized());
    EXPECT_TRUE(
        logged("HotspotManager::lwipStackInit, tunIp:10.10.10.2, tunGW:10.10.10.1, tunMask:255.255.255.0"));
    // The mode-16 stack runs on its own netif, ho1, with the tun settings' first address.
    struct netif* nif = netif_find("ho1");
    ASSERT_NE(nif, nullptr);
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_addr(nif)), addr("10.10.10.2"));

    struct State {
        bool connected = false;
    } state;
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_NE(pcb, nullptr);
    tcp_arg(pcb, &state);
    const ip_addr_t remote = ipAddr("198.51.100.7");
    // Connecting a raw lwIP pcb makes the stack emit a SYN, which reaches the hub as one tun
    // message to control.
    ASSERT_EQ(tcp_connect(pcb, &remote, 443,
                          [](void* arg, struct tcp_pcb*, err_t) {
                              static_cast<State*>(arg)->connected = true;
                              return err_t(ERR_OK);
                          }),
              ERR_OK);
    ASSERT_EQ(hub->messages.size(), 1u);
    EXPECT_EQ(hub->messages[0].type, hxproxy::TunMessageType::kPacketToControl);
    EXPECT_EQ(hub->messages[0].gameId, kGameId);
    const Bytes& syn = hub->messages[0].packet;
    // At least 20 IP and 20 TCP header bytes; byte 9 is the IP protocol and byte 33 (20 + 13) the
    // TCP flags.
    ASSERT_GE(syn.size(), 40u);
    ASSERT_EQ(syn[9], kTcp);
    EXPECT_EQ(syn[33], kSyn);
    // Source port sits at TCP offset 0 (byte 20) and the sequence number at bytes 24 to 27,
    // big-endian.
    const uint16_t sport = get16(&syn[20]);
    const uint32_t seq = uint32_t(syn[24]) << 24 | uint32_t(syn[25]) << 16 | uint32_t(syn[26]) << 8 | syn[27];

    hxproxy::HotspotInput input(nullptr, io);
    // The SYN-ACK acknowledges seq + 1 with its own sequence 5000, addressed to the port lwIP
    // chose.
    const Bytes synAck = tcp("198.51.100.7", 443, "10.10.10.2", sport, kSyn | kAck, 5000, seq + 1);
    hxproxy::BufferPtr packet = hxproxy::newBuffer(static_cast<uint32_t>(synAck.size()));
    packet->write(synAck.data(), synAck.size());
    // The sharing input feeds the stack directly: the connected callback runs during send and the
    // final ACK leaves as the second message.
    input.send(packet);
    EXPECT_TRUE(state.connected);
    ASSERT_EQ(hub->messages.size(), 2u);
    EXPECT_EQ(hub->messages[1].packet[33], kAck);
    // The pcb's arg is cleared before the abort so no callback reaches the stack-local state.
    tcp_arg(pcb, nullptr);
    tcp_abort(pcb);

    m->deInitial();
    EXPECT_FALSE(hxproxy::LwipStack::instance()->isInitialized());
    EXPECT_EQ(netif_find("ho1"), nullptr);
    // A packet for the stack after the stop is refused.
    input.send(packet);
    EXPECT_TRUE(logged("nfs lwipDataInput: input failed"));

    // lwIP is free for the usual stack again.
    auto lwip = std::make_shared<hxproxy::LwipManager>(io);
    lwip->setIntermediary(hub);
    ASSERT_NO_THROW(lwip->initial(kGameId));
    EXPECT_NE(netif_find("ho0"), nullptr);
    lwip->deInitial();
    drain();
}

// With the game's settings and a P2P record: the settings are taken, the
// tunnel is made, and after deInitial nothing holds the manager any more.
TEST_F(HotspotManagerTest, SettingsAndP2pTunnelAndNoCycleLeftAfterTheStop) {
    std::string document = hxtest::startDocument(kGameId);
    // The start document must carry a divert section, which gives the manager its settings and
    // packet filter.
    const std::string divert = R"("divert": {)";
    ASSERT_NE(document.find(divert), std::string::npos);
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));
    // The same checks run for mode 17 and mode 16, each with a fresh manager.
    for (uint32_t mode : {17u, 16u}) {
        setMode(mode);
        auto m = start();
        EXPECT_TRUE(m->hasSettings()) << mode;
        EXPECT_TRUE(m->hasPacketFilter()) << mode;
        EXPECT_TRUE(m->hasP2pTunnel()) << mode;
        // A repeated initial replaces the tunnel.
        m->initial(kGameId);
        EXPECT_TRUE(m->hasP2pTunnel());
        m->deInitial();
        EXPECT_FALSE(m->hasP2pTunnel());
        // After the stop, releasing the test's own references and draining must free the manager,
        // so no timer or callback still holds it.
        std::weak_ptr<HotspotManager> weak = m;
        managers.clear();
        m.reset();
        drain();
        EXPECT_TRUE(weak.expired()) << mode;
    }
    hxproxy::ConfigManagerAgg::instance()->clearGames();
}

// The sharing input's option text, and its tun client: packets dropped, one
// error reported however many come.
TEST_F(HotspotManagerTest, SharingInputOptionsAndTunClientReports) {
    // The option text lists two DNS servers, the gateway, subnet topology, the address with its
    // mask and a fixed peer id, in that order.
    EXPECT_EQ(hxproxy::HotspotInput::buildOptionString(addr("10.10.10.2"), addr("10.10.10.1"),
                                                       addr("255.255.255.0")),
              "dhcp-option DNS 223.5.5.5,dhcp-option DNS 8.8.8.8,route-gateway 10.10.10.1,topology subnet,"
              "ifconfig 10.10.10.2 255.255.255.0,peer-id 12014848");

    hxproxy::HotspotInput input(nullptr, io);
    hxproxy::RCPtr<hxproxy::HotspotTunClient> client(new hxproxy::HotspotTunClient(io, &input));
    const Bytes bytes = tcp("10.10.10.2", 1, "198.51.100.7", 2, kSyn, 1);
    hxproxy::BufferPtr packet = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    packet->write(bytes.data(), bytes.size());
    // Packets are dropped: nothing is kept, so the reader may read into them again.
    EXPECT_TRUE(client->copies_packets());
    client->on_packet(std::move(packet));
    // Two errors arrive but only the first is logged, with its code and text.
    client->on_error(5, "first", true);
    client->on_error(6, "second", true);
    EXPECT_EQ(count("HotspotInput::tunError"), 1u);
    EXPECT_TRUE(logged("HotspotInput::tunError 5:first"));
}

}  // namespace
