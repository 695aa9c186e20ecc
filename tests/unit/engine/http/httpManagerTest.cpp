// The HTTP manager over real loopback sockets: the service's connections
// typed by their header and paired with the flow's recorded destination,
// refused and blocked flows, the sessions' aging and the stop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/http/httpManager.h"
#include "engine/http/httpTcp.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hxproxy::EndPointAdapter;
using hxproxy::HttpManager;
using namespace std::chrono_literals;

// Starting tick count. The aging test moves the counter relative to it.
constexpr uint64_t kStart = 5000;

// A TCP endpoint with both trailing flags false; the manager itself decides whether the flow is
// filtered.
EndPointAdapter endpoint(const std::string& address, uint16_t port, const std::string& type) {
    return EndPointAdapter(asio::ip::make_address_v4(address), port, EndPointAdapter::kProtocolTcp, type,
                           false, false);
}

// The main component: the destinations of the flows it diverted, by local port.
class MainStub : public hxproxy::DataProcessDelegator {
public:
    void initial(uint32_t) override {}
    void deInitial() override {}
    // Returns null for a port the main component never diverted. The manager closes such
    // connections without a session.
    std::shared_ptr<EndPointAdapter> getRemoteEndPoint(uint16_t port) override {
        auto it = remotes.find(port);
        return it == remotes.end() ? nullptr : it->second;
    }
    std::map<uint16_t, std::shared_ptr<EndPointAdapter>> remotes;
};

class WritingOutput : public FakeOutput {
public:
    WritingOutput(const EndPointAdapter& remote, int handle, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, handle), m_io(std::move(io)) {}
    // Records the bytes and acknowledges them later on the manager's loop, not inside send. The
    // weak pointer lets the acknowledgement be skipped when the session is already gone.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>&) override {
        received.append(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        std::weak_ptr<hxproxy::Session> weak = m_session;
        const size_t taken = buffer->size();
        asio::post(*m_io, [weak, taken] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, {});
        });
        return taken;
    }
    std::string received;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

class Hub : public hxproxy::IntermediaryBase {
public:
    explicit Hub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(EndPointAdapter remote,
                                                                EndPointAdapter source,
                                                                uint32_t gameId) override {
        // One line per request: address, endpoint type and game id, with "filtered" only when both
        // remote and source carry the HTTP-filter flag.
        requests.push_back(remote.toString() + " " + remote.getEndPointType() + " " + std::to_string(gameId) +
                           (remote.m_httpFilter && source.m_httpFilter ? " filtered" : ""));
        auto output = std::make_shared<WritingOutput>(remote, nextHandle++, m_io);
        outputs.push_back(output);
        return output;
    }
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<WritingOutput>> outputs;
    int nextHandle = 1000;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// A header of kHeaderSize bytes: the action text at the start, loopback address bytes at fixed
// offsets, and the flow's local port big-endian in bytes 50–51. For 40000 those are 0x9C and 0x40.
// The manager looks the port up through getRemoteEndPoint.
std::string header(const std::string& action, uint16_t port) {
    std::string bytes(hxproxy::HttpTcp::kHeaderSize, '\0');
    std::copy(action.begin(), action.end(), bytes.begin());
    bytes[42] = bytes[43] = '\xff';
    bytes[44] = 127;
    bytes[47] = 1;
    bytes[50] = static_cast<char>(port >> 8);
    bytes[51] = static_cast<char>(port);
    return bytes;
}

class HttpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = 7;
        // RPC port 0 so that initial does not reach a filter service.
        settings->m_httpFilterRpcPort = 0;
        hxproxy::tickTockCounts = kStart;
        io = boost::make_shared<asio::io_context>();
        main = std::make_shared<MainStub>();
        hub = std::make_shared<Hub>(io);
        manager = std::make_shared<HttpManager>(io, main);
        manager->setIntermediary(hub);
        manager->initial(7);
        // initial binds the upstream port on an ephemeral port. Zero would mean it is not
        // listening, and every connect below would fail.
        ASSERT_NE(manager->tcpPort(), 0);
    }
    void TearDown() override {
        // The weak pointer shows when the last owner is gone, so the loop is run until then
        // instead of for a fixed time.
        const std::weak_ptr<HttpManager> stopped = manager;
        manager->deInitial();
        manager.reset();
        // The aborted accept's handler holds the manager, which holds the
        // loop: it must run, however slow the machine, or both leak.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        hxproxy::ClientConfigure::instance()->m_gameId = 0;
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }

    std::unique_ptr<tcp::socket> connect() {
        auto socket = std::make_unique<tcp::socket>(clientIo);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), manager->tcpPort()));
        return socket;
    }
    bool closedByPeer(tcp::socket& socket) {
        // Reads without blocking until the read reports an error other than would_block, such as
        // end of file or a reset, which shows the manager closed the connection.
        socket.non_blocking(true);
        return runUntil([&] {
            char data[64];
            boost::system::error_code error;
            socket.read_some(asio::buffer(data), error);
            return error && error != asio::error::would_block;
        });
    }

    asio::io_context clientIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<MainStub> main;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<HttpManager> manager;
};

TEST_F(HttpManagerTest, ActionTypesTheFlowToItsRecordedDestination) {
    main->remotes[40000] = std::make_shared<EndPointAdapter>(endpoint("198.51.100.9", 443, "tunnel"));
    main->remotes[40001] = std::make_shared<EndPointAdapter>(endpoint("198.51.100.10", 80, "tunnel"));
    auto first = connect();
    auto second = connect();
    // Both connections are accepted and waiting for their headers before anything is written.
    ASSERT_TRUE(runUntil([&] { return manager->waitingCount() == 2; }));
    // The "local" action overrides the recorded type. 673 shows the main component's record is
    // changed in place as well.
    asio::write(*first, asio::buffer(header("local", 40000) + "hello"));
    // An empty action keeps what the main component decided.
    asio::write(*second, asio::buffer(header("", 40001) + "world"));
    ASSERT_TRUE(runUntil([&] {
        return hub->outputs.size() == 2 && hub->outputs[0]->received == "hello" &&
               hub->outputs[1]->received == "world";
    }));
    EXPECT_EQ(hub->requests, (std::vector<std::string>{"198.51.100.9:443 local 7 filtered",
                                                       "198.51.100.10:80 tunnel 7 filtered"}));
    EXPECT_EQ(main->remotes[40000]->getEndPointType(), "local");
    EXPECT_EQ(manager->sessions().size(), 2u);
    EXPECT_EQ(manager->waitingCount(), 0u);
}

// "block" and a port with no recorded destination both end in a closed connection. No request
// reaches the hub and no session is kept.
TEST_F(HttpManagerTest, BlockedAndUnknownFlowsAreClosedWithoutASession) {
    main->remotes[40000] = std::make_shared<EndPointAdapter>(endpoint("198.51.100.9", 443, "tunnel"));
    auto blocked = connect();
    auto unknown = connect();
    asio::write(*blocked, asio::buffer(header("block", 40000) + "x"));
    asio::write(*unknown, asio::buffer(header("tunnel", 40999) + "x"));
    EXPECT_TRUE(closedByPeer(*blocked));
    EXPECT_TRUE(closedByPeer(*unknown));
    EXPECT_TRUE(hub->requests.empty());
    EXPECT_TRUE(manager->sessions().empty());
    EXPECT_EQ(manager->waitingCount(), 0u);
}

TEST_F(HttpManagerTest, ExpiredClosedSessionsGoAHundredAPass) {
    std::vector<std::shared_ptr<hxproxy::Session>> sessions;
    for (uint32_t i = 1; i <= 250; ++i) {
        auto input = std::make_shared<FakeInput>();
        auto output =
            std::make_shared<FakeOutput>(endpoint("198.51.100.9", 443, "tunnel"), static_cast<int>(i));
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        manager->insertSession(i, session);
        sessions.push_back(session);
    }
    // Stopping the sessions at kStart+10000 and adding 20 ticks makes every one of them expired
    // when aging runs.
    hxproxy::tickTockCounts = kStart + 10000;
    for (auto& session : sessions) session->stop();
    hxproxy::tickTockCounts += 20;
    sessions.clear();
    // Each pass removes at most 100 sessions: 250 become 150, then 50, then none. After the last
    // pass the aging key is back at 0.
    manager->sessionAging();
    EXPECT_EQ(manager->sessions().size(), 150u);
    manager->sessionAging();
    EXPECT_EQ(manager->sessions().size(), 50u);
    manager->sessionAging();
    EXPECT_TRUE(manager->sessions().empty());
    EXPECT_EQ(manager->agingKey(), 0u);
}

TEST_F(HttpManagerTest, AfterDeInitialTheUpstreamPortRefuses) {
    const uint16_t port = manager->tcpPort();
    auto waiting = connect();
    ASSERT_TRUE(runUntil([&] { return manager->waitingCount() == 1; }));
    // deInitial closes both the connection still waiting for a header and the listening socket, so
    // a later connect to the same port is refused.
    manager->deInitial();
    EXPECT_TRUE(closedByPeer(*waiting));
    tcp::socket late(clientIo);
    boost::system::error_code error;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    EXPECT_EQ(error, asio::error::connection_refused);
}

}  // namespace
}  // namespace hxtest
