// The stack's TCP flows end to end: programs in the app namespace reach
// servers in the server namespace through the tun device, lwIP and a session
// whose output the test's intermediary makes (a direct connection on the
// uplink, standing in for every route). Covers bulk transfer both ways, the
// refusals and blocks, dispatch by the sniffed host, the re-resolution of a
// tunnelled name through a DNS flow (and a connection the application ends
// while it runs, on the stack's own TCP and on the tun redirect's listener),
// and the HTTP-filter diversion.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>
#include <vector>

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/acceptedDescriptors.h"
#include "tests/support/command.h"
#include "tests/support/startDocument.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"
#include "tests/unit/engine/lwip/tcpFlowPeers.h"

namespace {

using namespace std::chrono_literals;
using hxtest::LwipNetnsTest;

constexpr uint32_t kGameId = hxtest::kLwipGameId;
constexpr char kTunAddress[] = "10.10.10.2";
// Served by the server namespace; routed into the tun in the app namespace.
constexpr char kServer[] = "198.51.100.7";
constexpr char kOtherServer[] = "198.51.100.20";
constexpr char kBlocked[] = "198.51.100.9";
constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kFilterPort = 18080;

// Decides every new flow's output: a direct connection on the uplink (or to
// a loopback service) whatever the divert tag, and records what it was asked.
class DirectHub : public hxproxy::Intermediary {
public:
    struct Asked {
        std::string destination, tag, domain;
        uint8_t protocol = 0;
        bool stackSession = false, httpFilter = false;
    };
    explicit DirectHub(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}

    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked.push_back({endpoint.toString(), endpoint.getEndPointType(), endpoint.getDomain(),
                               endpoint.getProtocol(), endpoint.m_stackSession, endpoint.m_httpFilter});
        }
        try {
            if (endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolTcp) {
                auto output = std::make_shared<hxproxy::LocalTcp>(endpoint);
                output->connect(*m_io, endpoint);
                return output;
            }
            if (endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp) {
                auto output = std::make_shared<hxproxy::LocalUdp>(endpoint);
                output->init(*m_io, endpoint, "");
                return output;
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "output for " << endpoint.toString() << ": " << error.what();
        }
        return nullptr;
    }

    std::vector<Asked> asked() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    // The flows asked for whose destination is `destination` (address:port).
    std::vector<Asked> askedFor(const std::string& destination) const {
        std::vector<Asked> out;
        for (const auto& a : asked())
            if (a.destination == destination) out.push_back(a);
        return out;
    }

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    mutable std::mutex m_mutex;
    std::vector<Asked> m_asked;
};

struct Exchange {
    bool connected = false;
    bool reset = false;  // the far side reset the connection
    std::string response;
};

// One connection from the app namespace: sends `request`, then reads until
// the far side closes (bounded).
Exchange exchange(const hxtest::NetNamespace& ns, const std::string& address, uint16_t port,
                  const std::string& request) {
    Exchange result;
    ns.run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        hxtest::setTimeouts(fd, 20);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        result.connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!result.connected) {
            result.reset = errno == ECONNREFUSED || errno == ECONNRESET;
        } else if (!hxtest::sendAll(fd, request.data(), request.size())) {
            result.reset = errno == ECONNRESET || errno == EPIPE;
        } else {
            char chunk[4096];
            ssize_t n;
            while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
                result.response.append(chunk, static_cast<size_t>(n));
            result.reset = n < 0 && errno == ECONNRESET;
        }
        close(fd);
    });
    return result;
}

std::string get(const std::string& host, const std::string& path = "/size/16") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string expectedBody(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(hxtest::bodyByte(i));
    return out;
}

// The first flight of a TLS client naming `host`.
std::string clientHello(const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host.c_str());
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

class LwipTcpFlowTest : public LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The servers' addresses live on the server namespace's loopback; the
        // app namespace routes them into the tun, the uplink reaches them.
        for (const char* address : {kServer, kOtherServer, kBlocked})
            peer->exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
        peer->exec({"ip", "link", "set", "lo", "up"});
        hxplatform::netif::setUplinkInterface(pair.nameA);
        http = std::make_unique<hxtest::HttpPeer>(*peer, "0.0.0.0", kHttpPort);
    }
    void TearDown() override {
        if (lwip) stopStack();
        if (loop.joinable()) {
            io->stop();
            loop.join();
            // The waits the teardown cancelled still hold their transports,
            // and through them the loop: they finish here.
            io->restart();
            io->poll();
        }
        http.reset();
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LwipNetnsTest::TearDown();
    }

    // The game with first-bytes dispatch (proxy-mode DNS) as asked, its TCP
    // in the stack or, with `tunRedirect`, on the tun redirect's listener.
    void configure(bool proxyModeDns, bool tunRedirect = false) {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.gameConfig = std::string(R"({"enableLwip": )") + (tunRedirect ? "false" : "true") +
                              R"(, "enableProxyModeDNS": )" + (proxyModeDns ? "true}" : "false}");
        if (tunRedirect) hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        document.local = R"({"server": {"localdnsservers": [")" + pair.addrB + R"("]}})";
        // The device's own subnet, where the tun's gateway lies.
        std::string text = document.text();
        const std::string device = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0")";
        const size_t at = text.find(device);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, device.size(),
                     std::string(R"("tunIp": ")") + kTunAddress + R"(", "tunMask": "255.255.255.0")");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(text));
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress.clear();
        settings->m_localDnsServers = {pair.addrB};
    }
    void start() {
        directHub = std::make_shared<DirectHub>(io);
        startStack(directHub);
    }
    // A game dispatcher: names of web.test, sni.test and filter.test go
    // local, names of name.test through the tunnel, port 9 is dropped.
    void useDispatcher() {
        rapidjson::Document divert;
        divert.Parse(R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"tunnel",
            "defaultDomainHandler":"tunnel","dispatcher":{"outbounds":[{"tag":"direct","handler":"local"},
            {"tag":"proxy","handler":"tunnel"},{"tag":"drop","handler":"block"}],"routing":{"rules":[
            {"outboundTag":"drop","dport":"9"},
            {"outboundTag":"direct","domains":["domain:web.test","domain:sni.test","domain:filter.test"]},
            {"outboundTag":"proxy","domains":["domain:name.test"]}]}}})");
        ASSERT_FALSE(divert.HasParseError());
        auto rules = std::make_shared<dispatcher::DefaultDispatcher>(divert, "", "", false, "hk");
        onLoop([&] { lwip->setDispatcher(rules); });
    }
    std::shared_ptr<hxproxy::PacketFilter> filter() {
        auto divert = hxproxy::divertComponents::of(kGameId);
        return divert ? divert->packetFilter : nullptr;
    }
    size_t sessions() {
        size_t count = 0;
        onLoop([&] { count = lwip->sessionCount(); });
        return count;
    }
    static std::string at(const char* address, uint16_t port) {
        return std::string(address) + ":" + std::to_string(port);
    }

    std::unique_ptr<hxtest::HttpPeer> http;
    std::shared_ptr<DirectHub> directHub;
};

TEST_F(LwipTcpFlowTest, BulkTransferBothWaysArrivesByteExact) {
    configure(false);
    start();
    onLoop([&] { filter()->setIpVector("local", {kServer}); });

    constexpr size_t kBytes = 20 * 1024 * 1024;
    const std::string file = dir + "/down";
    const auto down = hxtest::runCommand(
        {"ip", "netns", "exec", ns->name(), "curl", "-sS", "--noproxy", "*", "--max-time", "120", "-o", file,
         "http://" + at(kServer, kHttpPort) + "/size/" + std::to_string(kBytes)});
    ASSERT_EQ(down.exitCode, 0) << down.output;
    std::ifstream in(file, std::ios::binary);
    const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(received.size(), kBytes);
    EXPECT_TRUE(received == expectedBody(kBytes)) << "the download differs";

    const std::string upload = dir + "/up";
    {
        std::ofstream out(upload, std::ios::binary);
        const std::string body = expectedBody(kBytes);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const auto up =
        hxtest::runCommand({"ip", "netns", "exec", ns->name(), "curl", "-sS", "--noproxy", "*", "--max-time",
                            "120", "-H", "Content-Type: application/octet-stream", "--data-binary",
                            "@" + upload, "http://" + at(kServer, kHttpPort) + "/up"});
    ASSERT_EQ(up.exitCode, 0) << up.output;
    const std::string body = expectedBody(kBytes);
    EXPECT_EQ(up.output, hxtest::hashText(kBytes, hxtest::fnv1a(reinterpret_cast<const uint8_t*>(body.data()),
                                                                body.size())));

    // Both went "local" as stack flows.
    const auto asked = directHub->askedFor(at(kServer, kHttpPort));
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& a : asked) {
        EXPECT_EQ(a.tag, "local");
        EXPECT_TRUE(a.stackSession);
    }
}

TEST_F(LwipTcpFlowTest, RefusalsAndBlocksForwardNothing) {
    configure(false);
    start();
    onLoop([&] {
        filter()->setIpVector("local", {kServer});
        filter()->setIpVector("block", {kBlocked});
    });

    // DNS over TLS is reset whatever the route says (lwIP completes the
    // handshake before the accept refuses).
    const Exchange dot = exchange(*ns, kServer, 853, "x");
    EXPECT_TRUE(dot.reset);
    EXPECT_TRUE(dot.response.empty());
    EXPECT_TRUE(directHub->askedFor(at(kServer, 853)).empty());

    // A blocked destination: the program's connect succeeds, nothing leaves,
    // and no session is made.
    const size_t before = sessions();
    ns->run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        hxtest::setTimeouts(fd, 10);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kHttpPort);
        inet_pton(AF_INET, kBlocked, &to.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string request = get("blocked.test");
        EXPECT_TRUE(hxtest::sendAll(fd, request.data(), request.size()));
        close(fd);
    });
    EXPECT_TRUE(directHub->askedFor(at(kBlocked, kHttpPort)).empty());
    EXPECT_EQ(sessions(), before);
    for (const auto& request : http->requests()) EXPECT_NE(request.localAddress, kBlocked);

    // The routes still carry other flows.
    const Exchange ok = exchange(*ns, kServer, kHttpPort, get("web.test"));
    EXPECT_EQ(bodyOf(ok.response), expectedBody(16));
}

TEST_F(LwipTcpFlowTest, DispatcherBlockCreatesNoSession) {
    configure(false);
    start();
    useDispatcher();
    const size_t before = sessions();
    const Exchange dropped = exchange(*ns, kServer, 9, "hello");
    EXPECT_TRUE(dropped.connected);
    EXPECT_TRUE(dropped.response.empty());
    EXPECT_TRUE(directHub->askedFor(at(kServer, 9)).empty());
    EXPECT_EQ(sessions(), before);
    // The dropped input was closed and let go.
    size_t pending = 1;
    EXPECT_TRUE(hxtest::waitFor([&] {
        onLoop([&] { pending = lwip->pendingInputCount(); });
        return pending == 0;
    }));
}

TEST_F(LwipTcpFlowTest, ProxyModeDnsDispatchesBySniffedName) {
    configure(true);
    start();
    useDispatcher();

    // Plain HTTP to a name with a local rule: dispatched by the Host.
    const Exchange web = exchange(*ns, kOtherServer, kHttpPort, get("web.test"));
    EXPECT_EQ(bodyOf(web.response), expectedBody(16));
    auto asked = directHub->askedFor(at(kOtherServer, kHttpPort));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tag, "local");
    EXPECT_EQ(asked[0].domain, "http");

    // A TLS ClientHello naming a local-rule server.
    const Exchange tls = exchange(*ns, kOtherServer, 8443, clientHello("sni.test"));
    EXPECT_TRUE(tls.connected);
    ASSERT_TRUE(hxtest::waitFor([&] { return !directHub->askedFor(at(kOtherServer, 8443)).empty(); }));
    asked = directHub->askedFor(at(kOtherServer, 8443));
    EXPECT_EQ(asked[0].tag, "local");
    EXPECT_EQ(asked[0].domain, "tls");
}

TEST_F(LwipTcpFlowTest, TunnelledNameIsResolvedOnceAlongItsDnsPath) {
    configure(true);
    hxtest::DnsPeer dns(*peer, pair.addrB, {{"a.name.test", kServer}, {"b.name.test", kServer}});
    start();
    useDispatcher();

    // The program asked for a.name.test at the other address; the tunnel's
    // resolver says kServer, and the connection goes there.
    const Exchange first = exchange(*ns, kOtherServer, kHttpPort, get("a.name.test"));
    EXPECT_EQ(bodyOf(first.response), expectedBody(16));
    EXPECT_EQ(dns.questionsFor("a.name.test"), 1u);
    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].localAddress, kServer);
    EXPECT_EQ(requests[0].host, "a.name.test");
    // The query went out as a DNS flow of the name's route.
    const auto query = directHub->askedFor(pair.addrB + ":53");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].protocol, hxproxy::EndPointAdapter::kProtocolUdp);
    EXPECT_NE(query[0].tag, "local");

    // The name is known now: no second query.
    const Exchange second = exchange(*ns, kOtherServer, kHttpPort, get("a.name.test"));
    EXPECT_EQ(bodyOf(second.response), expectedBody(16));
    EXPECT_EQ(dns.questionsFor("a.name.test"), 1u);
    requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].localAddress, kServer);

    // A reply that does not carry the query's id redirects nothing.
    dns.wrongId = true;
    const Exchange forged = exchange(*ns, kOtherServer, kHttpPort, get("b.name.test"));
    EXPECT_EQ(bodyOf(forged.response), expectedBody(16));
    EXPECT_EQ(dns.questionsFor("b.name.test"), 1u);
    requests = http->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].localAddress, kOtherServer);
    EXPECT_GE(hxtest::ProcessLogCapture::instance().count("The response is not dns."), 1u);
}

TEST_F(LwipTcpFlowTest, HttpFilterFlowGoesToTheServiceAndMapsBack) {
    configure(true);
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->m_httpFilterServicePort = kFilterPort;
    settings->m_httpFilterRpcAddress = "127.0.0.1";
    settings->m_httpInterceptDomains = {"filter.test"};
    ns->exec({"ip", "link", "set", "lo", "up"});
    hxtest::HttpPeer service(*ns, "127.0.0.1", kFilterPort);
    start();
    useDispatcher();

    // While the connection is open the service finds where the flow was
    // going, with the verdict its name's rule gave there.
    std::shared_ptr<hxproxy::EndPointAdapter> origin;
    std::string response;
    ns->run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        hxtest::setTimeouts(fd, 20);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kHttpPort);
        inet_pton(AF_INET, kServer, &to.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string request = get("filter.test", "/hold");
        ASSERT_TRUE(hxtest::sendAll(fd, request.data(), request.size()));
        char chunk[1024];
        while (response.find("\r\n\r\nok") == std::string::npos) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            response.append(chunk, static_cast<size_t>(n));
        }
        const auto requests = service.requests();
        if (requests.size() == 1) onLoop([&] { origin = lwip->getRemoteEndPoint(requests[0].peerPort); });
        close(fd);
    });
    EXPECT_EQ(bodyOf(response), "ok");
    EXPECT_TRUE(http->requests().empty());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].host, "filter.test");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->toString(), at(kServer, kHttpPort));
    EXPECT_EQ(origin->getEndPointType(), "local");

    const auto asked = directHub->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].destination, "127.0.0.1:" + std::to_string(kFilterPort));
    EXPECT_TRUE(asked[0].httpFilter);
    EXPECT_EQ(asked[0].tag, "local");
}

// How the application gives up on its connection, and the input carrying it.
struct Withdrawal {
    const char* name;
    bool tunRedirect;  // the tun redirect's listener, else the stack's own TCP
    bool reset;        // a reset, else a FIN
};

void PrintTo(const Withdrawal& withdrawal, std::ostream* out) {
    *out << withdrawal.name;
}

class LookupWithdrawalTest : public LwipTcpFlowTest, public ::testing::WithParamInterface<Withdrawal> {};

// The application ends its connection while the name it asked for is being
// resolved again (the resolver holds its answer back): the connection is let
// go at once, and nothing is opened for it when the answer comes.
TEST_P(LookupWithdrawalTest, AConnectionEndedWhileItsNameResolvesOpensNothing) {
    const Withdrawal& withdrawal = GetParam();
    configure(true, withdrawal.tunRedirect);
    // The start document's DNS rules send example.com names through the tunnel.
    const std::string name = "late.example.com";
    hxtest::DnsPeer dns(*peer, pair.addrB, {{name, kServer}});
    dns.holdAnswers = true;
    start();
    uint16_t listenPort = 0;
    onLoop([&] { listenPort = lwip->tunRedirectListenPort(); });
    ASSERT_EQ(listenPort != 0, withdrawal.tunRedirect);
    const auto engineHoldsTheConnection = [&] {
        bool pcbs = true;
        onLoop([&] { pcbs = tcp_active_pcbs != nullptr; });
        return pcbs || (listenPort != 0 && hxtest::acceptedDescriptors(kTunAddress, listenPort) != 0);
    };

    int fd = -1;
    ns->run([&] { fd = socket(AF_INET, SOCK_STREAM, 0); });
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kHttpPort);
    inet_pton(AF_INET, kOtherServer, &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = get(name);
    ASSERT_TRUE(hxtest::sendAll(fd, request.data(), request.size()));
    ASSERT_TRUE(hxtest::waitFor([&] { return dns.questionsFor(name) == 1; }));
    if (withdrawal.reset) {
        const linger resetOnClose{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    }
    close(fd);
    // Well before the re-resolution's own time limit.
    EXPECT_TRUE(hxtest::waitFor([&] { return !engineHoldsTheConnection(); }, std::chrono::seconds(3)));

    const std::string returned = "domain:" + name + " has been returned";
    const size_t answers = hxtest::ProcessLogCapture::instance().count(returned);
    dns.releaseAnswers();
    ASSERT_TRUE(
        hxtest::waitFor([&] { return hxtest::ProcessLogCapture::instance().count(returned) > answers; }));
    onLoop([] {});
    EXPECT_TRUE(directHub->askedFor(at(kServer, kHttpPort)).empty());
    EXPECT_TRUE(directHub->askedFor(at(kOtherServer, kHttpPort)).empty());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_FALSE(engineHoldsTheConnection());
}

INSTANTIATE_TEST_SUITE_P(Inputs, LookupWithdrawalTest,
                         ::testing::Values(Withdrawal{"StackReset", false, true},
                                           Withdrawal{"StackFin", false, false},
                                           Withdrawal{"TunRedirectReset", true, true},
                                           Withdrawal{"TunRedirectFin", true, false}),
                         [](const ::testing::TestParamInfo<Withdrawal>& info) { return info.param.name; });

}  // namespace
