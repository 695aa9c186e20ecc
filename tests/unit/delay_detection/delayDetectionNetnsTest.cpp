// The manager's rounds against real peers: hx-relay behind a lossy path that
// adds 15 ms each way, detection points and a public server in a namespace
// behind the relay, and a default gateway the test moves. The loop runs in
// real time with the engine's manual clock moved along.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "engine/client/intermediary.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/ping/delayDetectionConf.h"
#include "engine/ping/delayDetectionManager.h"
#include "engine/session/controlSessionManager.h"
#include "platform/netif/netif.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/unit/control_session/controlSessionFixture.h"

namespace {

using namespace hxtest;
using namespace std::chrono_literals;
using hxproxy::DelayDetectionManager;
using nlohmann::json;

// hx-relay's control and UDP data ports, passed to it in startDetection.
constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kUdpDataPort = 7200;
// The silent point has its own namespace, which ignores pings; the answering point and the public
// server share the server namespace's loopback.
const std::string kSilentPoint = "198.51.100.1";
const std::string kPoint = "198.51.100.2";
const std::string kPublic = "198.51.100.3";

// Builds client, relay, server and silent namespaces. The client reaches the relay over the lossy
// path through a router, and the relay forwards to the other two over veth links. The test thread
// enters the client namespace and runs the io loop itself.
class DelayDetectionNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The manager is the shared instance from instance(), so it is reset both here and in
        // TearDown.
        manager()->reset();
        hxplatform::netif::setUplinkInterface("");
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_silentNs = &addNamespace();
        m_path = lossyPath(*m_clientNs, *m_relayNs, pathRules());
        const std::string client = m_path->clientAddress();
        // The router keeps the client address's first three octets with the last set to 2, e.g.
        // a.b.c.1 gives a.b.c.2; it becomes the client's default gateway, reported as "gw".
        m_routerAddress = client.substr(0, client.rfind('.')) + ".2";
        const std::string relaySide = m_path->relayAddress();
        // Sends the test range on from the router to the relay side of the path.
        m_path->router().exec({"ip", "route", "add", "198.51.100.0/24", "via", relaySide});
        m_clientNs->exec({"ip", "route", "add", "default", "via", m_routerAddress});

        m_serverLink = link(*m_relayNs, *m_serverNs);
        m_silentLink = link(*m_relayNs, *m_silentNs);
        // Probes from the client to the points pass through the relay, so it has to forward.
        m_relayNs->exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        m_relayNs->exec({"ip", "route", "add", kPoint + "/32", "via", m_serverLink.addrB});
        m_relayNs->exec({"ip", "route", "add", kPublic + "/32", "via", m_serverLink.addrB});
        m_relayNs->exec({"ip", "route", "add", kSilentPoint + "/32", "via", m_silentLink.addrB});
        // Each peer namespace needs loopback up, where its addresses live, and a default route
        // back through its veth link to the relay.
        for (auto* ns : {m_serverNs, m_silentNs}) {
            ns->exec({"ip", "link", "set", "lo", "up"});
            ns->exec({"ip", "route", "add", "default", "via",
                      ns == m_serverNs ? m_serverLink.addrA : m_silentLink.addrA});
        }
        m_serverNs->exec({"ip", "addr", "add", kPoint + "/32", "dev", "lo"});
        m_serverNs->exec({"ip", "addr", "add", kPublic + "/32", "dev", "lo"});
        m_silentNs->exec({"ip", "addr", "add", kSilentPoint + "/32", "dev", "lo"});
        // Every ping to the silent point is lost, which is what moves the tunnel detector in the
        // second test.
        m_silentNs->exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"});
        // The address that the tests expect as "exit_node".
        m_relayNs->exec({"ip", "addr", "add", "10.10.10.1/32", "dev", "lo"});
        // From here until TearDown this thread is in the client namespace, so the engine's traffic
        // starts from the client side.
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        // Detection still running is stopped on the loop first; teardown then goes in reverse
        // order of setup, from the manager to the session, the namespace entry and the path.
        if (m_io && manager()->isGameEnabled(kGameId)) stopOnLoop();
        manager()->reset();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    static DelayDetectionManager* manager() { return DelayDetectionManager::instance(); }
    std::string relay() const { return m_path->relayAddress(); }
    // The forwarder's delays: towards the relay, the client and the servers.
    virtual std::vector<std::string> pathRules() const {
        // 15 ms each way: a round trip across the forwarder costs 30 ms; the Riot subclass raises
        // the relay delay.
        return {"@relay,delay=15", "@client,delay=15", "198.51.100.0/24,delay=15"};
    }

    // The game's document: its server is the relay, its area "hk".
    std::string document() const {
        StartDocument doc;
        doc.gameId = kGameId;
        doc.gameConfig = m_gameConfig;
        doc.rootExtra = R"(, "delay_detection": {"enable": true, "gamename": "g",
            "public_server": [{"ip": ")" +
                        kPublic + R"("}],
            "area": [{"tag": "hk", "detection_ip": [")" +
                        kSilentPoint + R"(", ")" + kPoint + R"("]}]})";
        std::string text = doc.text();
        const std::string placeholder = "192.0.2.10";
        text.replace(text.find(placeholder), placeholder.size(), relay());
        return text;
    }

    // Signs in to hx-relay, registers the session as the game's "hk", and
    // starts detection as the engine client does.
    void startDetection(size_t firstPick) {
        // The exit delay of 20 for "hk" matches the exit node figure of 50 expected later against
        // 30 for the entry node.
        startRelay({"--tcp", relay() + ":" + std::to_string(kControlPort), "--udp",
                    relay() + ":" + std::to_string(kUdpDataPort), "--echo", relay(), "--ack-udp-ports",
                    std::to_string(kUdpDataPort), "--exit-delay", "hk:20"},
                   m_relayNs->name());
        registry()->clearGames();
        ASSERT_TRUE(registry()->parse(document()));
        auto session = makeSession();
        session->start(node(relay(), {kControlPort}));
        // Runs the loop for up to 30 s and prints the relay's output if it never connects.
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }, 30s)) << m_relay->output();
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->setIoContext(m_io);
        m_manager->addControlSession("hk", session);

        // Picks in the same second agree: choose the second whose first
        // value lands on the wanted ip.
        int64_t seed = 0;
        while (std::minstd_rand(static_cast<uint32_t>(seed))() % 2 != firstPick) ++seed;
        manager()->setPickClock([seed] { return seed; });
        ASSERT_TRUE(manager()->init(document(), kGameId));
        ASSERT_TRUE(manager()->isGameEnabled(kGameId));
        // Runs on the loop; the post returns at once, and the work is done on the next pump.
        boost::asio::post(*m_io, [this] {
            manager()->setControlSessionManager(m_manager);
            EXPECT_TRUE(manager()->start(m_io, m_intermediary));
        });
    }

    template <typename Predicate>
    bool pumpUntil(Predicate&& done, std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const int64_t startTicks = hxproxy::AsioClock::now().time_since_epoch().count();
        while (!done()) {
            const auto now = Clock::now();
            if (now - start >= limit) return done();
            // Real time is mapped to 1024 ticks a second: 500 ms after the start aims at
            // startTicks + 512.
            const int64_t target =
                startTicks +
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 1024 / 1000000;
            const int64_t current = hxproxy::AsioClock::now().time_since_epoch().count();
            // The manual clock only moves forward, up to the real time that has passed.
            if (target > current) hxproxy::AsioClock::advance(hxproxy::TimeType(target - current));
            // A stopped io_context returns from run_one_for at once, e.g. after it ran out of
            // work, so it is restarted first.
            if (m_io->stopped()) m_io->restart();
            // At most one handler, waiting up to 1 ms, so done() and the clock are checked often.
            m_io->run_one_for(1ms);
        }
        return true;
    }
    void pump(std::chrono::milliseconds span) {
        // The predicate never holds, so the loop runs for the whole span.
        pumpUntil([] { return false; }, span);
    }
    template <typename F>
    auto onLoop(F&& task) {
        std::optional<decltype(task())> result;
        boost::asio::post(*m_io, [&] { result = task(); });
        pumpUntil([&] { return result.has_value(); }, 10s);
        return result.value_or(decltype(task()){});
    }
    std::string stopOnLoop() {
        return onLoop([] { return manager()->stop(kGameId); });
    }
    json currentDelay() {
        // The manager's current figures, read on the loop and parsed as JSON.
        return json::parse(*onLoop([] { return manager()->getCurrentDelay(); }));
    }

    // The path's figures: never below them, and above only by what a
    // loaded machine adds to the forwarder's delays.
    static void expectNear(const json& doc, int expected) {
        // Allows expected - 5 up to expected + 15, e.g. 25 to 45 ms for a 30 ms path.
        EXPECT_GE(doc["delay_middle"].get<int>(), expected - 5) << doc.dump();
        EXPECT_LE(doc["delay_middle"].get<int>(), expected + 15) << doc.dump();
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    NetNamespace* m_silentNs = nullptr;
    VethPair m_serverLink, m_silentLink;
    std::string m_routerAddress;
    std::unique_ptr<LossyPath> m_path;
    // Holds the entry into the client namespace from SetUp until TearDown.
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::Intermediary> m_intermediary = std::make_shared<hxproxy::Intermediary>();
    std::string m_gameConfig = "{}";  // the game's hxproxy_game_config
};

TEST_F(DelayDetectionNetnsTest, TheRoundMeasuresEveryPointAndStopRaisesTheResult) {
    startDetection(1);
    if (HasFatalFailure()) return;
    // Sessions ask from the loop while the round, its probes and the stop run.
    std::atomic<bool> done{false};
    // Posts the calls that sessions make, every 2 ms and at most 2000 times, only while no round
    // is detecting; the done flag ends it early.
    std::thread triggers([&] {
        auto server = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(kPoint),
                                                                 5100, 17, "hk", false, false);
        for (int i = 0; i < 2000 && !done; ++i) {
            boost::asio::post(*m_io, [server] {
                auto* detection = manager();
                if (!detection->isGameEnabled(kGameId) || detection->isDetecting()) return;
                const std::string area = detection->getMainArea();
                detection->needSwitchArea(area);
                detection->isGameServerChanged(area, server);
            });
            std::this_thread::sleep_for(2ms);
        }
    });
    // Four seconds are too short for the first round, which must finish within the next ten.
    pump(4s);
    EXPECT_FALSE(manager()->isReady());
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 10s));
    EXPECT_EQ(manager()->getMainArea(), "hk");
    pump(9s);

    onLoop([this] {
        // The public server asked for twice must show up once, and stopping an unknown address
        // changes nothing.
        manager()->startHostDetection({kPublic, kPublic});
        manager()->stopHostDetection({"198.51.100.77"});
        return true;
    });
    json current;
    ASSERT_TRUE(pumpUntil(
        [&] {
            current = currentDelay();
            // A timestamp above 0 marks the host's first measurement.
            return current.contains("host_list") && current["host_list"][0]["ts"].get<int64_t>() > 0;
        },
        10s))
        << current.dump();
    ASSERT_EQ(current["host_list"].size(), 1u) << current.dump();
    EXPECT_EQ(current["host_list"][0]["ip"], kPublic);
    onLoop([] {
        // After this the current figures no longer carry host_list, as checked below.
        manager()->stopHostDetection({kPublic});
        return true;
    });
    EXPECT_EQ(current["gw"]["ip"], m_routerAddress) << current.dump();
    ASSERT_EQ(current["entry_node"].size(), 1u) << current.dump();
    EXPECT_EQ(current["entry_node"][0]["ip"], relay());
    EXPECT_EQ(current["exit_node"]["ip"], "10.10.10.1");
    EXPECT_EQ(current["dp"]["ip"], kPoint);
    // Each point carries its latest measurement.
    for (const auto* key : {"gw", "exit_node", "dp"}) {
        EXPECT_GT(current[key]["ts"].get<int64_t>(), 0) << key << current.dump();
        // The gateway's figure only has to be non-negative; each of the other points crosses the
        // forwarder both ways and must exceed 20 ms.
        EXPECT_GT(current[key]["delay"].get<int>(), key == std::string("gw") ? -1 : 20)
            << key << current.dump();
    }
    EXPECT_GT(current["entry_node"][0]["delay"].get<int>(), 20) << current.dump();
    EXPECT_FALSE(currentDelay().contains("host_list"));
    // current holds no game_server even though the trigger thread reports one.
    EXPECT_FALSE(current.contains("game_server"));

    // The stop returns the final report; the trigger thread is stopped only afterwards, so it
    // keeps posting during the stop.
    const std::string text = stopOnLoop();
    done = true;
    triggers.join();
    ASSERT_FALSE(text.empty());
    const json doc = json::parse(text);
    EXPECT_EQ(doc.dump(), text) << "keys in byte order, compact";
    const json& r = doc["client_delay"][0];
    ASSERT_EQ(r["direct"]["gateway"].size(), 1u) << text;
    EXPECT_EQ(r["direct"]["gateway"][0]["index"], 0);
    ASSERT_EQ(r["direct"]["publics"].size(), 1u) << text;
    ASSERT_EQ(r["direct"]["detection_point"].size(), 1u) << text;
    // Direct to the point: 15 ms out and 15 ms back over the forwarder, 30 ms.
    expectNear(r["direct"]["detection_point"][0], 30);
    EXPECT_EQ(r["tunnel"]["multi_hop"], false);
    ASSERT_EQ(r["tunnel"]["entry_node"].size(), 1u) << text;
    EXPECT_EQ(r["tunnel"]["entry_node"][0]["from"], "no-multi") << text;
    // The relay: 15 ms each way, 30 ms.
    expectNear(r["tunnel"]["entry_node"][0], 30);
    ASSERT_EQ(r["tunnel"]["exit_node"].size(), 1u) << text;
    // The exit: the 30 ms to the relay plus the relay's 20 ms exit delay for hk, 50 ms.
    expectNear(r["tunnel"]["exit_node"][0], 50);
    ASSERT_EQ(r["tunnel"]["detection_point"].size(), 1u) << text;
    // The point through the tunnel: the same pair of 15 ms delays, 30 ms.
    expectNear(r["tunnel"]["detection_point"][0], 30);
    EXPECT_FALSE(r.contains("bypass"));
    // Stopping also clears readiness and the game's enabled state.
    EXPECT_FALSE(manager()->isReady());
    EXPECT_FALSE(manager()->isGameEnabled(kGameId));
}

TEST_F(DelayDetectionNetnsTest, ASilentPointMovesTheTunnelDetectorAndANewGatewayRestarts) {
    startDetection(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    // Pick 0 chooses the silent point, which no probe reaches.
    EXPECT_EQ(manager()->getDetectionPointIp(), kSilentPoint);
    // Four lost probes at 1.5 s move the tunnel detector; the area keeps its
    // last ip and the manager its pick.
    ASSERT_TRUE(pumpUntil([&] { return currentDelay()["dp"]["ip"] == kPoint; }, 15s))
        << currentDelay().dump();
    EXPECT_EQ(manager()->getDetectionPointIp(), kSilentPoint);

    // A second way out of the client namespace becomes the default gateway.
    auto other = link(*m_clientNs, *m_serverNs);
    // The far end of the new link takes over as the client's default gateway.
    m_clientNs->exec({"ip", "route", "replace", "default", "via", other.addrB});
    // The gateway change must start a new round, numbered 1.
    ASSERT_TRUE(pumpUntil([] { return manager()->getRoundIndex() == 1; }, 15s));
    EXPECT_EQ(currentDelay()["gw"]["ip"], other.addrB);
    // The shortened list leaves only the answering point for the new round.
    EXPECT_EQ(manager()->getDetectionPointIp(), kPoint);
    pump(5s);
    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    // Each list now holds one entry per round, indexed 0 and 1.
    ASSERT_EQ(r["direct"]["gateway"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["direct"]["gateway"][1]["index"], 1);
    EXPECT_EQ(r["direct"]["publics"].size(), 2u) << doc.dump();
    ASSERT_EQ(r["direct"]["detection_point"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["direct"]["detection_point"][0]["index"], 0);
    EXPECT_EQ(r["direct"]["detection_point"][1]["index"], 1);
    EXPECT_EQ(r["tunnel"]["entry_node"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["exit_node"].size(), 2u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["detection_point"].size(), 2u) << doc.dump();
}

// The Riot detection against an echo-only game server behind the relay: the
// tunnel's way there is 25 ms longer than the direct one.
class RiotDetectionNetnsTest : public DelayDetectionNetnsTest {
protected:
    static constexpr uint16_t kGamePort = 5100;
    const std::string kGameServer = "198.51.100.9";

    void SetUp() override {
        DelayDetectionNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The game server shares the server namespace's loopback and is routed through the relay
        // like the points.
        m_serverNs->exec({"ip", "addr", "add", kGameServer + "/32", "dev", "lo"});
        m_relayNs->exec({"ip", "route", "add", kGameServer + "/32", "via", m_serverLink.addrB});
        // A second hx-relay process in the server namespace echoes UDP on the game port; TearDown
        // stops it and expects exit status 0.
        m_gameServerPeer = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_serverNs->name(),
            std::vector<std::string>{"--echo", kGameServer, "--udp-echo", std::to_string(kGamePort)});
        m_gameConfig = R"({"pingTrafficMatcher": {"enable": true}})";
        // Collects only GAME_DELAY_INFO events, parsed as JSON; the sinks are registered under
        // this fixture and removed in TearDown.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                if (name == "GAME_DELAY_INFO") m_gameDelays.push_back(json::parse(text));
            },
            {}, this);
    }
    void TearDown() override {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        if (m_gameServerPeer) {
            EXPECT_EQ(m_gameServerPeer->stop(), 0) << m_gameServerPeer->output();
        }
        m_gameServerPeer.reset();
        DelayDetectionNetnsTest::TearDown();
    }
    std::vector<std::string> pathRules() const override {
        // With 40 ms towards the relay, the tunnel's round trip is 40 + 15 = 55 ms against 15 + 15
        // = 30 ms for the direct way, 25 ms longer.
        return {"@relay,delay=40", "@client,delay=15", "198.51.100.0/24,delay=15"};
    }

    std::shared_ptr<hxproxy::EndPointAdapter> gameServer(const std::string& divert) const {
        // divert is the path the endpoint is tagged with, "hk" for the tunnel or "local" for the
        // direct way; protocol 17 is UDP.
        auto server = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(kGameServer),
                                                                 kGamePort, 17, divert, false, false);
        server->setGameId(kGameId);
        return server;
    }
    static hxproxy::BufferPtr probe() {
        const std::string text = "riot-probe";
        // The buffer is sized exactly to the probe's text.
        auto buffer = hxproxy::newBuffer(static_cast<uint32_t>(text.size()));
        buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return buffer;
    }
    bool riotStarted() {
        return onLoop([] { return manager()->isRiotGameDetectionStarted(); });
    }

    std::unique_ptr<RelayProcess> m_gameServerPeer;
    std::vector<json> m_gameDelays;  // written on the loop, which the test thread runs
};

TEST_F(RiotDetectionNetnsTest, LolKeepsTheFasterDirectPathAndReportsItAsLocal) {
    startDetection(1);
    if (HasFatalFailure()) return;
    // Asked for before the first round: the detectors start once it is ready.
    std::map<std::string, int> measured;
    // The callback records each path's delay by route name, and the area must always be hk.
    onLoop([&] {
        manager()->startLolDetection("hk", gameServer("hk"), probe(), 10,
                                     [&](const std::string& route, const std::string& area, int delay) {
                                         EXPECT_EQ(area, "hk");
                                         measured[route] = delay;
                                     });
        return true;
    });
    // Ten probes 1.5 s apart on each path; nothing is uploaded before the choice.
    ASSERT_TRUE(riotStarted());
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    pump(5s);
    // Five seconds after readiness, nothing has been uploaded yet.
    EXPECT_TRUE(m_gameDelays.empty());
    ASSERT_TRUE(pumpUntil([&] { return !riotStarted(); }, 30s));
    ASSERT_EQ(measured.size(), 2u);
    // Direct comes to about 30 ms; the tunnel must show at least 15 of its extra 25 ms.
    EXPECT_GE(measured["local"], 25);
    EXPECT_GE(measured["hk"], measured["local"] + 15);

    EXPECT_EQ(logCount("lol game detection use direct delay uploader"), 1u);
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());
    // The kept uploader's average must match the direct measurement within 2 ms.
    EXPECT_NEAR(static_cast<int>(uploader->getAverageDelay()), measured["local"], 2);
    // The kept uploader goes on with samples of its window.
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= 2; }, 10s));
    for (const auto& message : m_gameDelays) {
        // Every upload reports the direct path as "local" for the game server's address.
        EXPECT_EQ(message["game_area"], "local") << message.dump();
        EXPECT_EQ(message["identification_type"], "precision") << message.dump();
        EXPECT_EQ(message["ip"], kGameServer) << message.dump();
        EXPECT_GE(message["delay"].get<int>(), 25) << message.dump();
    }

    const json doc = json::parse(stopOnLoop());
    const json& r = doc["client_delay"][0];
    // The report keeps one game server entry for each path: the direct one from "direct", the
    // tunnel one from "no-multi" in area hk.
    ASSERT_EQ(r["direct"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["from"], "direct") << doc.dump();
    EXPECT_EQ(r["direct"]["game_server"][0]["game_server_ip"], kGameServer) << doc.dump();
    ASSERT_EQ(r["tunnel"]["game_server"].size(), 1u) << doc.dump();
    EXPECT_EQ(r["tunnel"]["game_server"][0]["from"], "no-multi") << doc.dump();
    EXPECT_EQ(r["tunnel"]["game_server"][0]["area"], "hk") << doc.dump();
}

TEST_F(RiotDetectionNetnsTest, ValorantKeepsTheDirectUploaderWhenItsWaitEnds) {
    startDetection(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pumpUntil([] { return manager()->isReady(); }, 15s));
    // The game flow goes directly: only the direct detector uploads.
    onLoop([&] {
        // The 60000 here lines up with the minute that the loop below waits out.
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("local"), probe(), 60000);
        return true;
    });
    ASSERT_TRUE(pumpUntil([&] { return m_gameDelays.size() >= 2; }, 15s));
    EXPECT_TRUE(riotStarted());
    // While it waits, no uploader is kept yet, although direct uploads already come in.
    EXPECT_EQ(onLoop([] { return manager()->getDelayUploader(); }), nullptr);
    // Its detectors run already: the same area again switches nothing.
    const size_t switches = manager()->getStarts().size();
    onLoop([&] {
        manager()->startValorantDetection("hk", gameServer("hk"), gameServer("local"), probe(), 60000);
        return true;
    });
    // Asking again for the same area must not add to the recorded starts.
    EXPECT_EQ(manager()->getStarts().size(), switches);

    // The rest of the minute in virtual time, in steps the loop keeps up with.
    for (int step = 0; step < 120 && riotStarted(); ++step) {
        // 512 ticks are half a second at 1024 a second, so 120 steps cover 60 s; each 5 ms pump
        // lets the loop run the timers that fall due.
        hxproxy::AsioClock::advance(hxproxy::TimeType(512));
        pump(5ms);
    }
    EXPECT_FALSE(riotStarted());
    auto uploader = onLoop([] { return manager()->getDelayUploader(); });
    ASSERT_TRUE(uploader);
    EXPECT_TRUE(uploader->hasTimer());
    // The direct uploader, tagged "local", is the one kept when the wait ends.
    EXPECT_EQ(uploader->getGameServer().getEndPointType(), "local");
    for (const auto& message : m_gameDelays) {
        EXPECT_EQ(message["game_area"], "local") << message.dump();
        EXPECT_EQ(message["identification_type"], "precision") << message.dump();
    }
    // The wait's timer must be handled exactly once.
    EXPECT_EQ(logCount("handle Riot game detection timer"), 1u);
}

}  // namespace
