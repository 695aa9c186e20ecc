// The mirror of game flows onto real loopback listeners: order, reconnects,
// a reader that stops, and flows that outlive their module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/config/game/testSupport.h"

namespace hxproxy {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Each call makes a fresh buffer of exactly the text's length. Tests can then compare what reaches
// the listener byte for byte against concatenated strings.
BufferPtr packet(const std::string& text) {
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(text.size()));
    buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return buffer;
}

// A loopback listener on its own thread. It reads what its connections send
// unless told to stall, and can drop a connection to make the writer fail.
class Listener {
public:
    // Port 0 lets the system pick a free port. It is read back into m_port before the accept
    // thread starts, so port() is valid as soon as construction returns. reuse_address lets a test
    // bind a port that freePort has only just released.
    explicit Listener(uint16_t port = 0, bool read = true) : m_acceptor(m_io), m_read(read) {
        tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        m_thread = std::thread([this] { serve(); });
    }
    // The steps run in this order. m_stop is set first, so serve and readAll leave their loops.
    // The accepted sockets are shut down, so a blocked read_some returns an error. The poke
    // connection wakes the blocking accept in serve. The accept thread is joined before the
    // readers because serve is the only place that adds to m_readers.
    ~Listener() {
        m_stop = true;
        boost::system::error_code ignored;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& socket : m_sockets) socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
        // Wake the accept with a connection of our own.
        tcp::socket poke(m_io);
        poke.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), m_port), ignored);
        m_thread.join();
        for (auto& reader : m_readers) reader.join();
    }
    uint16_t port() const { return m_port; }
    size_t accepted() const { return m_accepted.load(); }
    // Returns an empty string for a connection that has not been accepted yet. waitFor predicates
    // can therefore poll before the flow has connected.
    std::string received(size_t connection = 0) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return connection < m_received.size() ? m_received[connection] : std::string();
    }
    // Closes the first connection: the writer's next sends fail.
    void dropFirst() {
        // Throws through at() if nothing has been accepted yet, so call it only after a connection
        // exists.
        std::lock_guard<std::mutex> lock(m_mutex);
        boost::system::error_code ignored;
        // Linger on with a zero timeout makes close reset the connection instead of closing it in
        // order. The writer's following sends then fail rather than going into a half-closed
        // socket.
        m_sockets.at(0)->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        m_sockets.at(0)->close(ignored);
    }

private:
    // A blocking accept loop. Each connection's index is its position in both m_sockets and
    // m_received. Both vectors grow together under the mutex, so received(index) and dropFirst
    // always see matching slots. The destructor's poke is accepted too, but the m_stop check
    // returns before it is recorded.
    void serve() {
        while (!m_stop) {
            auto socket = std::make_shared<tcp::socket>(m_io);
            boost::system::error_code error;
            m_acceptor.accept(*socket, error);
            if (error || m_stop) return;
            size_t index;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                index = m_sockets.size();
                m_sockets.push_back(socket);
                m_received.emplace_back();
            }
            ++m_accepted;
            // With m_read false, no reader drains the socket. Sent bytes pile up in the kernel
            // buffers until the writer can no longer send.
            if (m_read) m_readers.emplace_back([this, socket, index] { readAll(*socket, index); });
        }
    }
    // Appends each chunk to its own slot under the mutex. It ends on any read error, which
    // includes the destructor's shutdown and the close in dropFirst.
    void readAll(tcp::socket& socket, size_t index) {
        char data[4096];
        boost::system::error_code error;
        while (!m_stop) {
            size_t n = socket.read_some(boost::asio::buffer(data), error);
            if (error) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received[index].append(data, n);
        }
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    bool m_read;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_accepted{0};
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<tcp::socket>> m_sockets;
    std::vector<std::string> m_received;
    std::thread m_thread;
    std::vector<std::thread> m_readers;
};

// The gamePorts range 7000-7010 is what lets isTargetPort hand out flows for those ports. Returns
// null when parse refuses the configuration.
std::shared_ptr<StarResonanceVo> startModule(uint16_t port, const std::string& server = "127.0.0.1") {
    auto module = std::make_shared<StarResonanceVo>();
    const std::string text = R"({"customProfile":{"hxproxy_game_config":{"starResonance":{"localServer":")" +
                             server + R"(","localPort":)" + std::to_string(port) +
                             R"(,"gamePorts":["7000-7010"]}}}})";
    if (!module->parse(hxtest::parseJson(text))) return nullptr;
    return module;
}

// The acceptor is closed on return, so the port is free but nothing listens on it. Connects to it
// fail, which makes flows take the retry path.
uint16_t freePort() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

class StarResonanceMirrorTest : public ::testing::Test {
protected:
    // Restores the real clock even when a test fails midway. Otherwise later tests would run with
    // time stopped.
    void TearDown() override { AsioClock::setManual(false); }
};

TEST_F(StarResonanceMirrorTest, BothDirectionsReachTheListenerInSessionOrder) {
    Listener listener;
    auto module = startModule(listener.port());
    ASSERT_TRUE(module);
    auto flow = module->isTargetPort(7003);
    ASSERT_TRUE(flow);
    ASSERT_TRUE(hxtest::waitFor([&] { return flow->isConnected(); }));
    std::string expected;
    // Up and down packets alternate 200 times, so the expected string checks that order is kept
    // across both directions, not just within one.
    for (int i = 0; i < 200; ++i) {
        const std::string up = "up" + std::to_string(i) + ";";
        const std::string down = "down" + std::to_string(i) + "|";
        flow->sendMsg(packet(up));
        flow->sendMsg(packet(down));
        expected += up + down;
    }
    // Closed right behind its packets: they still go out, later ones do not.
    flow->deinitial();
    flow->sendMsg(packet("late"));
    ASSERT_TRUE(hxtest::waitFor([&] { return listener.received().size() >= expected.size(); }));
    EXPECT_EQ(listener.received(), expected);
    EXPECT_EQ(flow->droppedPackets(), 0u);
    EXPECT_FALSE(flow->isOpen());
    // Cleaning the module adds no bytes afterwards. The "late" packet sent after deinitial never
    // appears.
    module->clean();
    EXPECT_EQ(listener.received(), expected);
}

TEST_F(StarResonanceMirrorTest, WithoutAListenerPacketsAreDroppedAndTheFlowRetriesEveryThreeSeconds) {
    AsioClock::setManual(true);
    const uint16_t port = freePort();
    auto module = startModule(port);
    ASSERT_TRUE(module);
    auto flow = module->isTargetPort(7000);
    ASSERT_TRUE(flow);
    // Nothing listens yet, so the first connect fails and is counted once.
    ASSERT_TRUE(hxtest::waitFor([&] { return flow->failedConnects() == 1; }));
    flow->sendMsg(packet("before"));
    // While disconnected, sendMsg drops the packet instead of queueing it.
    EXPECT_EQ(flow->queuedBytes(), 0u);
    EXPECT_FALSE(flow->isConnected());

    Listener listener(port);
    // Time stands still: no second attempt.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.accepted(), 0u);
    // Advancing one tick short of kReconnectTicks leaves the retry timer unfired. The single tick
    // at the next advance makes the total exactly kReconnectTicks, and that fires it.
    AsioClock::advance(TimeType(StarResonanceFlowVO::kReconnectTicks - 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.accepted(), 0u);
    AsioClock::advance(TimeType(1));
    ASSERT_TRUE(hxtest::waitFor([&] { return flow->isConnected(); }));
    // Still 1, because the retry succeeded.
    EXPECT_EQ(flow->failedConnects(), 1u);
    flow->sendMsg(packet("after"));
    // "before" was dropped while the flow was disconnected, so only "after" arrives.
    ASSERT_TRUE(hxtest::waitFor([&] { return listener.received() == "after"; }));
    EXPECT_EQ(listener.accepted(), 1u);
    flow->deinitial();
    module->clean();
}

TEST_F(StarResonanceMirrorTest, AnIpv6LoopbackNeverConnectsAndKeepsRetrying) {
    AsioClock::setManual(true);
    auto module = startModule(freePort(), "::1");
    ASSERT_TRUE(module);
    auto flow = module->isTargetPort(7000);
    ASSERT_TRUE(flow);
    // Each advance of kReconnectTicks brings one more attempt. Three failures in a row are
    // counted, and the flow stays open throughout.
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(hxtest::waitFor([&] { return flow->failedConnects() == i; })) << i;
        AsioClock::advance(TimeType(StarResonanceFlowVO::kReconnectTicks));
    }
    EXPECT_FALSE(flow->isConnected());
    EXPECT_TRUE(flow->isOpen());
    flow->deinitial();
    module->clean();
}

TEST_F(StarResonanceMirrorTest, AWriteErrorReconnectsAtOnce) {
    Listener listener;
    auto module = startModule(listener.port());
    auto flow = module->isTargetPort(7000);
    ASSERT_TRUE(flow);
    ASSERT_TRUE(hxtest::waitFor([&] { return flow->isConnected(); }));
    flow->sendMsg(packet("first"));
    ASSERT_TRUE(hxtest::waitFor([&] { return listener.received(0) == "first"; }));
    listener.dropFirst();
    // The game goes on sending; the failed write leads straight to a new connection.
    ASSERT_TRUE(hxtest::waitFor([&] {
        flow->sendMsg(packet("x"));
        return listener.accepted() >= 2 && !listener.received(1).empty();
    }));
    flow->deinitial();
    module->clean();
}

TEST_F(StarResonanceMirrorTest, AReaderThatStopsCostsTheGameNothing) {
    Listener listener(0, /*read=*/false);
    auto module = startModule(listener.port());
    auto flow = module->isTargetPort(7000);
    ASSERT_TRUE(flow);
    ASSERT_TRUE(hxtest::waitFor([&] { return flow->isConnected(); }));
    // 40000 sends of 1400 bytes come to 56,000,000 bytes.
    const std::string payload(1400, 'g');
    BufferPtr game = packet(payload);
    size_t highest = 0;
    const auto start = std::chrono::steady_clock::now();
    // Far more than the socket buffers and the queue hold together.
    for (int i = 0; i < 40000; ++i) {
        flow->sendMsg(game);
        // The peak queue size over every send, checked against the cap below.
        highest = std::max(highest, flow->queuedBytes());
    }
    const auto sending = std::chrono::steady_clock::now() - start;
    EXPECT_LE(highest, StarResonanceFlowVO::kMaxQueuedBytes);
    EXPECT_GT(flow->droppedPackets(), 0u);
    // The two-step path of the session's uploads makes no copy while full.
    EXPECT_EQ(flow->copyForMirror(game), nullptr);
    // The session's own buffer is untouched.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(game->c_data()), game->size()), payload);
    // A full queue and a stalled socket never make sendMsg block for long.
    EXPECT_LT(sending, 10s);

    const auto cleanStart = std::chrono::steady_clock::now();
    module->clean();
    // clean must not wait on the writes the stalled reader leaves pending.
    EXPECT_LT(std::chrono::steady_clock::now() - cleanStart, 1s);
    // Nothing is posted into the stopped loop any more.
    flow->sendMsg(game);
    flow->deinitial();
}

TEST_F(StarResonanceMirrorTest, FlowsThatOutliveTheirModuleAreReleased) {
    AsioClock::setManual(true);
    Listener stalled(0, /*read=*/false);
    auto module = startModule(stalled.port());
    ASSERT_TRUE(module);
    auto busy = module->isTargetPort(7000);    // connected, writes pending
    auto closed = module->isTargetPort(7001);  // closed before the module goes
    ASSERT_TRUE(busy && closed);
    ASSERT_TRUE(hxtest::waitFor([&] { return busy->isConnected() && closed->isConnected(); }));
    const std::string payload(1400, 's');
    // 5000 packets of 1400 bytes leave about 7,000,000 bytes that the stalled listener never
    // reads.
    for (int i = 0; i < 5000; ++i) busy->sendMsg(packet(payload));
    closed->deinitial();

    // Nothing listens on this port, so this flow's first connect fails and it waits on its
    // reconnect timer.
    auto waitingModule = startModule(freePort());
    auto waiting = waitingModule->isTargetPort(7002);  // its reconnect timer armed
    ASSERT_TRUE(waiting);
    AsioClock::advance(TimeType(100));

    // Weak references show whether the flows are freed once the test drops its own shared_ptrs.
    std::weak_ptr<StarResonanceFlowVO> busyRef = busy, closedRef = closed, waitingRef = waiting;
    module->clean();
    module.reset();
    waitingModule.reset();  // dropped without clean
    // The sessions still hold their flows and go on calling them.
    for (auto* flow : {&busy, &closed, &waiting}) {
        (*flow)->sendMsg(packet("late"));
        (*flow)->deinitial();
        flow->reset();
    }
    // Expiry shows that no pending write, timer or module state still holds a reference to the
    // flow.
    EXPECT_TRUE(busyRef.expired());
    EXPECT_TRUE(closedRef.expired());
    EXPECT_TRUE(waitingRef.expired());
}

}  // namespace
}  // namespace hxproxy
