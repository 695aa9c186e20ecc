// The redirect service over real loopback sockets, driven with test
// callbacks and a recording intermediary: which addresses the listeners
// accept, DNS peers and their flows, the reply filter, the queue bound, the
// aging sweep in manual ticks, accept errors and the teardown.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/redirect/redirectManager.h"
#include "engine/redirect/redirectUdp.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Starting value for hxproxy::tickTockCounts in every test; the aging test moves it on from here
// by 200 and then 210 ticks to time sessions out and then release them.
constexpr uint64_t kStart = 5000;

// Makes a recording output per flow, or none while `refuse` is set.
class FakeHub : public hxproxy::IntermediaryBase {
public:
    // One entry per onDataMessage call: both endpoints as text, their endpoint types (the tags the
    // manager attached) and the endpoint's protocol number.
    struct Request {
        std::string destination, tag, source, sourceTag;
        int protocol;
    };
    // Tun messages play no part in these tests and are dropped.
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    // Records every request before checking `refuse`, so `requests` counts attempts while
    // `outputs` counts only the outputs handed out. Handles count up from 1000, so the first
    // output made in a test has handle 1000.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter source,
                                                                uint32_t) override {
        requests.push_back({endpoint.toString(), endpoint.getEndPointType(), source.toString(),
                            source.getEndPointType(), endpoint.getProtocol()});
        if (refuse) return nullptr;
        auto output = std::make_shared<FakeOutput>(endpoint, nextHandle++);
        // The limit is copied when the output is made, so changing hub->takeAtMost later leaves
        // existing outputs alone; the queue test lifts the limit on the output itself.
        output->takeAtMost = takeAtMost;
        outputs.push_back(output);
        return output;
    }
    std::vector<Request> requests;
    std::vector<std::shared_ptr<FakeOutput>> outputs;
    bool refuse = false;
    // Casting -1 gives the largest size_t, the default for each new output; the queue test sets 0
    // so that its queries stay queued.
    size_t takeAtMost = static_cast<size_t>(-1);
    int nextHandle = 1000;
};

// Builds an IPv4 source for FakeOutput::deliver from dotted text and a host-order port (htons
// turns it into network order). Text inet_pton cannot parse leaves the zero-initialised address
// 0.0.0.0.
std::shared_ptr<hxproxy::sockaddr_union> source(const std::string& address, uint16_t port) {
    auto peer = std::make_shared<hxproxy::sockaddr_union>();
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &native.sin_addr);
    hxproxy::fromNativeSockaddr(reinterpret_cast<sockaddr*>(&native), sizeof native, *peer);
    return peer;
}

class RedirectManagerTest : public ::testing::Test {
protected:
    // Each test gets fresh singletons, a fresh io_context, a fresh hub and the clock at kStart, so
    // no test sees flows, sessions or log lines from an earlier one.
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        // The UDP thread logs too.
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        // DEBUG lets logged() match lines at that level as well; TearDown sets INFO again.
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_redirectAddress = "127.0.0.1";
        // The system picks the TCP port; the UDP listener takes the same.
        settings->m_redirectPort = 0;
        hxproxy::tickTockCounts = kStart;
        io = boost::make_shared<asio::io_context>();
        hub = std::make_shared<FakeHub>();
    }
    // The weak pointer is taken before deInitial and reset, so runIoUntilGone can tell when the
    // last owner, a pending handler, has let go.
    void TearDown() override {
        const std::weak_ptr<hxproxy::RedirectManager> stopped = manager;
        // Skipped when a test already dropped the manager, as the last test does.
        if (manager) manager->deInitial();
        manager.reset();
        // Aborted waits hold the manager until their handlers run.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        // The address and port live in a process-wide singleton, so they are cleared for the next
        // test.
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_redirectAddress.clear();
        settings->m_redirectPort = 0;
        hxproxy::SessionInfoManager::instance()->reset();
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }

    // The two callbacks read ipTag and dnsTag when they are called, not when the manager is built,
    // so a test sets a tag before the traffic it wants tagged. The first records each checked
    // destination as text; the second records each classified payload.
    void start() {
        manager = std::make_shared<hxproxy::RedirectManager>(
            io,
            [this](std::shared_ptr<hxproxy::EndPointAdapter>, std::shared_ptr<hxproxy::EndPointAdapter> to) {
                checkedIps.push_back(to->toString());
                return ipTag;
            },
            [this](const uint8_t* data, uint32_t length) {
                dnsSeen.emplace_back(reinterpret_cast<const char*>(data), length);
                return dnsTag;
            });
        // initial opens the listeners and the UDP thread before the intermediary is set; the
        // re-initial test repeats the same pair in the same order.
        manager->initial(7);
        manager->setIntermediary(hub);
    }

    // Substring search over every captured line, under the same mutex the logging callback takes.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }

    // The socket is bound on testIo, which is never run; it is only used directly. Non-blocking so
    // that reply()'s polling receive returns would_block and lets the engine loop go on instead of
    // stalling it.
    std::unique_ptr<udp::socket> peer() {
        auto socket =
            std::make_unique<udp::socket>(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        socket->non_blocking(true);
        return socket;
    }
    // Sent to the UDP listener; SetUp makes its port the same as the TCP listener's.
    void query(udp::socket& socket, const std::string& bytes) {
        socket.send_to(asio::buffer(bytes),
                       udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort()));
    }
    // The next datagram to `socket` while the engine runs; empty when none
    // came within the limit.
    std::string reply(udp::socket& socket, udp::endpoint& from, std::chrono::milliseconds limit = 5000ms) {
        std::string received;
        hxtest::runIoUntil(
            *io,
            [&] {
                char data[2048];
                boost::system::error_code error;
                // One non-blocking read for each check of the condition; would_block or any other
                // error keeps the engine running until the limit.
                const size_t n = socket.receive_from(asio::buffer(data), from, 0, error);
                if (!error) received.assign(data, n);
                return !error;
            },
            limit);
        return received;
    }

    // The peer key in the same "address:port" form that findUdpFlow is given throughout these
    // tests.
    std::string key(const udp::socket& socket) {
        return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
    }

    asio::io_context testIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<FakeHub> hub;
    std::shared_ptr<hxproxy::RedirectManager> manager;
    // Both tags default to "tunnel"; tests that need another tag set it before start().
    std::string ipTag = "tunnel";
    std::string dnsTag = "tunnel";
    std::vector<std::string> checkedIps;
    std::vector<std::string> dnsSeen;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

// Each case builds, checks and tears down its own manager inside the loop, so the next address
// starts with nothing left listening.
TEST_F(RedirectManagerTest, TheTcpListenerOpensOnlyOnALoopbackAddress) {
    const struct {
        const char* address;
        bool opens;
    } cases[] = {
        {"127.0.0.1", true}, {"0.0.0.0", false}, {"::", false}, {"192.0.2.1", false}, {"no.such", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.clear();
        }
        hxproxy::ClientConfigure::instance()->m_redirectAddress = c.address;
        start();
        EXPECT_EQ(manager->isTcpListening(), c.opens);
        EXPECT_EQ(manager->isUdpListening(), c.opens);
        EXPECT_EQ(manager->hasUdpThread(), c.opens);
        // The failure line appears exactly when the listeners stay closed, including for the
        // unresolvable name.
        EXPECT_EQ(logged("init redirect input failed"), !c.opens);
        const std::weak_ptr<hxproxy::RedirectManager> stopped = manager;
        manager->deInitial();
        manager.reset();
        // ASSERT so that a manager still held by pending handlers ends the test before the next
        // case reuses the same io_context.
        ASSERT_TRUE(hxtest::runIoUntilGone(*io, stopped));
    }
}

// Two queries from one peer port land on one output and one from a second port on another; the
// "block" DNS tag is passed along, not acted on.
TEST_F(RedirectManagerTest, QueriesFromOnePortShareAFlowTwoPortsMakeTwoAndBlockIsNotRefused) {
    dnsTag = "block";
    start();
    auto first = peer();
    auto second = peer();
    query(*first, "query one");
    query(*first, "query two");
    // Waits until the first output exists and has taken both queries; the second peer's query is
    // sent only after that.
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && hub->outputs[0]->sent.size() == 2; }));
    query(*second, "query three");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2 && hub->outputs[1]->sent.size() == 1; }));

    EXPECT_EQ(manager->udpFlowCount(), 2u);
    EXPECT_EQ(manager->sessionCount(), 2u);
    ASSERT_EQ(hub->requests.size(), 2u);
    // The DNS tag, even "block", is the intermediary's to act on.
    EXPECT_EQ(hub->requests[0].destination, "127.0.0.1:53");
    EXPECT_EQ(hub->requests[0].tag, "block");
    EXPECT_EQ(hub->requests[0].protocol, 17);
    // The request's source is the unspecified address and port, tagged the same as the
    // destination.
    EXPECT_EQ(hub->requests[0].source, "0.0.0.0:0");
    EXPECT_EQ(hub->requests[0].sourceTag, "block");
    EXPECT_EQ(hub->outputs[0]->sent[0].bytes, "query one");
    EXPECT_EQ(hub->outputs[0]->sent[1].bytes, "query two");
    EXPECT_EQ(hub->outputs[0]->sent[0].destination, "127.0.0.1:53");
    EXPECT_EQ(hub->outputs[1]->sent[0].bytes, "query three");
    // A flow is found under its peer key and carries the DNS tag as its out tag.
    auto flow = manager->findUdpFlow(key(*first));
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->getOutTag(), "block");
    EXPECT_TRUE(manager->findUdpFlow(key(*second)));
    // Only the first datagram of a peer is classified by the manager.
    EXPECT_EQ(dnsSeen, (std::vector<std::string>{"query one", "query three"}));
}

// Replies reach the peer from the listener's own port, and only when they have no source or come
// from the flow's destination.
TEST_F(RedirectManagerTest, RepliesReachThePeerFromTheListenerOnlyFromTheDestinationOrNoSource) {
    start();
    auto client = peer();
    query(*client, "question");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1; }));
    auto& output = hub->outputs[0];
    // Cleared so that the last check counts only reply-side classification.
    dnsSeen.clear();

    udp::endpoint from;
    // deliver returns the bytes sent: "answer one" is 10 bytes, as is "answer two"; a dropped
    // reply returns 0.
    EXPECT_EQ(output->deliver("answer one"), 10u);
    EXPECT_EQ(reply(*client, from), "answer one");
    // The reply comes from the UDP listener's port, not from a separate socket.
    EXPECT_EQ(from, udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort()));
    EXPECT_EQ(output->deliver("answer two", source("127.0.0.1", 53)), 10u);
    EXPECT_EQ(reply(*client, from), "answer two");

    EXPECT_EQ(output->deliver("answer three", source("10.9.9.9", 53)), 0u);
    // A shorter limit, since no datagram is expected here.
    EXPECT_EQ(reply(*client, from, 300ms), "");
    EXPECT_TRUE(logged("redirect udp send to failed, not found socket for 10.9.9.9:53"));
    // The DNS check learns every reply, the dropped one too.
    EXPECT_EQ(dnsSeen, (std::vector<std::string>{"answer one", "answer two", "answer three"}));
}

// Queries wait for the output in their arrival order, up to a bound; whatever arrives beyond the
// bound is dropped.
TEST_F(RedirectManagerTest, QueriesWaitForTheOutputInOrderWithinABound) {
    // An output that takes nothing keeps every query queued.
    hub->takeAtMost = 0;
    start();
    auto client = peer();
    // Six more than the queue holds, so six must be dropped.
    const size_t total = hxproxy::RedirectUdp::kMaxPendingDatagrams + 6;
    for (size_t i = 0; i < total; ++i) query(*client, "q" + std::to_string(i));
    std::shared_ptr<hxproxy::RedirectUdp> flow;
    ASSERT_TRUE(runUntil([&] {
        flow = manager->findUdpFlow(key(*client));
        // Waits until every datagram sent has been counted as either pending or dropped.
        return flow && flow->pendingDatagrams() + flow->droppedDatagrams() == total;
    }));
    // The first kMaxPendingDatagrams queries are kept and the last six dropped, as the replay
    // order below confirms.
    EXPECT_EQ(flow->pendingDatagrams(), hxproxy::RedirectUdp::kMaxPendingDatagrams);
    EXPECT_EQ(flow->droppedDatagrams(), 6u);

    auto& output = hub->outputs[0];
    // Cleared so that only the replayed queue is counted; the limit is lifted on this output
    // because its limit was copied from the hub when it was made.
    output->sent.clear();
    output->takeAtMost = static_cast<size_t>(-1);
    flow->lockSession()->notifyOutputConnected();
    // Checked straight after the call without running the loop, so the queue is flushed inside
    // notifyOutputConnected, in order q0, q1 and so on.
    ASSERT_EQ(output->sent.size(), hxproxy::RedirectUdp::kMaxPendingDatagrams);
    for (size_t i = 0; i < output->sent.size(); ++i)
        EXPECT_EQ(output->sent[i].bytes, "q" + std::to_string(i));
    EXPECT_EQ(flow->pendingDatagrams(), 0u);
}

// A refused request leaves no flow or session, so the same peer's next datagram asks the
// intermediary again; a stopped flow is removed by a sweep and a later datagram makes a new one.
TEST_F(RedirectManagerTest, APeerWithoutASessionIsTriedAgainAndAClosedFlowIsReplaced) {
    hub->refuse = true;
    start();
    auto client = peer();
    query(*client, "refused");
    ASSERT_TRUE(runUntil([&] { return hub->requests.size() == 1; }));
    EXPECT_EQ(manager->udpFlowCount(), 0u);
    EXPECT_EQ(manager->sessionCount(), 0u);

    hub->refuse = false;
    query(*client, "accepted");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && hub->outputs[0]->sent.size() == 1; }));
    auto flow = manager->findUdpFlow(key(*client));
    ASSERT_TRUE(flow);

    // Stopping the session closes its flow with it.
    flow->lockSession()->stop();
    EXPECT_TRUE(flow->isClosed());
    // A closed flow feeds its session nothing more.
    EXPECT_EQ(flow->recvMsg(bytesBuffer("late"), {}), 0u);
    EXPECT_EQ(hub->outputs[0]->sent.size(), 1u);
    // A sweep at the same tick removes the closed flow from the table; no timeout is needed for
    // that.
    manager->sessionAging();
    EXPECT_EQ(manager->udpFlowCount(), 0u);

    query(*client, "again");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2 && hub->outputs[1]->sent.size() == 1; }));
    EXPECT_NE(manager->findUdpFlow(key(*client)), flow);
    // Two sessions: the stopped one is still held alongside the new one, as the aging test shows
    // stopped sessions waiting out a grace period.
    EXPECT_EQ(manager->sessionCount(), 2u);
}

// 250 peers make 250 sessions. Each sweep handles at most 100, starting from a cursor that walks
// sessions() in key order and wraps to the first key.
TEST_F(RedirectManagerTest, TimedOutSessionsAreStoppedAHundredASweepAndReleasedByLaterSweeps) {
    start();
    std::vector<std::unique_ptr<udp::socket>> clients;
    for (int i = 0; i < 250; ++i) {
        clients.push_back(peer());
        query(*clients.back(), "q");
    }
    ASSERT_TRUE(runUntil([&] { return manager->sessionCount() == 250; }));
    auto closedCount = [&] {
        size_t closed = 0;
        for (const auto& [key, session] : manager->sessions()) closed += session->isClosed() ? 1 : 0;
        return closed;
    };
    // True when exactly the first n sessions in iteration order are closed, which shows that the
    // sweep moves forward through the table.
    auto closedPrefix = [&](size_t n) {
        size_t i = 0;
        for (const auto& [key, session] : manager->sessions())
            if (session->isClosed() != (i++ < n)) return false;
        return true;
    };

    // 200 ticks past the last activity times all 250 sessions out; the sweeps then stop 100, 100
    // and 50, and the third sweep wraps the cursor back to the first key.
    hxproxy::tickTockCounts = kStart + 200;
    manager->sessionAging();
    EXPECT_TRUE(closedPrefix(100));
    manager->sessionAging();
    EXPECT_TRUE(closedPrefix(200));
    manager->sessionAging();
    EXPECT_EQ(closedCount(), 250u);
    EXPECT_EQ(manager->getAgingCursor(), manager->sessions().begin()->first);
    // Their flows were closed with them and have left the table.
    EXPECT_EQ(manager->udpFlowCount(), 0u);

    // Stopped sessions wait out their grace before they are released.
    manager->sessionAging();
    // At the same tick nothing is released yet: the grace period is more than zero ticks and at
    // most 10.
    EXPECT_EQ(manager->sessionCount(), 250u);
    hxproxy::tickTockCounts = kStart + 210;
    // The grace sweep moved the cursor on by 100: releases resume there.
    manager->sessionAging();
    // Releases start at the cursor: sessions 101 to 200 go first, so 250 - 100 = 150 remain, then
    // 150 - 50 = 100 once sessions 201 to 250 go and the cursor wraps, then the first 100 leave 0.
    EXPECT_EQ(manager->sessionCount(), 150u);
    manager->sessionAging();
    EXPECT_EQ(manager->sessionCount(), 100u);
    EXPECT_EQ(manager->getAgingCursor(), manager->sessions().begin()->first);
    manager->sessionAging();
    EXPECT_EQ(manager->sessionCount(), 0u);
    // Handle 1000 belongs to the first output the hub made.
    EXPECT_TRUE(logged("release redirect tcp session id:1000"));
}

// True when the peer closed `socket` within the limit.
bool closedByPeer(tcp::socket& socket, const std::function<void(std::chrono::milliseconds)>& run) {
    // Up to 2000 rounds of 5 ms of engine time, about 10 s. would_block means the connection is
    // still open; any other error, end of file included, counts as closed by the peer.
    socket.non_blocking(true);
    for (int i = 0; i < 2000; ++i) {
        run(5ms);
        char data[16];
        boost::system::error_code error;
        socket.read_some(asio::buffer(data), error);
        if (error && error != asio::error::would_block) return true;
    }
    return false;
}

// A connection with nothing recorded for it is accepted and closed; two in a row show that
// accepting is armed again each time, with no session made and nothing asked of the intermediary.
TEST_F(RedirectManagerTest, UnredirectedConnectionsAreClosedWhileAcceptingGoesOn) {
    start();
    const tcp::endpoint listener(asio::ip::make_address("127.0.0.1"), manager->tcpPort());
    for (int i = 0; i < 2; ++i) {
        tcp::socket client(testIo);
        client.connect(listener);
        EXPECT_TRUE(closedByPeer(client, [&](auto span) { runFor(span); }));
    }
    EXPECT_TRUE(manager->isAccepting());
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_TRUE(hub->requests.empty());
}

TEST_F(RedirectManagerTest, AUdpPortHeldElsewhereLeavesTheTcpListenerAccepting) {
    // A port held for UDP whose TCP number is free.
    std::unique_ptr<udp::socket> held;
    uint16_t port = 0;
    // Each attempt binds a new UDP port (dropping the previous one) and probes the same number for
    // TCP; the probe acceptor is destroyed at the end of the attempt, freeing the TCP number while
    // `held` keeps the UDP one.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        held = std::make_unique<udp::socket>(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::acceptor probe(testIo);
        boost::system::error_code error;
        probe.open(tcp::v4());
        probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), held->local_endpoint().port()), error);
        if (!error) port = held->local_endpoint().port();
    }
    ASSERT_NE(port, 0);
    hxproxy::ClientConfigure::instance()->m_redirectPort = port;
    start();
    // Failing to bind UDP logs the failure and leaves no UDP listener or thread, but the TCP
    // listener stays open on the configured port.
    EXPECT_TRUE(logged("init redirect input failed"));
    EXPECT_FALSE(manager->isUdpListening());
    EXPECT_FALSE(manager->hasUdpThread());
    ASSERT_TRUE(manager->isTcpListening());
    EXPECT_EQ(manager->tcpPort(), port);
    EXPECT_TRUE(manager->isAccepting());

    tcp::socket client(testIo);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Taken, and closed: nothing redirected it.
    EXPECT_TRUE(closedByPeer(client, [&](auto span) { runFor(span); }));
    EXPECT_TRUE(manager->isAccepting());
}

// After an accept error the manager stops accepting until the next sweep, and the connection waits
// in the backlog meanwhile.
TEST_F(RedirectManagerTest, AfterAnAcceptErrorTheNextSweepAcceptsAgain) {
    start();
    tcp::socket client(testIo);
    // Opened before the limit is lowered, so the client already has its descriptor and only the
    // manager's accept runs short.
    client.open(tcp::v4());
    // No descriptor left for the accept: the lowest free one is the limit.
    hxtest::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.lowered());
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), manager->tcpPort()));
    const bool failed = runUntil([&] { return !manager->isAccepting(); }, 5s);
    // Restored before the result is asserted, so a failed wait cannot return early with the
    // descriptor limit still lowered.
    ASSERT_TRUE(exhausted.restore());
    ASSERT_TRUE(failed);
    EXPECT_TRUE(logged("RedirectManager accept error"));

    // Paused until the sweep: the connection waits in the backlog.
    runFor(100ms);
    EXPECT_FALSE(manager->isAccepting());
    manager->sessionAging();
    EXPECT_TRUE(manager->isAccepting());
    // Taken now, and closed: it was not redirected.
    EXPECT_TRUE(closedByPeer(client, [&](auto span) { runFor(span); }));
}

// deInitial stops the thread and both listeners, drops every session and flow and closes each
// output once; initial and setIntermediary then serve again.
TEST_F(RedirectManagerTest, DeInitialLeavesNothingRunningAndANewInitialServesAgain) {
    start();
    auto client = peer();
    query(*client, "before");
    ASSERT_TRUE(runUntil([&] { return manager->sessionCount() == 1; }));
    const uint16_t port = manager->udpPort();

    manager->deInitial();
    EXPECT_FALSE(manager->hasUdpThread());
    EXPECT_FALSE(manager->isTcpListening());
    EXPECT_FALSE(manager->isUdpListening());
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_EQ(manager->udpFlowCount(), 0u);
    EXPECT_EQ(hub->outputs[0]->closes, 1);
    // A handler posted afterwards still runs, so the loop is still usable after deInitial.
    bool ran = false;
    asio::post(*io, [&] { ran = true; });
    ASSERT_TRUE(runUntil([&] { return ran; }));
    // The port is free again.
    udp::socket rebind(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    rebind.close();

    // A second deInitial is harmless, and a sweep after deInitial does not re-arm accepting,
    // unlike after an accept error.
    manager->deInitial();
    manager->sessionAging();
    EXPECT_FALSE(manager->isAccepting());

    manager->initial(7);
    manager->setIntermediary(hub);
    EXPECT_TRUE(manager->hasUdpThread());
    // The same peer's next datagram makes a new flow and output through the re-initialised
    // manager.
    query(*client, "after");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2 && hub->outputs[1]->sent.size() == 1; }));
    EXPECT_EQ(hub->outputs[1]->sent[0].bytes, "after");
}

// Destroying the manager without deInitial must still join the UDP thread and free its port;
// TearDown then skips deInitial because manager is empty.
TEST_F(RedirectManagerTest, AManagerDroppedWithoutDeInitialJoinsItsThread) {
    start();
    const uint16_t port = manager->udpPort();
    ASSERT_TRUE(manager->hasUdpThread());
    manager.reset();
    // The bind throws, failing the test, if the destroyed manager left the port bound.
    udp::socket rebind(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

}  // namespace
}  // namespace hxtest
