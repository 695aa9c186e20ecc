// Real programs through the local outputs between two namespaces joined by
// a veth pair: curl through the TCP socket input and LocalTcp fetches a big
// file from an HTTP server, dig through the UDP socket input and LocalUdp
// asks dnsmasq. The client side binds to its own veth address and device,
// as the engine binds to the machine's address and uplink.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/loopedProgram.h"
#include "tests/support/netns.h"
#include "tests/support/tcpProbe.h"
#include "tests/support/tcpSocketInput.h"
#include "tests/support/udpSocketInput.h"
#include "tests/unit/engine/session/localOutputSupport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hxtest::endpointOf;

// True when the path exists and this process may execute it; tests use it to skip, not fail, when
// a tool is absent from the machine.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// Two namespaces joined by one veth pair: the engine side and the client programs run in the
// client namespace, the servers in the server namespace, and a scratch directory under /tmp holds
// the served and fetched files.
class LocalOutputNetnsTest : public hxtest::LocalOutputFixture {
protected:
    void SetUp() override {
        LocalOutputFixture::SetUp();
        // Skipping in SetUp still runs TearDown, so TearDown must cope with null namespaces and an
        // empty m_dir.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        hxtest::removeStaleNamespaces();
        m_client = std::make_unique<hxtest::NetNamespace>(name());
        m_server = std::make_unique<hxtest::NetNamespace>(name());
        m_link = link(*m_client, *m_server);
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's
        // path.
        char pattern[] = "/tmp/hx_local_output.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // Background programs run inside the server namespace, so they are stopped before the
        // namespaces are removed.
        m_programs.clear();
        m_client.reset();
        m_server.reset();
        // m_dir stays empty when SetUp skipped or failed before mkdtemp, and nothing is removed
        // then.
        if (!m_dir.empty()) hxtest::runCommand({"rm", "-rf", m_dir});
        LocalOutputFixture::TearDown();
    }

    // Unique per process and call: for pid 4100 the first two names are "hxt-4100-lo0" and
    // "hxt-4100-lo1"; the atomic counter keeps concurrent calls distinct.
    static std::string name() {
        static std::atomic<int> counter{0};
        return "hxt-" + std::to_string(getpid()) + "-lo" + std::to_string(counter++);
    }
    static hxtest::VethPair link(const hxtest::NetNamespace& a, const hxtest::NetNamespace& b) {
        hxtest::VethPair pair{"veth1a", "veth1b", "10.234.1.1", "10.234.1.2"};
        hxtest::runChecked({"ip", "link", "add", "name", pair.nameA, "netns", a.name(), "type", "veth",
                            "peer", "name", pair.nameB, "netns", b.name()});
        a.exec({"ip", "addr", "add", pair.addrA + "/24", "dev", pair.nameA});
        b.exec({"ip", "addr", "add", pair.addrB + "/24", "dev", pair.nameB});
        a.exec({"ip", "link", "set", pair.nameA, "up"});
        b.exec({"ip", "link", "set", pair.nameB, "up"});
        return pair;
    }

    // Prefixes the command with "ip netns exec" so it runs in the server namespace; m_programs
    // keeps it alive until TearDown.
    void startInServer(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_server->name()});
        m_programs.push_back(std::make_unique<hxtest::Background>(argv));
    }

    // Runs a client program in the client namespace on its own thread while
    // this thread runs the engine loop.
    hxtest::CommandResult runClientProgram(std::vector<std::string> argv, std::chrono::seconds limit) {
        return hxtest::runProgramWhileLooping(*m_io, m_client->name(), std::move(argv), limit);
    }

    // A TCP server in the server namespace accepts connections (bounded).
    bool waitForTcp(const std::string& address, uint16_t port) { return hxtest::waitForTcp(address, port); }


    std::unique_ptr<hxtest::NetNamespace> m_client;
    std::unique_ptr<hxtest::NetNamespace> m_server;
    hxtest::VethPair m_link;
    std::string m_dir;
    std::vector<std::unique_ptr<hxtest::Background>> m_programs;
};

TEST_F(LocalOutputNetnsTest, CurlFetchesFiftyMebibytesThroughLocalTcp) {
    if (!installed("/usr/bin/curl") || !installed("/usr/bin/python3"))
        GTEST_SKIP() << "curl or python3 missing";
    constexpr size_t kSize = 50 * 1024 * 1024;
    {
        // Fills the whole 50 MiB with 8-byte words from a fixed seed, so every run serves the same
        // content; 50 MiB is a multiple of 8, so no tail stays zero.
        std::string data(kSize, '\0');
        std::mt19937_64 random(28);
        for (size_t i = 0; i + 8 <= kSize; i += 8) {
            const uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
        // The enclosing block frees the 50 MiB buffer before the transfer begins.
        std::ofstream(m_dir + "/big.bin", std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(kSize));
    }
    startInServer(
        {"/usr/bin/python3", "-m", "http.server", "--bind", m_link.addrB, "--directory", m_dir, "8080"});
    // LocalTcp binds to the client veth address and device; the `bound` entries checked at the end
    // prove it.
    hxproxy::ClientConfigure::instance()->m_localAddress = m_link.addrA;
    hxplatform::netif::setUplinkInterface(m_link.nameA);

    // Everything below, including the acceptor, the readiness probe and the LocalTcp connect,
    // happens in the client namespace.
    hxtest::NetNamespace::Enter inClient(*m_client);
    ASSERT_TRUE(waitForTcp(m_link.addrB, 8080)) << "the HTTP server did not come up";

    tcp::acceptor acceptor(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::shared_ptr<hxproxy::Session>> sessions;
    std::vector<std::string> bound;
    // Re-arms itself after each accepted connection, so curl may open several; the chain ends on
    // an accept error. The captured locals outlive it because the loop only runs inside
    // runClientProgram.
    std::function<void()> acceptNext = [&] {
        acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
            if (error) return;
            // Each accepted connection is sent to the server's 8080 whatever curl addressed; 6 is
            // the TCP protocol number.
            const auto remote = endpointOf(m_link.addrB, 8080, 6, "local");
            auto input = hxtest::TcpSocketInput::create(std::move(socket), "local");
            auto output = std::make_shared<hxproxy::LocalTcp>(remote);
            output->connect(*m_io, remote);
            // Records the output's endpoint text and the device its socket is bound to, just after
            // connect.
            bound.push_back(output->toString() + " dev " +
                            hxplatform::netif::boundInterface(output->getNativeHandle()));
            // The session and both ends learn of each other before input->start(), so no data
            // arrives before the wiring is complete.
            auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
            input->setSession(session);
            output->setSession(session);
            input->start();
            sessions.push_back(session);
            acceptNext();
        });
    };
    acceptNext();

    const std::string out = m_dir + "/fetched.bin";
    // curl's own 170-second limit is below the 180-second one, so a slow transfer shows up as
    // curl's error in result.output.
    const auto result = runClientProgram(
        {"curl", "-sS", "--max-time", "170", "-o", out,
         "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/big.bin"},
        std::chrono::seconds(180));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (auto& session : sessions) session->close();

    // sha256sum prints each digest (64 hex characters) at the start of its line; finding the first
    // digest again after offset 64 means both files hash the same.
    const std::string sums = hxtest::runChecked({"sha256sum", m_dir + "/big.bin", out});
    const auto firstSum = sums.substr(0, 64);
    EXPECT_EQ(sums.find(firstSum, 64) != std::string::npos, true) << sums;
    EXPECT_EQ(std::filesystem::file_size(out), kSize);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].rfind("tcp:" + m_link.addrA + "|", 0), 0u) << bound[0];
    EXPECT_NE(bound[0].find(" dev " + m_link.nameA), std::string::npos) << bound[0];
}

struct DnsCase {
    const char* name;
    uint32_t mode;
    const char* destination;  // where the query is addressed
    const char* dnsServer;    // the configured DNS server
};

class DigThroughLocalUdp : public LocalOutputNetnsTest, public ::testing::WithParamInterface<DnsCase> {};

// dnsmasq listens on two addresses; a query that reaches it gets answers,
// among them one larger than any Ethernet frame.
TEST_P(DigThroughLocalUdp, GetsDnsmasqsAnswersIntact) {
    if (!installed("/usr/bin/dig") || !installed("/usr/sbin/dnsmasq"))
        GTEST_SKIP() << "dig or dnsmasq missing";
    const DnsCase& param = GetParam();
    const std::string second = "10.234.1.3";
    m_server->exec({"ip", "addr", "add", second + "/24", "dev", m_link.nameB});

    std::vector<std::string> dnsmasq = {"dnsmasq",
                                        "-k",
                                        "-C",
                                        "/dev/null",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--bind-interfaces",
                                        "--listen-address=" + m_link.addrB,
                                        "--listen-address=" + second,
                                        "--pid-file=",
                                        "--edns-packet-max=4096",
                                        "--txt-record=small.test,hello"};
    std::vector<std::string> records;
    // 40 TXT records of about 70 characters each give an answer of roughly 2.8 KB, above a
    // 1500-byte frame but within dnsmasq's 4096-byte EDNS limit.
    for (int i = 0; i < 40; ++i) {
        records.push_back("record-" + std::to_string(i) + "-" +
                          std::string(60, static_cast<char>('a' + i % 26)));
        dnsmasq.push_back("--txt-record=big.test," + records.back());
    }
    startInServer(dnsmasq);

    const uint32_t gameId = 4242;
    configureGameMode(gameId, param.mode);
    hxproxy::ClientConfigure::instance()->m_localAddress = m_link.addrA;
    hxplatform::netif::setUplinkInterface(m_link.nameA);
    hxtest::NetNamespace::Enter inClient(*m_client);

    // dnsmasq is up once it answers directly (bounded).
    bool up = false;
    // Up to 40 direct queries with a one-second timeout bound the wait for dnsmasq.
    for (int attempt = 0; attempt < 40 && !up; ++attempt) {
        up = hxtest::runCommand(
                 {"dig", "@" + m_link.addrB, "+time=1", "+tries=1", "+short", "small.test", "TXT"})
                 .output.find("hello") != std::string::npos;
    }
    ASSERT_TRUE(up) << "dnsmasq did not come up";

    // 17 is the UDP protocol number; the game id links the endpoint to the mode configured above.
    auto remote = endpointOf(param.destination, 53, 17, "local");
    remote.setGameId(gameId);
    // The port is read before the socket is moved into the input, as dig must be pointed at it.
    udp::socket socket(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = socket.local_endpoint().port();
    auto input = hxtest::UdpSocketInput::create(std::move(socket), remote, "local");
    auto output = std::make_shared<hxproxy::LocalUdp>(remote);
    output->init(*m_io, remote, param.dnsServer);
    EXPECT_EQ(hxplatform::netif::boundInterface(output->getNativeHandle()), m_link.nameA);
    auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
    input->setSession(session);
    output->setSession(session);
    input->start();

    // +bufsize=4096 lets the large answer arrive over UDP, and +ignore stops dig retrying over
    // TCP, so a truncated reply stays visible.
    const auto result = runClientProgram({"dig", "@127.0.0.1", "-p", std::to_string(port), "+bufsize=4096",
                                          "+ignore", "+time=10", "+tries=1", "big.test", "TXT"},
                                         std::chrono::seconds(60));
    session->close();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("flags: qr aa tc"), std::string::npos) << "truncated answer";
    for (const auto& record : records) EXPECT_NE(result.output.find(record), std::string::npos) << record;
    const size_t sizeAt = result.output.find("MSG SIZE  rcvd: ");
    ASSERT_NE(sizeAt, std::string::npos) << result.output;
    // 16 is the length of "MSG SIZE  rcvd: ", so stoi reads the received size that follows it.
    EXPECT_GT(std::stoi(result.output.substr(sizeAt + 16)), 1500);
    // The whole answer must reach dig as exactly one datagram.
    EXPECT_EQ(input->datagramsSent(), 1u);
}

// Each test is named after its DnsCase's name field.
INSTANTIATE_TEST_SUITE_P(
    Modes, DigThroughLocalUdp,
    ::testing::Values(DnsCase{"ModeTenAsksTheDnsServer", 10, "10.234.1.9", "10.234.1.3"},
                      DnsCase{"ModeThirteenAsksTheDnsServer", 13, "10.234.1.9", "10.234.1.3"},
                      DnsCase{"OtherModesKeepTheDestination", 8, "10.234.1.2", "10.234.1.77"},
                      DnsCase{"NoDnsServerKeepsTheDestination", 10, "10.234.1.2", ""}),
    [](const ::testing::TestParamInfo<DnsCase>& info) { return std::string(info.param.name); });

}  // namespace
