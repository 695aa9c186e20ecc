// The RPC manager over real loopback sockets with a recording intermediary
// whose outputs report their writes as done: the listener's address check,
// headers in pieces, bind requests and their answers, peers that share a
// port, refused flows, the descriptor limit, the aging tick in manual ticks,
// runtime operations and the teardown.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcTcp.h"
#include "tests/support/descriptorsExhausted.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// The tick counter's value at the start of each test, set in SetUp; the aging tests move the
// counter forward from here by hand.
constexpr uint64_t kStart = 5000;
// The game the start document configures and the manager is built for; the "gameid:7" log check
// depends on it.
constexpr uint32_t kGameId = 7;

// Records what it took (at most `takeAtMost` a call) and reports each write
// done from the loop, as a socket output would. With `holdWrites` it keeps
// each buffer whole and unwritten until writeOne, as a tunnel output
// queues them: its bytes are read only then.
class WritingOutput : public FakeOutput {
public:
    // Keeps the engine's loop so that each write report is posted there rather than run inside
    // send.
    WritingOutput(const hxproxy::EndPointAdapter& remote, int handle, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, handle), m_io(std::move(io)) {}
    // Without holdWrites, takes at most takeAtMost bytes: with 1000 and a 16384-byte buffer it
    // records 1000 and returns 1000, leaving the session to send the rest later; the report holds
    // the session weakly, so it is dropped if the session is gone by the time the loop runs it.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        ++sends;
        // Claims the whole buffer as taken but records none of it, so received grows only as
        // writeOne releases buffers.
        if (holdWrites) {
            held.push_back(buffer);
            return buffer->size();
        }
        const size_t taken = std::min(buffer->size(), takeAtMost);
        // Nothing taken means nothing recorded and no report posted.
        if (taken == 0) return 0;
        received.append(reinterpret_cast<const char*>(buffer->c_data()), taken);
        std::weak_ptr<hxproxy::Session> weak = m_session;
        asio::post(*m_io, [weak, taken] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, {});
        });
        return taken;
    }
    // Releases the oldest held buffer, so bytes come out in the order they were sent; unlike send,
    // it reports at once, and passes the buffer back with its size. Callers check that held is not
    // empty first.
    void writeOne() {
        hxproxy::BufferPtr buffer = std::move(held.front());
        held.erase(held.begin());
        received.append(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        if (auto session = lockSession()) session->notifyOutputSent(buffer->size(), buffer);
    }
    // The bytes actually written, in order.
    std::string received;
    bool holdWrites = false;
    std::vector<hxproxy::BufferPtr> held;
    // Counts every send call, held or taken, including calls that took nothing.
    size_t sends = 0;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// The intermediary handed to the manager: it records every tun message and every flow the manager
// asks an output for, and gives each flow a WritingOutput unless refuse is set.
class RecordingHub : public hxproxy::IntermediaryBase {
public:
    explicit RecordingHub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr, uint32_t) override {
        messages.push_back(type);
    }
    // Records destination, endpoint type and game before checking refuse, so a refused flow still
    // shows in destinations.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter,
                                                                uint32_t gameId) override {
        destinations.push_back(endpoint.toString());
        tags.push_back(endpoint.getEndPointType());
        gameIds.push_back(gameId);
        if (refuse) return nullptr;
        // Handles count up from 1000, one per output; takeAtMost is copied now, so changing the
        // hub's value later affects only outputs made afterwards.
        auto output = std::make_shared<WritingOutput>(endpoint, nextHandle++, m_io);
        output->takeAtMost = takeAtMost;
        outputs.push_back(output);
        return output;
    }
    // Finds a flow by its destination where the order in which flows open is not fixed; nullptr
    // when no output has that destination.
    std::shared_ptr<WritingOutput> outputTo(const std::string& destination) const {
        for (const auto& output : outputs)
            if (output->getRemoteEndpoint().toString() == destination) return output;
        return nullptr;
    }
    std::vector<hxproxy::TunMessageType> messages;
    std::vector<std::string> destinations, tags;
    std::vector<uint32_t> gameIds;
    std::vector<std::shared_ptr<WritingOutput>> outputs;
    bool refuse = false;
    // The largest size_t: outputs take every buffer whole unless told otherwise.
    size_t takeAtMost = static_cast<size_t>(-1);
    int nextHandle = 1000;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// Builds the bytes of a header as RpcHeader::write lays them out; the address is given as text and
// converted to a number, and write puts it in network order. By default the action is 0, the game
// is kGameId and isGame is 1.
std::string header(const std::string& address, uint16_t port, uint32_t gameId = kGameId, uint32_t action = 0,
                   uint8_t isGame = 1) {
    hxproxy::RpcHeader h;
    h.action = action;
    h.port = port;
    h.address = asio::ip::make_address_v4(address).to_uint();
    h.gameId = gameId;
    h.isGame = isGame;
    std::string bytes(hxproxy::RpcHeader::kSize, '\0');
    h.write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// Builds a bind request: a header with action kBind and a zero address and port, then source port,
// destination port, source address and destination address, each high byte first, as the header
// test reads them. Length 28 is exactly these fields, 27 cuts off the last byte of the destination
// address, and anything longer is padded with 'x'.
std::string bindRequest(const tcp::endpoint& source, const std::string& destination, uint16_t port,
                        size_t length = 28) {
    std::string bytes = header("0.0.0.0", 0, kGameId, hxproxy::RpcHeader::kBind);
    auto be16 = [&](uint16_t v) {
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v));
    };
    auto be32 = [&](uint32_t v) {
        // i runs 3 to 0, so the shifts are 24, 16, 8 and 0: most significant byte first.
        for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    be16(source.port());
    be16(port);
    be32(source.address().to_v4().to_uint());
    be32(asio::ip::make_address_v4(destination).to_uint());
    bytes.resize(length, 'x');
    return bytes;
}

// Bytes whose value depends on their position, so a lost, repeated or reordered chunk makes the
// copy compare unequal.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

class RpcManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is restarted with a sink that collects each line into m_lines under
        // m_linesMutex, which logged() and the descriptor test read; TearDown shuts it down again
        // and sets the level back to INFO.
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        // The config and session singletons are process-wide, so each test clears them before and
        // after it runs.
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        StartDocument document;
        document.gameId = kGameId;
        // The document only configures the game; the manager's filters for kGameId come from it.
        document.mode = 13;
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = kGameId;
        settings->m_rpcAddress = "127.0.0.1";
        // Port 0 lets the system pick a free port; tests ask the manager for tcpPort and udpPort.
        settings->m_rpcPort = 0;
        // The global clock read by aging, set by hand so tick tests do not depend on real time.
        hxproxy::tickTockCounts = kStart;
        // The engine's own loop, run only through the helpers below; the test's sockets live on
        // testIo instead.
        io = boost::make_shared<asio::io_context>();
        hub = std::make_shared<RecordingHub>(io);
    }
    void TearDown() override {
        // Taken before the reset so the test can watch the manager actually being destroyed.
        const std::weak_ptr<hxproxy::RpcManager> stopped = manager;
        if (manager) manager->deInitial();
        manager.reset();
        // The cancelled waits hold the manager, which holds the loop: they
        // must run, however slow the machine, or both leak.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_rpcAddress.clear();
        settings->m_rpcPort = 0;
        settings->m_gameId = 0;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }

    // The hub is set before initial because initial reports kRpcInputUp or kRpcInputError to it
    // right away: the loopback test reads the messages without running the loop.
    std::shared_ptr<hxproxy::RpcManager> start() {
        auto m = std::make_shared<hxproxy::RpcManager>(io, kGameId);
        m->setIntermediary(hub);
        m->initial(kGameId);
        return m;
    }
    // True if any captured line contains the text anywhere.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoFor(*io, span); }
    // Runs the engine loop until done returns true, or gives up after the limit and returns false.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }
    // The address the manager listens on; valid only after start().
    tcp::endpoint listener() const {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), manager->tcpPort());
    }
    // Binds first only when a source port is given, so a bind request can name the client's port
    // before it connects. The blocking connect completes even though the engine loop is idle, and
    // the socket is then made non-blocking so test reads and writes can alternate with runs of the
    // loop.
    std::unique_ptr<tcp::socket> connect(const tcp::endpoint& from = tcp::endpoint()) {
        auto socket = std::make_unique<tcp::socket>(testIo);
        if (from.port() != 0) {
            socket->open(tcp::v4());
            socket->bind(from);
        }
        socket->connect(listener());
        socket->non_blocking(true);
        return socket;
    }
    // Loops over partial writes and would_block, running the engine loop for 1ms between tries so
    // it drains the socket: a 300 KiB upload cannot fit otherwise, since the engine reads only
    // while its loop runs. FAIL() ends this function, not the test.
    void write(tcp::socket& socket, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            boost::system::error_code error;
            done += socket.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), error);
            if (error && error != asio::error::would_block) FAIL() << error.message();
            if (done < bytes.size()) runFor(1ms);
        }
    }
    // Everything the engine writes to `socket` until `size` bytes came.
    std::string read(tcp::socket& socket, size_t size) {
        std::string received;
        runUntil([&] {
            char data[65536];
            boost::system::error_code error;
            const size_t n = socket.read_some(asio::buffer(data), error);
            if (!error) received.append(data, n);
            return received.size() >= size || (error && error != asio::error::would_block);
        });
        return received;
    }
    // True once the engine closed the connection.
    bool closedByPeer(tcp::socket& socket, std::chrono::seconds limit = 10s) {
        return runUntil(
            [&] {
                char data[256];
                boost::system::error_code error;
                socket.read_some(asio::buffer(data), error);
                return error && error != asio::error::would_block;
            },
            limit);
    }

    // Never run: its sockets are only used synchronously or non-blocking from the test thread.
    asio::io_context testIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<RecordingHub> hub;
    std::shared_ptr<hxproxy::RpcManager> manager;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

// Only the loopback address gives kRpcInputUp and a listening port; the wildcard, a non-loopback
// address and a name that does not resolve each give kRpcInputError and no port.
TEST_F(RpcManagerTest, OnlyALoopbackAddressIsServed) {
    const struct {
        const char* address;
        hxproxy::TunMessageType message;
    } cases[] = {{"127.0.0.1", hxproxy::TunMessageType::kRpcInputUp},
                 {"0.0.0.0", hxproxy::TunMessageType::kRpcInputError},
                 {"192.0.2.1", hxproxy::TunMessageType::kRpcInputError},
                 {"no.such", hxproxy::TunMessageType::kRpcInputError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        hxproxy::ClientConfigure::instance()->m_rpcAddress = c.address;
        hub->messages.clear();
        manager = start();
        ASSERT_EQ(hub->messages, std::vector<hxproxy::TunMessageType>{c.message});
        // A port is bound exactly when the listener came up.
        EXPECT_EQ(manager->tcpPort() != 0, c.message == hxproxy::TunMessageType::kRpcInputUp);
        const std::weak_ptr<hxproxy::RpcManager> stopped = manager;
        // Each case is stopped and waited out before the next, so the next start meets a fresh
        // manager.
        manager->deInitial();
        manager.reset();
        ASSERT_TRUE(hxtest::runIoUntilGone(*io, stopped));
    }
    // The error cases share this log line.
    EXPECT_TRUE(logged("init rpc input failed"));
}

// The UDP socket takes the TCP listener's port number, and even with reuse_address on the test's
// socket, binding another socket there fails.
TEST_F(RpcManagerTest, TheUdpSocketSharesItsPortWithNobody) {
    manager = start();
    ASSERT_NE(manager->udpPort(), 0);
    EXPECT_EQ(manager->udpPort(), manager->tcpPort());
    udp::socket other(testIo);
    other.open(udp::v4());
    other.set_option(udp::socket::reuse_address(true));
    boost::system::error_code error;
    other.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort()), error);
    EXPECT_EQ(error, asio::error::address_in_use);
}

TEST_F(RpcManagerTest, AHeaderSentByteByByteOpensTheFlowAndBytesGoBothWays) {
    manager = start();
    auto client = connect();
    const std::string head = header("198.51.100.9", 8080);
    // Sent one byte at a time with the loop run between, so the manager sees sixteen separate
    // reads and must collect the header across them.
    for (char byte : head) {
        write(*client, std::string(1, byte));
        runFor(2ms);
    }
    // The flow opens only once the whole header has arrived.
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty(); }));
    EXPECT_EQ(hub->destinations, std::vector<std::string>{"198.51.100.9:8080"});
    // The route of the game's area.
    EXPECT_EQ(hub->tags, std::vector<std::string>{"hk"});
    // The connection has moved from waiting for a header to a session.
    EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
    EXPECT_EQ(manager->tcpSessions().size(), 1u);

    // Taken a little at a time: the rest waits, in order.
    hub->outputs[0]->takeAtMost = 1000;
    // At 1000 bytes a send, 300 KiB needs more than three hundred sends, each waiting for the one
    // before it to be reported.
    const std::string upload = pattern(300 * 1024);
    write(*client, upload);
    ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->received.size() >= upload.size(); }));
    EXPECT_TRUE(hub->outputs[0]->received == upload);

    // 204807 bytes fed in chunks of 16384: twelve full chunks and a last one of 8199, so the last
    // write is short.
    const std::string download = pattern(200 * 1024 + 7);
    for (size_t at = 0; at < download.size(); at += 16384)
        hub->outputs[0]->deliver(download.substr(at, 16384));
    EXPECT_TRUE(read(*client, download.size()) == download);
}

TEST_F(RpcManagerTest, UploadsAreReadAheadOfTheWritesUpToTheLimit) {
    manager = start();
    auto client = connect();
    write(*client, header("198.51.100.9", 8080));
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty(); }));
    const std::shared_ptr<WritingOutput> output = hub->outputs[0];
    // From now on the output keeps every buffer unwritten, so only the manager's own limit bounds
    // how much it reads ahead.
    output->holdWrites = true;
    const std::string upload = pattern(48 * 1024);
    write(*client, upload);
    const size_t limit = hxproxy::RpcTcp::kMaxUploadsInFlight;
    // Exactly kMaxUploadsInFlight buffers reach the output before any write is reported.
    ASSERT_TRUE(runUntil([&] { return output->held.size() == limit; }));
    // Gives the manager time to read further, so the next check shows that it does not.
    runFor(30ms);
    EXPECT_EQ(output->sends, limit) << "no read past the writes in flight";
    // Each write reported lets one more buffer in; the held ones are never
    // read into again, so the bytes come out as sent.
    output->writeOne();
    // One reported write lets exactly one more buffer through.
    ASSERT_TRUE(runUntil([&] { return output->sends == limit + 1; }));
    runFor(30ms);
    EXPECT_EQ(output->held.size(), limit);
    ASSERT_TRUE(runUntil([&] {
        // Releases one held buffer each time the condition is checked, until every byte has come
        // out.
        if (!output->held.empty()) output->writeOne();
        return output->received.size() >= upload.size();
    }));
    EXPECT_TRUE(output->received == upload);
}

TEST_F(RpcManagerTest, PayloadInTheHeadersReadGoesFirst) {
    manager = start();
    auto client = connect();
    // The header and its first payload arrive in one write, so they are likely read together; the
    // five bytes after the header must reach the output before the next write.
    write(*client, header("198.51.100.9", 443) + "first");
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty() && hub->outputs[0]->received.size() == 5; }));
    write(*client, "second");
    ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->received.size() == 11; }));
    EXPECT_EQ(hub->outputs[0]->received, "firstsecond");
    // The log line names the game and the destination of the flow.
    EXPECT_TRUE(logged("tcp delay, gameid:7, remote:198.51.100.9:443"));
}

TEST_F(RpcManagerTest, AnUnknownActionIsDroppedAndTheHeaderAwaitedAgain) {
    manager = start();
    auto client = connect();
    // A header with action 1 is read whole and dropped; the next sixteen bytes are taken as a new
    // header, and the "x" after it is the flow's first payload.
    write(*client, header("198.51.100.9", 80, kGameId, 1) + header("198.51.100.10", 81) + "x");
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty() && hub->outputs[0]->received == "x"; }));
    EXPECT_EQ(hub->destinations, std::vector<std::string>{"198.51.100.10:81"});
    EXPECT_TRUE(logged("recv unrecognise rpc action:1"));
}

TEST_F(RpcManagerTest, ABindRequestIsAnsweredAndItsConnectionCarriesNoHeader) {
    manager = start();
    udp::socket peer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.non_blocking(true);
    const udp::endpoint rpc(asio::ip::make_address("127.0.0.1"), manager->udpPort());
    // Binding to port 0 and closing again yields a local port that is probably free, for the
    // client to connect from later.
    tcp::socket probe(testIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint source = probe.local_endpoint();
    probe.close();

    // Polls the peer's socket while running the engine loop; returns the datagram, or an empty
    // string if none came within the limit.
    auto answer = [&](std::chrono::milliseconds limit) {
        std::string received;
        hxtest::runIoUntil(
            *io,
            [&] {
                char data[256];
                udp::endpoint from;
                boost::system::error_code error;
                const size_t n = peer.receive_from(asio::buffer(data), from, 0, error);
                if (!error) received.assign(data, n);
                return !error;
            },
            limit);
        return received;
    };
    // One byte short of the 28 a bind request needs: dropped without an answer, and nothing is
    // prepared.
    peer.send_to(asio::buffer(bindRequest(source, "203.0.113.20", 9000, 27)), rpc);
    EXPECT_EQ(answer(300ms), "");
    EXPECT_TRUE(logged("receive tcp bind connect request buffer length illegal"));
    EXPECT_EQ(manager->pendingTcpInputCount(), 0u);

    // Four bytes longer than needed is accepted, and the padding comes back in the answer.
    const std::string request = bindRequest(source, "203.0.113.20", 9000, 32);
    peer.send_to(asio::buffer(request), rpc);
    const std::string reply = answer(5000ms);
    ASSERT_EQ(reply.size(), request.size());
    // The answer is the request with the action field, bytes 1 to 4, set to 3 low byte first; the
    // kind byte and everything after the action are returned unchanged.
    EXPECT_EQ(reply.substr(1, 4), std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(reply.substr(5), request.substr(5));
    EXPECT_EQ(reply[0], request[0]);
    // A connection is prepared before any client has connected.
    EXPECT_EQ(manager->pendingTcpInputCount(), 1u);
    // Asked again: answered again, the prepared connection stays.
    peer.send_to(asio::buffer(request), rpc);
    EXPECT_EQ(answer(5000ms).size(), request.size());
    EXPECT_EQ(manager->pendingTcpInputCount(), 1u);

    // Connecting from the port named in the request matches the prepared connection, so the flow
    // goes to the request's destination and everything the client sends, header-shaped bytes
    // included, is payload.
    auto client = connect(source);
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty(); }));
    EXPECT_EQ(hub->destinations, std::vector<std::string>{"203.0.113.20:9000"});
    const std::string payload = header("1.2.3.4", 5) + "raw";
    write(*client, payload);
    ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->received.size() == payload.size(); }));
    EXPECT_EQ(hub->outputs[0]->received, payload);
}

// What a connection reads in place of its socket: `bytes` in reads of at
// most `chunk` bytes, each ended from the loop, then the end of the stream.
class MemoryStream {
public:
    MemoryStream(asio::io_context& io, std::string bytes, size_t chunk)
        : m_io(io), m_bytes(std::move(bytes)), m_chunk(chunk) {}
    // Serves at most chunk bytes, fewer at the end of the data or when the buffer is smaller; once
    // nothing is left, each read ends in eof. The handler is posted rather than called, so it runs
    // from the loop like a socket read's would.
    void read(const hxproxy::BufferPtr& buffer, hxproxy::RpcTcp::ReadHandler done) {
        const size_t n = std::min({m_chunk, m_bytes.size() - m_at, buffer->max_size()});
        std::copy_n(m_bytes.data() + m_at, n, reinterpret_cast<char*>(buffer->data()));
        m_at += n;
        const boost::system::error_code error = n != 0 ? boost::system::error_code() : asio::error::eof;
        asio::post(m_io, [done = std::move(done), error, n] { done(error, n); });
    }

private:
    asio::io_context& m_io;
    std::string m_bytes;
    size_t m_chunk;
    size_t m_at = 0;
};

// The same bytes go first over a real socket, then through memory in 7-byte reads, and must open
// the same flow with the same payload; the dropped action-1 header sits at the front of both.
TEST_F(RpcManagerTest, AConnectionReadFromMemoryGoesAsOneReadFromItsSocket) {
    manager = start();
    const std::string payload = pattern(5000);
    const std::string stream = header("198.51.100.9", 80, kGameId, 1) + header("198.51.100.10", 81) + payload;
    auto client = connect();
    write(*client, stream);
    // Closing the sending side gives the manager an end of stream after the payload.
    client->shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && hub->outputs[0]->received == payload; }));

    // Connections the manager did not accept itself, read from memory: one
    // with a header, one a bind request announced.
    tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto handOver = [&](tcp::socket& peer, const std::string& bytes) {
        // The connect completes into the listen backlog, so the synchronous accept below does not
        // block.
        peer.connect(acceptor.local_endpoint());
        auto accepted = std::make_shared<tcp::socket>(*io);
        acceptor.accept(*accepted);
        auto memory = std::make_shared<MemoryStream>(*io, bytes, 7);
        // The read source is set before the connection is handed over, so the manager's first read
        // already comes from memory.
        manager->setTcpReadSource(
            [memory](const hxproxy::BufferPtr& buffer, hxproxy::RpcTcp::ReadHandler done) {
                memory->read(buffer, std::move(done));
            });
        manager->acceptConnection(accepted);
    };
    tcp::socket headerPeer(testIo);
    // With 7-byte reads, both 16-byte headers arrive split across several reads.
    handOver(headerPeer, stream);
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2 && hub->outputs[1]->received == payload; }));
    EXPECT_EQ(hub->destinations, (std::vector<std::string>{"198.51.100.10:81", "198.51.100.10:81"}));

    udp::socket udpPeer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket bindPeer(testIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The request names the local endpoint of bindPeer, which is the remote endpoint of the socket
    // accepted for it.
    const std::string request = bindRequest(bindPeer.local_endpoint(), "203.0.113.20", 9000, 32);
    udpPeer.send_to(asio::buffer(request),
                    udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort()));
    ASSERT_TRUE(runUntil([&] { return manager->pendingTcpInputCount() == 1; }));
    handOver(bindPeer, "raw");
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 3 && hub->outputs[2]->received == "raw"; }));
    EXPECT_EQ(hub->destinations.back(), "203.0.113.20:9000");
    // Handing over the matching connection uses up the prepared one.
    EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
    // Each flow ends with its stream.
    EXPECT_TRUE(runUntil([&] {
        return std::all_of(hub->outputs.begin(), hub->outputs.end(),
                           [](const auto& output) { return output->closes != 0; });
    }));
}

TEST_F(RpcManagerTest, TwoLoopbackPeersOnOnePortStayApart) {
    manager = start();
    udp::socket peer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint rpc(asio::ip::make_address("127.0.0.1"), manager->udpPort());
    // A port free on both addresses.
    std::unique_ptr<tcp::socket> first, second;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && !second; ++attempt) {
        first = std::make_unique<tcp::socket>(testIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = first->local_endpoint().port();
        second = std::make_unique<tcp::socket>(testIo);
        second->open(tcp::v4());
        boost::system::error_code error;
        second->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port), error);
        if (error) second.reset();
    }
    ASSERT_TRUE(second);
    const tcp::endpoint a(asio::ip::make_address("127.0.0.1"), port);
    const tcp::endpoint b(asio::ip::make_address("127.0.0.2"), port);
    // Two requests with the same port but different source addresses must prepare two separate
    // connections.
    peer.send_to(asio::buffer(bindRequest(a, "203.0.113.1", 1001)), rpc);
    peer.send_to(asio::buffer(bindRequest(b, "203.0.113.2", 1002)), rpc);
    ASSERT_TRUE(runUntil([&] { return manager->pendingTcpInputCount() == 2; }));

    first->connect(listener());
    second->connect(listener());
    first->non_blocking(true);
    second->non_blocking(true);
    // Each connection must reach its own destination; which one the listener accepts first is not
    // fixed, hence outputTo below.
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 2; }));
    write(*first, "from a");
    write(*second, "from b");
    ASSERT_TRUE(runUntil([&] {
        auto one = hub->outputTo("203.0.113.1:1001");
        auto two = hub->outputTo("203.0.113.2:1002");
        return one && two && one->received.size() == 6 && two->received.size() == 6;
    }));
    EXPECT_EQ(hub->outputTo("203.0.113.1:1001")->received, "from a");
    EXPECT_EQ(hub->outputTo("203.0.113.2:1002")->received, "from b");
}

// A second request for a port whose connection is already prepared, naming
// an address that the same connection would match, is a repeat: answered,
// and the first destination kept whichever address either named.
TEST_F(RpcManagerTest, ARepeatedBindRequestForOnePortKeepsTheFirstDestination) {
    manager = start();
    udp::socket peer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.non_blocking(true);
    const udp::endpoint rpc(asio::ip::make_address("127.0.0.1"), manager->udpPort());
    const struct {
        const char* first;
        const char* second;
    } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"127.0.0.1", "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        hub->outputs.clear();
        hub->destinations.clear();
        // A fresh local port each round, so rounds do not meet each other's prepared connections.
        tcp::socket client(testIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t port = client.local_endpoint().port();
        size_t answers = 0;
        // Counts each answer datagram; false while none is waiting.
        auto answered = [&] {
            char data[256];
            udp::endpoint from;
            boost::system::error_code error;
            peer.receive_from(asio::buffer(data), from, 0, error);
            if (!error) ++answers;
            return !error;
        };
        peer.send_to(asio::buffer(bindRequest(tcp::endpoint(asio::ip::make_address(c.first), port),
                                              "203.0.113.1", 1001)),
                     rpc);
        ASSERT_TRUE(runUntil(answered));
        peer.send_to(asio::buffer(bindRequest(tcp::endpoint(asio::ip::make_address(c.second), port),
                                              "203.0.113.2", 1002)),
                     rpc);
        ASSERT_TRUE(runUntil(answered));
        EXPECT_EQ(answers, 2u);
        // The second request prepared nothing new.
        EXPECT_EQ(manager->pendingTcpInputCount(), 1u);
        client.connect(listener());
        client.non_blocking(true);
        ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty(); }));
        EXPECT_EQ(hub->destinations, std::vector<std::string>{"203.0.113.1:1001"});
        // Using the connection removes the prepared entry.
        EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
    }
}

// The connection is found by its port whatever local address the request
// named; its payload is the flow's, not a header.
TEST_F(RpcManagerTest, ABindRequestNamingAnotherLocalAddressFindsItsConnectionByPort) {
    manager = start();
    udp::socket peer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint rpc(asio::ip::make_address("127.0.0.1"), manager->udpPort());
    for (const char* named : {"0.0.0.0", "127.0.0.2"}) {
        SCOPED_TRACE(named);
        hub->outputs.clear();
        hub->destinations.clear();
        tcp::socket client(testIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t port = client.local_endpoint().port();
        peer.send_to(asio::buffer(bindRequest(tcp::endpoint(asio::ip::make_address(named), port),
                                              "203.0.113.20", 9000)),
                     rpc);
        ASSERT_TRUE(runUntil([&] { return manager->pendingTcpInputCount() == 1; }));
        client.connect(listener());
        client.non_blocking(true);
        ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty(); }));
        EXPECT_EQ(hub->destinations, std::vector<std::string>{"203.0.113.20:9000"});
        const std::string payload = header("1.2.3.4", 5) + "raw";
        write(client, payload);
        ASSERT_TRUE(runUntil([&] { return hub->outputs[0]->received.size() == payload.size(); }));
        EXPECT_EQ(hub->outputs[0]->received, payload);
        EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
    }
}

TEST_F(RpcManagerTest, RefusedFlowsAreClosedAndTheListenerKeepsAccepting) {
    manager = start();
    // No filter for the game nor the default game: blocked.
    hxproxy::ClientConfigure::instance()->m_gameId = 55;
    auto blocked = connect();
    write(*blocked, header("198.51.100.9", 80, 99) + "x");
    EXPECT_TRUE(closedByPeer(*blocked));
    EXPECT_TRUE(logged("game 55 filter is nullptr, block ip"));
    // Blocked before any output was asked for.
    EXPECT_TRUE(hub->destinations.empty());
    hxproxy::ClientConfigure::instance()->m_gameId = kGameId;

    // No output for the flow.
    hub->refuse = true;
    auto refused = connect();
    write(*refused, header("198.51.100.9", 80));
    ASSERT_TRUE(runUntil([&] { return hub->destinations.size() == 1; }));
    EXPECT_TRUE(closedByPeer(*refused));
    EXPECT_TRUE(logged("[tcp]: transporter get or seesion get failed"));

    // After a block and a refusal the listener still accepts, and nothing remains waiting.
    hub->refuse = false;
    auto accepted = connect();
    write(*accepted, header("198.51.100.9", 80) + "z");
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty() && hub->outputs[0]->received == "z"; }));
    EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
}

TEST_F(RpcManagerTest, ConnectionsWithoutAFlowCloseAfterTenTicks) {
    manager = start();
    udp::socket peer(testIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A connection prepared by request from port 1, which nothing connects from.
    peer.send_to(
        asio::buffer(bindRequest(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1), "203.0.113.1", 1)),
        udp::endpoint(asio::ip::make_address("127.0.0.1"), manager->udpPort()));
    auto silent = connect();
    // Nine of the sixteen header bytes, so this connection waits for a header that never
    // completes.
    write(*silent, header("198.51.100.9", 80).substr(0, 9));
    ASSERT_TRUE(runUntil([&] { return manager->pendingTcpInputCount() == 2; }));
    // Ticks are run by hand; nine leave both waiting entries in place, and the tenth closes both.
    for (int tick = 0; tick < 9; ++tick) manager->onAgingTick();
    EXPECT_EQ(manager->pendingTcpInputCount(), 2u);
    manager->onAgingTick();
    EXPECT_EQ(manager->pendingTcpInputCount(), 0u);
    EXPECT_TRUE(closedByPeer(*silent));
}

TEST_F(RpcManagerTest, TheListenerAcceptsAgainAfterRunningOutOfDescriptors) {
    manager = start();
    tcp::socket early(testIo);
    // Opened before the limit is lowered, so this socket already has its descriptor.
    early.open(tcp::v4());
    hxtest::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.lowered());
    boost::system::error_code error;
    // The connection still completes into the listen backlog, but accepting it needs a descriptor
    // the process no longer has.
    early.connect(listener(), error);
    // Nothing but the loop runs while no descriptor is left.
    const size_t before = m_lines.size();
    bool failed = false;
    hxtest::runIoUntil(
        *io,
        [&] {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            for (size_t i = before; i < m_lines.size() && !failed; ++i)
                failed = m_lines[i].find("rpc accept error") != std::string::npos;
            return failed;
        },
        5s);

    // Restored before the asserts, so a failure does not leave the process without descriptors.
    ASSERT_TRUE(exhausted.restore());
    ASSERT_TRUE(failed);
    early.non_blocking(true);
    // The connection that could not be accepted earlier must be served once descriptors are back.
    write(early, header("198.51.100.9", 80) + "late");
    ASSERT_TRUE(runUntil([&] { return !hub->outputs.empty() && hub->outputs[0]->received == "late"; }));
}

TEST_F(RpcManagerTest, StaleSessionsStopAHundredATickAndGoOnceClosed) {
    manager = start();
    std::vector<std::shared_ptr<hxproxy::Session>> sessions;
    // Sessions inserted directly with handles 1 to 250, bypassing any socket.
    for (int i = 1; i <= 250; ++i) {
        auto input = std::make_shared<FakeInput>();
        auto output = std::make_shared<FakeOutput>(endpointOf("198.51.100.9", 53, 17, "tunnel"), i);
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        manager->insertTcpSession(session, *output);
        sessions.push_back(session);
    }
    // Moves the clock 10000 ticks past the start, so all 250 sessions count as stale.
    hxproxy::tickTockCounts = kStart + 10000;
    auto stopped = [&] {
        return std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->isClosed(); });
    };
    // Each tick stops at most 100: 100, then 200, then the last 50.
    manager->onAgingTick();
    EXPECT_EQ(stopped(), 100);
    manager->onAgingTick();
    EXPECT_EQ(stopped(), 200);
    manager->onAgingTick();
    EXPECT_EQ(stopped(), 250);
    EXPECT_EQ(manager->getAgingKey(), 1u);
    // Stopped sessions stay in the table until their grace has passed.
    EXPECT_EQ(manager->tcpSessions().size(), 250u);
    // Stopped sessions go once their grace has passed.
    hxproxy::tickTockCounts += 20;
    manager->onAgingTick();
    // Each tick then removes at most 100: 250 to 150, then 50, then none.
    EXPECT_EQ(manager->tcpSessions().size(), 150u);
    manager->onAgingTick();
    manager->onAgingTick();
    EXPECT_TRUE(manager->tcpSessions().empty());
    EXPECT_TRUE(logged("release rpc tcp session id:250"));
}

TEST_F(RpcManagerTest, OperationsStopTheSessionsTheyName) {
    manager = start();
    std::vector<std::shared_ptr<hxproxy::Session>> sessions;
    const struct {
        uint16_t port;
        const char* tag;
    } flows[] = {{8080, "tunnel"}, {443, "cn2_download"}, {443, "tunnel"}};
    int handle = 1;
    for (const auto& flow : flows) {
        auto input = std::make_shared<FakeInput>(flow.tag);
        auto output =
            std::make_shared<FakeOutput>(endpointOf("198.51.100.9", flow.port, 6, flow.tag), handle++);
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        manager->insertTcpSession(session, *output);
        sessions.push_back(session);
    }
    // outTag is compared whole: "cn2" does not match "cn2_download".
    manager->handleOperations(R"({"operations":[{"type":"closeSessions","value":{"outTag":"cn2"}}]})");
    EXPECT_FALSE(sessions[1]->isClosed());
    manager->handleOperations(
        R"({"operations":[{"type":"closeSessions","value":{"outTag":"cn2_download"}}]})");
    EXPECT_TRUE(sessions[1]->isClosed());
    EXPECT_FALSE(sessions[0]->isClosed());
    // Any other text is a session type, compared whole.
    manager->handleOperations("tunne");
    EXPECT_FALSE(sessions[2]->isClosed());

    // Adding a block divert for protocol 6, port 8080 stops only the session matching both.
    manager->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"block","protocol":6,"destPort":8080}}]})");
    EXPECT_TRUE(sessions[0]->isClosed());
    EXPECT_FALSE(sessions[2]->isClosed());
    // A divert without a protocol is logged and stops nothing.
    manager->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"block"}}]})");
    EXPECT_TRUE(logged("do not have protocol"));
    EXPECT_FALSE(sessions[2]->isClosed());
}

TEST_F(RpcManagerTest, WithoutAnyFilterIpAndDnsAreBlockedAndDomainsLocal) {
    manager = start();
    // Neither the default game 55 nor game 99 has a filter.
    hxproxy::ClientConfigure::instance()->m_gameId = 55;
    uint32_t gameId = 99;
    auto destination = sharedEndpoint("198.51.100.9", 80, 6);
    // Without a filter, an address check and a DNS check are blocked, and a domain is treated as
    // local.
    EXPECT_EQ(manager->checkIp(sharedEndpoint("0.0.0.0", 0, 6), destination, gameId, false), "block");
    uint8_t query[12] = {};
    EXPECT_EQ(manager->checkDns(query, sizeof query, 53, gameId), "block");
    EXPECT_EQ(manager->checkDomain("example.com", 99), "local");
    // The default game's filter answers for a game without one.
    hxproxy::ClientConfigure::instance()->m_gameId = kGameId;
    gameId = 99;
    // With game 7 as the default, its filter answers with its route, and the game id passed in is
    // rewritten to 7.
    EXPECT_EQ(manager->checkIp(sharedEndpoint("0.0.0.0", 0, 6), destination, gameId, false), "hk");
    EXPECT_EQ(gameId, kGameId);
}

TEST_F(RpcManagerTest, AfterDeInitialTheManagerIsGoneAndThePortFreeAtOnce) {
    manager = start();
    const uint16_t port = manager->tcpPort();
    auto flowing = connect();
    write(*flowing, header("198.51.100.9", 80) + "a");
    auto waiting = connect();
    // One connection with a flow and one still waiting for its header, so teardown must close both
    // kinds.
    ASSERT_TRUE(runUntil([&] { return hub->outputs.size() == 1 && manager->pendingTcpInputCount() == 1; }));

    std::weak_ptr<hxproxy::RpcManager> weak = manager;
    manager->deInitial();
    manager.reset();
    EXPECT_TRUE(hxtest::runIoUntilGone(*io, weak));
    EXPECT_TRUE(closedByPeer(*flowing));
    EXPECT_TRUE(closedByPeer(*waiting));

    // Starting again on the port just released must bind at once and come up.
    hxproxy::ClientConfigure::instance()->m_rpcPort = port;
    hub->messages.clear();
    manager = start();
    EXPECT_EQ(hub->messages, std::vector<hxproxy::TunMessageType>{hxproxy::TunMessageType::kRpcInputUp});
    EXPECT_EQ(manager->tcpPort(), port);
}

}  // namespace
}  // namespace hxtest
