// The stack's default TCP road: with no switch keeping TCP in lwIP, a
// program's connection through the tun is rewritten towards the manager's
// listener on the tun's address, accepted as a RedirectTcp and dispatched
// like a stack flow to an output the test's intermediary makes (a direct
// connection on the uplink). No TCP packet enters lwIP.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/proxyMode.h"
#include "engine/host/domainsModifyBase.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/command.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/startDocument.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"
#include "tests/unit/engine/lwip/tcpFlowPeers.h"

namespace {

using namespace std::chrono_literals;
using hxtest::LwipNetnsTest;

constexpr uint32_t kGameId = hxtest::kLwipGameId;
// The tun's address and its gateway: every redirected connection arrives at
// the listener from the gateway.
constexpr char kTunAddress[] = "10.10.10.2";
constexpr char kTunGateway[] = "10.10.10.1";
// Served by the server namespace; routed into the tun in the app namespace.
constexpr char kServer[] = "198.51.100.7";
constexpr char kOverridden[] = "198.51.100.20";
constexpr uint16_t kHttpPort = 8080;

// Makes every flow's output a direct TCP connection on the uplink, and
// records what it was asked.
class DirectHub : public hxproxy::Intermediary {
public:
    struct Asked {
        std::string destination, tag, domain;
        bool stackSession = false, isGame = false;
        uint32_t gameId = 0;
    };
    explicit DirectHub(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}

    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked.push_back({endpoint.toString(), endpoint.getEndPointType(), endpoint.getDomain(),
                               endpoint.m_stackSession, endpoint.m_isGame, endpoint.getGameId()});
        }
        try {
            if (datagrams && endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp) {
                auto output = std::make_shared<hxproxy::LocalUdp>(endpoint);
                output->init(*m_io, endpoint, "");
                return output;
            }
            if (endpoint.getProtocol() != hxproxy::EndPointAdapter::kProtocolTcp) return nullptr;
            auto output = std::make_shared<hxproxy::LocalTcp>(endpoint);
            output->connect(*m_io, endpoint);
            return output;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "output for " << endpoint.toString() << ": " << error.what();
        }
        return nullptr;
    }

    // What a VPN mode's input sends to the tunnel: the TCP source ports.
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        if (type == hxproxy::TunMessageType::kPacketToControl && buffer && buffer->size() >= 24 && buffer->c_data()[9] == 6) {
            const uint8_t* p = buffer->c_data();
            const size_t ihl = (p[0] & 0x0f) * 4u;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (buffer->size() >= ihl + 2)
                m_toTunnel.push_back(static_cast<uint16_t>(p[ihl] << 8 | p[ihl + 1]));
        }
        Intermediary::onTunMessage(type, std::move(buffer), gameId);
    }
    std::vector<uint16_t> tcpSourcePortsToTunnel() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_toTunnel;
    }

    std::vector<Asked> asked() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    std::vector<Asked> askedFor(const std::string& destination) const {
        std::vector<Asked> out;
        for (const auto& a : asked())
            if (a.destination == destination) out.push_back(a);
        return out;
    }
    // UDP flows (the lookups of re-resolved names) get a direct output too.
    std::atomic<bool> datagrams{false};

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    mutable std::mutex m_mutex;
    std::vector<Asked> m_asked;
    std::vector<uint16_t> m_toTunnel;
};

// The packet filter's host overrides: kOverridden is served by kServer.
class ServerOverride : public hxproxy::DomainsModifyBase {
public:
    std::string getHostLocalIp(const std::string& address) override {
        return address == kOverridden ? kServer : std::string();
    }
    std::string getHostTunnelIp(const std::string& local) override {
        return local == kServer ? "203.0.113.7" : std::string();
    }
    void initial(const std::shared_ptr<hxproxy::DnsManager>&, const rapidjson::Value&) override {}
    void stop() override {}
};

struct Exchange {
    bool connected = false;
    bool closed = false;  // the far side closed or reset
    std::string response;
};

// One connection from the app namespace, optionally from `from`: sends
// `request` (when any), then reads until the far side closes (bounded).
Exchange exchange(const hxtest::NetNamespace& ns, const std::string& address, uint16_t port,
                  const std::string& request, const std::string& from = "") {
    Exchange result;
    ns.run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        hxtest::setTimeouts(fd, 20);
        if (!from.empty()) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &at.sin_addr);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        result.connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (result.connected && (request.empty() || hxtest::sendAll(fd, request.data(), request.size()))) {
            char chunk[4096];
            ssize_t n;
            while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
                result.response.append(chunk, static_cast<size_t>(n));
            result.closed = n == 0 || errno == ECONNRESET;
        }
        close(fd);
    });
    return result;
}

std::string get(const std::string& host, size_t size = 16) {
    return "GET /size/" + std::to_string(size) + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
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

std::string at(const std::string& address, uint16_t port) {
    return address + ":" + std::to_string(port);
}

class LwipRedirectTest : public LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The default road: nothing keeps TCP in lwIP.
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        for (const char* address : {kServer, kOverridden})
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
            io->restart();
            io->poll();
        }
        http.reset();
        hxproxy::PacketFilter::setDomainsModifyFactory(nullptr);
        hxplatform::netif::setUplinkInterface("");
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LwipNetnsTest::TearDown();
    }

    // The game with the default switches plus `gameConfig`, on a tun whose
    // address and gateway share its subnet; acceleration `mode`, and
    // `rules` for the routing rules (whose default is the tunnel).
    void configure(const std::string& gameConfig = "{}", uint32_t mode = 8, const std::string& rules = "") {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.gameConfig = gameConfig;
        document.mode = mode;
        document.local = R"({"server": {"localdnsservers": [")" + pair.addrB + R"("]}})";
        std::string text = document.text();
        const std::string device = R"("tunIp": "10.20.0.2", "tunMask": "255.255.0.0")";
        const size_t found = text.find(device);
        ASSERT_NE(found, std::string::npos);
        text.replace(found, device.size(),
                     std::string(R"("tunIp": ")") + kTunAddress + R"(", "tunMask": "255.255.255.0")");
        if (!rules.empty()) {
            const std::string none = R"("rules": [])";
            const size_t at = text.find(none);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, none.size(), R"("rules": )" + rules);
        }
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(text));
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localAddress.clear();
        settings->m_localDnsServers = {pair.addrB};
    }
    void start(uint32_t proxyMode = 0) {
        directHub = std::make_shared<DirectHub>(io);
        startStack(directHub, proxyMode);
        onLoop([&] { listenPort = lwip->tunRedirectListenPort(); });
        ASSERT_NE(listenPort, 0);
    }
    // What lwIP holds of TCP besides its catch-all listener.
    bool lwipHasTcpFlows() {
        bool any = true;
        onLoop([&] { any = tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr; });
        return any;
    }
    size_t logged(const std::string& text) { return hxtest::ProcessLogCapture::instance().count(text); }

    // A download by curl from the app namespace, compared byte by byte.
    void curlDownload(size_t bytes) {
        const std::string file = dir + "/down";
        std::filesystem::remove(file);
        const auto down = hxtest::runCommand(
            {"ip", "netns", "exec", ns->name(), "curl", "-sS", "--noproxy", "*", "--max-time", "120", "-o",
             file, "http://" + at(kServer, kHttpPort) + "/size/" + std::to_string(bytes)});
        ASSERT_EQ(down.exitCode, 0) << down.output;
        std::ifstream in(file, std::ios::binary);
        const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(received.size(), bytes);
        EXPECT_TRUE(received == expectedBody(bytes)) << "the download differs";
    }

    std::unique_ptr<hxtest::HttpPeer> http;
    std::shared_ptr<DirectHub> directHub;
    uint16_t listenPort = 0;
};

TEST_F(LwipRedirectTest, CurlGoesThroughTheListenerNotLwip) {
    configure();
    start();
    EXPECT_EQ(logged("tun redirect tcp listen port:" + std::to_string(listenPort)), 1u);
    // The redirect rewrites device packets in place: the reader must hand them over.
    bool lent = true;
    onLoop([&] { lent = lwip->copiesTunPackets(); });
    EXPECT_FALSE(lent);

    curlDownload(5 * 1024 * 1024);

    // One flow, a redirected one: lwIP never saw its SYN, which would have
    // made a stack flow of its own.
    const auto asked = directHub->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].destination, at(kServer, kHttpPort));
    EXPECT_FALSE(asked[0].stackSession);
    EXPECT_TRUE(asked[0].isGame);
    EXPECT_EQ(asked[0].gameId, kGameId);
    EXPECT_FALSE(lwipHasTcpFlows());
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].localAddress, kServer);
}

// A VPN mode classifies every device packet; its rules send all but the
// server to the tunnel. The listener answers a redirected connection through
// the tun, towards the tun's gateway: those packets must go back to the
// redirect, or the connection never completes.
TEST_F(LwipRedirectTest, InAVpnModeTheListenersPacketsStayOffTheTunnel) {
    configure("{}", 2, std::string(R"([{"outTag": "local", "ip": [")") + kServer + R"("]}])");
    start(kProxyModeVpn);

    const Exchange result = exchange(*ns, kServer, kHttpPort, get("web.test"));
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(bodyOf(result.response), expectedBody(16));
    EXPECT_EQ(directHub->askedFor(at(kServer, kHttpPort)).size(), 1u);
    const auto toTunnel = directHub->tcpSourcePortsToTunnel();
    EXPECT_EQ(std::count(toTunnel.begin(), toTunnel.end(), listenPort), 0) << "the listener's packets";

    // The host check itself: the listener's port decides, whatever the rules.
    const auto check = [&](uint16_t sourcePort, uint8_t protocol) {
        std::vector<uint8_t> packet(40, 0);
        packet[0] = 0x45;
        packet[3] = 40;
        packet[9] = protocol;
        const uint8_t from[4] = {10, 10, 10, 2}, to[4] = {10, 10, 10, 1};
        std::copy(from, from + 4, &packet[12]);
        std::copy(to, to + 4, &packet[16]);
        packet[20] = static_cast<uint8_t>(sourcePort >> 8);
        packet[21] = static_cast<uint8_t>(sourcePort);
        packet[22] = 0x9c;
        packet[23] = 0x41;
        packet[32] = 0x50;  // TCP header length 20
        std::string tag;
        onLoop([&] { tag = lwip->checkDataHost(packet.data(), static_cast<uint32_t>(packet.size())); });
        return tag;
    };
    EXPECT_EQ(check(listenPort, 6), "local");
    EXPECT_EQ(check(static_cast<uint16_t>(listenPort + 1), 6), "hk") << "any other port: the tunnel";
    EXPECT_EQ(check(listenPort, 17), "hk") << "the listener speaks TCP only";
}

TEST_F(LwipRedirectTest, StrangersUnknownPortsAndDnsOverTlsAreClosedWhileTheListenerGoesOn) {
    configure();
    start();

    // Straight to the listener from the tun's own address: not the gateway.
    const size_t unknownBefore = logged("find local port:");
    const Exchange stranger = exchange(*ns, kTunAddress, listenPort, "");
    EXPECT_TRUE(stranger.connected);
    EXPECT_TRUE(stranger.closed);
    EXPECT_EQ(logged("find local port:"), unknownBefore + 1);

    // From the gateway's address, on a port the rewrite never recorded. The
    // gateway is made local only for this connection: while it is, packets
    // from it through the tun would be martians.
    ns->exec({"ip", "addr", "add", std::string(kTunGateway) + "/32", "dev", "lo"});
    const Exchange unknown = exchange(*ns, kTunAddress, listenPort, "", kTunGateway);
    ns->exec({"ip", "addr", "del", std::string(kTunGateway) + "/32", "dev", "lo"});
    EXPECT_TRUE(unknown.connected);
    EXPECT_TRUE(unknown.closed);
    EXPECT_EQ(logged("find local port:"), unknownBefore + 2);

    // DNS over TLS: the system's stack completes the handshake, the flow is
    // closed at once and nothing is asked for.
    const Exchange dot = exchange(*ns, kServer, 853, "x");
    EXPECT_TRUE(dot.connected);
    EXPECT_TRUE(dot.closed);
    EXPECT_TRUE(dot.response.empty());
    EXPECT_TRUE(directHub->asked().empty());

    // The listener still accepts.
    const Exchange ok = exchange(*ns, kServer, kHttpPort, get("web.test"));
    EXPECT_EQ(bodyOf(ok.response), expectedBody(16));
    EXPECT_EQ(directHub->askedFor(at(kServer, kHttpPort)).size(), 1u);
}

TEST_F(LwipRedirectTest, ProxyModeDnsWaitsForTheFirstBytes) {
    configure(R"({"enableProxyModeDNS": true})");
    start();

    Exchange result;
    size_t pending = 0;
    std::vector<DirectHub::Asked> askedBeforeBytes;
    const auto pendingIs = [&](size_t expected) {
        return hxtest::waitFor([&] {
            onLoop([&] { pending = lwip->pendingInputCount(); });
            return pending == expected;
        });
    };
    // A connection reset before its first bytes is let go, socket and all.
    const size_t failedReads = logged("first read message failed");
    ns->run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kHttpPort);
        inet_pton(AF_INET, kServer, &to.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        EXPECT_TRUE(pendingIs(1));
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    });
    EXPECT_TRUE(hxtest::waitFor([&] { return logged("first read message failed") > failedReads; }));

    ns->run([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        hxtest::setTimeouts(fd, 20);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kHttpPort);
        inet_pton(AF_INET, kServer, &to.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Accepted and waiting: no output is asked for before the bytes.
        EXPECT_TRUE(pendingIs(1));
        askedBeforeBytes = directHub->asked();
        const std::string request = get("web.test");
        ASSERT_TRUE(hxtest::sendAll(fd, request.data(), request.size()));
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
            result.response.append(chunk, static_cast<size_t>(n));
        close(fd);
    });
    EXPECT_TRUE(askedBeforeBytes.empty());
    EXPECT_EQ(bodyOf(result.response), expectedBody(16));
    const auto asked = directHub->askedFor(at(kServer, kHttpPort));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].domain, "http");
    EXPECT_FALSE(asked[0].stackSession);
    onLoop([&] { pending = lwip->pendingInputCount(); });
    EXPECT_EQ(pending, 0u);
}

TEST_F(LwipRedirectTest, HostOverrideGoesLocalWithoutTheGamesMarks) {
    hxproxy::PacketFilter::setDomainsModifyFactory(
        [](uint32_t) { return std::make_shared<ServerOverride>(); });
    configure();
    start();
    const Exchange overridden = exchange(*ns, kOverridden, kHttpPort, get("web.test"));
    EXPECT_EQ(bodyOf(overridden.response), expectedBody(16));
    const auto asked = directHub->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].destination, at(kServer, kHttpPort));
    EXPECT_EQ(asked[0].tag, "local");
    EXPECT_FALSE(asked[0].isGame);
    EXPECT_EQ(asked[0].gameId, 0u);
}

// Out of descriptors, every accept fails at once: the listener retries after
// a back-off instead of spinning, says so once, and takes the waiting
// connection when descriptors are back.
TEST_F(LwipRedirectTest, AcceptsFailingForWantOfDescriptorsBackOffAndLogOnce) {
    configure();
    start();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listenPort);
    inet_pton(AF_INET, kTunAddress, &to.sin_addr);
    // One stranger taken before the limit: the sanitizer checks a type the
    // first time the accept path releases it, and that check needs
    // descriptors of its own.
    const size_t strangersAtStart = logged("find local port:");
    int warm = -1;
    ns->run([&] { warm = socket(AF_INET, SOCK_STREAM, 0); });
    ASSERT_GE(warm, 0);
    ASSERT_EQ(connect(warm, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(hxtest::waitFor([&] { return logged("find local port:") == strangersAtStart + 1; }));
    // Its end is closed only after that line: until the stranger sees the
    // close, the manager's descriptor could free a slot under the limit.
    hxtest::setTimeouts(warm, 10);
    char byte;
    EXPECT_LE(recv(warm, &byte, 1, 0), 0);
    close(warm);
    // Its input ends once the handlers its close cancelled have run; a loaded
    // loop may not have run them yet, and the destructor's first type check
    // must not fall under the limit.
    onLoop([] {});
    onLoop([] {});

    int client = -1;
    ns->run([&] { client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); });
    ASSERT_GE(client, 0);
    const size_t errorsBefore = logged("TunRedirectManager accept error");
    const size_t strangersBefore = logged("find local port:");
    const size_t againBefore = logged("TunRedirectManager accepting again after");

    hxtest::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.lowered());
    size_t failures = 0;
    const auto readFailures = [&] {
        onLoop([&] { failures = lwip->tunRedirectAcceptFailures(); });
        return failures;
    };
    const auto failingSince = std::chrono::steady_clock::now();
    connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A loaded machine may run the loop late: the retries are counted against
    // the time that really passed, not against a fixed sleep.
    const bool retried = hxtest::waitFor([&] { return readFailures() >= 3; });
    const auto failing = std::chrono::steady_clock::now() - failingSince;
    ASSERT_TRUE(exhausted.restore());
    ASSERT_TRUE(retried) << failures << " failed accepts";
    EXPECT_LE(failures, static_cast<size_t>(failing / 90ms) + 2) << "about one try per 100 ms";
    EXPECT_EQ(logged("TunRedirectManager accept error"), errorsBefore + 1);

    // Descriptors back: the waiting connection is taken (a stranger, closed).
    ASSERT_TRUE(hxtest::waitFor([&] { return logged("find local port:") == strangersBefore + 1; }));
    EXPECT_EQ(logged("TunRedirectManager accepting again after"), againBefore + 1);
    EXPECT_EQ(readFailures(), 0u);
    close(client);
    const Exchange ok = exchange(*ns, kServer, kHttpPort, get("web.test"));
    EXPECT_EQ(bodyOf(ok.response), expectedBody(16));
}

TEST_F(LwipRedirectTest, TeardownEndsTheAcceptLoopAndANewStartListensAgain) {
    configure();
    start();
    const uint16_t first = listenPort;
    const size_t acceptErrors = logged("TunRedirectManager accept error");
    onLoop([&] { lwip->deInitial(); });
    // The closed listener's pending accept ends without starting another.
    onLoop([] {});
    onLoop([&] { EXPECT_EQ(lwip->tunRedirectListenPort(), 0); });
    EXPECT_EQ(logged("TunRedirectManager accept error"), acceptErrors);
    const Exchange closed = exchange(*ns, kTunAddress, first, "");
    EXPECT_FALSE(closed.connected);

    onLoop([&] {
        lwip->setIntermediary(directHub);
        lwip->initial(kGameId);
        listenPort = lwip->tunRedirectListenPort();
    });
    ASSERT_NE(listenPort, 0);
    curlDownload(64 * 1024);
    EXPECT_EQ(directHub->askedFor(at(kServer, kHttpPort)).size(), 1u);
    EXPECT_EQ(logged("TunRedirectManager accept error"), acceptErrors);
}

// The socket of this process's that `ss` shows for the given ends in `ns`,
// by its inode; 0 when there is none.
unsigned long socketInode(const hxtest::NetNamespace& ns, uint16_t localPort, uint16_t peerPort) {
    const std::string out = ns.exec(
        {"ss", "-tnHae",
         "( sport = :" + std::to_string(localPort) + " and dport = :" + std::to_string(peerPort) + " )"});
    const size_t at = out.find("ino:");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + 4));
}

bool processHoldsSocket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        char target[64] = {};
        const ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n > 0 && wanted == std::string(target, static_cast<size_t>(n))) return true;
    }
    return false;
}

// The name of a connection is looked up through its DNS path while the
// connection waits. When that lookup's flow is let go before its answer and
// before the lookup's own limit of 5 s, nothing will decide the connection
// any more: it is closed at once and its descriptor freed, instead of
// waiting for the program to give up.
TEST_F(LwipRedirectTest, AConnectionWhoseLookupEndsUnansweredIsClosed) {
    configure(R"({"enableProxyModeDNS": true})");
    hxtest::DnsPeer dns(*peer, pair.addrB, {});
    dns.holdAnswers = true;
    start();
    directHub->datagrams = true;
    rapidjson::Document divert;
    divert.Parse(R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"tunnel",
        "defaultDomainHandler":"tunnel","dispatcher":{"outbounds":[{"tag":"proxy","handler":"tunnel"}],
        "routing":{"rules":[{"outboundTag":"proxy","domains":["domain:name.test"]}]}}})");
    ASSERT_FALSE(divert.HasParseError());
    auto rules = std::make_shared<dispatcher::DefaultDispatcher>(divert, "", "", false, "hk");
    onLoop([&] { lwip->setDispatcher(rules); });

    struct Case {
        const char* name;
        const char* operation;
        bool sweptEarly;  // stopped, then released by the sweep before the limit
    } cases[] = {
        {"closed.name.test", R"({"outTag":"ALL","domain":""})", false},
        // Another manager advancing the shared tick brings the sweep forward.
        {"stopped.name.test", R"({"outTag":"tunnel"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        int lastError = 0;
        unsigned long inode = 0;
        ns->run([&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            // Below the lookup's own limit.
            hxtest::setTimeouts(fd, 4);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kHttpPort);
            inet_pton(AF_INET, kServer, &to.sin_addr);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
            sockaddr_in self{};
            socklen_t length = sizeof self;
            getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
            const std::string request = get(c.name);
            ASSERT_TRUE(hxtest::sendAll(fd, request.data(), request.size()));
            EXPECT_TRUE(hxtest::waitFor([&] { return dns.questionsFor(c.name) == 1; }));
            inode = socketInode(*ns, listenPort, ntohs(self.sin_port));
            onLoop([&] {
                lwip->handleOperations(std::string(R"({"operations":[{"type":"closeSessions","value":)") +
                                       c.operation + "}]}");
                if (c.sweptEarly) hxproxy::tickTockCounts += hxproxy::Session::kStopGraceTicks + 1;
            });
            char chunk[256];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            lastError = n < 0 ? errno : 0;
            ended = n == 0 || (n < 0 && errno == ECONNRESET);
            close(fd);
        });
        EXPECT_TRUE(ended) << "the connection was left open: " << strerror(lastError);
        ASSERT_NE(inode, 0u) << "the accepted connection was not found";
        EXPECT_TRUE(hxtest::waitFor([&] { return !processHoldsSocket(inode); }))
            << "its descriptor is still held";
    }
    EXPECT_TRUE(directHub->askedFor(at(kServer, kHttpPort)).empty()) << "nothing was opened for them";
    dns.releaseAnswers();
}

}  // namespace
