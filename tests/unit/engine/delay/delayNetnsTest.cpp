// The detectors against real peers inside test namespaces: hx-relay across
// a lossy path adding 20 ms each way, with a server namespace behind it and
// a silent one beside it; the pinger detectors and the target selection.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/common/asioTimer.h"
#include "engine/common/ipChecksum.h"
#include "engine/delay/detectionPointPing.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/gameDetectionDstConnectivity.h"
#include "engine/delay/gameDetectionDstSelector.h"
#include "engine/delay/gatewayDelayDetector.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/publicDelayDetector.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/delay/riotGameDirectDetector.h"
#include "engine/delay/tunnelDetectionPoint.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/ping/virtualLoop.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest;
using namespace std::chrono_literals;
using hxproxy::DelayDetector;
using hxproxy::EndPointAdapter;
using nlohmann::json;

constexpr uint16_t kControlPort = 7000;
constexpr uint16_t kUdpDataPort = 7200;
constexpr uint16_t kGamePort = 5100;
constexpr uint16_t kEchoPorts[] = {9993, 9995, 9997};

class DelayNetnsTest : public ControlSessionFixtureOn<NetnsTest> {
protected:
    // Any failure or skip in the base setup leaves the fixture empty, so setup stops there and
    // each test works with null namespaces it never reaches.
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hxplatform::netif::setUplinkInterface("");
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_silentNs = &addNamespace();
        // Each side of the forwarder holds packets 20 ms, so a round trip between client and relay
        // costs about 40 ms, the figure the tests compare their readings with.
        m_path = lossyPath(*m_clientNs, *m_relayNs, {"@relay,delay=20", "@client,delay=20"});
        // The server and silent namespaces hang off the relay by plain links with no added delay,
        // so every tunnel target behind the relay has the same round trip as the relay itself.
        m_serverLink = link(*m_relayNs, *m_serverNs);
        m_silentLink = link(*m_relayNs, *m_silentNs);
        // With this kernel switch set, the silent namespace drops every ICMP echo request; it
        // still receives packets routed to it.
        m_silentNs->sysctl("net.ipv4.icmp_echo_ignore_all", "1");
        // The exit node's in-tunnel address answers on the relay itself.
        m_relayNs->exec({"ip", "addr", "add", "10.10.10.1/32", "dev", "lo"});
        // The test thread stays inside the client namespace until TearDown, so sockets opened by
        // tests and detectors belong to it and reach the relay only across the lossy path.
        m_inClient.emplace(*m_clientNs);
    }
    // Things are taken down in the reverse order they were built: flows close before the manager
    // that made their outputs stops, the manager before the signed-in session goes, and the
    // namespace is left before the path under it is removed.
    void TearDown() override {
        for (auto& session : m_flows) session->close();
        m_flows.clear();
        if (m_manager) m_manager->stop();
        m_manager.reset();
        tearDownSession();
        m_inClient.reset();
        m_path.reset();
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    std::string relay() const { return m_path->relayAddress(); }
    std::string at(uint16_t port) const { return relay() + ":" + std::to_string(port); }

    // The relay serves control over TCP and data over UDP, answers echoes on its address, reports
    // 20 ms to the exit node for area "hk", and echoes UDP on the game port. Extra arguments go
    // last, as in the loss test's "--echo-ports 9993".
    void startRelayWithEchoes(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--tcp",        at(kControlPort), "--udp",           at(kUdpDataPort),
            "--echo",       relay(),          "--ack-udp-ports", std::to_string(kUdpDataPort),
            "--exit-delay", "hk:20",          "--udp-echo",      std::to_string(kGamePort)};
        args.insert(args.end(), extra.begin(), extra.end());
        startRelay(args, m_relayNs->name());
    }

    // The session signed in to hx-relay and registered as the game's "hk".
    void signIn() {
        startRelayWithEchoes();
        auto session = makeSession();
        session->start(node(relay(), {kControlPort}));
        // The assertion returns only from this helper, so each caller checks HasFatalFailure
        // itself before going on.
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); }, 30s)) << m_relay->output();
        // The manager for kGameId holds this one session under "hk", the area every tunnel
        // detector and the selector ask for.
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->setIoContext(m_io);
        m_manager->addControlSession("hk", session);
    }

    // Runs the loop in real time: the engine clock, manual for the session's
    // sake, is moved along with the real one.
    template <typename Predicate>
    bool pumpUntil(Predicate&& done, std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        // The engine clock counts 1024 ticks a second. Its reading at the start anchors the
        // target, so a test's earlier waits do not count as lag.
        const int64_t startTicks = hxproxy::AsioClock::now().time_since_epoch().count();
        while (!done()) {
            const auto now = Clock::now();
            if (now - start >= limit) return done();
            // Real elapsed microseconds scaled to ticks, for example 250 ms real gives 250000 *
            // 1024 / 1000000 = 256 ticks past the start.
            const int64_t target =
                startTicks +
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 1024 / 1000000;
            const int64_t current = hxproxy::AsioClock::now().time_since_epoch().count();
            // The clock only ever moves forward. A clock already ahead is left alone, and each gap
            // that had to be closed raises the recorded lag.
            if (target > current) {
                m_clockLag = std::max(m_clockLag, target - current);
                hxproxy::AsioClock::advance(hxproxy::TimeType(target - current));
            }
            // run_one_for leaves the context stopped once it runs out of work, so it is restarted
            // before each step to keep later timers and replies flowing.
            if (m_io->stopped()) m_io->restart();
            // At most one handler per step, so the clock is brought up to real time again before
            // the next one runs.
            m_io->run_one_for(1ms);
        }
        return true;
    }
    // The predicate is never true, so the loop runs for the whole span.
    void pump(std::chrono::milliseconds span) {
        pumpUntil([] { return false; }, span);
    }

    // The path's own round trip: the best of a few plain datagrams to the
    // relay's echo port, in ms. What the detectors read is compared with it,
    // since a loaded machine adds to the forwarder's 40 ms.
    int pathRoundTrip() {
        using boost::asio::ip::udp;
        // The socket binds an ephemeral port, and because the thread sits in the client namespace,
        // each datagram crosses the forwarder to the relay's echo port 9997.
        udp::socket socket(*m_io, udp::endpoint(udp::v4(), 0));
        const udp::endpoint echo(boost::asio::ip::make_address(relay()), 9997);
        // If all seven datagrams go unanswered the result stays 1000 ms, which fails every
        // comparison made with it.
        int best = 1000;
        for (int i = 0; i < 7; ++i) {
            char buffer[64];
            bool got = false;
            // The read is armed before the send, so runUntil has a pending operation for the reply
            // to complete.
            socket.async_receive(boost::asio::buffer(buffer),
                                 [&](const boost::system::error_code& ec, size_t) { got = !ec; });
            const auto sent = std::chrono::steady_clock::now();
            socket.send_to(boost::asio::buffer(std::string("12345")), echo);
            // After a time-out the read is cancelled and the loop runs briefly so the aborted
            // handler fires while `buffer` and `got`, which it refers to, still exist.
            if (!runUntil([&] { return got; }, 2s)) {
                socket.cancel();
                runUntil([] { return false; }, 20ms);
                continue;
            }
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent);
            best = std::min(best, int(ms.count()));
        }
        return best;
    }
    // Load adds delay, never takes it away: the fastest answer is not far
    // above `expected`. The middle and the average, which a loaded machine
    // moves by tens of milliseconds, stay under a second round trip: a wait
    // counted twice or a time-out counted as a delay adds one or more.
    static void expectDelay(const json& doc, int expected) {
        // Only the fastest reading is held close: it may exceed `expected` by at most 5 ms.
        EXPECT_LE(doc["delay_min"].get<int>(), expected + 5) << doc.dump();
        expectAverage(doc["delay_middle"].get<int>(), expected, doc.dump());
        expectAverage(doc["delay_avg"].get<int>(), expected, doc.dump());
    }
    static void expectAverage(int measured, int expected, const std::string& what) {
        EXPECT_GE(measured, expected - 5) << what;
        // For expected 40 the band is 35 to 74 ms: a second full round trip would reach 80 and
        // fail.
        EXPECT_LT(measured, 2 * expected - 5) << what;
    }

    // Port 0 with the ICMP protocol makes a ping target in area "hk". The game id ties it to the
    // manager created for kGameId.
    std::shared_ptr<EndPointAdapter> icmpTarget(const std::string& address) {
        auto e = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(address), 0,
                                                   EndPointAdapter::kProtocolIcmp, "hk", false, false);
        e->setGameId(kGameId);
        return e;
    }
    // Pairs an input with the manager's output for `destination`, as the
    // detection manager does.
    void pair(const std::shared_ptr<hxproxy::InputTransportBase>& input,
              const std::shared_ptr<EndPointAdapter>& destination) {
        // The source is the unspecified address with port 0, so the manager's session is keyed on
        // the destination alone.
        EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, destination->getProtocol(), "hk", false,
                               false);
        source.setGameId(kGameId);
        // ICMP targets get an ICMP session and every other protocol a UDP one, both from the
        // signed-in control session.
        auto output = destination->getProtocol() == EndPointAdapter::kProtocolIcmp
                          ? m_manager->createIcmpSession(*destination, source)
                          : m_manager->createUdpSession(*destination, source);
        // On failure this returns from pair only, with no flow recorded.
        ASSERT_TRUE(output);
        // Both ends are told of the one session, so what the input sends reaches the output and
        // replies come back to the input.
        auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
        output->setSession(session);
        input->setSession(session);
        input->setOutTag(destination->getEndPointType());
        // Kept so that TearDown closes every flow before the manager stops.
        m_flows.push_back(session);
    }
    template <typename Detector>
    std::shared_ptr<Detector> tunnelDetector(const std::string& address, uint32_t interval) {
        auto destination = icmpTarget(address);
        // The detector is itself the input of its flow: init gets only the interval, since the
        // address and ports come from the destination, and pair joins it to the manager's output.
        auto detector = std::make_shared<Detector>(destination);
        detector->init(m_io, interval, "", {}, "");
        detector->setArea("hk");
        detector->setFrom("no-multi");
        pair(detector, destination);
        return detector;
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    NetNamespace* m_silentNs = nullptr;
    VethPair m_serverLink, m_silentLink;
    std::unique_ptr<LossyPath> m_path;
    std::optional<NetNamespace::Enter> m_inClient;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::vector<std::shared_ptr<hxproxy::Session>> m_flows;
    // The most the engine clock fell behind real time between two of the
    // pump's steps, in ticks: a reply handled late in a step reads its delay
    // short by up to that.
    int64_t m_clockLag = 0;
};

TEST_F(DelayNetnsTest, EntryNodeRoundTripAndAMutedPort) {
    startRelayWithEchoes();
    const int rtt = pathRoundTrip();
    EXPECT_NEAR(rtt, 40, 5);
    auto entry = std::make_shared<hxproxy::EntryDelayDetector>();
    entry->init(m_io, 300, relay(), kEchoPorts, "");
    entry->setArea("hk");
    entry->setFrom("no-multi");
    // The lag is cleared just before the start, so only the measuring window bounds how short a
    // reading may be.
    m_clockLag = 0;
    entry->start();
    pump(5s);
    auto doc = json::parse(entry->getResult());
    expectDelay(doc, rtt);
    // Ticks back to whole ms, rounded up by one, for example a lag of 10 ticks gives 10 * 1000 /
    // 1024 = 9, plus 1 = 10 ms.
    const int lagMs = int(m_clockLag * 1000 / 1024) + 1;
    EXPECT_GE(doc["delay_min"].get<int>(), 33 - lagMs) << doc.dump() << ", clock lag " << lagMs << " ms";
    EXPECT_LE(doc["pack_loss"].get<double>(), 0.1) << doc.dump();
    // Of the three ports, 9993 is the one used while it answers.
    EXPECT_EQ(entry->currentPort(), 9993);

    // Once the relay stops echoing on 9993, the detector should move to the next port in its list,
    // 9995.
    m_relay->command({{"command", "mute-echo"}, {"port", 9993}});
    EXPECT_TRUE(pumpUntil([&] { return entry->currentPort() == 9995; }, 5s));
    const uint32_t lost = entry->statistics().lost();
    // The move comes only after at least three probes went unanswered.
    EXPECT_GE(lost, 3u);
    pump(3s);
    EXPECT_EQ(entry->currentPort(), 9995);
    // After the move the loss count stays where it was, so the muted port is no longer probed.
    EXPECT_EQ(entry->statistics().lost(), lost);
    entry->stop();
}

TEST_F(DelayNetnsTest, EntryNodeLossFollowsTheForwarders) {
    // The path is rebuilt so that the relay's side drops a fifth of packets. The fixed seed makes
    // the same packets drop on every run.
    m_path.reset();
    m_path = lossyPath(*m_clientNs, *m_relayNs, {"@relay,delay=20,loss=0.2,seed=11", "@client,delay=20"});
    startRelayWithEchoes({"--echo-ports", "9993"});
    const uint16_t port[] = {9993};
    auto entry = std::make_shared<hxproxy::EntryDelayDetector>();
    // With a single echo port there is nothing to move to, so each loss stays on 9993.
    entry->init(m_io, 200, relay(), port, "");
    entry->start();
    pump(12s);
    const auto doc = json::parse(entry->getResult());
    EXPECT_NEAR(doc["delay_middle"].get<int>(), 42, 8) << doc.dump();
    EXPECT_GE(doc["ping_count"].get<int>(), 40) << doc.dump();
    EXPECT_NEAR(doc["pack_loss"].get<double>(), 0.2, 0.12) << doc.dump();
    // The test holds getLossRate to pack_loss times ping_count over 100, for example 0.2 * 50 /
    // 100 = 0.1.
    EXPECT_NEAR(entry->getLossRate(), doc["pack_loss"].get<double>() * doc["ping_count"].get<double>() / 100,
                0.03);
    entry->stop();
}

TEST_F(DelayNetnsTest, ExitDelayGetterAddsTheRoundTripToTheRelaysFigure) {
    startRelayWithEchoes();
    const int rtt = pathRoundTrip();
    auto getter = std::make_shared<hxproxy::ExitDelayGetter>();
    getter->init(m_io, 500, relay(), kEchoPorts, "");
    getter->setArea("hk");
    getter->start();
    pump(4s);
    const auto doc = json::parse(getter->getResult());
    // The relay reports 20 ms to the exit node.
    expectDelay(doc, rtt + 20);
    // Without loss on the path every probe must be answered.
    EXPECT_EQ(doc["pack_loss"].get<double>(), 0.0) << doc.dump();
    getter->stop();
}

TEST_F(DelayNetnsTest, TunnelDetectorsMeasureThroughTheControlSession) {
    signIn();
    if (HasFatalFailure()) return;
    const int rtt = pathRoundTrip();
    // The first probe of each also waits for its flow's connect reply: 40
    // probes keep that out of the average's band.
    auto exit = tunnelDetector<hxproxy::ExitDelayDetector>("10.10.10.1", 200);
    // Game and detection point ping the server namespace through the tunnel, while the exit
    // detector pings the address added on the relay's loopback.
    auto game = tunnelDetector<hxproxy::GameDelayDetector>(m_serverLink.addrB, 200);
    auto point = tunnelDetector<hxproxy::TunnelDetectionPoint>(m_serverLink.addrB, 200);
    game->setGameServerIp(m_serverLink.addrB);
    auto uploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    game->setDelayUploader(uploader);
    int events = 0;
    game->setCallback([&](std::shared_ptr<DelayDetector>, const DelayDetector::Event&) { ++events; });
    // Each detector starts on its first uploaded message. The game detector gets empty arguments
    // and uses the server IP set above.
    exit->uploadUdpMessage({}, icmpTarget("10.10.10.1"));
    game->uploadUdpMessage({}, {});
    point->uploadUdpMessage({}, icmpTarget(m_serverLink.addrB));
    pump(8s);
    for (auto* detector : std::initializer_list<DelayDetector*>{exit.get(), game.get(), point.get()}) {
        const auto doc = json::parse(detector->getResult());
        expectDelay(doc, rtt);
        EXPECT_GE(doc["ping_count"].get<int>(), 30) << doc.dump();
        EXPECT_LE(doc["pack_loss"].get<double>(), 0.1) << doc.dump();
    }
    EXPECT_EQ(json::parse(exit->getResult())["ping_ip"], "10.10.10.1");
    EXPECT_EQ(json::parse(point->getResult())["ping_dst"], "detection_point");
    // Nothing failed, so no event reached the callback.
    EXPECT_EQ(events, 0);
    // Each game probe answered also hands its delay to the uploader.
    EXPECT_GE(uploader->getDelays().size(), 30u);
    for (auto* detector : std::initializer_list<DelayDetector*>{exit.get(), game.get(), point.get()})
        detector->stop();
}

TEST_F(DelayNetnsTest, SilentDetectionPointReportsEachLossOnItsFlowAndFailsAtTheTenth) {
    signIn();
    if (HasFatalFailure()) return;
    // The target lies in the silent namespace, which drops echo requests, so every probe is lost.
    auto point = tunnelDetector<hxproxy::TunnelDetectionPoint>(m_silentLink.addrB, 300);
    using Probe = hxproxy::TunnelDetectionPoint::Probe;
    std::vector<Probe> reports;
    std::vector<uint32_t> failures;
    point->setProbeCallback(
        [&](std::shared_ptr<hxproxy::TunnelDetectionPoint>, Probe probe) { reports.push_back(probe); });
    point->setCallback([&](std::shared_ptr<DelayDetector> d, const DelayDetector::Event& event) {
        EXPECT_EQ(event.message, "unable connect to destination");
        failures.push_back(point->statistics().lost());
        // Stopping inside the failure callback is what keeps an eleventh probe from being
        // reported.
        d->stop();
    });
    point->uploadUdpMessage({}, icmpTarget(m_silentLink.addrB));
    ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }, 10s));
    pump(1s);
    // The first nine losses come through the probe callback, one each; the tenth comes only
    // through the failure event.
    EXPECT_EQ(reports, std::vector<Probe>(9, Probe::lost)) << "the tenth stopped it from its failure event";
    // When the event fires, the loss count already includes the tenth probe.
    EXPECT_EQ(failures, (std::vector<uint32_t>{10}));
    EXPECT_TRUE(point->statistics().samples().empty());
}

TEST_F(DelayNetnsTest, SilentGameServerIsStoodInForByAnAddressOfItsSubnet) {
    signIn();
    if (HasFatalFailure()) return;
    // 10.99.0.7 leads to the silent namespace; the rest of its /24 answers
    // from a local route in the server namespace.
    m_relayNs->exec({"ip", "route", "add", "10.99.0.0/24", "via", m_serverLink.addrB});
    m_relayNs->exec({"ip", "route", "add", "10.99.0.7/32", "via", m_silentLink.addrB});
    // A local route makes the server namespace answer echoes for the whole /24 without each
    // address being assigned.
    m_serverNs->exec({"ip", "route", "add", "local", "10.99.0.0/24", "dev", "lo"});
    m_silentNs->exec({"ip", "addr", "add", "10.99.0.7/32", "dev", "lo"});

    auto selector = std::make_shared<hxproxy::GameDetectionDstSelector>(m_io, m_manager);
    // Protocol 17 is UDP. The server is the silent address itself, so its own pings fail and the
    // selector must pick a neighbour.
    const EndPointAdapter server(boost::asio::ip::make_address_v4("10.99.0.7"), kGamePort, 17, "hk", false,
                                 false);
    std::vector<std::string> targets;
    std::vector<bool> found;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds after{0};
    ASSERT_TRUE(selector->start(
        server, "hk", [&](bool ok, std::shared_ptr<EndPointAdapter> target, EndPointAdapter& gameServer) {
            found.push_back(ok);
            targets.push_back(target ? target->getAddressString() : "");
            EXPECT_EQ(gameServer.getAddressString(), "10.99.0.7");
            if (target) {
                EXPECT_EQ(target->getEndPointType(), "hk");
            }
            after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          started);
        }));
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }, 8s));
    pump(2s);
    selector->stop();
    ASSERT_EQ(found, (std::vector<bool>{true}));
    // The chosen target shares the server's /24 but is never the server.
    EXPECT_EQ(targets[0].rfind("10.99.0.", 0), 0u);
    EXPECT_NE(targets[0], "10.99.0.7");
    // Delivered during the first subnet step, between 1.5 and 2.5 s.
    EXPECT_GE(after.count(), 1400);
    EXPECT_LT(after.count(), 2500);
}

TEST_F(DelayNetnsTest, RiotLolRunsThroughTheTunnelAndDirectlyFeedTheUploader) {
    signIn();
    if (HasFatalFailure()) return;
    const int rtt = pathRoundTrip();
    // The server is the relay's own address at the game port, where the relay echoes UDP back.
    auto server = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(relay()), kGamePort, 17,
                                                    "hk", false, false);
    server->setGameId(kGameId);
    auto tunnelUploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    auto directUploader = std::make_shared<hxproxy::PingTrafficDelayUploader>();
    std::vector<std::pair<uint32_t, uint32_t>> tunnelDone, directDone;

    auto tunnel = std::make_shared<hxproxy::RiotGameDetector>(
        m_io, "hk", server, bytesBuffer("\x17\xfe\xfd league datagram"), 500, 10);
    tunnel->setFrom("no-multi");
    tunnel->setDelayUploader(tunnelUploader);
    tunnel->setDelayCallback([&](uint32_t n, uint32_t avg) { tunnelDone.emplace_back(n, avg); });
    // Only the tunnel detector is paired as the input of a flow; the direct one sends from this
    // namespace straight to the relay.
    pair(tunnel, server);
    auto direct = std::make_shared<hxproxy::RiotGameDirectDetector>(
        m_io, "hk", server, bytesBuffer("\x17\xfe\xfd league datagram"), 500, 10);
    direct->setDelayUploader(directUploader);
    direct->setDelayCallback([&](uint32_t n, uint32_t avg) { directDone.emplace_back(n, avg); });

    tunnel->uploadUdpMessage({}, server);
    direct->start();
    // Each detector reports once, after its 10 probes.
    ASSERT_TRUE(pumpUntil([&] { return !tunnelDone.empty() && !directDone.empty(); }, 15s));
    // The extra 1.5 s shows that neither detector reports a second time.
    pump(1500ms);
    ASSERT_EQ(tunnelDone.size(), 1u);
    ASSERT_EQ(directDone.size(), 1u);
    EXPECT_EQ(tunnelDone[0].first, 10u);
    EXPECT_EQ(directDone[0].first, 10u);
    // The first tunnel probe also waits for the flow's connect reply.
    EXPECT_LE(json::parse(tunnel->getResult())["delay_min"].get<int>(), rtt + 5) << tunnel->getResult();
    // Only the tunnel's average gets the band check, since its minimum alone gets the tighter
    // bound above.
    expectAverage(int(tunnelDone[0].second), rtt, tunnel->getResult());
    expectDelay(json::parse(direct->getResult()), rtt);
    // The direct detector's callback average and its result's delay_avg are the same figure.
    EXPECT_EQ(json::parse(direct->getResult())["delay_avg"].get<uint32_t>(), directDone[0].second);
    EXPECT_EQ(tunnelUploader->getDelays().size(), 10u);
    EXPECT_EQ(directUploader->getDelays().size(), 10u);
    EXPECT_EQ(json::parse(direct->getResult())["from"], "direct");
    tunnel->shutdown();
    direct->stop();
}

TEST_F(DelayNetnsTest, PingerDetectorsReportTheirTargetsAndASilentOne) {
    // An address of the relay's subnet that nobody holds.
    const std::string silent = relay().substr(0, relay().rfind('.')) + ".99";
    auto gateway = std::make_shared<hxproxy::GatewayDelayDetector>();
    // This test starts no relay, so the answers to pings at the relay address come from its
    // namespace's kernel.
    gateway->init(m_io, 200, relay(), {}, "");
    EXPECT_EQ(gateway->getTarget(), relay());
    gateway->start();
    auto publicServer = std::make_shared<hxproxy::PublicDelayDetector>();
    const uint16_t port[] = {443};
    // The detector is given TCP port 443, yet its result reports the ICMP method.
    publicServer->init(m_io, 200, relay(), port, "tcp");
    publicServer->start();
    auto point = std::make_shared<hxproxy::DetectionPointPing>();
    point->init(m_io, 200, silent, {}, "");
    point->setIndex(3);
    std::vector<uint32_t> failures;
    point->setCallback([&](std::shared_ptr<DelayDetector>, const DelayDetector::Event& event) {
        EXPECT_EQ(event.code, 0);
        failures.push_back(1);
    });
    point->start();
    // Two failure events show that the point's failure is reported again after the first while it
    // keeps running.
    ASSERT_TRUE(pumpUntil([&] { return failures.size() >= 2; }, 10s));
    const auto g = json::parse(gateway->getResult());
    EXPECT_EQ(g["ping_dst"], "gateway");
    EXPECT_EQ(g["area"], "local");
    EXPECT_NEAR(g["delay_middle"].get<int>(), 42, 8) << g.dump();
    const auto p = json::parse(publicServer->getResult());
    EXPECT_EQ(p["ping_method"], "icmp");
    EXPECT_EQ(p["ping_dst"], "public");
    const auto d = json::parse(point->getResult());
    EXPECT_EQ(d["index"], 3);
    EXPECT_EQ(d["ping_ip"], silent);
    // A target that never answered reports -1 as its average.
    EXPECT_EQ(d["delay_avg"], -1);
    EXPECT_GE(d["ping_count"].get<int>(), 11);
    gateway->stop();
    publicServer->stop();
    point->stop();
    EXPECT_FALSE(point->isRunning());
    // After stop the result still holds its last figures.
    EXPECT_FALSE(json::parse(publicServer->getResult()).empty());
}

}  // namespace

namespace {

using hxtest::FakeOutput;

// A control session whose ICMP outputs record the echo requests; the test
// answers them.
class EchoControl : public hxproxy::ControlBase {
public:
    void stop() override {}
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return true; }
    std::shared_ptr<hxproxy::OutputTransportBase> createIcmpTransport(EndPointAdapter dst,
                                                                      EndPointAdapter) override {
        // Each ICMP transport asked for gets a fresh fake output. The address and the engine tick
        // at creation are recorded, so tests can count what was created and group it by time.
        auto output = std::make_shared<FakeOutput>(dst);
        outputs.push_back(output);
        created.push_back({dst.getAddressString(), hxproxy::AsioClock::now().time_since_epoch().count()});
        return output;
    }
    // Returns the first output created for `ip`, or null if there is none.
    std::shared_ptr<FakeOutput> outputFor(const std::string& ip) {
        for (auto& o : outputs)
            if (o->getRemoteEndpoint().getAddressString() == ip) return o;
        return nullptr;
    }
    // The output's request sent back, cut or extended, or with another payload.
    static void answer(const std::shared_ptr<FakeOutput>& output, int change = 0, bool otherPayload = false) {
        // ASSERT returns only from answer, so the caller goes on after a missing request.
        ASSERT_FALSE(output->sent.empty());
        std::string bytes = output->sent.back().bytes;
        // ICMP type 8 is an echo request and type 0 an echo reply, so the last request becomes its
        // own reply.
        bytes[0] = 0;
        // Byte 20 lies inside the marker, which starts at byte 8. Swapping 'z' and 'y' changes the
        // payload but keeps its length.
        if (otherPayload) bytes[20] = bytes[20] == 'z' ? 'y' : 'z';
        // One byte cut from the end or one added gives the wrong-length replies that must not
        // select a target.
        if (change < 0) bytes.resize(bytes.size() - 1);
        if (change > 0) bytes.push_back('0');
        output->deliver(bytes);
    }

    struct Created {
        std::string ip;
        int64_t ticks;
    };
    std::vector<std::shared_ptr<FakeOutput>> outputs;
    std::vector<Created> created;
};

// The selection in virtual time inside a namespace of its own, where the
// direct pinger's requests have nowhere to go.
class TargetSelectionTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_ns = &addNamespace();
        // The namespace has no routes out, so probes the selector sends directly go nowhere and
        // every answer has to come through the echo control.
        m_inside.emplace(*m_ns);
        m_loop.emplace();
        m_control = std::make_shared<EchoControl>();
        m_manager = std::make_shared<hxproxy::ControlSessionManager>(kGameId);
        m_manager->addControlSession("hk", m_control);
        // Ticks at the start, so that msSinceStart reads the time since this setup.
        m_start = hxproxy::AsioClock::now().time_since_epoch().count();
    }
    void TearDown() override {
        if (m_selector) m_selector->stop();
        m_selector.reset();
        m_manager.reset();
        m_loop.reset();
        m_inside.reset();
        NetnsTest::TearDown();
    }
    // Each call makes a fresh selector for a UDP server at port 5100. The callback records whether
    // a target was found, its address and when in ms.
    void start(const std::string& ip, const std::string& area = "hk") {
        m_selector = std::make_shared<hxproxy::GameDetectionDstSelector>(m_loop->io, m_manager);
        const EndPointAdapter server(boost::asio::ip::make_address_v4(ip), 5100, 17, "hk", false, false);
        ASSERT_TRUE(m_selector->start(
            server, area, [this](bool ok, std::shared_ptr<EndPointAdapter> target, EndPointAdapter&) {
                results.push_back({ok, target ? target->getAddressString() : "", msSinceStart()});
            }));
    }
    int64_t msSinceStart() const {
        // Ticks to ms, for example 4608 ticks gives 4608 * 1000 / 1024 = 4500 ms.
        return (hxproxy::AsioClock::now().time_since_epoch().count() - m_start) * 1000 / 1024;
    }
    // In steps of 4 ticks, so that each step's timer is re-armed soon after
    // it came due (the reactor looks at the manual clock about once a real
    // millisecond).
    void runMs(int ms) {
        // ms scaled to ticks, for example 6000 ms gives 6144 ticks, walked as 1536 steps of 4.
        for (int64_t t = 0; t < int64_t(ms) * 1024 / 1000; t += 4) {
            hxproxy::AsioClock::advance(hxproxy::TimeType(4));
            // Each step gives the reactor two real 2 ms slices, restarting it first because
            // run_for leaves it stopped.
            for (int i = 0; i < 2; ++i) {
                m_loop->io->restart();
                m_loop->io->run_for(std::chrono::milliseconds(2));
            }
        }
    }

    struct Result {
        bool found;
        std::string ip;
        int64_t ms;
    };
    std::vector<Result> results;
    NetNamespace* m_ns = nullptr;
    std::optional<NetNamespace::Enter> m_inside;
    std::optional<VirtualLoop> m_loop;
    std::shared_ptr<EchoControl> m_control;
    std::shared_ptr<hxproxy::ControlSessionManager> m_manager;
    std::shared_ptr<hxproxy::GameDetectionDstSelector> m_selector;
    int64_t m_start = 0;
};

TEST(SubnetCandidates, TwentyOneAddressesOnePerRunNeverTheServerItself) {
    for (uint32_t seed : {1u, 7u, 123456u}) {
        // The same server under three seeds: the host numbers may vary with the seed, but the run
        // each one falls in may not.
        const auto ips = hxproxy::GameDetectionDstSelector::buildSubnetIps("10.1.2.7", seed);
        ASSERT_EQ(ips.size(), 21u);
        std::vector<int> hosts;
        for (const auto& ip : ips) {
            ASSERT_EQ(ip.rfind("10.1.2.", 0), 0u) << ip;
            hosts.push_back(std::stoi(ip.substr(7)));
        }
        // The ascending list without 7: runs of 12 entries, the last of 13.
        std::vector<int> list;
        for (int n = 1; n <= 254; ++n)
            if (n != 7) list.push_back(n);
        for (size_t i = 0; i < hosts.size(); ++i) {
            // Run i covers list[12i] to list[12i + 11]; the last run, i = 20, covers list[240] to
            // list[252], so 20 * 12 + 13 = 253 hosts in all.
            const size_t first = i * 12, last = i == 20 ? list.size() : first + 12;
            EXPECT_GE(hosts[i], list[first]);
            EXPECT_LE(hosts[i], list[last - 1]);
            EXPECT_NE(hosts[i], 7);
        }
    }
    // An address that does not parse still yields 21 candidates.
    EXPECT_EQ(hxproxy::GameDetectionDstSelector::buildSubnetIps("10.1.2.x", 3).size(), 21u);
}

TEST_F(TargetSelectionTest, NothingAnsweringEndsWithNoTarget4Point5SecondsAfterStart) {
    start("10.1.2.7");
    runMs(6000);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].found);
    EXPECT_TRUE(results[0].ip.empty());
    // 4500 ms after start, with 30 ms of slack.
    EXPECT_NEAR(double(results[0].ms), 4500, 30);
    // The game server first, then batches of 8, 8 and 5 a second apart.
    ASSERT_EQ(m_control->created.size(), 22u);
    EXPECT_EQ(m_control->created[0].ip, "10.1.2.7");
    std::map<int64_t, int> perStep;
    // Outputs from one batch share a creation tick, so counting per tick gives the batch sizes.
    for (size_t i = 1; i < m_control->created.size(); ++i) ++perStep[m_control->created[i].ticks];
    std::vector<int> sizes;
    for (auto& [when, count] : perStep) sizes.push_back(count);
    EXPECT_EQ(sizes, (std::vector<int>{8, 8, 5}));
    for (auto& output : m_control->outputs) {
        ASSERT_EQ(output->sent.size(), 1u);
        const std::string& probe = output->sent[0].bytes;
        // An 8-byte ICMP header followed by the selector's 32-byte marker.
        ASSERT_EQ(probe.size(), 40u);
        EXPECT_EQ(probe[0], 8);
        // Summed over the whole probe, a correctly filled checksum field gives zero.
        EXPECT_EQ(hxproxy::internetChecksum(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()), 0);
        EXPECT_EQ(probe.substr(8), std::string(hxproxy::GameDetectionDstConnectivity::kMarker.data(), 32));
    }
}

TEST_F(TargetSelectionTest, ASubnetAnswerInTheSecondBatchIsDeliveredAtOnce) {
    start("10.1.2.7");
    runMs(2600);  // the second batch went out at 2.5 s
    // After 2600 ms there are 17 outputs: the server's plus two batches of 8.
    ASSERT_EQ(m_control->created.size(), 17u);
    // Entries 1 to 8 are the first batch, so 9 and 10 are the first two of the second.
    const std::string first = m_control->created[9].ip, second = m_control->created[10].ip;
    // Wrong lengths and another payload select nothing.
    EchoControl::answer(m_control->outputFor(first), -1);
    EchoControl::answer(m_control->outputFor(first), +1);
    EchoControl::answer(m_control->outputFor(first), 0, true);
    EXPECT_TRUE(results.empty());
    EchoControl::answer(m_control->outputFor(first));
    EchoControl::answer(m_control->outputFor(second));
    // The first valid answer is delivered at once, and the second one changes nothing.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].found);
    EXPECT_EQ(results[0].ip, first);
    runMs(3000);
    // Later batches and timers bring no second result.
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(TargetSelectionTest, AGameServerAnsweringThroughTheTunnelIsChosenItself) {
    start("10.1.2.7");
    runMs(500);
    // The server answers at 500 ms, yet the result comes only at 1500 ms, and no subnet output is
    // ever made.
    EchoControl::answer(m_control->outputFor("10.1.2.7"));
    runMs(1500);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].found);
    EXPECT_EQ(results[0].ip, "10.1.2.7");
    EXPECT_NEAR(double(results[0].ms), 1500, 30);
    EXPECT_EQ(m_control->created.size(), 1u);
}

TEST_F(TargetSelectionTest, StopDuringTheSubnetPhaseDeliversNothing) {
    start("10.1.2.7");
    runMs(1700);
    // By 1700 ms the first subnet batch has gone out, so the stop lands inside the subnet phase.
    m_selector->stop();
    // Answers arriving after the stop must neither deliver a result nor start a test through the
    // tunnel.
    for (auto& output : m_control->outputs) EchoControl::answer(output);
    runMs(4000);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(m_selector->tunnelTestCount(), 0u);
}

TEST_F(TargetSelectionTest, RefusedStartsCallNothing) {
    m_selector = std::make_shared<hxproxy::GameDetectionDstSelector>(m_loop->io, m_manager);
    const EndPointAdapter server(boost::asio::ip::make_address_v4("10.1.2.7"), 5100, 17, "hk", false, false);
    // An empty area is refused, and so is a null callback below. Neither creates an output, even
    // after 6 s.
    EXPECT_FALSE(
        m_selector->start(server, "", [](bool, std::shared_ptr<EndPointAdapter>, EndPointAdapter&) {}));
    EXPECT_FALSE(m_selector->start(server, "hk", nullptr));
    runMs(6000);
    EXPECT_TRUE(m_control->created.empty());
}

}  // namespace
