// The game detectors on real flows between two namespaces: game servers in
// one, the engine's sessions with their direct outputs in the other.
// Delta Force sees a UDP flow's first datagram as the userspace stack offers
// it; Hearthstone sees what a TCP game server sends down its flow.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <atomic>

#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"
#include "tests/unit/engine/session/localOutputSupport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hxtest::endpointOf;

// The game id under which configureGame installs the detectors and which serverEndpoint stamps on
// every remote; TearDown removes it.
constexpr uint32_t kGame = 78;
// Must equal the destPorts entry in configureGame's document, or the TCP flow would get no
// Hearthstone detector.
constexpr uint16_t kHearthStonePort = 1119;

// What the userspace stack does with a new UDP flow and its first datagram:
// a flow of a game with a Delta Force detector, not to port 53, whose first
// payload matches, has the detector attached to its session.
bool offerNewUdpFlow(hxproxy::Session& session, const hxproxy::EndPointAdapter& remote,
                     const hxproxy::BufferPtr& first) {
    // DNS flows are turned away before any configuration lookup, so port 53 gets no detector even
    // though the configured port list includes 53.
    if (remote.getPort() == 53) return false;
    // The detector is looked up by the remote's game id, which is why serverEndpoint sets it.
    auto detection = hxproxy::ConfigManagerAgg::instance()->getDeltaForceDetectionVO(remote.getGameId());
    // No detector for the game, or a first payload that does not match, leaves the session without
    // one.
    if (!detection || !detection->isGameData(first, std::make_shared<hxproxy::EndPointAdapter>(remote))) {
        return false;
    }
    session.setDeltaForceDetection(detection);
    return true;
}

// Echoes every datagram back to its sender.
class UdpEcho {
public:
    // The socket binds in whatever namespace the thread is in when it is built, and receiving
    // starts at once; echoes flow only while the io_context is run.
    UdpEcho(asio::io_context& io, const udp::endpoint& at) : m_socket(io, at) { receive(); }

private:
    void receive() {
        // Datagrams longer than the 2048-byte buffer are cut to that length.
        m_socket.async_receive_from(asio::buffer(m_data), m_sender, [this](auto error, size_t n) {
            // Any receive error, such as the socket closing, ends the chain for good.
            if (error) return;
            boost::system::error_code ignored;
            // The send is synchronous and finishes before receive() reuses m_sender and m_data; a
            // send error is ignored so the echo loop keeps going.
            m_socket.send_to(asio::buffer(m_data.data(), n), m_sender, 0, ignored);
            receive();
        });
    }
    udp::socket m_socket;
    udp::endpoint m_sender;
    std::array<uint8_t, 2048> m_data{};
};

class GameDetectionNetnsTest : public hxtest::LocalOutputFixture {
protected:
    void SetUp() override {
        LocalOutputFixture::SetUp();
        // A skip here still runs TearDown, with no namespaces ever created.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        // Leftover namespaces from earlier runs are removed before new ones are made.
        hxtest::removeStaleNamespaces();
        // The test writes 1000, 1003 and 1004 into the global tick counter, so the old value is
        // saved here and restored in TearDown.
        m_savedTick = hxproxy::tickTockCounts.load();
        m_client = std::make_unique<hxtest::NetNamespace>(name());
        m_server = std::make_unique<hxtest::NetNamespace>(name());
        // End A of the veth pair goes in the client namespace and end B in the server namespace,
        // on one /24 subnet.
        m_link = {"veth1a", "veth1b", "10.234.1.1", "10.234.1.2"};
        // A single command creates both ends, each already inside its own namespace.
        hxtest::runChecked({"ip", "link", "add", "name", m_link.nameA, "netns", m_client->name(), "type",
                            "veth", "peer", "name", m_link.nameB, "netns", m_server->name()});
        m_client->exec({"ip", "addr", "add", m_link.addrA + "/24", "dev", m_link.nameA});
        m_server->exec({"ip", "addr", "add", m_link.addrB + "/24", "dev", m_link.nameB});
        m_client->exec({"ip", "link", "set", m_link.nameA, "up"});
        m_server->exec({"ip", "link", "set", m_link.nameB, "up"});
        // Direct outputs leave from the client address through the client end of the link, the
        // only path to the server namespace.
        hxproxy::ClientConfigure::instance()->m_localAddress = m_link.addrA;
        hxplatform::netif::setUplinkInterface(m_link.nameA);
        // A failed parse aborts only configureGame, so the test then runs without detectors and
        // its checks fail.
        configureGame();
    }
    void TearDown() override {
        // Sessions are released before the namespaces they use are destroyed.
        for (auto& session : m_sessions) session->release();
        m_sessions.clear();
        // The game configuration is removed so that later tests do not see it.
        hxproxy::ConfigManagerAgg::instance()->removeGame(kGame);
        hxproxy::tickTockCounts.store(m_savedTick);
        m_client.reset();
        m_server.reset();
        LocalOutputFixture::TearDown();
    }

    static std::string name() {
        static std::atomic<int> counter{0};
        // The process id and a counter keep names apart across processes and within one; with
        // process id 1234 the first two names are "hxt-1234-gd0" and "hxt-1234-gd1".
        return "hxt-" + std::to_string(getpid()) + "-gd" + std::to_string(counter++);
    }

    // Delta Force listens on UDP 7000-7100 and 53, with the anchored pattern "^df01" and a close
    // after 3 idle ticks. Hearthstone watches port 1119 with the start rule "aa01" and the game
    // rule "bb02".
    static void configureGame() {
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(kGame) +
            R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
            R"("customProfile":{"hxproxy_game_config":{)"
            R"("DeltaForceDetection":{"proto":"udp","port":"7000-7100,53","pktMatchRule":"^df01",)"
            R"("gameClose":{"interval":3}},)"
            R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"aa01","isGameMatchRule":"bb02",)"
            R"("destPorts":[1119]}}}}})";
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    hxproxy::EndPointAdapter serverEndpoint(uint16_t port, uint8_t protocol) const {
        // The remote is tagged "local" and lies at the server end of the link.
        hxproxy::EndPointAdapter remote = endpointOf(m_link.addrB, port, protocol, "local");
        remote.setGameId(kGame);
        return remote;
    }

    // The report each attached flow is expected to send once, carrying its own port and the server
    // address.
    std::string featureInfo(uint16_t port) const {
        return R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_port":)" + std::to_string(port) +
               R"(,"game_ip":")" + m_link.addrB + R"("}})";
    }

    hxtest::MessageRecorder recorder;
    std::unique_ptr<hxtest::NetNamespace> m_client;
    std::unique_ptr<hxtest::NetNamespace> m_server;
    hxtest::VethPair m_link;
    // Every session a test creates is kept here so that TearDown can release it.
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
    uint64_t m_savedTick = 0;
};

TEST_F(GameDetectionNetnsTest, DeltaForceFlowsReportTheirServerAndTheGameItsIdleCloseOnce) {
    std::vector<std::unique_ptr<UdpEcho>> servers;
    {
        // Sockets stay in the namespace they were created in, so the echo servers keep serving the
        // server end after this scope leaves.
        hxtest::NetNamespace::Enter inServer(*m_server);
        // Port 53 also gets an echo server, so the unattached DNS flow passes the echo wait below.
        for (uint16_t port : {7001, 7002, 7003, 53}) {
            servers.push_back(
                std::make_unique<UdpEcho>(*m_io, udp::endpoint(asio::ip::make_address(m_link.addrB), port)));
        }
    }
    // The rest of the test runs in the client namespace, where the flows' outputs are opened.
    hxtest::NetNamespace::Enter inClient(*m_client);
    // Idle ticks are counted from this known starting point.
    hxproxy::tickTockCounts.store(1000);

    struct Case {
        uint16_t port;
        std::vector<uint8_t> first;
        bool attached;
    } cases[] = {
        {7001, {0xdf, 0x01, 0x00, 0x10}, true},
        {7002, {0xdf, 0x01, 0x77}, true},
        {7003, {0x00, 0xdf, 0x01}, false},      // the pattern is anchored
        {53, {0xdf, 0x01, 0x00, 0x10}, false},  // DNS flows are never offered
    };
    std::vector<Wired<hxproxy::LocalUdp>> flows;
    for (const auto& c : cases) {
        const auto remote = serverEndpoint(c.port, 17);
        // Each flow's session is kept for release at TearDown and stays alive in flows for the
        // aging checks.
        auto flow = udpFlow(remote);
        m_sessions.push_back(flow.session);
        const auto first = hxtest::payloadOf(c.first);
        EXPECT_EQ(offerNewUdpFlow(*flow.session, remote, first), c.attached) << c.port;
        // The first datagram goes out whether or not a detector was attached, and all of its bytes
        // are sent.
        EXPECT_EQ(flow.session->sendToOutput(first, {}), c.first.size());
        // The input's byte count is a running total, hence the >= check.
        ASSERT_TRUE(runUntil([&] { return flow.input->bytes >= c.first.size(); }))
            << "no echo from " << c.port;
        flows.push_back(flow);
    }
    // Only the two attached flows report, each once, in the order they were offered.
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{featureInfo(7001), featureInfo(7002)}));

    // Aging passes: the game is closed only after more than 3 idle ticks,
    // and both of its flows find it closed in one report.
    recorder.clear();
    // At 1003 only 3 ticks have passed since 1000, which is not more than the interval of 3, so
    // nothing closes.
    hxproxy::tickTockCounts.store(1003);
    for (auto& flow : flows) flow.session->isTimeout(1003);
    EXPECT_TRUE(recorder.messages().empty());
    // At 1004, 4 ticks have passed. Two passes over both flows still yield a single close report.
    hxproxy::tickTockCounts.store(1004);
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& flow : flows) flow.session->isTimeout(1004);
    }
    const std::string close = R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_close":true}})";
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{close}));

    // An echo after the close reports nothing more.
    flows[0].session->sendToOutput(hxtest::payloadOf({0xdf, 0x01}), {});
    // 6 bytes is the flow's first 4-byte echo plus this 2-byte one.
    ASSERT_TRUE(runUntil([&] { return flows[0].input->bytes >= 6; }));
    // After the close, the new echo adds no report; only the close message is there.
    EXPECT_EQ(recorder.messages().size(), 1u);
}

TEST_F(GameDetectionNetnsTest, AHearthStoneServerStartsTheGameAndItsClosePacketEndsTheSession) {
    std::unique_ptr<tcp::acceptor> acceptor;
    {
        // The acceptor binds in the server namespace, on the port the detector watches.
        hxtest::NetNamespace::Enter inServer(*m_server);
        acceptor = std::make_unique<tcp::acceptor>(
            *m_io, tcp::endpoint(asio::ip::make_address(m_link.addrB), kHearthStonePort));
    }
    tcp::socket server(*m_io);
    bool accepted = false;
    // The accept completes only while runUntil drives the io_context.
    acceptor->async_accept(server, [&](const boost::system::error_code& error) { accepted = !error; });

    hxtest::NetNamespace::Enter inClient(*m_client);
    // Protocol 6 (TCP) to port 1119, opened from the client namespace, so the session gets a
    // Hearthstone detector.
    auto flow = tcpFlow(serverEndpoint(kHearthStonePort, 6));
    m_sessions.push_back(flow.session);
    flow.input->autoAck = true;
    ASSERT_TRUE(runUntil([&] { return accepted; })) << "the game server saw no connection";

    // A single write holds both "aa01", for the start rule, and "bb02", for the game rule.
    const std::array<uint8_t, 4> startAndGame = {0xaa, 0x01, 0xbb, 0x02};
    asio::write(server, asio::buffer(startAndGame));
    ASSERT_TRUE(runUntil([&] { return flow.input->bytes >= 4; }));
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"GAME_START_EVENT hearth stone start"}));

    // Sets the close rule on the session's detector; it is checked only on data received after
    // this call.
    flow.session->closeByGameMatch("cc03");
    // "01cc04" does not contain "cc03". The running total is 4 + 3 = 7 bytes, and the session
    // stays open.
    const std::array<uint8_t, 3> notClose = {0x01, 0xcc, 0x04};
    asio::write(server, asio::buffer(notClose));
    ASSERT_TRUE(runUntil([&] { return flow.input->bytes >= 7; }));
    EXPECT_FALSE(flow.session->isClosed());

    // This segment contains "cc03", which ends the session.
    const std::array<uint8_t, 3> closePacket = {0x01, 0xcc, 0x03};
    asio::write(server, asio::buffer(closePacket));
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }))
        << "the close packet did not end the session";
    // The input sees the session end exactly once.
    EXPECT_EQ(flow.input->closes, 1);
    // Later segments hold no "aa01", so the start event is still counted once.
    EXPECT_EQ(recorder.count("GAME_START_EVENT"), 1u);
}

}  // namespace
