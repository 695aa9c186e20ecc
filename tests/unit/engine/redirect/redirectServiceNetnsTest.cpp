// The redirect service end to end in a client namespace: nft output rules
// for another user's sockets steer TCP to a test server and DNS to
// 192.0.2.53 onto the service's listeners; curl, dig and a two-query
// program run as that user, the engine's own sockets pass. Outputs:
// LocalTcp and LocalUdp ("local"), TunnelTcp and TunnelUdp through hx-relay
// ("tunnel").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/redirect/redirectManager.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The HTTP server's port, and the only TCP destination port the nft rule steers.
constexpr uint16_t kHttpPort = 8080;
// Both redirect listeners use this loopback port: SetUp gives it to the settings, both nft rules
// redirect to it, and the last test binds its UDP side first to keep the UDP listener from
// starting.
constexpr uint16_t kRedirectPort = 40053;
constexpr uint16_t kRelayUdpPort = 7002;
// Passed both to each TunnelUdp and to hx-relay's --ack-dns-masq-port, so the two sides agree on
// it.
constexpr uint16_t kMasqPort = 5353;
// The uid and gid that setpriv gives the programs and that the nft rules match with skuid; the
// engine runs under the test's own uid, so its sockets are not matched.
constexpr char kUser[] = "65534";
// A documentation-range address with no server behind it, so a DNS answer can only come through
// the redirect.
constexpr char kDnsServer[] = "192.0.2.53";
// The two answers differ so each DNS check shows which resolver replied: the in-namespace
// LocalResolver or the relay's --dns-record.
constexpr char kLocalAnswer[] = "203.0.113.9";
constexpr char kRelayAnswer[] = "203.0.113.7";

bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Outputs by tag: "local" leaves directly, anything else through the relay.
class ServiceHub : public hxproxy::IntermediaryBase {
public:
    ServiceHub(boost::shared_ptr<asio::io_context> io, asio::ip::tcp::endpoint relayTcp,
               asio::ip::udp::endpoint relayUdp)
        : m_io(std::move(io)), m_relayTcp(relayTcp), m_relayUdp(relayUdp) {}

    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    // The endpoint type tag picks the output. Any tag other than "local" goes to the relay, so the
    // blocked-connection test's tcpFlows of 0 shows the manager never calls here for "block".
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter dst,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        const bool local = dst.getEndPointType() == "local";
        if (dst.getProtocol() == hxproxy::EndPointAdapter::kProtocolTcp) {
            // Counted before the branch, so the count covers local and tunneled flows alike.
            ++tcpFlows;
            if (local) {
                auto output = std::make_shared<hxproxy::LocalTcp>(dst);
                output->connect(*m_io, dst);
                return output;
            }
            auto tunnel = makeTunnel({"plain", false, false}, dst);
            tunnel->init(*m_io, m_relayTcp);
            return tunnel;
        }
        ++udpFlows;
        if (local) {
            auto output = std::make_shared<hxproxy::LocalUdp>(dst);
            output->init(*m_io, dst, "");
            return output;
        }
        // The relay's token is split: its first four bytes, copied in host byte order, become the
        // 32-bit head, and the remaining bytes go into a separate buffer.
        hxproxy::OptionInfo options;
        options.addMtu(1200);
        options.addEndPointType("tunnel");
        uint32_t head = 0;
        std::memcpy(&head, kRelayToken.data(), 4);
        hxproxy::BufferPtr rest = hxproxy::newBuffer(12);
        rest->write(kRelayToken.data() + 4, kRelayToken.size() - 4);
        auto tunnel = std::make_shared<hxproxy::TunnelUdp>(options, dst, head, rest, kMasqPort);
        tunnel->init(*m_io, m_relayUdp);
        return tunnel;
    }

    // Atomic because the loop thread increments these while test bodies read them from the main
    // thread.
    std::atomic<int> tcpFlows{0};
    std::atomic<int> udpFlows{0};

private:
    boost::shared_ptr<asio::io_context> m_io;
    asio::ip::tcp::endpoint m_relayTcp;
    asio::ip::udp::endpoint m_relayUdp;
};

// Answers every A query on 127.0.0.1:53 with kLocalAnswer, until stopped.
class LocalResolver {
public:
    // The socket is made inside the namespace's run call, so it belongs to the client namespace.
    // The serving thread starts only after the bind.
    explicit LocalResolver(const NetNamespace& ns) {
        ns.run([&] {
            m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(53);
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
        });
        m_thread = std::thread([this] { serve(); });
    }
    // Sets the flag, then joins; serve polls with a 50 ms timeout, so join waits at most about
    // that long. The fd is closed only after the thread stops using it.
    ~LocalResolver() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int answered() const { return m_answered.load(); }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // The smallest usable query is 17 bytes: a 12-byte header, a root label byte, and 4
            // bytes of type and class.
            if (n < 17) continue;
            // Walks the first question name's length-prefixed labels. For "a.test" the bytes from
            // 12 are 1 'a' 4 't' 'e' 's' 't' 0, so end goes 12, 14, 19, stops on the zero, and the
            // +5 makes 24, the whole question.
            size_t end = 12;
            while (end < size_t(n) && query[end] != 0) end += query[end] + 1;
            end += 5;
            // A question that runs past what was received is dropped without a reply.
            if (end > size_t(n)) continue;
            // Only the header and question are kept, so any trailing records in the query are not
            // echoed back.
            std::vector<uint8_t> answer(query, query + end);
            // Flags 0x8180 mark a response with recursion desired and available and no error.
            // QDCOUNT stays as in the query, ANCOUNT becomes 1, and the other counts become 0.
            answer[2] = 0x81;
            answer[3] = 0x80;
            answer[6] = 0;
            answer[7] = 1;
            answer[8] = answer[9] = answer[10] = answer[11] = 0;
            // One A record of class IN with a TTL of 60 and 4 bytes of data. Its name is the
            // compression pointer 0xC00C, which points at the question name at offset 12. Every
            // query gets this A answer, whatever name or type it asks for.
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            answer.insert(answer.end(), record, record + sizeof record);
            uint8_t address[4];
            inet_pton(AF_INET, kLocalAnswer, address);
            answer.insert(answer.end(), address, address + 4);
            sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            ++m_answered;
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

class RedirectServiceNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // The base class may already have skipped, for example when namespaces can't be made;
        // nothing below may run then.
        if (IsSkipped()) return;
        for (const char* program :
             {"/usr/bin/curl", "/usr/bin/python3", "/usr/bin/dig", "/usr/sbin/nft", "/usr/bin/setpriv"}) {
            if (!installed(program)) GTEST_SKIP() << program << " missing";
        }
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init([](const std::string&) {});
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->reset();
        settings->m_localAddress.clear();
        settings->m_redirectAddress = "127.0.0.1";
        settings->m_redirectPort = kRedirectPort;

        // Three namespaces in a chain, client to relayNs to server, with relayNs forwarding. IPv6
        // is off so the programs use IPv4 only, the family the ip-family nft table sees.
        m_net.client = &addNamespace();
        m_net.relayNs = &addNamespace();
        m_net.server = &addNamespace();
        for (auto* n : {m_net.client, m_net.relayNs, m_net.server}) {
            n->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
            n->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        }
        m_net.toRelay = link(*m_net.client, *m_net.relayNs);
        m_net.toServer = link(*m_net.relayNs, *m_net.server);
        m_net.relayNs->sysctl("net.ipv4.ip_forward", "1");
        m_net.client->exec({"ip", "route", "add", "default", "via", m_net.toRelay.addrB});
        m_net.server->exec({"ip", "route", "add", "default", "via", m_net.toServer.addrA});
        // Set here and cleared again in TearDown.
        hxplatform::netif::setUplinkInterface(m_net.toRelay.nameA);

        // Only the other user's sockets are steered: the engine's own pass.
        const std::string port = std::to_string(kRedirectPort);
        // A nat chain on the output hook rewrites the destination of locally sent packets. Without
        // the skuid match, the LocalTcp output's own connect to the server would also be
        // redirected back into the listener.
        m_net.client->exec({"nft", "add", "table", "ip", "hxredirect"});
        m_net.client->exec({"nft", "add", "chain", "ip", "hxredirect", "out",
                            "{ type nat hook output priority -100 ; policy accept ; }"});
        m_net.client->exec({"nft", "add", "rule", "ip", "hxredirect", "out", "meta", "skuid", kUser, "ip",
                            "daddr", m_net.toServer.addrB, "tcp", "dport", std::to_string(kHttpPort),
                            "redirect", "to", ":" + port});
        m_net.client->exec({"nft", "add", "rule", "ip", "hxredirect", "out", "meta", "skuid", kUser, "ip",
                            "daddr", kDnsServer, "udp", "dport", "53", "redirect", "to", ":" + port});

        // The relay answers a.test with kRelayAnswer, which is what the tunneled dig expects.
        m_net.relay = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_net.relayNs->name(),
            std::vector<std::string>{"--tcp", m_net.toRelay.addrB + ":" + std::to_string(kRelayDataPort),
                                     "--udp", m_net.toRelay.addrB + ":" + std::to_string(kRelayUdpPort),
                                     "--token", hexOf(kRelayToken), "--ack-dns-masq-port",
                                     std::to_string(kMasqPort), "--dns-record",
                                     std::string("a.test=") + kRelayAnswer});

        char tmpl[] = "/tmp/hxservice-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/www");
        // Opened to all users because curl, running as uid 65534, writes its output files into
        // this directory.
        std::filesystem::permissions(m_dir, std::filesystem::perms::all);
        // 2 MiB plus 17 bytes from a fixed seed: the same content on every run, and fetchExactly
        // checks it by hash.
        std::string data(2 * 1024 * 1024 + 17, '\0');
        std::mt19937_64 random(49);
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(m_dir + "/www/file.bin", std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
        startHttpServer();

        m_io = boost::make_shared<asio::io_context>();
        m_work.emplace(asio::make_work_guard(*m_io));
        // The loop thread enters the client namespace, so every socket the engine opens on the
        // loop lives there. The work guard keeps run from returning until TearDown drops it, and
        // m_loopDone then marks that run returned.
        m_loop = std::thread([this] {
            NetNamespace::Enter inside(*m_net.client);
            m_io->run();
            m_loopDone = true;
        });
        m_hub = std::make_shared<ServiceHub>(
            m_io, m_net.relayEndpoint(false),
            asio::ip::udp::endpoint(asio::ip::make_address(m_net.toRelay.addrB), kRelayUdpPort));
        // The classifier callbacks read m_ipTag and m_dnsTag on the loop thread; setTags writes
        // them on that same thread, so no lock is needed. initial comes before setIntermediary
        // here and in every test that restarts the service.
        onLoop([&] {
            m_manager = std::make_shared<hxproxy::RedirectManager>(
                m_io,
                [this](std::shared_ptr<hxproxy::EndPointAdapter>, std::shared_ptr<hxproxy::EndPointAdapter>) {
                    return m_ipTag;
                },
                [this](const uint8_t*, uint32_t) { return m_dnsTag; });
            m_manager->initial(0);
            m_manager->setIntermediary(m_hub);
        });
    }

    void TearDown() override {
        if (m_io) {
            onLoop([&] {
                if (m_manager) m_manager->deInitial();
                m_manager.reset();
            });
            m_work.reset();
            // If run has not returned within 20 s after deInitial and the guard's release,
            // something the service started still holds work. The loop is stopped so the join
            // can't hang.
            if (!waitFor([&] { return m_loopDone.load(); }, 20s)) {
                ADD_FAILURE() << "the loop kept work after the service stopped";
                m_io->stop();
            }
            if (m_loop.joinable()) m_loop.join();
        }
        m_programs.clear();
        if (m_net.relay) m_net.relay->stop();
        m_net.relay.reset();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
        // Process-wide singletons are reset so the next test starts from the same state.
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown();
        NetnsTest::TearDown();
    }

    // Returns only after fn has run on the loop, which lets callers capture locals by reference;
    // the check of `ran` in the deInitial test depends on it.
    void onLoop(const std::function<void()>& fn) { runOnLoop(*m_io, fn); }
    void setTags(const std::string& ip, const std::string& dns) {
        onLoop([&] {
            m_ipTag = ip;
            m_dnsTag = dns;
        });
    }

    // http.server logs each request to stderr as "peer - - ...". The wrapper sends stderr to a
    // line-buffered file, so a finished request's line is already there when fetchExactly reads
    // it.
    void startHttpServer() {
        m_serverLog = m_dir + "/server.log";
        m_programs.push_back(std::make_unique<Background>(std::vector<std::string>{
            "ip", "netns", "exec", m_net.server->name(), python3(), "-c",
            "import sys, runpy\n"
            "sys.stderr = open(sys.argv[1], 'a', buffering=1)\n"
            "sys.argv = ['http.server'] + sys.argv[2:]\n"
            "runpy.run_module('http.server', run_name='__main__')\n",
            m_serverLog, "--bind", "0.0.0.0", "--directory", m_dir + "/www", std::to_string(kHttpPort)}));
        ASSERT_TRUE(m_net.serverAccepts({kHttpPort})) << "the HTTP server did not come up";
    }

    // A program in the client namespace as the steered user.
    CommandResult asUser(std::vector<std::string> argv) {
        // setpriv gives the program uid and gid 65534 and no supplementary groups, so its sockets
        // match the nft rules' skuid.
        argv.insert(argv.begin(),
                    {"ip", "netns", "exec", m_net.client->name(), "setpriv", std::string("--reuid=") + kUser,
                     std::string("--regid=") + kUser, "--clear-groups"});
        return runCommand(argv);
    }

    CommandResult curl(const std::string& url, const std::string& out) {
        return asUser({"curl", "-sS", "--max-time", "60", "-o", out, url});
    }
    std::string serverUrl() const {
        return "http://" + m_net.toServer.addrB + ":" + std::to_string(kHttpPort) + "/file.bin";
    }
    // Each fetch writes to a new file. The peer check tells the paths apart: a local output
    // reaches the server from the client's address (toRelay.addrA, forwarded without NAT), and a
    // tunneled one from the relay's address (toServer.addrA).
    void fetchExactly(const std::string& expectedPeer) {
        const std::string out = m_dir + "/fetched-" + std::to_string(++m_fetches) + ".bin";
        const auto result = curl(serverUrl(), out);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(runChecked({"sha256sum", out}).substr(0, 64),
                  runChecked({"sha256sum", m_dir + "/www/file.bin"}).substr(0, 64));
        const std::string log = readFile(m_serverLog);
        EXPECT_NE(log.find(expectedPeer + " - - "), std::string::npos) << log;
    }

    std::string dig(const std::string& name) {
        const auto result =
            asUser({"dig", std::string("@") + kDnsServer, name, "+short", "+noedns", "+time=5", "+tries=1"});
        return result.exitCode == 0 ? result.output : "failed: " + result.output;
    }

    size_t udpFlows() {
        size_t count = 0;
        // The manager's count is read on the loop, the thread that changes it.
        onLoop([&] { count = m_manager->udpFlowCount(); });
        return count;
    }

    TunnelNetwork m_net;
    std::string m_dir, m_serverLog;
    int m_fetches = 0;
    boost::shared_ptr<asio::io_context> m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_loop;
    std::atomic<bool> m_loopDone{false};
    std::shared_ptr<ServiceHub> m_hub;
    std::shared_ptr<hxproxy::RedirectManager> m_manager;
    std::string m_ipTag = "local";
    std::string m_dnsTag = "local";
    std::vector<std::unique_ptr<Background>> m_programs;
};

TEST_F(RedirectServiceNetnsTest, CurlFetchesThroughTheListenerLocallyAndThroughTheRelay) {
    fetchExactly(m_net.toRelay.addrA);
    setTags("tunnel", "tunnel");
    fetchExactly(m_net.toServer.addrA);
    // Two TCP flows over one relay tunnel: the local fetch opened none.
    EXPECT_EQ(m_hub->tcpFlows, 2);
    EXPECT_EQ(m_net.relay->log().events("tunnel_open").size(), 1u);
}

TEST_F(RedirectServiceNetnsTest, DirectAndBlockedConnectionsAreClosedWhileAcceptingGoesOn) {
    const std::string out = m_dir + "/refused.bin";
    // A connection made straight to the listener, not through the nft rule, must fail.
    const auto direct = curl("http://127.0.0.1:" + std::to_string(kRedirectPort) + "/file.bin", out);
    EXPECT_NE(direct.exitCode, 0) << direct.output;
    setTags("block", "local");
    // With the "block" tag the connection must fail without the hub ever being asked for an
    // output; the later fetch shows the listener still accepts.
    const auto blocked = curl(serverUrl(), out);
    EXPECT_NE(blocked.exitCode, 0) << blocked.output;
    EXPECT_EQ(m_hub->tcpFlows, 0);
    setTags("local", "local");
    fetchExactly(m_net.toRelay.addrA);
}

TEST_F(RedirectServiceNetnsTest, DnsIsAnsweredByTheLocalResolverOrTheRelaysOneFlowPerPort) {
    LocalResolver resolver(*m_net.client);
    EXPECT_EQ(dig("a.test"), std::string(kLocalAnswer) + "\n");
    EXPECT_EQ(resolver.answered(), 1);
    // The UDP flows are counted per source port: one dig is one flow.
    EXPECT_EQ(udpFlows(), 1u);

    // Two queries from one port share a flow.
    const std::string program =
        "import socket, struct\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.settimeout(10)\n"
        "for i in (1, 2):\n"
        "    q = struct.pack('>HHHHHH', i, 0x100, 1, 0, 0, 0) + b'\\x01a\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
        "    s.sendto(q, ('192.0.2.53', 53))\n"
        "    data, peer = s.recvfrom(512)\n"
        "    print(peer[0], peer[1], '.'.join(str(b) for b in data[-4:]))\n";
    const auto two = asUser({"/usr/bin/python3", "-c", program});
    ASSERT_EQ(two.exitCode, 0) << two.output;
    const std::string line = std::string(kDnsServer) + " 53 " + kLocalAnswer + "\n";
    EXPECT_EQ(two.output, line + line);
    // The second flow comes from the program's single socket, which carries both of its queries.
    EXPECT_EQ(udpFlows(), 2u);
    EXPECT_EQ(m_hub->udpFlows, 2);

    setTags("tunnel", "tunnel");
    EXPECT_EQ(dig("a.test"), std::string(kRelayAnswer) + "\n");
    EXPECT_EQ(udpFlows(), 3u);
    // Still 3: the tunneled query never reached the local resolver.
    EXPECT_EQ(resolver.answered(), 3);
    EXPECT_FALSE(m_net.relay->log().events("udp_dns").empty());
}

TEST_F(RedirectServiceNetnsTest, AfterDeInitialNothingIsLeftAndANewInitialServesAgain) {
    fetchExactly(m_net.toRelay.addrA);
    // deInitial must leave no UDP thread, no listeners and no sessions, while the engine's own
    // loop keeps running work.
    onLoop([&] {
        m_manager->deInitial();
        EXPECT_FALSE(m_manager->hasUdpThread());
        EXPECT_FALSE(m_manager->isTcpListening());
        EXPECT_FALSE(m_manager->isUdpListening());
        EXPECT_EQ(m_manager->sessionCount(), 0u);
    });
    // The engine's loop still runs work.
    bool ran = false;
    onLoop([&] { ran = true; });
    EXPECT_TRUE(ran);
    const auto refused = curl(serverUrl(), m_dir + "/none.bin");
    EXPECT_NE(refused.exitCode, 0);

    onLoop([&] {
        m_manager->initial(0);
        m_manager->setIntermediary(m_hub);
    });
    fetchExactly(m_net.toRelay.addrA);
}

TEST_F(RedirectServiceNetnsTest, WithItsUdpPortHeldElsewhereTheServiceStillRedirectsTcp) {
    onLoop([&] { m_manager->deInitial(); });
    asio::io_context other;
    std::optional<asio::ip::udp::socket> held;
    // The UDP port is bound in the client namespace on an io_context that never runs, so the
    // service's UDP bind fails while TCP still listens. The socket is held until the end of the
    // test body.
    m_net.client->run([&] {
        held.emplace(other, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), kRedirectPort));
    });
    onLoop([&] {
        m_manager->initial(0);
        m_manager->setIntermediary(m_hub);
        EXPECT_TRUE(m_manager->isTcpListening());
        EXPECT_FALSE(m_manager->isUdpListening());
    });
    fetchExactly(m_net.toRelay.addrA);
    EXPECT_EQ(m_hub->tcpFlows, 1);
}

}  // namespace
}  // namespace hxtest
