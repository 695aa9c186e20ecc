// A handheld on the sharing LAN joined to a far group member through the
// engine in sharing mode 17: the engine client in one namespace with the
// sharing bridge, the handheld behind it, hx-rendezvous in a namespace that
// routes, and the far member (a P2P client speaking the 22-byte head) in a
// namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/hotspot/hotspotManager.h"
#include "platform/netif/netif.h"
#include "tests/support/lanFixture.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/systemSettingsSandbox.h"
#include "tests/support/twoNamespaces.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/client/clientTestSupport.h"
#include "tests/unit/engine/p2pTunnel/p2pFixture.h"

namespace hxtest {
namespace {

using namespace std::chrono_literals;
using hxproxy::socks5Client;

// `kFarId` is the session id the far member puts in its heads, and `kFarPort` is its source port,
// which the answers must carry back.
constexpr uint32_t kFarId = 0x5151;
constexpr uint16_t kFarPort = 9303;
// Written into the configuration as sendTimesToPsPortal, and also the number of copies of each far
// datagram that the tests expect at the handheld.
constexpr int kSendTimesToPsPortal = 2;

class P2pLanNetnsTest : public TwoNamespaceTest {
protected:
    // ns: the engine and the sharing bridge; peer: hx-rendezvous, routing
    // between the engine and the far member.
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        // `farNs` gets a veth link into the peer namespace, and the peer forwards between that
        // link and the engine's link.
        makeNetwork();
        lan = &addNamespace();
        farNs = &addNamespace();
        // The engine ties its outside sockets to the interface of its default
        // route, by name and process-wide: the far member, in the same
        // process, has its uplink under the same name.
        farLink = {pair.nameA, "far249b", "10.234.249.1", "10.234.249.2"};
        farNs->exec({"ip", "link", "add", "name", farLink.nameA, "type", "veth", "peer", "name",
                     farLink.nameB, "netns", peer->name()});
        farNs->exec({"ip", "addr", "add", farLink.addrA + "/24", "dev", farLink.nameA});
        farNs->exec({"ip", "link", "set", farLink.nameA, "up"});
        peer->exec({"ip", "addr", "add", farLink.addrB + "/24", "dev", farLink.nameB});
        peer->exec({"ip", "link", "set", farLink.nameB, "up"});
        // The far member's only way out is through the peer namespace, which needs ip_forward set
        // to pass traffic on to the engine.
        farNs->exec({"ip", "route", "add", "default", "via", farLink.addrB});
        peer->sysctl("net.ipv4.ip_forward", "1");
        lanNetwork = makeLan(*ns, *lan, {});
        // The rendezvous server runs in the peer namespace on a system-chosen port, which is read
        // later with `port("udp")`.
        rendezvous = std::make_unique<RelayProcess>(HX_RENDEZVOUS_PATH, peer->name(),
                                                    std::vector<std::string>{"--listen", "0.0.0.0:0"});

        settings.emplace(resolv);
    }

    void TearDown() override {
        // With HX_P2P_DUMP set, a failing test prints the captured error log.
        if (HasFailure() && getenv("HX_P2P_DUMP")) std::cout << ProcessLogCapture::instance().errors();
        // The far member goes first. The engine is stopped and joined before its client object is
        // released, and the rendezvous servers go after everything that talks to them.
        far.reset();
        if (engine.joinable()) {
            engineClient->stop();
            engine.join();
        }
        engineClient.reset();
        sharing.reset();
        handheld.reset();
        stranger.reset();
        secondServer.reset();
        rendezvous.reset();
        settings.reset();
        TwoNamespaceTest::TearDown();
    }

    // Starts from the mode 17 start document, drops the tun fields and fills in the P2P section.
    // The section points at the rendezvous at `pair.addrB` and its UDP port, and uses broadcast
    // port 9302, two copies and the given keepSeq, so keepSeq false writes "keepSeq": false.
    std::string document(bool keepSeq) {
        std::string text = clientStartDocument(7, 17);
        auto replace = [&](const std::string& from, const std::string& to) {
            const auto at = text.find(from);
            // A missing piece records a fatal failure inside the lambda only; `startEngine` checks
            // `HasFailure` right after the call.
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
        replace(R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0",)", "");
        replace(R"("hxproxy_game_config": {})",
                R"("hxproxy_game_config": {"log_level": "DEBUG", "p2pTunnel": {"p2pServerIp": ")" +
                    pair.addrB + R"(", "p2pServerPort": [)" + std::to_string(rendezvous->port("udp")) +
                    R"(], "psListenPortList": [9303, 9297], "broadcastListenPort": 9302,
                     "psPortalP2pPortRange": "10000-65535", "turnOn": true, "sendTimesToPsPortal": )" +
                    std::to_string(kSendTimesToPsPortal) + R"(, "keepSeq": )" + (keepSeq ? "true" : "false") +
                    "}}");
        return text;
    }

    // The engine with the P2P settings, up to its sharing manager's P2P tunnel.
    void startEngine(bool keepSeq) {
        engineClient = std::make_shared<socks5Client>(recorder.callback());
        engineClient->initial(ProcessLogCapture::instance().callback());
        engineClient->setDohHost("localhost");
        engineClient->setManagementSocketPath(settings->directory() + "/management.sock");
        engineClient->setControlFactory([this](hxproxy::clientSessionDelegator* d,
                                               const socks5Client::IoContextPtr& io, proxyModeType mode,
                                               uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
            control = std::make_shared<TestControlSession>(d, *io, mode, gameId, true);
            return control;
        });
        startText = document(keepSeq);
        ASSERT_FALSE(HasFailure());
        finished = startResult.get_future();
        // `start` blocks on this thread inside the engine namespace until `stop`. Its result comes
        // back through the promise, which `stop` waits on.
        engine = std::thread([this] {
            NetNamespace::Enter inside(*ns);
            startResult.set_value(engineClient->start(startText, nullptr, nullptr));
        });
        ASSERT_TRUE(recorder.waitFor("CONNECTING", 1, 60s));
        ASSERT_TRUE(waitFor(
            [&] {
                bool up = false;
                // The sharing manager and its state belong to the engine loop, so they are read
                // there on each poll, every 25 ms for up to 30 s.
                onLoop([&] {
                    sharing = std::dynamic_pointer_cast<hxproxy::HotspotManager>(
                        engineClient->getDataProcessDelegator());
                    up = sharing && sharing->startCount() > 0 && sharing->hasP2pTunnel();
                });
                return up;
            },
            30s, 25ms));

        // The uplink must be the engine-side veth, which the far member's interface name was
        // chosen to match.
        EXPECT_EQ(hxplatform::netif::uplinkInterface(), pair.nameA);
    }

    // The engine, the handheld's socket and the far member, listed to each
    // other by the rendezvous server.
    void start(bool keepSeq) {
        startEngine(keepSeq);
        if (HasFatalFailure()) return;
        lan->run([&] {
            // Created inside the LAN namespace at the device address; broadcast is enabled so
            // `broadcast()` can reach the subnet address.
            handheld.emplace(handheldIo, LanNetwork::kDeviceAddress);
            handheld->socket().set_option(boost::asio::socket_base::broadcast(true));
        });
        // The far member reaches the rendezvous at the peer's address on the far link, not at
        // `pair.addrB`.
        const udp::endpoint serverAtFar(boost::asio::ip::make_address_v4(farLink.addrB),
                                        rendezvous->port("udp"));
        far = std::make_unique<NsClient>(*farNs, "far-member", serverAtFar, "alice");
        // The far member's only co-member in group "alice" is the engine, so the single listed id
        // is taken as `engineId`. A hole greater than 0 then marks the path between them as open.
        ASSERT_TRUE(waitFor([&] { return far->members().size() == 1; }, 30s));
        engineId = far->members()[0];
        ASSERT_TRUE(waitFor([&] { return far->hole(engineId) > 0; }, 30s));
    }

    void stop() {
        // The far member is dropped first, before the engine stops. The engine thread's start
        // result must be ready within 60 s and true.
        far.reset();
        engineClient->stop();
        ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
        engine.join();
        EXPECT_TRUE(finished.get());
    }

    void onLoop(const std::function<void()>& fn) { runOnLoop(*engineClient->getIoContext(), fn); }

    void broadcast() {
        // Sent to the LAN broadcast address on port 9302, the broadcastListenPort in the document.
        handheld->send("hello", udp::endpoint(boost::asio::ip::make_address_v4("192.168.2.255"), 9302));
    }

    void farSend(const Head& h, const std::string& payload) {
        std::string m = headBytes(h, payload);
        // The far client is used only on its own loop, and `engineId` is converted back to network
        // order for `resp_send`.
        far->on([&] { EXPECT_EQ(far->client->resp_send(m.data(), int(m.size()), htons(engineId)), 0); });
    }

    // What reached the handheld until `count` datagrams did (then a short
    // while longer, for any that should not have come).
    std::vector<std::string> atHandheld(size_t count, udp::endpoint* from = nullptr) {
        std::vector<std::string> got;
        auto drain = [&] {
            std::string m;
            udp::endpoint sender;
            while (handheld->receive(m, &sender)) {
                got.push_back(m);
                if (from) *from = sender;
            }
        };
        waitFor(
            [&] {
                drain();
                return got.size() >= count;
            },
            20s, 2ms);
        std::this_thread::sleep_for(300ms);
        drain();
        return got;
    }

    std::vector<std::string> pingReports() {
        std::vector<std::string> texts;
        for (const auto& e : recorder.named("PSPORTAL_PING")) texts.push_back(e.message);
        return texts;
    }

    void dynamicP2p(const std::string& section) {
        engineClient->setConfig(R"({"operations":[{"type":"dynamic_p2pTunnel_config","value":{"p2pTunnel":)" +
                                section + "}}]}");
    }

    uint64_t heartbeats(RelayProcess& server) {
        // Reads the server's heartbeat counter, which is 0 when the counters reply has no such
        // field.
        return server.command({{"command", "counters"}}).value("heartbeats", uint64_t(0));
    }

    // The far member's first datagram opens a session; the handheld's answer
    // carries the engine's id for the session. Returns it.
    uint32_t openSession(const std::string& hello, udp::endpoint& sessionAt) {
        // The first datagram carries seq 1 and no rId, since the engine's id is not known yet.
        Head first;
        first.sId = kFarId;
        first.seq = 1;
        first.srcPort = kFarPort;
        first.dstPort = handheld->endpoint().port();
        farSend(first, hello);
        const auto got = atHandheld(kSendTimesToPsPortal, &sessionAt);
        // The engine sends every far datagram `kSendTimesToPsPortal` times, and they come from the
        // bridge, so `sessionAt` is the bridge endpoint the handheld must answer to.
        EXPECT_EQ(got, std::vector<std::string>(kSendTimesToPsPortal, hello)) << "sendTimesToPsPortal copies";
        EXPECT_EQ(sessionAt.address().to_string(), LanNetwork::kBridgeAddress);

        const size_t before = far->received();
        handheld->send("answer", sessionAt);
        EXPECT_TRUE(waitFor([&] { return far->received() > before; }, 20s));
        // Returns 0 when no answer arrived; callers stop on `ASSERT_NE(ownId, 0u)`.
        if (far->received() <= before) return 0;
        const std::string back = far->messages()[before];
        const Head h = parseHead(back);
        EXPECT_EQ(back.substr(22), "answer");
        // The answer's head has the far member's id in rId and the ports swapped, and the engine's
        // own session id in sId.
        EXPECT_EQ(h.rId, kFarId);
        EXPECT_EQ(h.dstPort, kFarPort);
        EXPECT_EQ(h.srcPort, handheld->endpoint().port());
        EXPECT_NE(h.sId, 0u);
        return h.sId;
    }

    // Known-session datagrams of the far member with one repeat among them;
    // how often each payload reached the handheld.
    std::map<std::string, int> withRepeat(uint32_t ownId, size_t expected) {
        // "known" and "repeat" share seq 2, and "next" has seq 3, so only the middle datagram
        // repeats a seq. With keepSeq on, 2 × 2 = 4 copies are expected; with it off, 3 × 2 = 6.
        Head h;
        h.sId = kFarId;
        h.rId = ownId;
        h.srcPort = kFarPort;
        h.dstPort = 5555;
        h.seq = 2;
        farSend(h, "known");
        farSend(h, "repeat");
        h.seq = 3;
        farSend(h, "next");
        std::map<std::string, int> counts;
        for (const auto& m : atHandheld(expected)) ++counts[m];
        return counts;
    }

    NetNamespace* lan = nullptr;
    NetNamespace* farNs = nullptr;
    VethPair farLink;
    LanNetwork lanNetwork;
    std::unique_ptr<RelayProcess> rendezvous, secondServer;
    std::optional<SystemSettingsSandbox> settings;
    EventRecorder recorder;
    std::shared_ptr<socks5Client> engineClient;
    std::shared_ptr<TestControlSession> control;
    std::shared_ptr<hxproxy::HotspotManager> sharing;
    std::string startText;
    std::promise<bool> startResult;
    std::future<bool> finished;
    std::thread engine;
    boost::asio::io_context handheldIo;
    std::optional<TestSocket> handheld, stranger;
    std::unique_ptr<NsClient> far;
    uint16_t engineId = 0;
};

TEST_F(P2pLanNetnsTest, HandheldAndFarMemberMeetThroughTheEngine) {
    start(true);
    if (HasFatalFailure()) return;

    // The broadcast names the handheld and starts its ping reports.
    broadcast();
    // The first two ping reports must have the normal shape and must not yet hold the 999 value of
    // a lost handheld.
    ASSERT_TRUE(waitFor([&] { return pingReports().size() >= 2; }, 20s)) << "no PSPORTAL_PING";
    for (const auto& report : pingReports()) {
        EXPECT_EQ(report.rfind(R"({"PsPortalPing":{"PsPortalPing":)", 0), 0u) << report;
        EXPECT_EQ(report.find(":999,"), std::string::npos) << report;
    }

    // Starts at 1 so that a reading of 0 proves the loop ran and updated it.
    uint64_t consoleUntil = 1;
    onLoop([&] { consoleUntil = sharing->getNsDownCount(); });
    EXPECT_EQ(consoleUntil, 0u);
    udp::endpoint sessionAt;
    const uint32_t ownId = openSession("first", sessionAt);
    ASSERT_NE(ownId, 0u);
    // The handheld's answer counts as the console's traffic.
    onLoop([&] { consoleUntil = sharing->getNsDownCount(); });
    // Answering the far member counts as console traffic, so the handheld's answer raises the down
    // count to at least `kNsAliveTicks`.
    EXPECT_GE(consoleUntil, hxproxy::HotspotManager::kNsAliveTicks);
    const auto counts = withRepeat(ownId, 2 * kSendTimesToPsPortal);
    EXPECT_EQ(counts.count("known") ? counts.at("known") : 0, kSendTimesToPsPortal);
    EXPECT_EQ(counts.count("repeat"), 0u) << "a repeat is dropped while keepSeq is on";
    EXPECT_EQ(counts.count("next") ? counts.at("next") : 0, kSendTimesToPsPortal);

    // Another device on the LAN cannot speak on the handheld's session.
    lan->exec({"ip", "addr", "add", "192.168.2.21/24", "dev", lanNetwork.deviceLink});
    lan->run([&] { stranger.emplace(handheldIo, "192.168.2.21"); });
    const size_t before = far->received();
    stranger->send("intruder", sessionAt);
    handheld->send("answer-2", sessionAt);
    // Waits for the first new message, then 300 ms more, so an intruder datagram arriving late
    // would still be counted. Exactly one new message, "answer-2", must reach the far member.
    ASSERT_TRUE(waitFor([&] { return far->received() > before; }, 20s));
    std::this_thread::sleep_for(300ms);
    const auto messages = far->messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back().substr(22), "answer-2");

    // The handheld stops answering pings: lost, and so fluctuant.
    lan->exec({"nft", "add", "table", "inet", "noping"});
    lan->exec({"nft", "add chain inet noping in { type filter hook input priority 0 ; }"});
    lan->exec({"nft", "add", "rule", "inet", "noping", "in", "icmp", "type", "echo-request", "drop"});
    const std::string lost = R"({"PsPortalPing":{"PsPortalPing":999,"Fluctuant":true}})";
    EXPECT_TRUE(waitFor(
        [&] {
            const auto reports = pingReports();
            return std::find(reports.begin(), reports.end(), lost) != reports.end();
        },
        20s));

    // Switched off: no heartbeat reaches the server, nothing goes to the far
    // member. The far member's own heartbeats pause so the count is the engine's.
    far->on([&] { far->client->turn_on = 0; });
    dynamicP2p(R"({"turnOn":false})");
    // The operation runs on the loop and posts the switch there once more.
    onLoop([] {});
    onLoop([] {});
    // One second for anything already in flight, then a snapshot, then seven quiet seconds in
    // which neither the heartbeat count nor the far member's inbox may change.
    std::this_thread::sleep_for(1s);
    const uint64_t beats = heartbeats(*rendezvous);
    const size_t quietFrom = far->received();
    handheld->send("quiet", sessionAt);
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(heartbeats(*rendezvous), beats) << "a heartbeat while switched off";
    EXPECT_EQ(far->received(), quietFrom) << "p2pSend while switched off";

    // On again with another server: the engine registers there.
    secondServer = std::make_unique<RelayProcess>(HX_RENDEZVOUS_PATH, peer->name(),
                                                  std::vector<std::string>{"--listen", "0.0.0.0:0"});
    // Turning on again with a new server port must make the engine register with the second server
    // in group "alice" and send it heartbeats.
    dynamicP2p(R"({"turnOn":true,"p2pServerIp":")" + pair.addrB + R"(","p2pServerPort":[)" +
               std::to_string(secondServer->port("udp")) + "]}");
    EXPECT_TRUE(secondServer->log().waitFor("member", {{"group", "alice"}}, 30s));
    EXPECT_GT(heartbeats(*secondServer), 0u);

    stop();
}

// With keepSeq off, the repeated seq is not filtered, so each of the three payloads arrives
// `kSendTimesToPsPortal` times.
TEST_F(P2pLanNetnsTest, RepeatsReachTheHandheldWithKeepSeqOff) {
    start(false);
    if (HasFatalFailure()) return;
    broadcast();
    ASSERT_TRUE(waitFor([&] { return !pingReports().empty(); }, 20s)) << "the broadcast was not taken";
    udp::endpoint sessionAt;
    const uint32_t ownId = openSession("first", sessionAt);
    ASSERT_NE(ownId, 0u);
    const auto counts = withRepeat(ownId, 3 * kSendTimesToPsPortal);
    for (const char* payload : {"known", "repeat", "next"})
        EXPECT_EQ(counts.count(payload) ? counts.at(payload) : 0, kSendTimesToPsPortal) << payload;
    stop();
}

TEST_F(P2pLanNetnsTest, TakenBroadcastPortIsLoggedAndTheEngineRunsOn) {
    boost::asio::io_context io;
    std::optional<udp::socket> taken;
    // Binds 9302, the broadcast listen port, inside the engine namespace before the engine starts,
    // so the engine's own listen on it fails.
    ns->run([&] { taken.emplace(io, udp::endpoint(udp::v4(), 9302)); });
    const std::string failed = "P2pTunnelManager::initial start listen failed";
    const size_t before = ProcessLogCapture::instance().count(failed);
    startEngine(true);
    if (HasFatalFailure()) return;
    // The failure is logged exactly once, the sharing manager started once and stays initialized,
    // and the engine still stops with a true result.
    EXPECT_EQ(ProcessLogCapture::instance().count(failed), before + 1);
    onLoop([&] {
        EXPECT_EQ(sharing->startCount(), 1u);
        EXPECT_FALSE(sharing->isDeInitialized());
    });
    stop();
}

}  // namespace
}  // namespace hxtest
