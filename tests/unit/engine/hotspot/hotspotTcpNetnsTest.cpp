// The LAN TCP side on a real sharing bridge: a device in its own namespace
// uses the HTTP acceptor as its proxy and connects to a TCP-server address;
// each flow reaches an output for its real destination, names are looked up
// through a query of the manager's own that a scripted resolver answers, and
// flows towards this host are refused.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/hotspot/hotspotManager.h"
#include "engine/session/session.h"
#include "tests/support/acceptedDescriptors.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/ioPump.h"
#include "tests/support/lanFixture.h"
#include "tests/support/netns.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using hxtest::acceptedDescriptors;
using hxtest::DnsBytes;

// Game id used both in the start document and in manager->initial.
constexpr uint32_t kGameId = 7;
constexpr const char* kTcpServer = "203.0.113.10";
constexpr const char* kBridge = hxtest::LanNetwork::kBridgeAddress;
// IPv4 resolver the manager sends its own name queries to. UDP outputs towards its port 53 are the
// lookups the tests answer by hand.
constexpr const char* kResolver = "10.10.10.1";

// Reports each write done, as a socket output does once its write completes.
class WritingOutput : public hxtest::FakeOutput {
public:
    WritingOutput(const hxproxy::EndPointAdapter& remote, boost::asio::io_context& io)
        : FakeOutput(remote), m_io(io) {}
    // A send with an explicit remote endpoint, or one that took no bytes, returns without a
    // completion report. Otherwise the report is posted to the loop so it arrives after send
    // returns. The weak pointer skips it if the session is gone by then, and the captured buffer
    // lives until the report runs.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override {
        const size_t taken = FakeOutput::send(buffer, remote);
        if (remote || taken == 0) return taken;
        std::weak_ptr<hxproxy::Session> weak = lockSession();
        boost::asio::post(m_io, [weak, taken, buffer] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, buffer);
        });
        return taken;
    }

private:
    boost::asio::io_context& m_io;
};

// Intermediary that hands each flow a fake output and keeps all of them. Tests find the output for
// a destination, read what was sent to it, or deliver bytes back through it.
class Hub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        std::shared_ptr<hxtest::FakeOutput> output;
        // TCP flows (protocol 6) get an output that reports completed writes once io is set. Other
        // flows, such as the UDP lookups, get a plain FakeOutput.
        if (io && endpoint.getProtocol() == 6) {
            output = std::make_shared<WritingOutput>(endpoint, *io);
        } else {
            output = std::make_shared<hxtest::FakeOutput>(endpoint);
        }
        outputs.push_back(output);
        return output;
    }
    // Set by start before the hub is given to the manager. While it is null, every flow gets a
    // plain FakeOutput.
    boost::asio::io_context* io = nullptr;
    // Outputs towards `destination` ("address:port") for `protocol`.
    std::vector<std::shared_ptr<hxtest::FakeOutput>> to(const std::string& destination,
                                                        uint8_t protocol) const {
        std::vector<std::shared_ptr<hxtest::FakeOutput>> found;
        for (const auto& output : outputs) {
            hxproxy::EndPointAdapter remote = output->getRemoteEndpoint();
            if (remote.toString() == destination && remote.getProtocol() == protocol) found.push_back(output);
        }
        return found;
    }
    static size_t sentSize(const std::shared_ptr<hxtest::FakeOutput>& output) {
        size_t size = 0;
        for (const auto& sent : output->sent) size += sent.bytes.size();
        return size;
    }
    // Concatenates every send in order, i.e. the byte stream the output received.
    std::string sentBytes(const std::shared_ptr<hxtest::FakeOutput>& output) const {
        std::string all;
        for (const auto& sent : output->sent) all += sent.bytes;
        return all;
    }
    std::vector<std::shared_ptr<hxtest::FakeOutput>> outputs;
};

// Builds a TLS ClientHello without a network. With two memory BIOs, the handshake step writes the
// hello into the outgoing BIO and stops for lack of a reply. An empty host sends no server name.
// The bytes are copied out before SSL_free, which also frees both BIOs handed over by SSL_set_bio.
std::string opensslClientHello(const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (!host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

std::string text(const DnsBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class HotspotTcpNetnsTest : public hxtest::NetnsTest {
protected:
    // The manual clock makes timers fire only when a test advances AsioClock, so timeouts can be
    // stepped exactly. Each report is stored as "NAME message", and the sink is registered under
    // this so TearDown removes only this fixture's sink.
    void SetUp() override {
        NetnsTest::SetUp();
        hxproxy::AsioClock::setManual(true);
        hxproxy::ClientConfigure::instance()->getClientConfig(0).m_mode = 17;
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& message) {
                reports.push_back(name + " " + message);
            },
            nullptr, this);
    }
    // Device sockets close first, and deInitial plus a final poll run the handlers it posts. The
    // manager is released before the client namespace is left. The shared configuration is reset,
    // including the bridge interface that start overwrote.
    void TearDown() override {
        devices.clear();
        if (manager) manager->deInitial();
        io->restart();
        io->poll();
        manager.reset();
        inClient.reset();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::AsioClock::setManual(false);
        hxproxy::ClientConfigure::instance()->reset();
        hxproxy::ClientConfigure::instance()->m_bridgeInterface =
            hxproxy::ClientConfigure::kDefaultBridgeInterface;
        NetnsTest::TearDown();
    }

    // The LAN, the settings, and the manager running in the client namespace.
    void start(uint16_t httpPort = 8080, const std::function<void()>& beforeManager = nullptr) {
        client = &addNamespace();
        lan = &addNamespace();
        // makeLan is given the TCP-server address the devices later connect to, and its bridge
        // becomes the manager's bridge interface.
        const hxtest::LanNetwork network = hxtest::makeLan(*client, *lan, {kTcpServer});
        hxproxy::ClientConfigure::instance()->m_bridgeInterface = network.bridge;
        // The IPv6 resolver is passed over.
        hxproxy::ClientConfigure::instance()->m_localDnsServers = {"fe80::1", kResolver};
        std::string document = hxtest::startDocument(kGameId);
        const std::string settings =
            R"("ns_server": {"server_ip": {"203.0.113.5": "game"}, "server_port": {"game": [3074]}})";
        const auto at = document.find(settings);
        ASSERT_NE(at, std::string::npos);
        document.replace(at, settings.size(),
                         R"("ns_server": {"server_ip": {}, "server_port": {"tcp": [443, 80], "wide": [70000]},
                             "tcp_server_ip": {"203.0.113.10": "tcp", "not-an-address": "tcp",
                                               "203.0.113.11": "wide"},
                             "http_server_ip": "192.168.2.1", "http_server_port": )" +
                             std::to_string(httpPort) + "}");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document));
        // The client namespace is entered before the hook and the manager, so the hook's sockets
        // and every acceptor open there. The entry lasts until TearDown resets it.
        inClient = std::make_unique<hxtest::NetNamespace::Enter>(*client);
        if (beforeManager) beforeManager();
        manager = std::make_shared<HotspotManager>(io, nullptr);
        // hub->io is set before the manager gets the hub, so each TCP output made for it reports
        // completed writes.
        hub->io = io.get();
        manager->setIntermediary(hub);
        // initial comes first, then the HTTP acceptor, then the TCP-server acceptors.
        manager->initial(kGameId);
        manager->configHttpServerAcceptor();
        manager->config_tcp_server_acceptor();
    }

    // Runs the engine loop in 10 ms steps until done returns true or 20 s pass. false means the
    // time ran out.
    bool runUntil(const std::function<bool()>& done) {
        return hxtest::runIoUntil(*io, done, std::chrono::seconds(20), std::chrono::milliseconds(10));
    }

    // A device connection from the lan namespace; non-blocking, so the
    // engine's loop runs while the test waits for it.
    std::shared_ptr<tcp::socket> connect(const std::string& address, uint16_t port) {
        // The socket is opened inside the lan namespace, which fixes its namespace, so the connect
        // starts from the device side. An in-progress connect completes while the engine loop
        // runs; any other error returns null. The socket stays in devices until TearDown.
        auto socket = std::make_shared<tcp::socket>(deviceIo);
        boost::system::error_code error;
        lan->run([&] { socket->open(tcp::v4()); });
        socket->non_blocking(true);
        socket->connect(tcp::endpoint(make_address(address), port), error);
        if (error && error != boost::asio::error::in_progress && error != boost::asio::error::would_block)
            return nullptr;
        devices.push_back(socket);
        return socket;
    }
    // Writes what the socket takes at each step while the engine loop runs, so a large payload
    // drains as the manager reads it. A hard error ends the loop, and the ASSERT then reports the
    // short count.
    void send(const std::shared_ptr<tcp::socket>& socket, const std::string& bytes) {
        size_t done = 0;
        ASSERT_TRUE(runUntil([&] {
            boost::system::error_code error;
            done += socket->write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), error);
            return done == bytes.size() || (error && error != boost::asio::error::would_block);
        }));
        ASSERT_EQ(done, bytes.size());
    }
    // Reads until `want` bytes arrived or the peer closed; `closed` tells which.
    std::string receive(const std::shared_ptr<tcp::socket>& socket, size_t want, bool* closed = nullptr) {
        std::string got;
        bool ended = false;
        // Data and would_block keep the loop going, while end of stream or another error sets
        // ended. If neither the wanted size nor an end arrives within 20 s, the bytes so far are
        // returned and closed stays false.
        runUntil([&] {
            char data[4096];
            boost::system::error_code error;
            const size_t n = socket->read_some(boost::asio::buffer(data), error);
            got.append(data, n);
            if (error && error != boost::asio::error::would_block) ended = true;
            return ended || got.size() >= want;
        });
        if (closed) *closed = ended;
        return got;
    }
    bool closedByPeer(const std::shared_ptr<tcp::socket>& socket) {
        bool closed = false;
        // Asks for the largest size_t, so only the peer's close ends the read before the 20 s
        // limit.
        receive(socket, static_cast<size_t>(-1), &closed);
        return closed;
    }
    // The reply is read only up to the length of the success line, so a refusal returns whatever
    // came before the close.
    std::string connectThroughProxy(const std::shared_ptr<tcp::socket>& socket, const std::string& target) {
        send(socket, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        return receive(socket, std::strlen("HTTP/1.1 200 Connection Established\r\n\r\n"));
    }
    // The lookup the manager sent for its waiting connection.
    std::shared_ptr<hxtest::FakeOutput> resolverOutput(size_t index = 0) {
        // Waits for the index-th UDP output towards the resolver's port 53, i.e. the index-th
        // lookup in order of creation. Returns null if it does not come in time.
        runUntil([&] { return hub->to(std::string(kResolver) + ":53", 17).size() > index; });
        auto found = hub->to(std::string(kResolver) + ":53", 17);
        return found.size() > index ? found[index] : nullptr;
    }
    // The DNS message id is the first two bytes, big-endian; for example, bytes 0x12 0x34 give
    // 0x1234.
    static uint16_t idOf(const std::string& query) {
        return static_cast<uint16_t>((static_cast<uint8_t>(query[0]) << 8) | static_cast<uint8_t>(query[1]));
    }

    using HotspotManager = hxproxy::HotspotManager;
    // Engine loop the manager runs on, driven by hand through runUntil, poll and runIoFor.
    // deviceIo is never run: it only owns the device sockets, which are used non-blocking.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    boost::asio::io_context deviceIo;
    std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    std::shared_ptr<HotspotManager> manager;
    hxtest::NetNamespace* client = nullptr;
    hxtest::NetNamespace* lan = nullptr;
    std::unique_ptr<hxtest::NetNamespace::Enter> inClient;
    std::vector<std::shared_ptr<tcp::socket>> devices;
    std::vector<std::string> reports;
};

TEST_F(HotspotTcpNetnsTest, AcceptorsOpenOnTheBridgeInOrderAndSkipATakenPort) {
    boost::asio::io_context holderIo;
    tcp::acceptor holder(holderIo);
    // Port 8080 is held inside the client namespace before the manager starts, so the HTTP
    // acceptor must move on; it settles on 8088.
    start(8080, [&] {
        holder.open(tcp::v4());
        holder.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), 8080));
        holder.listen();
    });
    EXPECT_EQ(manager->httpAcceptorPort(), 8088);
    EXPECT_EQ(manager->httpServerIp(), kBridge);
    // A single report names the address and the port the HTTP acceptor finally took.
    EXPECT_EQ(reports,
              std::vector<std::string>{
                  R"(HOTSPOT_LISTEN_ADDRESS {"listenAddress":{"address":"192.168.2.1","port":8088}})"});
    // Ports ascending under ids 1 and 2; neither the address that is none
    // nor the port past 16 bits takes an id.
    EXPECT_EQ(manager->acceptorCount(), 3u);
    // Port 80 gets id 1 and port 443 gets id 2. The "not-an-address" entry and port 70000 take no
    // id.
    EXPECT_EQ(manager->acceptorPort(1), 80);
    EXPECT_EQ(manager->acceptorPort(2), 443);

    // The proxy answers on the bridge only.
    boost::asio::io_context localIo;
    tcp::socket local(localIo);
    boost::system::error_code error;
    // Loopback is refused because the acceptor is bound to the bridge address, not to any address.
    local.connect(tcp::endpoint(make_address("127.0.0.1"), 8088), error);
    EXPECT_EQ(error, boost::asio::error::connection_refused);
    auto device = connect(kBridge, 8088);
    ASSERT_TRUE(device);
    // The accepted device waits as a pending input, since it has sent no bytes to classify.
    EXPECT_TRUE(runUntil([&] { return manager->pendingInputCount() == 1; }));
}

TEST_F(HotspotTcpNetnsTest, ProxyRequestsReachTheirTargetBothWays) {
    start();
    ASSERT_EQ(manager->httpAcceptorPort(), 8080);

    auto tunnel = connect(kBridge, 8080);
    ASSERT_TRUE(tunnel);
    // A CONNECT to an address literal is answered with the success line without a lookup.
    EXPECT_EQ(connectThroughProxy(tunnel, "198.51.100.7:8443"),
              "HTTP/1.1 200 Connection Established\r\n\r\n");
    send(tunnel, "hello");
    std::shared_ptr<hxtest::FakeOutput> out;
    // The output is found by the tunnel's real destination, and "hello" must reach it unchanged.
    ASSERT_TRUE(runUntil([&] {
        auto found = hub->to("198.51.100.7:8443", 6);
        if (found.size() == 1) out = found[0];
        return out && hub->sentBytes(out) == "hello";
    }));
    // Bytes delivered on the output travel back to the device through the tunnel.
    out->deliver("world");
    EXPECT_EQ(receive(tunnel, 5), "world");
    // A literal address maps to itself: domainIp gives its IPv4 value as an integer.
    EXPECT_EQ(manager->domainIp("198.51.100.7"), make_address("198.51.100.7").to_v4().to_uint());

    // A proxy request goes to port 80 with its head; a console's agent is
    // recognised on the way.
    auto plain = connect(kBridge, 8080);
    // A GET with an absolute URI, not a CONNECT, goes to port 80 of the named host. The whole
    // request, head included, is forwarded exactly as sent.
    const std::string request =
        "GET http://198.51.100.8/ HTTP/1.1\r\nUser-Agent: NX NIFM/00000000\r\nHost: 198.51.100.8\r\n\r\n";
    send(plain, request);
    ASSERT_TRUE(runUntil([&] {
        auto found = hub->to("198.51.100.8:80", 6);
        return found.size() == 1 && hub->sentBytes(found[0]) == request;
    }));
    // The proxy's client is taken for the handheld: its ping reports beside.
    std::vector<std::string> others;
    // Ping reports are set aside. Exactly two others must remain, the second being NS_UPLOAD.
    for (const auto& report : reports)
        if (report.rfind("PSPORTAL_PING ", 0) != 0) others.push_back(report);
    ASSERT_EQ(others.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(others[1].rfind("NS_UPLOAD ", 0), 0u) << others[1];
    EXPECT_TRUE(manager->isNsUp());
    // One session per flow: the tunnel and the plain request.
    EXPECT_EQ(manager->sessionCount(), 2u);
}

TEST_F(HotspotTcpNetnsTest, TenMebibytesCrossTheProxyIntactBothWays) {
    start();
    auto device = connect(kBridge, 8080);
    ASSERT_EQ(connectThroughProxy(device, "198.51.100.7:443"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    // 10 << 20 bytes is 10 MiB, i.e. 10485760 bytes.
    std::string payload(10u << 20, '\0');
    uint32_t state = 12345;
    // A linear congruential generator seeded with 12345 fills each byte from the top 8 bits of its
    // state, giving the same payload on every run.
    for (char& c : payload) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    send(device, payload);
    std::shared_ptr<hxtest::FakeOutput> out;
    ASSERT_TRUE(runUntil([&] {
        auto found = hub->to("198.51.100.7:443", 6);
        if (found.size() == 1) out = found[0];
        return out && Hub::sentSize(out) >= payload.size();
    }));
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print ten mebibytes.
    EXPECT_TRUE(hub->sentBytes(out) == payload);

    // The connection takes the next buffer once it wrote the last one; the
    // device reads meanwhile.
    constexpr size_t kChunk = 64 * 1024;
    size_t delivered = 0;
    std::string back;
    // Each step offers the next 64 KiB chunk and moves on only when deliver accepts bytes, then
    // reads what the device got. 10 MiB is exactly 160 chunks. The loop ends when everything is
    // back or the device sees an error.
    runUntil([&] {
        if (delivered < payload.size() && out->deliver(payload.substr(delivered, kChunk)) > 0)
            delivered += kChunk;
        char data[65536];
        boost::system::error_code error;
        const size_t n = device->read_some(boost::asio::buffer(data), error);
        back.append(data, n);
        return back.size() >= payload.size() || (error && error != boost::asio::error::would_block);
    });
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload);
}

TEST_F(HotspotTcpNetnsTest, FlowsTowardsThisHostAreRefused) {
    start();
    boost::asio::io_context serviceIo;
    // A real listener on loopback with a kernel-chosen port, so a refusal towards it comes from
    // the manager and not from a closed port.
    tcp::acceptor service(serviceIo, tcp::endpoint(make_address("127.0.0.1"), 0));
    const std::string servicePort = std::to_string(service.local_endpoint().port());
    const std::vector<std::string> targets = {"127.0.0.1:" + servicePort, std::string(kBridge) + ":8080",
                                              "0.0.0.9:80", "[::1]:443", "198.51.100.7:0"};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        auto device = connect(kBridge, 8080);
        ASSERT_TRUE(device);
        connectThroughProxy(device, target);
        EXPECT_TRUE(closedByPeer(device));
    }
    // No output was ever created for any of them, and nothing stays pending.
    EXPECT_TRUE(hub->outputs.empty());
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_EQ(manager->pendingInputCount(), 0u);

    // A request without a host for the proxy is closed at once.
    auto nameless = connect(kBridge, 8080);
    // A relative path with no Host header gives the proxy no destination.
    send(nameless, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(closedByPeer(nameless));
    EXPECT_EQ(manager->pendingInputCount(), 0u);
}

// A device that resets its connection before the first bytes are classified
// leaves nothing waiting and no descriptor open; the acceptor goes on.
TEST_F(HotspotTcpNetnsTest, AConnectionResetBeforeItsFirstBytesIsLetGo) {
    start();
    struct Case {
        const char* name;
        const char* address;
        uint16_t port;
        std::string sentFirst;
    };
    // Three resets: an idle connection to a TCP-server port, one that sent part of a request head,
    // and an idle connection to the proxy port.
    const Case cases[] = {
        {"nothing sent, TCP-server address", kTcpServer, 80, ""},
        {"part of a request head, TCP-server address", kTcpServer, 80, "GET / HTTP/1.1\r\nHo"},
        {"nothing sent, proxy port", kBridge, 8080, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = connect(c.address, c.port);
        ASSERT_TRUE(device);
        // The accepted connection is pending until classified, and exactly one descriptor is open
        // for it.
        ASSERT_TRUE(runUntil([&] { return manager->pendingInputCount() == 1; }));
        ASSERT_EQ(acceptedDescriptors(c.address, c.port), 1u);
        if (!c.sentFirst.empty()) {
            send(device, c.sentFirst);
            // 50 ms of loop lets the partial head be read before the reset.
            hxtest::runIoFor(*io, std::chrono::milliseconds(50));
        }
        // A zero linger makes close send a reset instead of a FIN.
        device->set_option(boost::asio::socket_base::linger(true, 0));
        device->close();
        // The manager's own descriptor closing shows it noticed the reset.
        EXPECT_TRUE(runUntil([&] { return acceptedDescriptors(c.address, c.port) == 0; }));
        // At the latest the manager's next second lets go of it.
        for (int second = 0; second < 3 && manager->pendingInputCount() != 0; ++second) {
            // While the connection is still pending, up to three check periods are stepped on the
            // manual clock, each followed by 20 ms of loop.
            hxproxy::AsioClock::advance(hxproxy::TimeType(HotspotManager::kNsCheckTicks));
            hxtest::runIoFor(*io, std::chrono::milliseconds(20));
        }
        EXPECT_EQ(manager->pendingInputCount(), 0u);
        EXPECT_TRUE(hub->outputs.empty());
    }

    // After the three resets, the TCP-server acceptor still takes a new connection. A ClientHello
    // without a name reaches an output towards the same address and port.
    auto device = connect(kTcpServer, 443);
    send(device, opensslClientHello(""));
    EXPECT_TRUE(runUntil([&] { return hub->to("203.0.113.10:443", 6).size() == 1; }));
    EXPECT_EQ(manager->pendingInputCount(), 0u);
}

TEST_F(HotspotTcpNetnsTest, ANameIsResolvedOnceAndOnlyByItsAnswer) {
    start();
    auto first = connect(kBridge, 8080);
    connectThroughProxy(first, "server.test:443");
    auto lookup = resolverOutput();
    ASSERT_TRUE(lookup);
    // One connection to a name yields one lookup carrying one query, whose id the answers below
    // must match.
    ASSERT_EQ(lookup->sent.size(), 1u);
    const std::string query = lookup->sent[0].bytes;
    const uint16_t id = idOf(query);
    EXPECT_EQ(manager->hostQueryCount(), 1u);
    EXPECT_EQ(manager->sessionCount(), 1u);

    // Another id, or another name under the right id: not the answer.
    lookup->deliver(text(hxtest::dnsResponse("server.test", {{1, "198.51.100.20"}}, -1, id ^ 1)));
    lookup->deliver(text(hxtest::dnsResponse("other.test", {{1, "198.51.100.21"}}, -1, id)));
    // Of the two answers just delivered, the first has the lowest id bit flipped and the second
    // has the right id for another name. Neither ends the wait, and no flow opens to the other
    // name's address.
    io->restart();
    io->poll();
    EXPECT_EQ(manager->hostQueryCount(), 1u);
    EXPECT_TRUE(hub->to("198.51.100.21:443", 6).empty());

    // The name matches regardless of letter case. The answer is delivered twice, yet only one flow
    // opens.
    const std::string answer = text(hxtest::dnsResponse("SERVER.test", {{1, "198.51.100.20"}}, -1, id));
    lookup->deliver(answer);
    lookup->deliver(answer);
    // Bytes sent after the answer reach the flow to the resolved address.
    send(first, "after the answer");
    ASSERT_TRUE(runUntil([&] {
        auto found = hub->to("198.51.100.20:443", 6);
        return found.size() == 1 && hub->sentBytes(found[0]) == "after the answer";
    }));
    io->restart();
    io->poll();
    EXPECT_EQ(hub->to("198.51.100.20:443", 6).size(), 1u);
    EXPECT_EQ(manager->hostQueryCount(), 0u);
    EXPECT_EQ(manager->sessionCount(), 1u);  // the lookup's session left with its answer
    // The lookup's output was closed exactly once.
    EXPECT_EQ(lookup->closes, 1);
    EXPECT_EQ(manager->domainIp("server.test"), make_address("198.51.100.20").to_v4().to_uint());

    // The next connection to the name asks nothing.
    auto second = connect(kTcpServer, 443);
    // The cached address serves a second connection whose ClientHello names server.test. The
    // resolver still saw only one output.
    send(second, opensslClientHello("server.test"));
    ASSERT_TRUE(runUntil([&] { return hub->to("198.51.100.20:443", 6).size() == 2; }));
    EXPECT_EQ(hub->to(std::string(kResolver) + ":53", 17).size(), 1u);

    // An address rule pushed while sharing runs keeps the name; a rule that
    // replaces answers has it asked again.
    manager->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"ip","ip":["198.51.100.0/24"]}}]})");
    // The IP divert rule just pushed left the cached name in place. The host rule below drops it,
    // so the third connection asks again.
    EXPECT_NE(manager->domainIp("server.test"), 0u);
    manager->setDivertOption(R"({"operations":[{"type":"divert","value":{"option":"host",)"
                             R"("hosts":[{"domain":"server.test","ip":"198.51.100.30"}]}}]})");
    EXPECT_EQ(manager->domainIp("server.test"), 0u);
    auto third = connect(kTcpServer, 443);
    send(third, opensslClientHello("server.test"));
    EXPECT_TRUE(runUntil([&] { return hub->to(std::string(kResolver) + ":53", 17).size() == 2; }));
}

TEST_F(HotspotTcpNetnsTest, ASilentResolverClosesTheWaitingConnection) {
    start();
    auto device = connect(kBridge, 8080);
    connectThroughProxy(device, "quiet.test:443");
    ASSERT_TRUE(resolverOutput());
    EXPECT_EQ(manager->hostQueryCount(), 1u);
    // The clock stops 100 ticks short of the lookup timeout, and after the loop runs the wait is
    // still on.
    hxproxy::AsioClock::advance(hxproxy::TimeType(hxproxy::HotspotManager::kHostDnsTimeoutTicks - 100));
    io->restart();
    io->poll();
    EXPECT_EQ(manager->hostQueryCount(), 1u);
    // 200 more ticks pass the timeout. The waiting device connection is closed while closedByPeer
    // runs the loop.
    hxproxy::AsioClock::advance(hxproxy::TimeType(200));
    EXPECT_TRUE(closedByPeer(device));
    EXPECT_EQ(manager->hostQueryCount(), 0u);
    EXPECT_EQ(manager->sessionCount(), 0u);
}

// A device that gives up while its name is looked up, before or after it
// sent its first flight behind the proxy's answer: its connection is let go
// at once, and nothing is opened for it when the answer comes.
TEST_F(HotspotTcpNetnsTest, AConnectionEndedWhileItsNameResolvesOpensNothing) {
    start();
    struct Case {
        const char* name;
        bool helloSent;
        bool reset;
    };
    // Reset or FIN, each both before and after a ClientHello was sent behind the proxy's reply.
    const Case cases[] = {
        {"reset", false, true},
        {"FIN", false, false},
        {"reset after its ClientHello", true, true},
        {"FIN after its ClientHello", true, false},
    };
    size_t lookups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per case, gone0.test to gone3.test, so each case makes a new lookup, picked
        // by its index.
        const std::string host = "gone" + std::to_string(lookups) + ".test";
        auto device = connect(kBridge, 8080);
        ASSERT_TRUE(device);
        ASSERT_EQ(connectThroughProxy(device, host + ":443"), "HTTP/1.1 200 Connection Established\r\n\r\n");
        auto lookup = resolverOutput(lookups++);
        ASSERT_TRUE(lookup);
        if (c.helloSent) {
            send(device, opensslClientHello(host));
            hxtest::runIoFor(*io, std::chrono::milliseconds(50));
        }
        if (c.reset) device->set_option(boost::asio::socket_base::linger(true, 0));
        device->close();
        // The manager closing its side shows it let the connection go before any answer.
        EXPECT_TRUE(runUntil([&] { return acceptedDescriptors(kBridge, 8080) == 0; }));

        const std::string query = lookup->sent.at(0).bytes;
        // The answer comes afterwards and must open no flow and leave nothing waiting.
        lookup->deliver(text(hxtest::dnsResponse(host, {{1, "198.51.100.20"}}, -1, idOf(query))));
        hxtest::runIoFor(*io, std::chrono::milliseconds(50));
        EXPECT_TRUE(hub->to("198.51.100.20:443", 6).empty());
        EXPECT_EQ(manager->hostQueryCount(), 0u);
        EXPECT_EQ(manager->sessionCount(), 0u);
        EXPECT_EQ(manager->pendingInputCount(), 0u);
    }
}

TEST_F(HotspotTcpNetnsTest, TheStopClosesConnectionsStillWaiting) {
    start();
    auto resolving = connect(kBridge, 8080);
    connectThroughProxy(resolving, "late.test:443");
    ASSERT_TRUE(resolverOutput());
    // A connection to a TCP-server port that sent nothing stays pending. Together with the
    // resolving one, both kinds of waiting connection exist at the stop.
    auto sniffing = connect(kTcpServer, 80);
    ASSERT_TRUE(runUntil([&] { return manager->pendingInputCount() == 1; }));
    // deInitial closes both waiting connections, drops the lookup and closes every acceptor.
    manager->deInitial();
    EXPECT_TRUE(closedByPeer(resolving));
    EXPECT_TRUE(closedByPeer(sniffing));
    EXPECT_EQ(manager->hostQueryCount(), 0u);
    EXPECT_EQ(manager->pendingInputCount(), 0u);
    EXPECT_EQ(manager->acceptorCount(), 0u);
}

TEST_F(HotspotTcpNetnsTest, ATlsServerAddressWithoutANameKeepsItsAddressThroughTheTunnel) {
    start();
    auto device = connect(kTcpServer, 443);
    const std::string hello = opensslClientHello("");
    send(device, hello);
    std::vector<std::shared_ptr<hxtest::FakeOutput>> found;
    ASSERT_TRUE(runUntil([&] {
        found = hub->to("203.0.113.10:443", 6);
        return found.size() == 1 && hub->sentBytes(found[0]) == hello;
    }));
    // With no server name, the flow keeps the dialled address and its remote endpoint type is not
    // "local".
    EXPECT_NE(found[0]->getRemoteEndpoint().getEndPointType(), "local");
}

}  // namespace
