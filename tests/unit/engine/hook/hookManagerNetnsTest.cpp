// The hook manager over real loopback sockets inside a namespace of the
// test's own (the listeners' ports are fixed), with a recording hub whose
// outputs let the test answer the tunnelled DNS queries and play the far
// side of each flow; timers in manual time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/hook/hookManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/redirect/acceptedTcpInput.h"
#include "engine/session/session.h"
#include "tests/support/acceptedDescriptors.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using hxproxy::HookManager;

// Starting value of the tick counter, so ticks in every test are counted from a known base.
constexpr uint64_t kStart = 7000;
// Set as the hook default remote: flows with no host, or whose reply is not DNS, go there on port
// 443.
constexpr char kDefaultRemote[] = "192.0.2.80";
// The only local DNS server, so every tunnelled query is addressed to it on port 53.
constexpr char kResolver[] = "198.18.0.53";

// Builds a TLS ClientHello record whose server-name extension carries host. be16 writes a value as
// two big-endian bytes. Each layer is prefixed by the length of what it wraps: the name in the
// list, the list in the extension, the extensions in the body, the body in the handshake header,
// and the handshake in the record header. The host must stay under 65536 bytes for these lengths
// to fit.
std::string clientHello(const std::string& host) {
    auto be16 = [](size_t v) { return std::string{char(v >> 8), char(v)}; };
    const std::string name = std::string(1, '\0') + be16(host.size()) + host;
    const std::string sni = be16(0) + be16(name.size() + 2) + be16(name.size()) + name;
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') + be16(2) +
                       std::string("\x13\x01", 2) + std::string("\x01\x00", 2) + be16(sni.size()) + sni;
    const std::string handshake = std::string(1, '\x01') + '\0' + be16(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be16(handshake.size()) + handshake;
}

// Turns DNS bytes into the string form that FakeOutput::deliver takes.
std::string text(const DnsBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reads the first two bytes of a DNS message big-endian, which form its id.
uint16_t idOf(const std::string& message) {
    return static_cast<uint16_t>(static_cast<uint8_t>(message[0]) << 8 | static_cast<uint8_t>(message[1]));
}

// Records every output asked for and the tun messages; outputs are
// recording fakes with descriptors of their own.
class Hub : public hxproxy::IntermediaryBase {
public:
    // What the engine asked for: the destination, the endpoint types of destination and source as
    // text, the IP protocol number, and the fake output returned, which is null when refused.
    struct Request {
        std::string destination, tag, sourceTag;
        int protocol;
        std::shared_ptr<FakeOutput> output;
    };
    // Each tun message is stored as its type and game id; the buffer is dropped.
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr, uint32_t gameId) override {
        messages.push_back({type, gameId});
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter source,
                                                                uint32_t) override {
        // With refuse set, the engine gets a null output but the request is still recorded. Each
        // fake output takes the next handle, so no two share a descriptor number.
        auto output = refuse ? nullptr : std::make_shared<FakeOutput>(endpoint, nextHandle++);
        requests.push_back({endpoint.toString(), endpoint.getEndPointType(), source.getEndPointType(),
                            endpoint.getProtocol(), output});
        return output;
    }
    // Protocol 6 (TCP) carries the flows, and protocol 17 (UDP) carries the tunnelled DNS queries.
    std::vector<Request> tcp() const { return byProtocol(6); }
    std::vector<Request> dns() const { return byProtocol(17); }
    std::vector<Request> byProtocol(int protocol) const {
        std::vector<Request> out;
        for (const auto& r : requests)
            if (r.protocol == protocol) out.push_back(r);
        return out;
    }

    std::vector<std::pair<hxproxy::TunMessageType, uint32_t>> messages;
    std::vector<Request> requests;
    bool refuse = false;
    int nextHandle = 5000;
};

class HookManagerNetnsTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        ns = &addNamespace();
        ns->exec({"ip", "link", "set", "lo", "up"});
        // The log is restarted so that it writes into lines at DEBUG level, which lets logged()
        // search what the manager wrote.
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) { lines.push_back(line); });
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        // Game configuration and session records are cleared so nothing carries over from other
        // tests.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localDnsServers = {kResolver};
        settings->m_hookDefaultRemote = kDefaultRemote;
        // In manual time, timers fire only when advance moves the clock, and the tick counter
        // starts from kStart.
        hxproxy::AsioClock::setManual(true);
        hxproxy::tickTockCounts = kStart;
        io = boost::make_shared<asio::io_context>();
        hub = std::make_shared<Hub>();
    }
    void TearDown() override {
        // A weak pointer shows whether the manager is really destroyed once its remaining handlers
        // have run.
        const std::weak_ptr<HookManager> stopped = manager;
        if (manager) manager->deInitial();
        manager.reset();
        clients.clear();
        // Cancelled waits hold the manager until their handlers run.
        if (io) EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        // The namespace is left only after the loop has drained. Then the clock, settings and log
        // level are put back to their defaults for the tests that follow.
        inside.reset();
        hxproxy::AsioClock::setManual(false);
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_localDnsServers.clear();
        settings->m_hookDefaultRemote = hxproxy::ClientConfigure::kDefaultHookRemote;
        settings->m_hookDnsServer = hxproxy::ClientConfigure::kDefaultHookDnsServer;
        hxproxy::SessionInfoManager::instance()->reset();
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
        NetnsTest::TearDown();
    }

    // The engine's loop and every socket of the test live in the namespace.
    void enter() { inside = std::make_unique<NetNamespace::Enter>(*ns); }
    // Tests that must act inside the namespace before the manager exists call enter themselves.
    // The hub is set before initial, and the 7 passed to initial comes back as the game id of the
    // input-up message.
    void start() {
        if (!inside) enter();
        manager = std::make_shared<HookManager>(io);
        manager->setIntermediary(hub);
        manager->initial(7);
    }

    // The test and the engine share this thread, so the engine makes progress only inside these
    // calls.
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }

    void advance(int64_t ticks) {
        // Moves manual time forward, then gives the loop 30 ms so every timer due by then runs.
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        runFor(30ms);
    }
    // Whole seconds of the manager's timer, one at a time, each waited for
    // until its sweep ran (the sweep advances the tick).
    void seconds(int count) {
        for (int i = 0; i < count; ++i) {
            const uint64_t before = hxproxy::tickTockCounts.load();
            advance(HookManager::kSecondTicks);
            // An ASSERT inside a void helper ends only the helper; the failure is recorded and the
            // caller carries on.
            ASSERT_TRUE(runUntil([&] { return hxproxy::tickTockCounts.load() > before; }));
        }
    }
    bool logged(const std::string& part) const {
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    tcp::socket& connect(const std::string& address, uint16_t port) {
        // Client sockets belong to testIo, which is never run. The kernel completes the connect
        // through the listen backlog even before the engine accepts, so the blocking connect does
        // not stall the engine.
        clients.push_back(std::make_unique<tcp::socket>(testIo));
        tcp::socket& client = *clients.back();
        client.connect(tcp::endpoint(asio::ip::make_address(address), port));
        return client;
    }
    void send(tcp::socket& client, const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }
    // The output wrote what it was given, as a real one reports it.
    void written(FakeOutput& output) {
        if (auto session = output.lockSession())
            session->notifyOutputSent(output.sent.back().bytes.size(), {});
        runFor(20ms);
    }
    // What reached the client while the engine ran; stops at `want` bytes.
    std::string receive(tcp::socket& client, size_t want) {
        // Non-blocking reads are polled while the engine loop runs, because a blocking read would
        // starve that loop on the shared thread. Reading stops at want bytes, at end of stream or
        // a real error, or after 10 seconds, and returns whatever arrived.
        client.non_blocking(true);
        std::string got;
        runUntil(
            [&] {
                char data[4096];
                boost::system::error_code error;
                const size_t n = client.read_some(asio::buffer(data), error);
                if (!error) got.append(data, n);
                return got.size() >= want || (error && error != asio::error::would_block);
            },
            10s);
        return got;
    }
    // True once a read reports end of stream or another error, meaning the engine closed or reset
    // the connection; false if nothing happens within 10 seconds.
    bool closedByPeer(tcp::socket& client) {
        client.non_blocking(true);
        return runUntil(
            [&] {
                char data[256];
                boost::system::error_code error;
                client.read_some(asio::buffer(data), error);
                return error && error != asio::error::would_block;
            },
            10s);
    }
    std::string listening() { return ns->exec({"ss", "-Hltn"}); }

    // The query the DNS output got for the next flow, once it is there.
    Hub::Request waitForQuery(size_t index = 0) {
        // index counts DNS requests in the order they were made. The request is returned only once
        // its output has received the query bytes.
        EXPECT_TRUE(runUntil([&] {
            auto dns = hub->dns();
            return dns.size() > index && !dns[index].output->sent.empty();
        }));
        return hub->dns().at(index);
    }
    void answer(const Hub::Request& query, const std::string& name, const std::string& address,
                int idDelta = 0) {
        // The reply reuses the id of the first query sent, shifted by idDelta, so a nonzero delta
        // produces a reply with a different id; the reply carries one type 1 record for address.
        const std::string sent = query.output->sent.front().bytes;
        const uint16_t id = static_cast<uint16_t>(idOf(sent) + idDelta);
        query.output->deliver(text(dnsResponse(name, {{1, address}}, -1, id)));
        runFor(20ms);
    }

    NetNamespace* ns = nullptr;
    std::unique_ptr<NetNamespace::Enter> inside;
    // testIo holds the test's client sockets and is never run; io is the engine's loop.
    asio::io_context testIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<HookManager> manager;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::vector<std::string> lines;
};

TEST_F(HookManagerNetnsTest, ListensOnLoopbackOnlyAndReportsTheInputUp) {
    start();
    const std::string sockets = listening();
    EXPECT_NE(sockets.find("127.0.0.1:10443"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find("127.0.0.1:10080"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find("[::1]:10444"), std::string::npos) << sockets;
    for (const char* wildcard : {"0.0.0.0:10", "*:10", "[::]:10"})
        EXPECT_EQ(sockets.find(wildcard), std::string::npos) << sockets;
    // initial sends exactly one tun message, the input-up message, carrying the game id.
    ASSERT_EQ(hub->messages.size(), 1u);
    EXPECT_EQ(hub->messages[0].first, hxproxy::TunMessageType::kHookInputUp);
    EXPECT_EQ(hub->messages[0].second, 7u);
}

TEST_F(HookManagerNetnsTest, ATlsHostIsResolvedThroughTheTunnelAndItsAnswerBecomesTheDestination) {
    start();
    // Each round uses one HTTPS listener, IPv4 first and then IPv6. Requests are cleared so
    // indexes start at zero, but the first round's flow session stays open.
    for (const auto& [address, port] :
         {std::pair{"127.0.0.1", HookManager::kHttpsPort}, std::pair{"::1", HookManager::kIpv6HttpsPort}}) {
        SCOPED_TRACE(address);
        hub->requests.clear();
        tcp::socket& client = connect(address, port);
        const std::string hello = clientHello("a.test");
        send(client, hello);
        const Hub::Request query = waitForQuery();
        // The query goes to the configured resolver on port 53, and no flow opens before the
        // answer arrives. Until then the connection waits as one pending entry.
        EXPECT_EQ(query.destination, std::string(kResolver) + ":53");
        EXPECT_EQ(query.tag, "tunnel");  // no packet filter: the tunnel resolves
        EXPECT_EQ(query.sourceTag, "tunnel");
        EXPECT_TRUE(hub->tcp().empty());
        EXPECT_EQ(manager->pendingCount(), 1u);

        answer(query, "a.test", "198.51.100.7");
        // The answer's address with port 443 becomes the flow's destination, and the connection
        // leaves the pending set.
        ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));
        const Hub::Request flow = hub->tcp()[0];
        EXPECT_EQ(flow.destination, "198.51.100.7:443");
        EXPECT_EQ(flow.tag, "tunnel");
        EXPECT_EQ(manager->pendingCount(), 0u);
        // The sniffed first bytes go out first, then the flow runs both ways.
        ASSERT_TRUE(runUntil([&] { return !flow.output->sent.empty(); }));
        EXPECT_EQ(flow.output->sent[0].bytes, hello);
        // Reporting the first send as written lets the session go on to carry data both ways.
        written(*flow.output);
        flow.output->deliver("server hello");
        EXPECT_EQ(receive(client, 12), "server hello");
        send(client, "more");
        ASSERT_TRUE(runUntil([&] { return flow.output->sent.size() == 2; }));
        EXPECT_EQ(flow.output->sent[1].bytes, "more");
        written(*flow.output);

        // A duplicate answer makes no second session; the query's own
        // session is gone once its answer was handled.
        answer(query, "a.test", "198.51.100.9");
        EXPECT_EQ(hub->tcp().size(), 1u);
        // Each round leaves one flow session open because its client socket stays open, so there
        // is one after the IPv4 round and two after the IPv6 round.
        EXPECT_EQ(manager->sessionCount(), port == HookManager::kHttpsPort ? 1u : 2u);
    }
}

TEST_F(HookManagerNetnsTest, AHostOnThePlainHttpListenerGoesToItsHttpPort) {
    start();
    // A Host header without a port sends the flow to port 80, and one with a port uses that port.
    // Requests are not cleared here, so index counts both queries and flows.
    const struct {
        const char* request;
        const char* destination;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: b.test\r\n\r\n", "198.51.100.8:80"},
        {"GET / HTTP/1.1\r\nHost: b.test:8080\r\n\r\n", "198.51.100.8:8080"},
    };
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        tcp::socket& client = connect("127.0.0.1", HookManager::kHttpPort);
        send(client, c.request);
        const Hub::Request query = waitForQuery(index++);
        answer(query, "b.test", "198.51.100.8");
        ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == index; }));
        EXPECT_EQ(hub->tcp().back().destination, c.destination);
    }
}

TEST_F(HookManagerNetnsTest, WithoutAHostTheDefaultRemoteOnPort443IsUsedFromEveryListener) {
    start();
    // A silent peer: the session is asked for just under a second later.
    for (uint16_t port : {HookManager::kHttpsPort, HookManager::kHttpPort}) {
        SCOPED_TRACE(port);
        hub->requests.clear();
        // The client sends nothing. Before the host timeout no request is made. Just past it, the
        // flow goes to the default remote on 443, even from the HTTP listener, and no lookup is
        // made.
        connect("127.0.0.1", port);
        runFor(50ms);
        EXPECT_TRUE(hub->requests.empty());
        advance(hxproxy::AcceptedTcpInput::kHostTimeoutTicks + 1);
        ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));
        EXPECT_EQ(hub->tcp()[0].destination, std::string(kDefaultRemote) + ":443");
        EXPECT_EQ(hub->tcp()[0].tag, "tunnel");
        EXPECT_TRUE(hub->dns().empty());
    }
    EXPECT_EQ(manager->pendingCount(), 0u);
}

TEST_F(HookManagerNetnsTest, ARepliesThatIsNotDnsSendsTheFlowToTheDefaultRemote) {
    start();
    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    send(client, clientHello("c.test"));
    const Hub::Request query = waitForQuery();
    // Bytes that are not a DNS message end the wait at once: the flow falls back to the default
    // remote, and the reason is logged.
    query.output->deliver("this is no dns message");
    ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));
    EXPECT_EQ(hub->tcp()[0].destination, std::string(kDefaultRemote) + ":443");
    EXPECT_TRUE(logged("The response is not dns."));
}

TEST_F(HookManagerNetnsTest, AForeignReplyIsIgnoredAndTheConnectionEndsAfterTheAnswerTimeOut) {
    start();
    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    send(client, clientHello("d.test"));
    const Hub::Request query = waitForQuery();
    // A reply with a different id does not complete the lookup, and neither does one for a
    // different name, so the connection stays pending.
    answer(query, "d.test", "198.51.100.10", 1);  // another id
    query.output->deliver(text(dnsResponse("e.test", {{1, "198.51.100.11"}}, -1,
                                           idOf(query.output->sent.front().bytes))));  // another name
    runFor(20ms);
    EXPECT_TRUE(hub->tcp().empty());
    EXPECT_EQ(manager->pendingCount(), 1u);
    // The wait lasts kDnsAnswerSeconds sweeps. One sweep short it is still pending; at the last
    // sweep it is dropped and the client's connection is closed.
    seconds(static_cast<int>(HookManager::kDnsAnswerSeconds) - 1);
    EXPECT_EQ(manager->pendingCount(), 1u);
    seconds(1);
    EXPECT_EQ(manager->pendingCount(), 0u);
    EXPECT_TRUE(closedByPeer(client));
    // A late right answer finds nothing to do.
    answer(query, "d.test", "198.51.100.10");
    EXPECT_TRUE(hub->tcp().empty());
}

// A program that gives up while its host is resolved: its connection is let
// go at once, and nothing is opened for it when the answer comes.
TEST_F(HookManagerNetnsTest, AConnectionEndedWhileItsHostResolvesOpensNothing) {
    start();
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "FIN");
        const std::string host = reset ? "reset.test" : "fin.test";
        hub->requests.clear();
        tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
        send(client, clientHello(host));
        const Hub::Request query = waitForQuery();
        // A zero linger makes close send a reset; without it the close is an orderly FIN.
        if (reset) client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        // Waits until the engine has closed its accepted socket for this port, which shows the end
        // was seen before the answer arrives.
        EXPECT_TRUE(
            runUntil([&] { return acceptedDescriptors("127.0.0.1", HookManager::kHttpsPort) == 0; }, 10s));
        answer(query, host, "198.51.100.15");
        EXPECT_TRUE(hub->tcp().empty());
        EXPECT_EQ(manager->pendingCount(), 0u);
    }
}

TEST_F(HookManagerNetnsTest, TheTickAdvancesEverySecondAndEndedSessionsLeave) {
    start();
    const uint64_t before = hxproxy::tickTockCounts.load();
    // Each second of the manager's timer advances the tick counter by exactly one.
    seconds(3);
    EXPECT_EQ(hxproxy::tickTockCounts.load(), before + 3);

    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    send(client, clientHello("f.test"));
    answer(waitForQuery(), "f.test", "198.51.100.12");
    ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));
    // Once the answer has been handled, the DNS query's session leaves and only the flow's session
    // remains.
    ASSERT_TRUE(runUntil([&] { return manager->sessionCount() == 1; }));  // the query's session left
    ASSERT_TRUE(runUntil([&] { return !hub->tcp()[0].output->sent.empty(); }));
    written(*hub->tcp()[0].output);
    client.close();
    // The client's close marks the flow session closed, and the sweeps of the next two seconds
    // remove it.
    ASSERT_TRUE(runUntil([&] { return manager->sessions().begin()->second->isClosed(); }));
    seconds(2);
    EXPECT_EQ(manager->sessionCount(), 0u);
}

TEST_F(HookManagerNetnsTest, DeInitialClosesListenersAndWaitingConnections) {
    start();
    tcp::socket& waiting = connect("127.0.0.1", HookManager::kHttpsPort);
    send(waiting, clientHello("g.test"));
    const Hub::Request query = waitForQuery();
    tcp::socket& flowing = connect("127.0.0.1", HookManager::kHttpPort);
    // Two connections are pending: one waiting for its DNS answer and one that has sent nothing.
    // After the host timeout, the silent one becomes a flow to the default remote.
    ASSERT_TRUE(runUntil([&] { return manager->pendingCount() == 2; }));
    advance(hxproxy::AcceptedTcpInput::kHostTimeoutTicks + 1);
    ASSERT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));

    manager->deInitial();
    const std::string sockets = listening();
    // :1044 matches both 10443 and 10444.
    EXPECT_EQ(sockets.find(":1044"), std::string::npos) << sockets;
    EXPECT_EQ(sockets.find(":10080"), std::string::npos) << sockets;
    EXPECT_EQ(manager->pendingCount(), 0u);
    EXPECT_EQ(manager->sessionCount(), 0u);
    // deInitial closes both the client still waiting for its lookup and the client that already
    // has a flow.
    EXPECT_TRUE(closedByPeer(waiting));
    EXPECT_TRUE(closedByPeer(flowing));
    // Late completions do nothing.
    query.output->deliver(
        text(dnsResponse("g.test", {{1, "198.51.100.13"}}, -1, idOf(query.output->sent.front().bytes))));
    // After deInitial the timer no longer runs: two seconds pass with no tick, and the late answer
    // opens no flow. A second deInitial follows, and TearDown calls it once more.
    const uint64_t tick = hxproxy::tickTockCounts.load();
    advance(2 * HookManager::kSecondTicks);
    EXPECT_EQ(hxproxy::tickTockCounts.load(), tick);
    EXPECT_EQ(hub->tcp().size(), 1u);
    manager->deInitial();
}

TEST_F(HookManagerNetnsTest, WithoutIpv6TheIpv4ListenersServe) {
    // IPv6 is disabled before start, so the IPv6 listener cannot bind. It is skipped with a log
    // line, and the IPv4 listeners still serve.
    ns->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
    ns->sysctl("net.ipv6.conf.lo.disable_ipv6", "1");
    start();
    EXPECT_TRUE(manager->isListening(HookManager::kHttps));
    EXPECT_TRUE(manager->isListening(HookManager::kHttp));
    EXPECT_FALSE(manager->isListening(HookManager::kIpv6Https));
    EXPECT_TRUE(logged("hook ipv6 listener skipped"));
    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    send(client, clientHello("h.test"));
    answer(waitForQuery(), "h.test", "198.51.100.14");
    EXPECT_TRUE(runUntil([&] { return hub->tcp().size() == 1; }));
}

TEST_F(HookManagerNetnsTest, ATakenPortFailsInitialAndLeavesNothingOpen) {
    enter();
    // The namespace is entered first so the squatter binds the HTTP port inside it before the
    // manager starts.
    tcp::acceptor squatter(testIo,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), HookManager::kHttpPort));
    manager = std::make_shared<HookManager>(io);
    manager->setIntermediary(hub);
    // The bind error leaves initial as system_error. No input-up message is sent, and nothing is
    // left listening on the HTTPS port.
    EXPECT_THROW(manager->initial(7), boost::system::system_error);
    EXPECT_TRUE(hub->messages.empty());
    EXPECT_FALSE(manager->isListening(HookManager::kHttps));
    const std::string sockets = listening();
    EXPECT_EQ(sockets.find(":10443"), std::string::npos) << sockets;
}

TEST_F(HookManagerNetnsTest, AFailedSessionEndsTheConnection) {
    start();
    // Every output request is refused, so the DNS query cannot go out. The connection is then
    // closed, and nothing stays pending.
    hub->refuse = true;
    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    send(client, clientHello("i.test"));
    ASSERT_TRUE(runUntil([&] { return !hub->requests.empty(); }));
    EXPECT_TRUE(closedByPeer(client));
    EXPECT_EQ(manager->pendingCount(), 0u);
    EXPECT_TRUE(logged("[dns udp]: transporter get or seesion get failed !"));
}

TEST_F(HookManagerNetnsTest, AFirstReadErrorEndsTheWaitingConnection) {
    start();
    tcp::socket& client = connect("127.0.0.1", HookManager::kHttpsPort);
    // The client connects without sending, so the connection waits for its first bytes as a
    // pending entry.
    ASSERT_TRUE(runUntil([&] { return manager->pendingCount() == 1; }));
    // A reset instead of a request.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    // The reset reaches the loop, and after one more second nothing is pending.
    runFor(50ms);
    seconds(1);
    EXPECT_EQ(manager->pendingCount(), 0u);
}

TEST_F(HookManagerNetnsTest, AnAcceptErrorFromTheDescriptorLimitIsRetried) {
    start();
    // The test's own socket first: connecting takes no new descriptor.
    tcp::socket client(testIo);
    client.open(tcp::v4());
    // Lowers the descriptor limit so that the engine's accept fails.
    hxtest::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.lowered());
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), HookManager::kHttpsPort));
    // The result is checked only after the limit is restored, so a failed wait cannot leave the
    // process short of descriptors.
    const bool failed = runUntil([&] { return logged("start hook accept failed"); }, 5s);
    ASSERT_TRUE(exhausted.restore());
    ASSERT_TRUE(failed);
    runFor(50ms);
    // The connection stays in the backlog without a pending entry until the listener retries one
    // second later.
    EXPECT_EQ(manager->pendingCount(), 0u);
    // A second later the listener accepts again.
    seconds(1);
    EXPECT_TRUE(runUntil([&] { return manager->pendingCount() == 1; }));
}

TEST(HookSettingsTest, TheHookSectionSetsDefaultRemoteAndResolver) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // mkstemp creates the file and fills in its name. The descriptor is closed because each case
    // rewrites the file through ofstream.
    char path[] = "/tmp/hook-settings-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Valid IPv4 addresses are taken. A hostname for default_remote together with an IPv6
    // dns_server leaves both defaults in place, and so does a file with no hook section.
    const struct {
        const char* body;
        const char* remote;
        const char* resolver;
    } cases[] = {
        {"[hook]\ndefault_remote = \"192.0.2.1\"\ndns_server = \"192.0.2.53\"\n", "192.0.2.1", "192.0.2.53"},
        {"[hook]\ndefault_remote = \"no.such\"\ndns_server = \"::1\"\n",
         hxproxy::ClientConfigure::kDefaultHookRemote, hxproxy::ClientConfigure::kDefaultHookDnsServer},
        {"[client]\n", hxproxy::ClientConfigure::kDefaultHookRemote,
         hxproxy::ClientConfigure::kDefaultHookDnsServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Both fields are reset before each load, so a case cannot inherit values from the one
        // before it.
        settings->m_hookDefaultRemote = hxproxy::ClientConfigure::kDefaultHookRemote;
        settings->m_hookDnsServer = hxproxy::ClientConfigure::kDefaultHookDnsServer;
        std::ofstream(path) << c.body;
        settings->load(path);
        EXPECT_EQ(settings->m_hookDefaultRemote, c.remote);
        EXPECT_EQ(settings->m_hookDnsServer, c.resolver);
    }
    ::unlink(path);
    // The configuration is a shared singleton, so its hook fields are put back to their defaults
    // after the file is removed.
    settings->m_hookDefaultRemote = hxproxy::ClientConfigure::kDefaultHookRemote;
    settings->m_hookDnsServer = hxproxy::ClientConfigure::kDefaultHookDnsServer;
}

}  // namespace
}  // namespace hxtest
