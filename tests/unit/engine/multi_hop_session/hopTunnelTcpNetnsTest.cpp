// HopTunnelTcp through hx-relay between three namespaces: curl fetches a
// file over HTTP through the TCP socket input and the tunnel (plain and TLS,
// with and without a session tag), and the end reasons of a refusing relay,
// a closed destination and a relay port nobody listens on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/multi_hop_session/hopTunnelTcp.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/loopedProgram.h"
#include "tests/unit/engine/multi_hop_session/hopTunnelTcpSupport.h"
#include "tests/unit/engine/session/fakeTransports.h"
#include "tests/unit/engine/session/streamTestSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hxproxy::HopTunnelTcp;

// True only when the path exists and this process may execute it; the curl test uses it to skip
// rather than fail on hosts without curl or python3.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// Builds three namespaces (client, relay, server) joined by a client-relay link and a relay-server
// link, with hx-relay started in the relay namespace. Tunnels run in this process inside the
// client namespace, and their destination is the server end of the relay-server link.
class HopTunnelTcpNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // When the base fixture has skipped the test, nothing below runs; m_dir stays empty and
        // m_net.relay unset, so TearDown does no extra cleanup.
        if (IsSkipped()) return;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        // The local address and the uplink interface are process-wide settings shared with other
        // tests. The address is saved here and restored in TearDown.
        m_savedAddress = settings->m_localAddress;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
        m_net.client = &addNamespace();
        m_net.relayNs = &addNamespace();
        m_net.server = &addNamespace();
        m_net.toRelay = link(*m_net.client, *m_net.relayNs);
        m_net.toServer = link(*m_net.relayNs, *m_net.server);
        // The relay starts only after both links exist. Its listening endpoints are later read
        // through m_net.relayEndpoint.
        m_net.startRelay(HX_RELAY_PATH);
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. A null
        // return fails setup before m_dir is set, which leaves TearDown's rm skipped.
        char pattern[] = "/tmp/hx_hop_tcp.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_io = boost::make_shared<asio::io_context>();
        setServerNames({kTunnelCertName});
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }
    void TearDown() override {
        // Background programs such as the HTTP server are dropped first. The relay is then
        // stopped, and it must exit with 0; its output is printed if it does not.
        m_programs.clear();
        if (m_net.relay) {
            EXPECT_EQ(m_net.relay->stop(), 0) << m_net.relay->output();
        }
        m_net.relay.reset();
        if (!m_dir.empty()) runCommand({"rm", "-rf", m_dir});
        hxproxy::ClientConfigure::instance()->m_localAddress = m_savedAddress;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        NetnsTest::TearDown();
    }

    // Prefixes argv with "ip netns exec <server>" so the program runs in the server namespace. The
    // Background object stays in m_programs until TearDown.
    void startInServer(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_net.server->name()});
        m_programs.push_back(std::make_unique<Background>(argv));
    }

    bool waitForServer(uint16_t port) { return m_net.serverAccepts({port}); }


    // Runs argv in the client namespace while m_io is driven, so this process's acceptor and
    // tunnels can serve the child (curl) while waiting on it.
    CommandResult runClientProgram(std::vector<std::string> argv, std::chrono::seconds limit) {
        return hxtest::runProgramWhileLooping(*m_io, m_net.client->name(), std::move(argv), limit);
    }

    // Keeps the fake input, tunnel and session alive together for a flow that has no real client
    // socket, until the test releases the session.
    struct Probe {
        std::shared_ptr<FakeInput> input;
        std::shared_ptr<HopTunnelTcp> tunnel;
        std::shared_ptr<hxproxy::Session> session;
    };
    // Each side gets its session before initHop starts the relay connection. The destination is
    // the server end of the relay-server link at the given port.
    Probe probe(const HopVariant& variant, uint16_t port, const tcp::endpoint& relay) {
        Probe p;
        p.input = std::make_shared<FakeInput>("tunnel");
        p.tunnel = newHop(variant, m_net.toServer.addrB, port);
        p.session = std::make_shared<hxproxy::Session>(m_io, p.input, p.tunnel);
        p.input->setSession(p.session);
        p.tunnel->setSession(p.session);
        initHop(*p.tunnel, *m_io, variant.tls, relay);
        return p;
    }

    TrustAnchor m_anchor{TestCertificates::perRun().caFile()};
    TunnelNetwork m_net;
    std::string m_dir;
    boost::shared_ptr<asio::io_context> m_io;
    std::vector<std::unique_ptr<Background>> m_programs;
    std::string m_savedAddress;
};

// The order matters: the relay-log checks at the end of the curl test index events as 0 plain, 1
// plain tagged, 2 tls, 3 tls tagged.
const HopVariant kVariants[] = {
    {"plain", false, false},
    {"plain tagged", false, true},
    {"tls", true, false},
    {"tls tagged", true, true},
};

TEST_F(HopTunnelTcpNetnsTest, CurlFetchesOneMebibyteThroughEachVariant) {
    if (!installed("/usr/bin/curl") || !installed("/usr/bin/python3"))
        GTEST_SKIP() << "curl or python3 missing";
    // 1 MiB is 1048576 bytes, a multiple of 8, so the 8-byte fill loop below writes every byte.
    constexpr size_t kSize = 1024 * 1024;
    {
        std::string data(kSize, '\0');
        // A fixed seed gives the same file on every run. Each draw fills 8 bytes.
        std::mt19937_64 random(63);
        for (size_t i = 0; i + 8 <= kSize; i += 8) {
            const uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
        std::ofstream(m_dir + "/file.bin", std::ios::binary).write(data.data(), std::streamsize(kSize));
    }
    // The first 64 characters of sha256sum's output are the hex digest; the file name after it is
    // dropped.
    const std::string expected = runChecked({"sha256sum", m_dir + "/file.bin"}).substr(0, 64);
    startInServer({"/usr/bin/python3", "-m", "http.server", "--bind", m_net.toServer.addrB, "--directory",
                   m_dir, "8080"});
    ASSERT_TRUE(waitForServer(8080)) << "the HTTP server did not come up";

    NetNamespace::Enter inClient(*m_net.client);
    for (const auto& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        // A fresh acceptor per variant on an ephemeral port, so tunnels() holds only this
        // variant's connection.
        HopAcceptor acceptor(m_io, variant, m_net.toServer.addrB, 8080, m_net.relayEndpoint(variant.tls));
        const std::string out = m_dir + "/fetched.bin";
        const auto result =
            runClientProgram({"curl", "-sS", "--max-time", "100", "-o", out,
                              "http://127.0.0.1:" + std::to_string(acceptor.port()) + "/file.bin"},
                             std::chrono::seconds(110));
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(runChecked({"sha256sum", out}).substr(0, 64), expected);
        // curl opens one connection for the single fetch, so exactly one tunnel is expected.
        ASSERT_EQ(acceptor.tunnels().size(), 1u);
        const auto& tunnel = acceptor.tunnels()[0];
        EXPECT_EQ(tunnel->isScrambled(), variant.tagged);
        EXPECT_EQ(tunnel->isTlsMode(), variant.tls);
        EXPECT_EQ(tunnel->getCloseReason(), 0u);
        // The wire carried other bytes than the file: every one passed the scrambler.
        if (variant.tagged) {
            EXPECT_GT(tunnel->getRecvPosition(), uint32_t(kSize));
        } else {
            // Untagged flows do not scramble, and their receive position stays 0.
            EXPECT_EQ(tunnel->getRecvPosition(), 0u);
        }
        // Ends this variant's session before the next one starts, so the relay logs the connects
        // one per variant in kVariants order.
        acceptor.closeAll();
        std::filesystem::remove(out);
    }
    const auto connects = m_net.relay->log().events("hop_tcp_connect");
    ASSERT_EQ(connects.size(), 4u);
    const std::string tagHex = "efcdab8967452301";
    // A plain flow sends its connect frame as type 7, and a TLS flow (index 2) as type 1. These
    // are the same two types hopTunnelTcpTest accepts in replies.
    EXPECT_EQ(connects[0]["type"], 7);
    // Untagged flows log an empty session tag; both tagged variants log the same tag in hex.
    EXPECT_EQ(connects[0]["session_tag"], "");
    EXPECT_EQ(connects[1]["session_tag"], tagHex);
    EXPECT_EQ(connects[2]["type"], 1);
    EXPECT_EQ(connects[3]["session_tag"], tagHex);
    const auto opened = m_net.relay->log().events("hop_tcp_open");
    ASSERT_EQ(opened.size(), 4u);
    // On open, the relay's scrambled flag follows the variant's tagged flag.
    EXPECT_EQ(opened[0]["scrambled"], false);
    EXPECT_EQ(opened[1]["scrambled"], true);
    EXPECT_EQ(opened[3]["scrambled"], true);
}

TEST_F(HopTunnelTcpNetnsTest, EndReasons) {
    NetNamespace::Enter inClient(*m_net.client);
    const tcp::endpoint plainRelay = m_net.relayEndpoint(false);
    // Same relay address, but on port 7999, where the "relay port closed" case expects no
    // listener.
    const tcp::endpoint nobody(plainRelay.address(), 7999);
    struct Case {
        const char* name;
        HopVariant variant;
        uint16_t port;
        tcp::endpoint relay;
        bool refuse;
        uint32_t reason;
    };
    const Case cases[] = {
        {"relay refuses", {"plain", false, false}, 8080, plainRelay, true, HopTunnelTcp::kEndHandshakeFailed},
        {"relay refuses over tls",
         {"tls", true, false},
         8080,
         m_net.relayEndpoint(true),
         true,
         HopTunnelTcp::kEndHandshakeFailed},
        {"destination port closed",
         {"plain", false, true},
         9,
         plainRelay,
         false,
         HopTunnelTcp::kEndDestinationFailed},
        {"destination port closed over tls",
         {"tls", true, false},
         9,
         m_net.relayEndpoint(true),
         false,
         HopTunnelTcp::kEndDestinationFailed},
        {"relay port closed", {"plain", false, false}, 8080, nobody, false, HopTunnelTcp::kEndConnectFailed},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The refuse flag is set on every iteration, so a refusing case does not carry over to the
        // cases after it.
        EXPECT_EQ(m_net.relay->command({{"command", "hop-tcp-refuse"}, {"on", tc.refuse}})["ok"], true);
        Probe p = probe(tc.variant, tc.port, tc.relay);
        // Every case must end the session before any acknowledgement, delivering nothing to the
        // input.
        ASSERT_TRUE(runUntil(*m_io, [&] { return p.session->isClosed(); }));
        EXPECT_EQ(p.tunnel->getCloseReason(), tc.reason);
        EXPECT_FALSE(p.tunnel->isAcked());
        EXPECT_TRUE(p.input->delivered.empty());
        // Releases the session so the next probe starts from a fresh flow.
        p.session->release();
    }
    // Only the two cases with refuse set should reach the relay's refusal path; the port-7999 case
    // never connects.
    EXPECT_EQ(m_net.relay->log().events("hop_tcp_refused").size(), 2u);

    // A connect frame whose payload is no DataOption closes the stream.
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(plainRelay);
    // Bytes laid out as a hop frame (same leading bytes and 6-byte header as the frames in
    // hopTunnelTcpTest) whose payload is not a serialized DataOption.
    const uint8_t garbage[] = {0x00, 0xAE, 0xDB, 0x01, 0x00, 0x02, 0xFF, 0xFF};
    asio::write(raw, asio::buffer(garbage));
    EXPECT_TRUE(m_net.relay->log().waitFor("malformed", {{"reason", "connect frame without a DataOption"}}));
}

}  // namespace
}  // namespace hxtest
