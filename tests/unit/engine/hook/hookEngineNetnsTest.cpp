// Hook mode end to end: the engine client signs in with a test control
// object in mode 9 inside a client namespace and builds the hook manager;
// curl, pointed at the loopback listeners with --connect-to, fetches pages
// from a server namespace. The host's query leaves through the control
// object's TunnelUdp to hx-relay, which answers it; the game's packet
// filter learns the answer and the flow's LocalTcp goes to the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/socks5Client.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/optionInfo.h"
#include "engine/hook/hookManager.h"
#include "engine/session/localTcp.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/client/clientTestSupport.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hxproxy::socks5Client;

// UDP port that hx-relay listens on and that each TunnelUdp sends to.
constexpr uint16_t kRelayUdpPort = 7002;
// Passed both to hx-relay as --ack-dns-masq-port and to each TunnelUdp, so both sides use the same
// value.
constexpr uint16_t kMasqPort = 5353;
// Matched by the start document's DNS rule for example.com: its queries go
// through the tunnel.
constexpr char kHost[] = "www.example.com";
// Body of index.html on the server; every fetched file must equal it byte for byte.
constexpr char kPage[] = "hooked page\n";

// True when the path exists and this process may execute it.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// Reads the whole file. A missing file yields an empty string, so the page comparison fails
// instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A signed-in control object whose TCP flows leave directly and whose UDP
// flows go through hx-relay.
class HookTestControl : public TestControlSession {
public:
    // Keeps the engine's io context, so transports created later run on its loop, and keeps the
    // relay endpoint used by every UDP tunnel.
    HookTestControl(hxproxy::clientSessionDelegator* delegator, const socks5Client::IoContextPtr& io,
                    uint32_t mode, uint32_t gameId, asio::ip::udp::endpoint relay)
        : TestControlSession(delegator, *io, mode, gameId, true), m_io(io), m_relay(relay) {}

    std::shared_ptr<hxproxy::OutputTransportBase> createTcpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        // Every TCP flow is counted and connected straight to its destination on the engine loop;
        // the source endpoint is ignored.
        ++tcpFlows;
        auto output = std::make_shared<hxproxy::LocalTcp>(dst);
        output->connect(*m_io, dst);
        return output;
    }
    std::shared_ptr<hxproxy::OutputTransportBase> createUdpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        ++udpFlows;
        hxproxy::OptionInfo options;
        options.addMtu(1200);
        options.addEndPointType("tunnel");
        // The relay token is split in two. Its first four bytes are copied raw into head, in host
        // byte order, and the rest is written into a buffer passed alongside. The same token is
        // given to hx-relay in hex.
        uint32_t head = 0;
        std::memcpy(&head, kRelayToken.data(), 4);
        hxproxy::BufferPtr rest = hxproxy::newBuffer(12);
        rest->write(kRelayToken.data() + 4, kRelayToken.size() - 4);
        auto tunnel = std::make_shared<hxproxy::TunnelUdp>(options, dst, head, rest, kMasqPort);
        tunnel->init(*m_io, m_relay);
        return tunnel;
    }

    // Atomic because the engine thread increments them while the test thread reads them.
    std::atomic<int> tcpFlows{0}, udpFlows{0};

private:
    socks5Client::IoContextPtr m_io;
    asio::ip::udp::endpoint m_relay;
};

class HookEngineNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        // The test needs curl, python3 and ss; if one is missing the test is skipped rather than
        // failed.
        for (const char* program : {"/usr/bin/curl", "/usr/bin/python3", "/usr/bin/ss"}) {
            if (!installed(program)) GTEST_SKIP() << program << " missing";
        }
        // Three namespaces are used. The client runs the engine and curl, the relay namespace runs
        // hx-relay and routes between the links, and the server runs the web server.
        m_net.client = &addNamespace();
        m_net.relayNs = &addNamespace();
        m_net.server = &addNamespace();
        // The client's loopback must be up for the hook listeners to bind.
        m_net.client->exec({"ip", "link", "set", "lo", "up"});
        for (auto* n : {m_net.relayNs, m_net.server}) {
            // IPv6 is turned off in the relay and server namespaces, so traffic on both links is
            // IPv4.
            n->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
            n->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        }
        m_net.toRelay = link(*m_net.client, *m_net.relayNs);
        m_net.toServer = link(*m_net.relayNs, *m_net.server);
        // The relay namespace forwards between its two links, and the default routes send client
        // and server traffic through it, so the direct TCP flows reach the server.
        m_net.relayNs->sysctl("net.ipv4.ip_forward", "1");
        m_net.client->exec({"ip", "route", "add", "default", "via", m_net.toRelay.addrB});
        m_net.server->exec({"ip", "route", "add", "default", "via", m_net.toServer.addrA});
        // The engine's uplink is the client end of the relay link; TearDown clears it again.
        hxplatform::netif::setUplinkInterface(m_net.toRelay.nameA);

        // The relay answers the tunnelled query for kHost with the server's address, and that
        // answer later becomes the flow's destination.
        m_net.relay = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_net.relayNs->name(),
            std::vector<std::string>{"--tcp", m_net.toRelay.addrB + ":" + std::to_string(kRelayDataPort),
                                     "--udp", m_net.toRelay.addrB + ":" + std::to_string(kRelayUdpPort),
                                     "--token", hexOf(kRelayToken), "--ack-dns-masq-port",
                                     std::to_string(kMasqPort), "--dns-record",
                                     std::string(kHost) + "=" + m_net.toServer.addrB});

        // mkdtemp rewrites the XXXXXX in place, so the array itself becomes the directory path.
        char tmpl[] = "/tmp/hxhook-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/www");
        std::ofstream(m_dir + "/www/index.html") << kPage;
        startServers();

        char stateTmpl[] = "/tmp/hxhook-state-XXXXXX";
        ASSERT_NE(mkdtemp(stateTmpl), nullptr);
        m_stateDir = stateTmpl;
        // Each test gives the engine a fresh state directory, which also holds its management
        // socket, and resets the client configuration singleton to its defaults.
        hxproxy::ConfigManagerAgg::instance()->setStateDirectory(m_stateDir);
        hxproxy::ClientConfigure::instance()->reset();
        startEngine();
    }

    void TearDown() override {
        // stop makes start return on the engine thread, which makes m_run ready and lets the
        // thread be joined. m_run is only valid if startEngine got far enough to create it.
        if (m_client && m_run.valid()) {
            m_client->stop();
            EXPECT_EQ(m_run.wait_for(30s), std::future_status::ready);
        }
        if (m_engine.joinable()) m_engine.join();
        // The client is released only after its thread has been joined, because that thread calls
        // into it.
        m_client.reset();
        m_programs.clear();
        // The relay and the web server are stopped after the engine, and the singletons are reset
        // last so later tests see their defaults.
        if (m_net.relay) m_net.relay->stop();
        m_net.relay.reset();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
        if (!m_stateDir.empty()) std::filesystem::remove_all(m_stateDir, ec);
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        NetnsTest::TearDown();
    }

    void startServers() {
        // The certificate is issued for the server address and kHost, so curl's TLS check passes
        // when the URL names kHost.
        const ServerCertificate& cert = TestCertificates::perRun().server(m_net.toServer.addrB, kHost);
        // One program serves the page over TLS on 443 and in the clear on 80.
        const std::string script =
            "import http.server, ssl, sys, threading, functools\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "plain = http.server.ThreadingHTTPServer(('0.0.0.0', 80), handler)\n"
            "secure = http.server.ThreadingHTTPServer(('0.0.0.0', 443), handler)\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "context.load_cert_chain(sys.argv[2], sys.argv[3])\n"
            "secure.socket = context.wrap_socket(secure.socket, server_side=True)\n"
            "threading.Thread(target=plain.serve_forever, daemon=True).start()\n"
            "secure.serve_forever()\n";
        m_programs.push_back(std::make_unique<Background>(
            std::vector<std::string>{"ip", "netns", "exec", m_net.server->name(), python3(), "-c", script,
                                     m_dir + "/www", cert.certFile, cert.keyFile}));
        // Waits until ports 80 and 443 accept connections in the server namespace; if they don't,
        // the test stops here.
        ASSERT_TRUE(m_net.serverAccepts({80, 443}))
 << "the web server did not come up";
    }

    void startEngine() {
        // m_recorder collects engine events, and the log callback feeds ProcessLogCapture, whose
        // lines the test counts later.
        m_client = std::make_shared<socks5Client>(m_recorder.callback());
        m_client->initial(ProcessLogCapture::instance().callback());
        m_client->setDohHost("localhost");
        m_client->setManagementSocketPath(m_stateDir + "/management.sock");
        const asio::ip::udp::endpoint relay(asio::ip::make_address(m_net.toRelay.addrB), kRelayUdpPort);
        // The factory builds the HookTestControl and keeps it in m_control so the test can read
        // its flow counters; the node argument is ignored.
        m_client->setControlFactory(
            [this, relay](hxproxy::clientSessionDelegator* delegator, const socks5Client::IoContextPtr& io,
                          proxyModeType mode, uint32_t gameId, const std::shared_ptr<hxproxy::AccNodeE>&) {
                m_control = std::make_shared<HookTestControl>(delegator, io, static_cast<uint32_t>(mode),
                                                              gameId, relay);
                return m_control;
            });
        // Acceleration mode 7 is engine mode 9.
        m_document = clientStartDocument(7, 7);
        std::promise<bool> result;
        m_run = result.get_future();
        // start does not return until the engine is stopped, so it runs on its own thread, which
        // first enters the client namespace. Its result reaches m_run only when it returns.
        m_engine = std::thread([this, promise = std::move(result)]() mutable {
            NetNamespace::Enter inside(*m_net.client);
            promise.set_value(m_client->start(m_document, nullptr, nullptr));
        });
        // The engine must report CONNECTING and then start its data process, which is checked on
        // the engine's own loop, within 10 seconds.
        ASSERT_TRUE(m_recorder.waitFor("CONNECTING"));
        ASSERT_TRUE(waitStarted());
    }
    bool waitStarted() {
        return hxtest::waitOnLoop(*m_client->getIoContext(), [&] { return m_client->isDataProcessStarted(); }, 10s);
    }


    // --connect-to sends the TCP connection to a hook listener while the URL keeps kHost, so the
    // Host header and the TLS name still name the server. --cacert makes curl trust the per-run
    // CA.
    CommandResult curl(const std::string& connectTo, const std::string& url, const std::string& out) {
        return runCommand({"ip", "netns", "exec", m_net.client->name(), "curl", "-sS", "--max-time", "30",
                           "--cacert", TestCertificates::perRun().caFile(), "--connect-to", connectTo, "-o",
                           out, url});
    }

    TunnelNetwork m_net;
    std::string m_dir, m_stateDir, m_document;
    std::vector<std::unique_ptr<Background>> m_programs;
    EventRecorder m_recorder;
    std::shared_ptr<socks5Client> m_client;
    std::shared_ptr<HookTestControl> m_control;
    std::future<bool> m_run;
    std::thread m_engine;
};

TEST_F(HookEngineNetnsTest, CurlThroughTheHookListenersReachesTheServer) {
    std::shared_ptr<hxproxy::HookManager> manager;
    // The delegator is read on the engine's loop thread, and the cast yields null unless the
    // engine built a HookManager.
    runOnLoop(*m_client->getIoContext(), [&] {
        manager = std::dynamic_pointer_cast<hxproxy::HookManager>(m_client->getDataProcessDelegator());
    });
    ASSERT_TRUE(manager) << "mode 9 runs the hook manager";
    // The three listeners must be bound to loopback addresses, and no wildcard address may show a
    // port that starts with 10.
    const std::string sockets = m_net.client->exec({"ss", "-Hltn"});
    for (const char* listener : {"127.0.0.1:10443", "127.0.0.1:10080", "[::1]:10444"})
        EXPECT_NE(sockets.find(listener), std::string::npos) << listener << "\n" << sockets;
    for (const char* wildcard : {"0.0.0.0:10", "*:10", "[::]:10"})
        EXPECT_EQ(sockets.find(wildcard), std::string::npos) << sockets;

    const std::string host = kHost;
    const struct {
        std::string connectTo, url;
    } cases[] = {
        {host + ":443:127.0.0.1:10443", "https://" + host + "/index.html"},
        {host + ":443:[::1]:10444", "https://" + host + "/index.html"},
        {host + ":80:127.0.0.1:10080", "http://" + host + "/index.html"},
    };
    // Lines logged before these fetches are counted first, so only the re-analyses caused by the
    // three fetches are checked.
    const size_t reanalysed = ProcessLogCapture::instance().count("This is DNS re-analyzed");
    int fetched = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectTo);
        // Each fetch writes its own file, so a page left from an earlier fetch cannot pass.
        const std::string out = m_dir + "/page" + std::to_string(fetched++);
        const CommandResult result = curl(c.connectTo, c.url, out);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(readFile(out), kPage);
    }
    // Each host was resolved through the tunnel and its answer re-analysed
    // by the game's filter.
    EXPECT_GE(m_control->udpFlows.load(), 3);
    EXPECT_EQ(ProcessLogCapture::instance().count("This is DNS re-analyzed"), reanalysed + 3);
    EXPECT_GE(ProcessLogCapture::instance().count("will be converted into new ip:" + m_net.toServer.addrB),
              3u);
}

}  // namespace
}  // namespace hxtest
