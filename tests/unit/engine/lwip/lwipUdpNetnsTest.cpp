// UDP flows through the stack behind a real tun device: programs in the app
// namespace send datagrams to servers in the server namespace (addresses
// outside the veth subnet, so they enter the tun); the stack turns each flow
// into a session whose output a test hub decides: a local UDP socket out of
// the veth, or an output that refuses everything until it is opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/intermediary.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipUdp.h"
#include "engine/session/localUdp.h"
#include "engine/session/session.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/startDocument.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/lwip/lwipNetnsFixture.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::EndPointAdapter;
using hxproxy::OutputTransportBase;

constexpr uint32_t kGameId = hxtest::kLwipGameId;
constexpr char kResolver[] = "198.51.100.53";
constexpr char kServerA[] = "198.51.100.10";
constexpr char kServerB[] = "198.51.100.11";
constexpr char kSink[] = "198.51.100.20";

// A far side that refuses every datagram until the test opens it, then
// records the sequence numbers (first four bytes) of what it takes and, like
// a tunnel, reports more bytes sent than the datagram held.
class GateOutput : public OutputTransportBase {
public:
    explicit GateOutput(const EndPointAdapter& remote) : OutputTransportBase(remote) {
        setOutputKey(remote.getEndPointType());
    }
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) override {
        ++offered;
        if (!open || buffer->size() < 4) return 0;
        uint32_t sequence = 0;
        std::memcpy(&sequence, buffer->c_data(), 4);
        taken.push_back(ntohl(sequence));
        // As a tunnel answers: its own header counted in the bytes sent.
        return buffer->size() + 10;
    }
    size_t recv(const hxproxy::BufferPtr&) override { return 0; }
    void asyncSend(hxproxy::BufferPtr, IoHandler) override {}
    void asyncRecv(hxproxy::BufferPtr, IoHandler) override {}
    void asyncReadMessage(hxproxy::BufferPtr) override {}
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override {}
    void close() override { open = false; }
    int getNativeHandle() override { return -1; }
    std::string toString() override { return "gate|" + m_remoteEndpoint.toString(); }
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool open = false;
    size_t offered = 0;
    std::vector<uint32_t> taken;
};

// The run's hub with the outputs of new flows decided by the test. Used on
// the engine's loop only.
class UdpHub : public hxproxy::Intermediary {
public:
    explicit UdpHub(boost::asio::io_context& io) : m_io(io) {}
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter endpoint, EndPointAdapter source,
                                                       uint32_t) override {
        ++asked;
        stackFlows += endpoint.m_stackSession ? 1 : 0;
        sources.push_back(source.toString());
        if (gated) {
            gate = std::make_shared<GateOutput>(endpoint);
            return gate;
        }
        auto output = std::make_shared<hxproxy::LocalUdp>(endpoint);
        output->init(m_io, endpoint, "");
        return output;
    }

    bool gated = false;
    int asked = 0;
    int stackFlows = 0;
    std::vector<std::string> sources;
    std::shared_ptr<GateOutput> gate;

private:
    boost::asio::io_context& m_io;
};

// A UDP socket of a namespace; its namespace is fixed when it is made, so
// the test's thread uses it directly afterwards.
class NsSocket {
public:
    NsSocket(const hxtest::NetNamespace& ns, const std::string& address = "", uint16_t port = 0) {
        ns.run([&] {
            m_fd = socket(AF_INET, SOCK_DGRAM, 0);
            int size = 4 << 20;
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            if (!address.empty()) {
                sockaddr_in at = addressOf(address, port);
                int on = 1;
                setsockopt(m_fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
                if (bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    ADD_FAILURE() << "bind " << address << ":" << port << ": " << strerror(errno);
                }
            }
        });
    }
    ~NsSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    NsSocket(const NsSocket&) = delete;
    NsSocket& operator=(const NsSocket&) = delete;

    static sockaddr_in addressOf(const std::string& address, uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        return at;
    }
    bool sendTo(const std::string& address, uint16_t port, const void* data, size_t length) const {
        const sockaddr_in to = addressOf(address, port);
        return sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(length);
    }
    bool sendTo(const std::string& address, uint16_t port, const std::string& text) const {
        return sendTo(address, port, text.data(), text.size());
    }
    // One datagram within `limit`; empty when none came. `from` gets
    // "address:port" of its sender.
    std::string receive(std::string* from = nullptr, std::chrono::milliseconds limit = 5s) const {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        char data[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(m_fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return {};
        if (from) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            *from = std::string(text) + ":" + std::to_string(ntohs(sender.sin_port));
        }
        return std::string(data, static_cast<size_t>(n));
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Echo servers in the server namespace, one thread for all of them.
class EchoServers {
public:
    EchoServers(const hxtest::NetNamespace& ns, const std::vector<std::pair<std::string, uint16_t>>& at) {
        for (const auto& [address, port] : at)
            m_sockets.push_back(std::make_unique<NsSocket>(ns, address, port));
        m_thread = std::thread([this] { run(); });
    }
    ~EchoServers() {
        m_stop = true;
        m_thread.join();
    }

private:
    void run() {
        std::vector<pollfd> fds;
        for (const auto& s : m_sockets) fds.push_back({s->fd(), POLLIN, 0});
        char data[65536];
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n =
                    recvfrom(p.fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n >= 0)
                    sendto(p.fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    std::vector<std::unique_ptr<NsSocket>> m_sockets;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class LwipUdpNetnsTest : public hxtest::LwipNetnsTest {
protected:
    void SetUp() override {
        LwipNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The servers' addresses are the server namespace's own, reached
        // from the app namespace through the tun only.
        for (const char* address : {kResolver, kServerA, kServerB, kSink})
            peer->exec({"ip", "addr", "add", std::string(address) + "/32", "dev", pair.nameB});
    }
    void TearDown() override {
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_natOpenSrcPorts.clear();
        settings->m_natOpenDstPorts.clear();
        settings->m_natOpenPort = false;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LwipNetnsTest::TearDown();
    }

    // The game with its packet filter (DNS requests "local" but for
    // example.com) and `gameConfig` as its switches.
    void configure(const std::string& gameConfig = "{}") {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.mode = 8;
        document.gameConfig = gameConfig;
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
        // Local outputs leave by the uplink (the veth), from its address.
        hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    }
    std::shared_ptr<UdpHub> startHub(bool gated = false) {
        auto udpHub = std::make_shared<UdpHub>(*io);
        udpHub->gated = gated;
        startStack(udpHub);
        // The servers' range goes into the tun, as a game's routes would.
        const std::string links = ns->exec({"ip", "-o", "link", "show"});
        const size_t at = links.find("utun");
        EXPECT_NE(at, std::string::npos) << links;
        if (at != std::string::npos) {
            const std::string tun = links.substr(at, links.find(':', at) - at);
            ns->exec({"ip", "route", "add", "198.51.100.0/24", "dev", tun});
        }
        return udpHub;
    }
    size_t sessions() {
        size_t n = 0;
        onLoop([&] { n = lwip->sessionCount(); });
        return n;
    }
    int asked(const std::shared_ptr<UdpHub>& udpHub) {
        int n = 0;
        onLoop([&] { n = udpHub->asked; });
        return n;
    }
    static std::shared_ptr<hxproxy::PacketFilter> filter() {
        auto divert = hxproxy::divertComponents::of(kGameId);
        return divert ? divert->packetFilter : nullptr;
    }
    std::string dig(const std::string& name) {
        std::string output;
        ns->run([&] {
            output = hxtest::runCommand(
                         {"dig", std::string("@") + kResolver, "+time=2", "+tries=1", "+short", name, "A"})
                         .output;
        });
        return output;
    }
};

TEST_F(LwipUdpNetnsTest, DnsThroughTheStackToALocalOutput) {
    configure();
    ASSERT_TRUE(filter());
    filter()->setDnsVector("block", {"blocked.test"}, true);
    hxtest::Background dnsmasq(
        {"ip", "netns", "exec", peer->name(), "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
         "--bind-interfaces", std::string("--listen-address=") + kResolver,
         "--pid-file=", "--address=/alpha.test/192.0.2.55", "--address=/blocked.test/192.0.2.66"});
    auto udpHub = startHub();

    // dnsmasq is up once dig through the stack gets its answer (bounded).
    std::string answer;
    for (int attempt = 0; attempt < 20 && answer.find("192.0.2.55") == std::string::npos; ++attempt)
        answer = dig("alpha.test");
    EXPECT_NE(answer.find("192.0.2.55"), std::string::npos) << answer;
    const size_t afterDig = sessions();
    EXPECT_GE(afterDig, 1u);
    onLoop([&] {
        EXPECT_EQ(udpHub->stackFlows, udpHub->asked) << "a flow was asked for without its stack mark";
        // A DNS flow's source is the application.
        ASSERT_FALSE(udpHub->sources.empty());
        EXPECT_NE(udpHub->sources.back().rfind(kResolver, 0), 0u) << udpHub->sources.back();
    });

    // Two requests from one socket: one flow, one session.
    const int askedBefore = asked(udpHub);
    NsSocket app(*ns);
    for (uint16_t id : {0x1111, 0x2222}) {
        const hxtest::DnsBytes query = hxtest::dnsQuery("alpha.test", 1, id);
        ASSERT_TRUE(app.sendTo(kResolver, 53, query.data(), query.size()));
        std::string from;
        const std::string reply = app.receive(&from);
        ASSERT_GE(reply.size(), 12u) << "no answer to request " << id;
        EXPECT_EQ(static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]), id);
        EXPECT_EQ(from, std::string(kResolver) + ":53");
    }
    EXPECT_EQ(asked(udpHub), askedBefore + 1);
    EXPECT_EQ(sessions(), afterDig + 1);

    // A blocked name: no answer, no flow.
    const int askedBeforeBlock = asked(udpHub);
    EXPECT_EQ(dig("blocked.test").find("192.0.2.66"), std::string::npos);
    EXPECT_EQ(asked(udpHub), askedBeforeBlock);
    EXPECT_EQ(sessions(), afterDig + 1);
    stopStack();
}

struct NatCase {
    const char* name;
    std::string gameConfig;
    std::vector<uint16_t> platDstPorts;
    // Destinations of one application socket, in order, and the sessions
    // they make.
    std::vector<std::pair<const char*, uint16_t>> destinations;
    size_t sessions;
};

class LwipUdpNatTest : public LwipUdpNetnsTest, public ::testing::WithParamInterface<NatCase> {};

// Each reply reaches the application from the peer it answers, whether one
// flow serves both peers (open NAT) or each has its own.
TEST_P(LwipUdpNatTest, RepliesComeFromTheirOwnPeer) {
    const NatCase& c = GetParam();
    configure(c.gameConfig);
    for (uint16_t port : c.platDstPorts) hxproxy::ClientConfigure::instance()->addNatOpenDstPort(port);
    EchoServers echo(*peer, {{kServerA, 4000}, {kServerB, 4001}, {kServerB, 4002}});
    auto udpHub = startHub();

    NsSocket app(*ns);
    int index = 0;
    for (const auto& [address, port] : c.destinations) {
        const std::string text = "datagram " + std::to_string(index++);
        ASSERT_TRUE(app.sendTo(address, port, text));
        std::string from;
        EXPECT_EQ(app.receive(&from), text) << "to " << address << ":" << port;
        EXPECT_EQ(from, std::string(address) + ":" + std::to_string(port));
    }
    EXPECT_EQ(sessions(), c.sessions);

    // Sessions hold the manager through their callbacks; the teardown
    // empties the table and so lets it go.
    std::weak_ptr<hxproxy::LwipManager> weak = lwip;
    stopStack();
    lwip.reset();
    hub.reset();
    udpHub.reset();
    input.reset();
    EXPECT_TRUE(weak.expired()) << "a session still holds the manager";
}

INSTANTIATE_TEST_SUITE_P(Flows, LwipUdpNatTest,
                         ::testing::Values(NatCase{"nat_open_shares_one_session",
                                                   R"({"nat_open": true, "enableNatPro": true})",
                                                   {},
                                                   {{kServerA, 4000}, {kServerB, 4001}, {kServerA, 4000}},
                                                   1},
                                           NatCase{"nat_closed_makes_one_per_peer",
                                                   R"({"nat_open": false})",
                                                   {},
                                                   {{kServerA, 4000}, {kServerB, 4001}},
                                                   2},
                                           // Only a flow to a listed port opens: the one starting at 4001
                                           // does not, so 4002 gets its own.
                                           NatCase{"plat_lists_open_listed_ports",
                                                   R"({"nat_open": true})",
                                                   {4000},
                                                   {{kServerB, 4001}, {kServerB, 4002}},
                                                   2},
                                           NatCase{"plat_listed_port_opens_the_flow",
                                                   R"({"nat_open": true})",
                                                   {4000},
                                                   {{kServerA, 4000}, {kServerB, 4001}, {kServerB, 4002}},
                                                   1}),
                         [](const ::testing::TestParamInfo<NatCase>& info) {
                             return std::string(info.param.name);
                         });

struct CacheCase {
    const char* name;
    size_t datagramSize;
    size_t sent;
};

class LwipUdpCacheTest : public LwipUdpNetnsTest, public ::testing::WithParamInterface<CacheCase> {};

// An output that never connects: the datagrams beyond the bound are dropped
// and the cache stays within it; once the output connects the cached ones
// arrive in order, and later ones go straight through.
TEST_P(LwipUdpCacheTest, BoundedWhileTheOutputConnects) {
    const CacheCase& c = GetParam();
    configure();
    auto udpHub = startHub(true);
    NsSocket app(*ns);
    std::vector<uint8_t> datagram(c.datagramSize, 0x5a);

    auto flow = [&]() -> std::shared_ptr<hxproxy::LwipUdp> {
        if (!udpHub->gate) return nullptr;
        auto session = udpHub->gate->lockSession();
        return session ? std::dynamic_pointer_cast<hxproxy::LwipUdp>(session->getInput()) : nullptr;
    };
    // Every datagram sent is cached or dropped before the next batch leaves,
    // so the tun's queue never overflows and the counts are exact.
    // lwIP reassembles a bounded number of fragments at a time.
    const size_t kBatch = std::max<size_t>(1, 16 * 1200 / c.datagramSize);
    for (size_t sequence = 0; sequence < c.sent;) {
        const size_t end = std::min(c.sent, sequence + kBatch);
        for (; sequence < end; ++sequence) {
            const uint32_t network = htonl(static_cast<uint32_t>(sequence));
            std::memcpy(datagram.data(), &network, 4);
            ASSERT_TRUE(app.sendTo(kSink, 5000, datagram.data(), datagram.size()));
        }
        const bool seen = hxtest::waitFor([&] {
            size_t n = 0;
            onLoop([&] {
                if (auto input = flow()) n = input->cachedDatagrams() + input->droppedDatagrams();
            });
            return n == end;
        });
        ASSERT_TRUE(seen) << "datagrams up to " << end << " did not all reach the flow";
    }

    size_t cached = 0;
    onLoop([&] {
        auto input = flow();
        ASSERT_TRUE(input);
        cached = input->cachedDatagrams();
        EXPECT_LE(cached, hxproxy::LwipUdp::kMaxCachedDatagrams);
        EXPECT_LE(input->cachedBytes(), hxproxy::LwipUdp::kMaxCachedBytes);
        EXPECT_EQ(input->cachedBytes(), cached * c.datagramSize);
        EXPECT_EQ(input->droppedDatagrams(), c.sent - cached);
        EXPECT_TRUE(udpHub->gate->taken.empty());
    });
    EXPECT_GT(cached, 0u);
    EXPECT_LT(cached, c.sent);
    EXPECT_EQ(sessions(), 1u);

    onLoop([&] {
        udpHub->gate->open = true;
        udpHub->gate->lockSession()->notifyOutputConnected();
        std::vector<uint32_t> expected(cached);
        for (size_t i = 0; i < cached; ++i) expected[i] = static_cast<uint32_t>(i);
        EXPECT_EQ(udpHub->gate->taken, expected);
        EXPECT_EQ(flow()->cachedDatagrams(), 0u);
    });

    const uint32_t next = htonl(static_cast<uint32_t>(c.sent));
    std::memcpy(datagram.data(), &next, 4);
    ASSERT_TRUE(app.sendTo(kSink, 5000, datagram.data(), datagram.size()));
    EXPECT_TRUE(hxtest::waitFor([&] {
        bool arrived = false;
        onLoop([&] { arrived = !udpHub->gate->taken.empty() && udpHub->gate->taken.back() == c.sent; });
        return arrived;
    }));
    EXPECT_EQ(asked(udpHub), 1);
    stopStack();
}

INSTANTIATE_TEST_SUITE_P(Bounds, LwipUdpCacheTest,
                         ::testing::Values(CacheCase{"by_count", 1200, 400},
                                           CacheCase{"by_bytes", 60000, 24}),
                         [](const ::testing::TestParamInfo<CacheCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
