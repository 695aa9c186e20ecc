// The UDP tunnel end to end: a client namespace whose UDP socket input feeds
// a session and its TunnelUdp, the seeded lossy forwarder, hx-relay in its
// namespace, and a server namespace behind it with dnsmasq and a UDP echo.
// The transport is built as the control session builds it: an option list,
// the token the relay was given and its DNS masquerade port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/session.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/e2e/relay/datagramTunnelFixture.h"
#include "tests/support/udpEchoThread.h"
#include "tests/support/udpSocketInput.h"
#include "tests/support/wait.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// UDP port the relay listens on, at the lossy path's relay-side address.
constexpr uint16_t kRelayPort = 7001;
constexpr uint16_t kMasqPort = 5353;
constexpr uint16_t kEchoPort = 9000;
// Set both on each remote endpoint and in the game configuration that configureGame loads.
constexpr uint32_t kGameId = 3232;
const uint8_t kToken[16] = {0xC1, 0xC2, 0xC3, 0xC4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class UdpTunnelE2eTest : public hxtest::DatagramTunnelTest {
protected:
    void SetUp() override {
        DatagramTunnelTest::SetUp();
        if (IsSkipped()) return;
        // A temporary directory holds socat's input and output files and is removed in TearDown.
        char pattern[] = "/tmp/hx-udp-tunnel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // Turns the manual clock off first so later tests run on real time, then stops the world
        // before the lossy path is dropped.
        hxproxy::AsioClock::setManual(false);
        stopWorld();
        m_path.reset();
        if (!m_dir.empty()) hxtest::runCommand({"rm", "-rf", m_dir});
        DatagramTunnelTest::TearDown();
    }

    // Client, lossy router, relay and server namespaces; dnsmasq and the echo
    // in the server namespace; hx-relay with our token.
    void startWorld(const std::vector<std::string>& rules) {
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_path = hxtest::lossyPath(*m_clientNs, *m_relayNs, rules);
        m_serverLink = link(*m_relayNs, *m_serverNs);

        startDnsmasq();
        m_echo = std::make_unique<hxtest::UdpEchoThread>(*m_serverNs, m_serverLink.addrB, kEchoPort);
        startRelay({"--udp", m_path->relayAddress() + ":" + std::to_string(kRelayPort), "--ack-dns-masq-port",
                    std::to_string(kMasqPort), "--dns-resolver", m_serverLink.addrB + ":53"},
                   kToken);
    }

    // A game whose area the DNS tag names.
    static void configureGame() {
        // Sets game id kGameId and game area "EU"; the dig test expects the masquerade DNS event
        // to carry "EU" as its tag.
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(kGameId) +
            R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
            R"("customProfile":{"hxproxy_config":{"game_area":"EU"}}})";
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    struct Flow {
        std::shared_ptr<hxtest::UdpSocketInput> input;
        std::shared_ptr<hxproxy::TunnelUdp> output;
        std::shared_ptr<hxproxy::Session> session;
        uint16_t port = 0;  // where client programs send
    };

    // Built as the control session builds it; runs inside the client namespace.
    Flow openFlow(const hxproxy::OptionInfo& options, const std::string& destination, uint16_t port,
                  uint16_t masq) {
        Flow flow;
        auto remote = hxproxy::EndPointAdapter(asio::ip::make_address_v4(destination), port, 17, "tunnel",
                                               false, false);
        remote.setGameId(kGameId);
        udp::socket socket(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
        flow.port = socket.local_endpoint().port();
        flow.input = hxtest::UdpSocketInput::create(std::move(socket), remote, "tunnel");
        flow.output =
            std::make_shared<hxproxy::TunnelUdp>(options, remote, tokenWord(kToken), tokenRest(kToken), masq);
        flow.session = joinSession(flow.input, flow.output);
        // The relay is reached through the path's address, so every packet crosses the forwarder
        // and its rules.
        flow.output->init(*m_io, udp::endpoint(asio::ip::make_address(m_path->relayAddress()), kRelayPort));
        flow.input->start();
        return flow;
    }

    // Counters of the first rule (packets towards the relay).
    uint64_t towardsRelay(const char* counter) {
        const auto counters = m_path->counters();
        return counters["rules"].at(0).value(counter, uint64_t(0));
    }
    uint64_t forwarderLost() { return towardsRelay("lost"); }
    uint64_t forwarderMatched() { return towardsRelay("matched"); }

    // socat sends `count` random datagrams of `size` bytes to the flow's
    // local port and writes what comes back: all of it, unchanged.
    void expectSocatEchoesIntact(uint16_t port, size_t size, size_t count, uint64_t seed) {
        std::string data(size * count, '\0');
        std::mt19937_64 random(seed);
        for (auto& c : data) c = char(random());
        std::ofstream(m_dir + "/in", std::ios::binary).write(data.data(), std::streamsize(data.size()));
        const auto result = runClientProgram({"socat", "-b", std::to_string(size), "-t", "3",
                                              "OPEN:" + m_dir + "/in,rdonly!!CREATE:" + m_dir + "/out",
                                              "UDP4:127.0.0.1:" + std::to_string(port)},
                                             std::chrono::seconds(60));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::ifstream out(m_dir + "/out", std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data) << "datagrams changed on the way";
    }

    std::string m_dir;
    std::unique_ptr<hxtest::LossyPath> m_path;
};

TEST_F(UdpTunnelE2eTest, DigIsAnsweredByTheRelaysResolverDirectlyAndThroughTheMasqueradePort) {
    if (!installed("/usr/bin/dig") || !installed("/usr/sbin/dnsmasq"))
        GTEST_SKIP() << "dig or dnsmasq missing";
    startWorld({"@relay", "@client"});
    configureGame();
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    // Port 0 reaches the resolver as port 53; kMasqPort goes through the masquerade port. The
    // relay's events at the end must show "53" and then "masquerade".
    for (const uint16_t masq : {uint16_t(0), kMasqPort}) {
        SCOPED_TRACE(masq);
        hxproxy::OptionInfo options;
        options.addMtu(1200);
        options.addEndPointType("tunnel");
        Flow flow = openFlow(options, "192.0.2.53", 53, masq);
        // No dig query is sent until the relay's session reply is in.
        ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";

        // The big answer is larger than the flow's MTU: it comes back in fragments.
        const auto result =
            runClientProgram({"dig", "@127.0.0.1", "-p", std::to_string(flow.port), "+bufsize=4096",
                              "+ignore", "+time=10", "+tries=1", "big.test", "TXT"},
                             std::chrono::seconds(60));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.find("flags: qr aa tc"), std::string::npos) << "truncated answer";
        for (const auto& record : m_records)
            EXPECT_NE(result.output.find(record), std::string::npos) << record;
        EXPECT_EQ(flow.input->datagramsSent(), 1u);
        flow.session->close();
    }
    const auto dns = m_relay->log().events("udp_dns");
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(dns[0]["via"], "53");
    EXPECT_EQ(dns[1]["via"], "masquerade");
    // The tag comes from the game area "EU" that configureGame set.
    EXPECT_EQ(dns[1]["tag"], "EU");
    EXPECT_TRUE(m_relay->log().waitFor("udp_close")) << "no close signal reached the relay";
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

TEST_F(UdpTunnelE2eTest, SocatDatagramsOfThreeThousandBytesComeBackIntactMaskedAtMtu1200) {
    if (!installed("/usr/bin/socat")) GTEST_SKIP() << "socat missing";
    startWorld({"@relay", "@client"});
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    options.addEndPointType("tunnel");
    options.addUdpFlag();
    // A session tag together with the UDP flag; the relay reports the flow as masked at MTU 1200.
    options.addUdpSessionTag(0x0123456789ABCDEFull);
    Flow flow = openFlow(options, m_serverLink.addrB, kEchoPort, kMasqPort);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";

    // Each 3000-byte datagram is larger than the MTU of 1200, so every one must be split and put
    // back together.
    constexpr size_t kDatagram = 3000, kCount = 20;
    expectSocatEchoesIntact(flow.port, kDatagram, kCount, 32);
    // The input must have received exactly the 20 datagrams socat sent.
    EXPECT_EQ(flow.input->datagramsReceived(), kCount);

    const auto session = m_relay->log().waitFor("udp_session");
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["mtu"], 1200);
    EXPECT_EQ((*session)["masked"], true);
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

// Option 11: the session reply still comes raw, then the datagrams run
// through KCP both ways, masked inside it, long ones split by KCP rather
// than by the data header; the close signal reaches the relay the same way.
TEST_F(UdpTunnelE2eTest, KcpFlowCarriesDatagramsBothWaysThroughTheRelay) {
    if (!installed("/usr/bin/socat")) GTEST_SKIP() << "socat missing";
    startWorld({"@relay", "@client"});
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    hxproxy::OptionInfo options;
    options.addMtu(1200);
    options.addEndPointType("tunnel");
    options.addKcpFlag(1);
    options.addUdpSessionTag(0x0123456789ABCDEFull);
    // Masquerade port 0: the flow goes straight to the echo.
    Flow flow = openFlow(options, m_serverLink.addrB, kEchoPort, 0);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";

    constexpr size_t kDatagram = 3000, kCount = 20;
    // The seed grows with each conversation, so the two socat runs send different data.
    uint64_t seed = 11;
    const auto echoedIntact = [&](const char* when) {
        SCOPED_TRACE(when);
        expectSocatEchoesIntact(flow.port, kDatagram, kCount, seed++);
    };
    echoedIntact("first conversation");
    EXPECT_EQ(flow.input->datagramsReceived(), kCount);
    // A fresh socket starts a fresh conversation on both sides.
    flow.output->switchBasicFlow(false);
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply after the switch";
    echoedIntact("after a switch");
    EXPECT_EQ(flow.input->datagramsReceived(), 2 * kCount);

    flow.session->close();
    const auto closed = m_relay->log().waitFor("udp_close");
    ASSERT_TRUE(closed) << "no close signal reached the relay";
    EXPECT_EQ((*closed)["reason"], "close signal");
    // All 40 payloads must be counted as datagrams, and KCP segments are checked separately.
    EXPECT_EQ((*closed)["datagrams_in"], 2 * kCount) << "payloads reached the relay outside KCP";
    // A 3000-byte datagram needs at least three segments at MTU 1200 (3000 / 1200 rounds up to 3),
    // so the first conversation alone gives 60.
    EXPECT_GE((*closed)["kcp_segments_in"].get<uint64_t>(), 3 * kCount);
    const auto sessions = m_relay->log().events("udp_session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["kcp"], true);
    // The second udp_session must record the flow it moved from.
    EXPECT_TRUE(sessions[1].contains("moved_from")) << "the switch made a new flow";
    EXPECT_TRUE(m_relay->log().events("malformed").empty());
}

TEST_F(UdpTunnelE2eTest, LostHeadersAreRepeatedEverySecondUntilTheReply) {
    // Seed 28 at loss 0.5 drops the first two packets towards the relay and
    // lets the third through.
    startWorld({"@relay,loss=0.5,seed=28"});
    hxtest::NetNamespace::Enter inClient(*m_clientNs);
    // Under the manual clock, resends happen only when the test advances AsioClock.
    hxproxy::AsioClock::setManual(true);
    Flow flow = openFlow({}, m_serverLink.addrB, kEchoPort, 0);
    // The first header has gone out and been dropped.
    ASSERT_TRUE(runUntil([&] { return forwarderMatched() == 1; }));
    auto payload = hxproxy::BufferAllocated::create(1024, 0);
    payload->init_headroom(512);
    payload->write(reinterpret_cast<const uint8_t*>("early"), 5);
    // A send before the session reply must return 0; no payload is sent yet.
    EXPECT_EQ(flow.output->send(payload, {}), 0u) << "a payload left before the reply";

    for (uint64_t sent = 2; sent <= 3; ++sent) {
        // Stops 16 ticks short of the resend interval, so no header may go out yet. The next 16
        // ticks complete it: sent = 2 is the second header, which is lost, and sent = 3 the third,
        // which gets through.
        hxproxy::AsioClock::advance(hxproxy::TimeType(hxproxy::TunnelUdp::kHeaderResendTicks - 16));
        runUntil([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(forwarderMatched(), sent - 1) << "a header before its second";
        hxproxy::AsioClock::advance(hxproxy::TimeType(16));
        ASSERT_TRUE(runUntil([&] { return forwarderMatched() == sent; })) << "header " << sent;
    }
    ASSERT_TRUE(runUntil([&] { return flow.output->isAccepted(); })) << "no session reply";
    EXPECT_EQ(forwarderLost(), 2u);
    // Four more intervals after the reply must not produce any further header.
    hxproxy::AsioClock::advance(hxproxy::TimeType(4 * hxproxy::TunnelUdp::kHeaderResendTicks));
    runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(forwarderMatched(), 3u) << "a header after the reply";
    // The repeated headers must lead the relay to open one session, not several.
    EXPECT_EQ(m_relay->log().events("udp_session").size(), 1u);
}

}  // namespace
