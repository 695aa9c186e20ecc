// The outputs on the shared lwIP interface against the kernel's own stack:
// lwIP's interface output is written to a real TUN device in a test
// namespace and what the device delivers goes back into lwIP, so a TCP
// server, a UDP echo service and the kernel's ping answer sit on the far
// side. A local program drives the TCP flow through a socket input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "lwip/netif.h"
}

#include "engine/common/bufferManager.h"
#include "engine/lwip/lwipOutputIcmp.h"
#include "engine/lwip/lwipOutputTcp.h"
#include "engine/lwip/lwipOutputUdp.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"
#include "platform/tun/tun.h"
#include "tests/support/netns.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/tcpSocketInput.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using hxproxy::lwipOutputIcmp;
using hxproxy::LwipOutputTcp;
using hxproxy::lwipOutputUdp;
using hxproxy::LwipStack;
using hxtest::endpointOf;

// Servers in the namespace bind this address, and it is the gateway handed to lwIP, so whatever
// lwIP sends to it leaves through the device.
constexpr const char* kTunAddress = "10.66.0.1";  // the kernel's side
// lwIP's own address on its interface; the outputs bind their local side here with port 0.
constexpr const char* kStackAddress = "10.66.0.2";
// 5 << 20 is 5,242,880 bytes, which the first test moves in each direction.
constexpr size_t kFiveMegabytes = 5u << 20;

// Computed from the byte's offset alone, so writer and reader agree without sharing state. For
// example, seed 0x17 at i = 1000 gives 23 + 31000 + 1 = 31024, which truncates to 48. The i / 977
// term steps once every 977 bytes, so a block shifted by a multiple of 256 bytes no longer
// matches.
uint8_t patternByte(uint8_t seed, size_t i) {
    return static_cast<uint8_t>(seed + i * 31 + i / 977);
}

// Same pattern as writePattern, so a server reading with readPatternSlowly can check what a
// session sent.
hxproxy::BufferPtr patternBuffer(size_t size, uint8_t seed) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(size));
    uint8_t* out = buffer->write_alloc(size);
    for (size_t i = 0; i < size; ++i) out[i] = patternByte(seed, i);
    return buffer;
}

// Blocking sockets with time-outs, so that a stuck flow fails the test
// instead of hanging it.
void setTimeouts(int fd) {
    // Sixty seconds per blocking call; an expired limit makes send or recv return an error, which
    // the helpers below report.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// A small receive buffer keeps the kernel from soaking up the stream: the
// far side's window then follows how fast the reader reads.
int tcpListener(uint16_t port, int receiveBuffer) {
    // The receive buffer is set before listen so that accepted sockets start with it. Failure to
    // bind or listen closes the socket and returns -1.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in at = ipv4(kTunAddress, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Polls first so a connection that never comes yields -1 after the limit instead of blocking in
// accept. The accepted socket gets the send and receive time-outs.
int acceptWithin(int listener, int milliseconds = 30000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return -1;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) setTimeouts(fd);
    return fd;
}

// The pattern offset is done + i, so it runs on across 64 KiB chunks. The inner loop resends the
// unsent tail of a partial write; any send returning zero or less ends with false.
bool writePattern(int fd, size_t total, uint8_t seed) {
    std::vector<uint8_t> chunk(64 * 1024);
    size_t done = 0;
    while (done < total) {
        const size_t n = std::min(chunk.size(), total - done);
        for (size_t i = 0; i < n; ++i) chunk[i] = patternByte(seed, done + i);
        size_t off = 0;
        while (off < n) {
            // MSG_NOSIGNAL turns a write to a reset connection into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t w = send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        done += n;
    }
    return true;
}

// Reads `total` bytes in small pieces with a pause after each, checking
// every byte against the pattern. The result names the first fault.
std::string readPatternSlowly(int fd, size_t total, uint8_t seed, std::chrono::microseconds pause) {
    std::vector<uint8_t> chunk(16 * 1024);
    size_t done = 0;
    while (done < total) {
        // Never asks for more than what is still due, so bytes past `total` stay in the socket.
        const ssize_t r = recv(fd, chunk.data(), std::min(chunk.size(), total - done), 0);
        // Covers end of stream, a reset and an expired time-out alike, with the count received so
        // far.
        if (r <= 0) return "stream ended after " + std::to_string(done) + " bytes";
        for (ssize_t i = 0; i < r; ++i) {
            if (chunk[static_cast<size_t>(i)] != patternByte(seed, done + static_cast<size_t>(i)))
                return "byte " + std::to_string(done + static_cast<size_t>(i)) + " differs";
        }
        done += static_cast<size_t>(r);
        // The pause after each read keeps the kernel buffer full, so the sender sees a small or
        // closed window and must wait.
        std::this_thread::sleep_for(pause);
    }
    return {};
}

// True when the peer ended the stream (orderly or by reset) within the time-out.
bool seesEndOfStream(int fd) {
    // A single recv under the socket's time-out: an expired time-out or an arriving data byte both
    // give false.
    char byte;
    const ssize_t r = recv(fd, &byte, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Copies every packet of the device into lwIP.
class TunReader : public std::enable_shared_from_this<TunReader> {
public:
    // The stream descriptor takes over the device's descriptor; a 64 KiB buffer holds any IPv4
    // packet the device can deliver.
    TunReader(asio::io_context& io, int fd) : m_device(io, fd), m_buffer(hxproxy::newBuffer(65536)) {}
    void start() {
        // Each completion hands the packet to lwIP and arms the next read, so one read is
        // outstanding at a time. The captured shared pointer keeps the reader alive while a read
        // is pending; the same buffer is handed over every time and refilled by the next read.
        m_device.async_read_some(
            asio::buffer(m_buffer->data(), m_buffer->max_size()),
            [self = shared_from_this()](const boost::system::error_code& error, size_t n) {
                // An error, such as the cancellation from close, ends the chain without rearming.
                if (error) return;
                self->m_buffer->set_size(n);
                LwipStack::instance()->lwipDataInput(self->m_buffer);
                self->start();
            });
    }
    // The netif output callback writes to this same descriptor, so one device carries both
    // directions.
    int fd() { return m_device.native_handle(); }
    // Closing cancels the pending read; its handler then sees an error and stops.
    void close() {
        boost::system::error_code ignored;
        m_device.close(ignored);
    }

private:
    asio::posix::stream_descriptor m_device;
    hxproxy::BufferPtr m_buffer;
};

// Keeps what the session delivers, with its sender, as a datagram program would.
class DatagramInput : public hxtest::FakeInput {
public:
    DatagramInput() : FakeInput("tunnel") {}
    // The loop thread calls this while the test thread polls count, hence the lock. Only an IPv4
    // sender is recorded, as address:port; any other leaves the sender empty. Returning the full
    // size reports the whole buffer as delivered.
    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::string from;
        if (peer && peer->sa.sa_family == hxproxy::kBsdAfInet) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, peer->in.sin_addr, text, sizeof text);
            from = std::string(text) + ":" + std::to_string(ntohs(peer->in.sin_port));
        }
        datagrams.push_back({hxtest::textOf(buffer), from});
        return buffer->size();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams.size();
    }

    std::mutex mutex;
    std::vector<Delivery> datagrams;
};

class LwipOutputNetns : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        ns = &addNamespace();
        // With IPv6 off, the kernel gives the namespace no IPv6 addresses.
        ns->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
        ns->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        int fd = -1;
        {
            // The device is opened inside the namespace so it belongs there; openUnit also fills
            // tunName, which the ip commands below use.
            hxtest::NetNamespace::Enter inside(*ns);
            hxplatform::tun::OpenFailure failure{};
            int err = 0;
            fd = hxplatform::tun::openUnit(0, tunName, failure, err);
        }
        ASSERT_GE(fd, 0) << "no TUN device";
        ns->exec({"ip", "addr", "add", std::string(kTunAddress) + "/24", "dev", tunName});
        ns->exec({"ip", "link", "set", "dev", tunName, "up"});

        io = boost::make_shared<asio::io_context>();
        // The loop thread enters the namespace too, so sockets made on the loop, such as the
        // acceptor, live there. The work guard keeps run_one waiting when idle, and each handler
        // run is counted in `handlers`, which the tests use to measure loop work.
        loop = std::thread([this] {
            hxtest::NetNamespace::Enter inside(*ns);
            auto work = asio::make_work_guard(*io);
            while (io->run_one()) handlers.fetch_add(1, std::memory_order_relaxed);
        });
        onLoop([&] {
            tun = std::make_shared<TunReader>(*io, fd);
            const int device = tun->fd();
            // Each packet lwIP emits is written straight to the device: a null packet reports
            // ERR_MEM and a failed write ERR_IF.
            LwipStack::instance()->netifInitialize(
                io, inet_addr(kStackAddress), inet_addr(kTunAddress), inet_addr("255.255.255.0"),
                [device](const hxproxy::BufferPtr& packet) {
                    if (!packet) return int8_t(ERR_MEM);
                    return write(device, packet->c_data(), packet->size()) < 0 ? int8_t(ERR_IF)
                                                                               : int8_t(ERR_OK);
                });
            ASSERT_TRUE(LwipStack::instance()->isInitialized());
            // "ho1" is the interface the stack registers; outputs are attached to it.
            nif = netif_find("ho1");
            // Reading starts only once the interface exists, so the first packet already has
            // somewhere to go.
            tun->start();
        });
        // An assertion inside the loop lambda only leaves the lambda; this check stops SetUp.
        ASSERT_NE(nif, nullptr);
    }
    void TearDown() override {
        if (loop.joinable()) {
            onLoop([&] {
                // The interface goes before the device closes, so no output callback writes to a
                // closed descriptor.
                LwipStack::instance()->netifDeinitialize();
                if (tun) tun->close();
            });
            // Lets aborted reads and closing flows finish before the loop ends.
            onLoop([] {});
            io->stop();
            loop.join();
            // Dropped only after the loop has joined, so no handler still uses the reader.
            tun.reset();
        }
        NetnsTest::TearDown();
    }

    void onLoop(const std::function<void()>& fn) { hxtest::runOnLoop(*io, fn); }

    // A TCP flow from the stack to the kernel's server at `port`, driven by
    // `input` (which the session's creator starts once wired).
    struct TcpFlow {
        // The flow's objects are held here so that they outlive the callbacks that refer to them.
        std::shared_ptr<hxproxy::InputTransportBase> input;
        std::shared_ptr<LwipOutputTcp> output;
        std::shared_ptr<hxproxy::Session> session;
        // Written on the loop by the connected callback and read on the test thread, hence atomic.
        std::atomic<struct tcp_pcb*> pcb{nullptr};
    };
    // On the loop.
    void connect(TcpFlow& flow, std::shared_ptr<hxproxy::InputTransportBase> input, uint16_t port) {
        // The connected callback captures `flow` by reference, so the flow must outlive the
        // output. The session is set on both sides before netifConnect sends the SYN.
        flow.input = std::move(input);
        flow.output = std::make_shared<LwipOutputTcp>(io, endpointOf(kTunAddress, port, 6, "tunnel"),
                                                      endpointOf(kStackAddress, 0, 6, "tunnel"),
                                                      [&flow](struct tcp_pcb* pcb) {
                                                          flow.pcb = pcb;
                                                          return int8_t(ERR_OK);
                                                      });
        flow.session = std::make_shared<hxproxy::Session>(io, flow.input, flow.output);
        flow.input->setSession(flow.session);
        flow.output->setSession(flow.session);
        // A failure here only returns from this function; the caller's later checks then fail.
        ASSERT_TRUE(flow.output->netifConnect(nif));
    }
    // The pointer is only compared against the registry's keys, never dereferenced, so it may name
    // a pcb lwIP already freed.
    bool registered(struct tcp_pcb* pcb) {
        bool found = false;
        onLoop(
            [&] { found = LwipStack::instance()->findClient(reinterpret_cast<uintptr_t>(pcb)) != nullptr; });
        return found;
    }
    template <typename Predicate>
    bool onLoopUntil(Predicate&& done, std::chrono::milliseconds limit = 60s) {
        // The predicate runs on the loop, so it can read loop-owned state without races; it is
        // retried until it holds or `limit` passes.
        return hxtest::waitFor(
            [&] {
                bool result = false;
                onLoop([&] { result = done(); });
                return result;
            },
            limit);
    }
    // Releases the flow's objects on the loop.
    void drop(TcpFlow& flow) {
        // The session is closed first so it ends the flow; the resets run on the loop so the
        // destructors run there too.
        onLoop([&] {
            if (flow.session) flow.session->close();
            flow.session.reset();
            flow.output.reset();
            flow.input.reset();
        });
    }

    hxtest::NetNamespace* ns = nullptr;
    std::string tunName;
    boost::shared_ptr<asio::io_context> io;
    std::thread loop;
    // Incremented once per completed handler on the loop thread.
    std::atomic<uint64_t> handlers{0};
    std::shared_ptr<TunReader> tun;
    struct netif* nif = nullptr;
};

// 5 MB each way at once between a local program and the kernel's server,
// both reading slowly; then the server's close ends the flow.
TEST_F(LwipOutputNetns, FiveMegabytesEachWayThenTheServersCloseReleasesTheSession) {
    // The test thread enters the namespace so that its sockets are created there.
    hxtest::NetNamespace::Enter inside(*ns);
    // A 32 KiB receive buffer keeps the server's window tied to its slow reader.
    const int listener = tcpListener(7100, 32 * 1024);
    ASSERT_GE(listener, 0);

    std::atomic<bool> serverMayClose{false};
    std::string serverRead = "not run", serverWrote = "not run";
    // The server writes on a second thread while it reads, so both directions flow at once. It
    // closes only after serverMayClose, so the close comes after the program has read everything.
    std::thread server([&] {
        const int fd = acceptWithin(listener);
        if (fd < 0) {
            serverRead = "no connection";
            return;
        }
        std::thread writer(
            [&] { serverWrote = writePattern(fd, kFiveMegabytes, 0x5a) ? "" : "write failed"; });
        serverRead = readPatternSlowly(fd, kFiveMegabytes, 0x17, 500us);
        writer.join();
        hxtest::waitFor([&] { return serverMayClose.load(); }, 120s);
        close(fd);
    });

    TcpFlow flow;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    uint16_t localPort = 0;
    // The acceptor is made on the loop, on an ephemeral loopback port. On accept the socket
    // becomes the flow's input, the flow connects to the kernel's server, and the input starts
    // only once the session is wired.
    onLoop([&] {
        acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            *io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        localPort = acceptor->local_endpoint().port();
        acceptor->async_accept([&](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;
            auto input = hxtest::TcpSocketInput::create(std::move(socket), "tunnel");
            connect(flow, input, 7100);
            input->start();
        });
    });

    // Taken before the program connects, so the count covers the whole transfer.
    const uint64_t handlersBefore = handlers.load();
    const int program = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 32 * 1024;
    // A small receive buffer makes the program's side slow down the other direction as well.
    setsockopt(program, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setTimeouts(program);
    const sockaddr_in local = ipv4("127.0.0.1", localPort);
    ASSERT_EQ(::connect(program, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    std::string programWrote = "not run";
    std::thread programWriter(
        [&] { programWrote = writePattern(program, kFiveMegabytes, 0x17) ? "" : "failed"; });
    // Reads on this thread while programWriter sends, mirroring the server.
    const std::string programRead = readPatternSlowly(program, kFiveMegabytes, 0x5a, 500us);
    programWriter.join();
    EXPECT_EQ(programRead, "");
    EXPECT_EQ(programWrote, "");
    // About one handler per packet and per delivery; a write retried on the
    // loop while the readers pause would run far more.
    const uint64_t moved = handlers.load() - handlersBefore;
    // 10 MB in all is 10,485,760 bytes; the limit leaves room for one handler per packet and per
    // delivery but not for a write retried on the loop.
    EXPECT_LT(moved, 100000u) << "loop handlers while 10 MB moved";

    // The program has read and written everything, so the server may now close.
    serverMayClose = true;
    server.join();
    close(listener);
    EXPECT_EQ(serverRead, "");
    EXPECT_EQ(serverWrote, "");

    // The server's close must reach the session.
    EXPECT_TRUE(onLoopUntil([&] { return flow.session && flow.session->isClosed(); }));
    EXPECT_TRUE(seesEndOfStream(program));
    close(program);
    // Once closed, the pcb is no longer in the registry.
    EXPECT_FALSE(registered(flow.pcb.load()));
    onLoop([&] {
        EXPECT_FALSE(flow.output->isConnected());
        // The acceptor belongs to the loop's io_context, so it is destroyed on the loop.
        acceptor.reset();
    });
    drop(flow);
}

// The far side stops reading: the rest of a buffer waits for lwIP's
// acknowledgements without work on the loop, and a close meanwhile goes
// ahead only once the rest is written.
TEST_F(LwipOutputNetns, StalledPeerCostsNoLoopWorkAndACloseWaitsForTheRest) {
    hxtest::NetNamespace::Enter inside(*ns);
    // A 16 KiB receive buffer lets the window fill soon, and nothing is read until later.
    const int listener = tcpListener(7101, 16 * 1024);
    ASSERT_GE(listener, 0);
    constexpr size_t kSize = 1u << 20;

    TcpFlow flow;
    // A FakeInput needs no start; data comes from sendToOutput below.
    onLoop([&] { connect(flow, std::make_shared<hxtest::FakeInput>("tunnel"), 7101); });
    const int server = acceptWithin(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(onLoopUntil([&] { return flow.output->isConnected(); }));
    // The whole mebibyte counts as taken even though lwIP holds only part of it; the rest waits in
    // the output.
    onLoop([&] { EXPECT_EQ(flow.session->sendToOutput(patternBuffer(kSize, 0x33), {}), kSize); });
    // isSending stays true while part of the buffer is still waiting.
    ASSERT_TRUE(onLoopUntil([&] { return flow.output->isSending(); }));

    // Whatever still moves settles within the first window; a loop that
    // retried the write would run thousands of handlers here.
    std::this_thread::sleep_for(200ms);
    // The first 200 ms let whatever still moves settle; only the 500 ms after that are counted.
    const uint64_t before = handlers.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(handlers.load() - before, 100u) << "the loop is busy while the peer does not read";

    onLoop([&] {
        // Closing with data still waiting leaves the connection open until the data is written.
        flow.output->close();
        EXPECT_TRUE(flow.output->isConnected()) << "the close waits for the rest";
    });
    // Reading without a pause drains the window, so the waiting rest goes out; every byte is
    // checked in order.
    EXPECT_EQ(readPatternSlowly(server, kSize, 0x33, 0us), "");
    EXPECT_TRUE(seesEndOfStream(server)) << "the close follows the last byte";
    EXPECT_TRUE(onLoopUntil([&] { return !flow.output->isConnected(); }));
    auto* input = static_cast<hxtest::FakeInput*>(flow.input.get());
    // The input hears of the buffer once, with its full size, only after the rest is written.
    onLoop([&] { EXPECT_EQ(input->sentReports, std::vector<size_t>{kSize}); });
    close(server);
    close(listener);
    drop(flow);
}

// A reset from the server while the rest of a buffer waits: the flow ends
// through lwIP's error callback, which must not touch the pcb lwIP freed.
TEST_F(LwipOutputNetns, ResetReleasesTheSession) {
    hxtest::NetNamespace::Enter inside(*ns);
    const int listener = tcpListener(7102, 16 * 1024);
    ASSERT_GE(listener, 0);

    TcpFlow flow;
    onLoop([&] { connect(flow, std::make_shared<hxtest::FakeInput>("tunnel"), 7102); });
    const int server = acceptWithin(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(onLoopUntil([&] { return flow.output->isConnected(); }));
    onLoop([&] { flow.session->sendToOutput(patternBuffer(1u << 20, 1), {}); });
    ASSERT_TRUE(onLoopUntil([&] { return flow.output->isSending(); }));

    // SO_LINGER with a zero time-out makes close send a reset instead of a FIN.
    const linger abortive{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(server);
    // The reset reaches the session through lwIP's error callback.
    EXPECT_TRUE(onLoopUntil([&] { return flow.session->isClosed(); }));
    onLoop([&] {
        EXPECT_FALSE(flow.output->isConnected());
        EXPECT_FALSE(flow.output->isSending());
    });
    // The pcb is freed by then; `registered` only compares its address.
    EXPECT_FALSE(registered(flow.pcb.load()));
    close(listener);
    drop(flow);
}

TEST_F(LwipOutputNetns, UdpDatagramsComeBackFromTheEchoServer) {
    hxtest::NetNamespace::Enter inside(*ns);
    // The echo socket binds the kernel's address, so datagrams from lwIP arrive here through the
    // device.
    const int echo = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = ipv4(kTunAddress, 7200);
    ASSERT_EQ(bind(echo, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    // Answers three datagrams to whatever address and port each came from, then stops; 30 seconds
    // without one also ends it.
    std::thread server([echo] {
        char datagram[2048];
        for (int i = 0; i < 3; ++i) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(echo, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            sendto(echo, datagram, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    });

    auto input = std::make_shared<DatagramInput>();
    std::shared_ptr<lwipOutputUdp> output;
    std::shared_ptr<hxproxy::Session> session;
    // A short, a 1400-byte and a short payload, to check size and order.
    const std::vector<std::string> payloads = {"one", std::string(1400, 'x'), "three"};
    onLoop([&] {
        // Local port 0 leaves the choice of source port to lwIP.
        output = std::make_shared<lwipOutputUdp>(io, endpointOf(kTunAddress, 7200, 17, "tunnel"),
                                                 endpointOf(kStackAddress, 0, 17, "tunnel"), nif);
        ASSERT_TRUE(output->isInitialized());
        session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        for (const auto& payload : payloads)
            EXPECT_EQ(output->send(hxtest::bytesBuffer(payload), {}), payload.size());
    });
    // count takes the input's lock, since the loop may still be delivering.
    EXPECT_TRUE(hxtest::waitFor([&] { return input->count() == payloads.size(); }, 30s));
    server.join();
    close(echo);
    onLoop([&] {
        // The replies must come in the order sent, each with the echo server as sender.
        ASSERT_EQ(input->datagrams.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(input->datagrams[i].bytes, payloads[i]);
            EXPECT_EQ(input->datagrams[i].peer, std::string(kTunAddress) + ":7200");
        }
        session->close();
        // Closing the session uninitializes the output.
        EXPECT_FALSE(output->isInitialized());
        session.reset();
        output.reset();
    });
}

// An echo request with a non-zero identifier: the reply reaches the session
// all the same.
TEST_F(LwipOutputNetns, PingReplyReachesTheSession) {
    auto input = std::make_shared<DatagramInput>();
    std::shared_ptr<lwipOutputIcmp> output;
    std::shared_ptr<hxproxy::Session> session;
    // An ICMP echo request: type 8, code 0, checksum zero for now, identifier 0x4242, sequence 1,
    // then the payload.
    std::string request = {8, 0, 0, 0, 0x42, 0x42, 0, 1, 'p', 'i', 'n', 'g'};
    // The Internet checksum: the 12 bytes summed as big-endian 16-bit words, with the carries
    // folded back in.
    uint32_t sum = 0;
    for (size_t i = 0; i < request.size(); i += 2)
        sum += static_cast<uint32_t>(static_cast<uint8_t>(request[i]) << 8 |
                                     static_cast<uint8_t>(request[i + 1]));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The one's complement of the sum goes into the checksum field, high byte first.
    request[2] = static_cast<char>(~sum >> 8);
    request[3] = static_cast<char>(~sum);
    onLoop([&] {
        // ICMP has no ports, so the endpoint's port is 0.
        output = std::make_shared<lwipOutputIcmp>(io, endpointOf(kTunAddress, 0, 1, "tunnel"), nif);
        ASSERT_TRUE(output->isInitialized());
        session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        // The whole message is reported as sent.
        EXPECT_EQ(output->send(hxtest::bytesBuffer(request), {}), request.size());
    });
    EXPECT_TRUE(hxtest::waitFor([&] { return input->count() >= 1; }, 30s));
    onLoop([&] {
        ASSERT_FALSE(input->datagrams.empty());
        const std::string& reply = input->datagrams[0].bytes;
        ASSERT_EQ(reply.size(), request.size()) << "the message without its IP header";
        EXPECT_EQ(reply[0], 0) << "an echo reply";
        // From the identifier on, the reply echoes the request; the checksum is skipped because it
        // changes with the type.
        EXPECT_EQ(reply.substr(4), request.substr(4));
        // The sender carries port 0, as ICMP has no ports.
        EXPECT_EQ(input->datagrams[0].peer, std::string(kTunAddress) + ":0");
        session->close();
        session.reset();
        output.reset();
    });
}

}  // namespace
