// Local outputs against real sockets on loopback: connect failures, the
// one-write-in-flight rule with partial writes, paced reads into the same
// buffer, the HTTP-filter port registration, and datagrams of any size
// with their real senders.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <random>
#include <thread>

#include "engine/common/bufferManager.h"
#include "tests/unit/engine/session/localOutputSupport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hxtest::endpointOf;

// Deterministic filler: a fixed seed gives the same bytes on every run, so a mismatch reproduces;
// each char keeps only the low byte of the generator's 32-bit output.
std::string randomBytes(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

// Capacity is data.size() plus 512 bytes of headroom in front of the content, so a 5-byte string
// gives 517 bytes of storage with the content starting at offset 512.
hxproxy::BufferPtr bufferOf(const std::string& data) {
    auto buffer = hxproxy::BufferAllocated::create(data.size() + 512, 0);
    buffer->init_headroom(512);
    buffer->write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return buffer;
}

class LocalTcpTest : public hxtest::LocalOutputFixture {};

TEST_F(LocalTcpTest, ConnectToAClosedPortRecordsReasonThreeAndStopsTheSession) {
    uint16_t port = 0;
    {
        // An acceptor on port 0 takes an ephemeral port; it closes at the end of this scope,
        // leaving a port where nothing listens, so the connect below is refused.
        tcp::acceptor probe(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    auto flow = tcpFlow(endpointOf("127.0.0.1", port, 6, "local"));
    // No reason is recorded yet: the connect fails asynchronously, only once the event loop runs.
    EXPECT_EQ(flow.output->getCloseReason(), 0u);
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
    EXPECT_EQ(flow.output->getCloseReason(), hxproxy::LocalTcp::kCloseConnectFailed);
    EXPECT_FALSE(flow.output->isConnected());
    // The failed connect shuts the input down once and never reports a connection to it.
    EXPECT_EQ(flow.input->shutdowns, 1);
    EXPECT_EQ(flow.input->connected, 0);
    EXPECT_TRUE(logged("local tcp session connect to server failed, 127.0.0.1:" + std::to_string(port)));
}

TEST_F(LocalTcpTest, WithoutASocketEverythingIsRefused) {
    // Constructed but never connected, so there is no socket behind the output; every call below
    // must be refused or do nothing rather than throw.
    auto output = std::make_shared<hxproxy::LocalTcp>(endpointOf("127.0.0.1", 80, 6, "local"));
    EXPECT_EQ(output->getNativeHandle(), -1);
    EXPECT_EQ(output->toString(), "tcp:");
    EXPECT_EQ(output->send(bufferOf("x"), {}), 0u);
    EXPECT_EQ(output->recv(hxproxy::newFrameBuffer()), 0u);
    output->cancel();
    output->close();
    // Key and MTU do not depend on a socket, so they answer even here.
    EXPECT_EQ(output->getOutputKey(), "local");
    EXPECT_EQ(output->getMtu(), 1500);
}

// A bind address that is not the machine's: binding to it fails, which
// shows whether a flow was bound at all.
TEST_F(LocalTcpTest, BindFailureLeavesConnectAsAnException) {
    hxproxy::ClientConfigure::instance()->m_localAddress = "192.0.2.1";
    auto output = std::make_shared<hxproxy::LocalTcp>(endpointOf("127.0.0.1", 9, 6, "local"));
    // The bind error leaves connect() as a thrown boost::system::system_error, not as an
    // asynchronous close reason.
    EXPECT_THROW(output->connect(*m_io, endpointOf("127.0.0.1", 9, 6, "local")), boost::system::system_error);
}

// Upstream: one write in flight; a big buffer meets a receiver with a tiny
// window, so the write goes out in parts and is reported once, whole.
TEST_F(LocalTcpTest, PartialWritesResumeAndReportTheRequestedLengthOnce) {
    tcp::acceptor acceptor(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
    // Set on the acceptor before accept so the accepted socket starts with a small receive window,
    // which forces the 4 MiB write below out in many partial writes.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    const uint16_t port = acceptor.local_endpoint().port();
    // 4 * 1024 * 1024 = 4,194,304 bytes, far more than the 4096-byte window; seed 7 keeps the
    // content reproducible.
    const std::string data = randomBytes(4 * 1024 * 1024, 7);

    auto flow = tcpFlow(endpointOf("127.0.0.1", port, 6, "local"));
    // Nothing is queued: had "early" been kept and sent later, the byte comparison of received
    // against data below would fail.
    EXPECT_EQ(flow.output->send(bufferOf("early"), {}), 0u) << "taken before the connection is up";

    // Blocking accept on the test thread; the client side completes asynchronously, so runUntil
    // drives the io_context until the output reports connected.
    tcp::socket server = acceptor.accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isConnected(); }));
    EXPECT_EQ(flow.input->connected, 1);
    EXPECT_NE(flow.output->toString().find("|127.0.0.1|" + std::to_string(port)), std::string::npos)
        << flow.output->toString();

    std::string received;
    // The reader needs its own thread because the write only progresses while the test thread runs
    // the io_context; it stops once it has every byte or the socket errors.
    std::thread reader([&] {
        // A slow reader: small reads, so the sender's buffer fills.
        std::vector<char> chunk(2048);
        boost::system::error_code error;
        while (received.size() < data.size()) {
            const size_t n = server.read_some(asio::buffer(chunk), error);
            if (error) break;
            received.append(chunk.data(), n);
        }
    });
    auto buffer = bufferOf(data);
    // The requested length is returned at once, though the write is still in flight.
    EXPECT_EQ(flow.session->sendToOutput(buffer, {}), data.size());
    // A second send while the first write is in flight returns 0, leaving the in-flight buffer
    // undisturbed.
    EXPECT_EQ(flow.output->send(bufferOf("while writing"), {}), 0u);
    // The whole write's completion shows up in sentReports; 60 seconds leave room for the slow
    // reader.
    const bool done = runUntil([&] { return !flow.input->sentReports.empty(); }, std::chrono::seconds(60));
    // Joined before any ASSERT can return, so the thread never outlives server and received, which
    // it captures by reference.
    reader.join();
    ASSERT_TRUE(done);
    // Exactly one report, of all 4,194,304 bytes, though the socket took them in parts.
    EXPECT_EQ(flow.input->sentReports, std::vector<size_t>{data.size()});
    EXPECT_TRUE(received == data) << "bytes on the wire differ";

    // Ready again: the next buffer goes out whole, nothing of the first.
    EXPECT_EQ(flow.output->send(bufferOf("next"), {}), 4u);
    std::string next(4, '\0');
    // Blocking read of exactly 4 bytes; any leftover of the first buffer would arrive ahead of
    // them and fail the comparison.
    asio::read(server, asio::buffer(next.data(), next.size()));
    EXPECT_EQ(next, "next");

    flow.session->close();
    // Closing the session closes the socket: the handle returns to -1 and later sends return 0.
    EXPECT_EQ(flow.output->getNativeHandle(), -1);
    EXPECT_FALSE(flow.output->isConnected());
    EXPECT_EQ(flow.output->send(bufferOf("after close"), {}), 0u);
}

// Downstream: the next read starts only when the input handed the buffer
// back, and it reads into that same buffer.
TEST_F(LocalTcpTest, ReadsArePacedByTheInputAndReuseTheBuffer) {
    tcp::acceptor acceptor(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto flow = tcpFlow(endpointOf("127.0.0.1", acceptor.local_endpoint().port(), 6, "local"));
    tcp::socket server = acceptor.accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isConnected(); }));

    asio::write(server, asio::buffer(std::string("first")));
    ASSERT_TRUE(runUntil([&] { return flow.input->buffers.size() == 1; }));
    asio::write(server, asio::buffer(std::string("second")));
    // restart lets the io_context run again after its previous run returned; the 100 ms give a
    // read, were one pending, time to deliver "second".
    m_io->restart();
    m_io->run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(flow.input->buffers.size(), 1u) << "read again before the input delivered";
    EXPECT_EQ(flow.input->data, "first");

    // Keep the buffer and its storage address to check that the next read lands in the very same
    // memory.
    hxproxy::BufferPtr first = flow.input->buffers.front();
    const unsigned char* storage = first->c_data_raw();
    // Cleared so the size() == 1 wait below sees only the buffer of the next read.
    flow.input->buffers.clear();
    // Handing the buffer back is what starts the next read; "second" has waited in the socket
    // meanwhile.
    flow.session->notifyInputSent(first->size(), first);
    ASSERT_TRUE(runUntil([&] { return flow.input->buffers.size() == 1; }));
    // The recording input appends across deliveries, so after both reads it holds "firstsecond".
    EXPECT_EQ(flow.input->data, "firstsecond");
    EXPECT_EQ(flow.input->buffers.front()->c_data_raw(), storage);

    // The far end closes: the read fails and the session stops.
    server.close();
    // Reads resume only after a hand-back, so the 6-byte "second" buffer is returned to let the
    // next read run into the closed connection.
    flow.session->notifyInputSent(6, flow.input->buffers.front());
    ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
    // A read failure stops the session without a close reason; 0 tells it apart from the connect
    // failure of the first test.
    EXPECT_EQ(flow.output->getCloseReason(), 0u);
}

// One call of the local-port callback: the port and whether it is being released.
struct PortEvent {
    uint16_t port;
    bool released;
};

class HttpFilterPortTest : public hxtest::LocalOutputFixture, public ::testing::WithParamInterface<bool> {};

// A flow diverted to the local HTTP-filter service is not bound (the bind
// address here would fail), reports its local port once connected and
// releases that port once: after its read failed, or when the session
// closed first.
TEST_P(HttpFilterPortTest, RegistersItsLocalPortAndReleasesItOnce) {
    const bool sessionClosesFirst = GetParam();
    hxproxy::ClientConfigure::instance()->m_localAddress = "192.0.2.1";
    // With a bind address that is not the machine's and an uplink interface that does not exist, a
    // flow that bound at all would throw from connect below.
    hxplatform::netif::setUplinkInterface("hx-no-such-if");
    tcp::acceptor acceptor(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto remote = endpointOf("127.0.0.1", acceptor.local_endpoint().port(), 6, "local");
    remote.m_httpFilter = true;

    // Wired by hand so the local-port callback is installed before connect() runs and the
    // registration is seen.
    Wired<hxproxy::LocalTcp> flow;
    flow.input = std::make_shared<hxtest::RecordingInput>("local");
    flow.output = std::make_shared<hxproxy::LocalTcp>(remote);
    flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
    flow.input->setSession(flow.session);
    flow.output->setSession(flow.session);
    std::vector<PortEvent> events;
    flow.output->setLocalPortCallback(
        [&](uint16_t port, bool released,
            const std::shared_ptr<hxproxy::OutputTransportBase::TcpEndpoint>& endpoint) {
            // No endpoint object accompanies the port for this flow, on registration or on
            // release.
            EXPECT_FALSE(endpoint);
            events.push_back({port, released});
        });
    ASSERT_NO_THROW(flow.output->connect(*m_io, remote));
    tcp::socket server = acceptor.accept();
    ASSERT_TRUE(runUntil([&] { return flow.output->isConnected(); }));
    // The client's local port as the server sees it is the port the callback must report.
    const uint16_t localPort = server.remote_endpoint().port();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].port, localPort);
    EXPECT_FALSE(events[0].released);

    if (sessionClosesFirst) {
        flow.session->close();
        // poll runs the handlers the close queued, without waiting, so anything the close posted
        // has run before the check.
        m_io->restart();
        m_io->poll();
    } else {
        server.close();
        ASSERT_TRUE(runUntil([&] { return flow.session->isClosed(); }));
        // The read failure already closed the session; release() follows, and the two-event check
        // below shows the port was released only once over both steps.
        flow.session->release();
    }
    // Exactly two events on either path: registration, then release, of the same port.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].port, localPort);
    EXPECT_TRUE(events[1].released);
}

// false runs the read-failure path and true the close-first path; the generated names label each
// case in test output.
INSTANTIATE_TEST_SUITE_P(Release, HttpFilterPortTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SessionClosesFirst") : std::string("ReadFails");
                         });

class LocalUdpTest : public hxtest::LocalOutputFixture {};

// The far side of a datagram flow, driven step by step by the test.
struct Peer {
    // A UDP socket bound to the given address on an ephemeral port.
    Peer(asio::io_context& io, const std::string& address)
        : socket(io, {asio::ip::make_address(address), 0}) {}
    std::string receive(udp::endpoint& from) {
        // 70000 bytes exceeds the largest datagram used here, 65507, so receive_from never
        // truncates.
        std::string data(70000, '\0');
        // Blocking; from is filled with the sender's endpoint, which is how the test learns the
        // flow's own port.
        const size_t n = socket.receive_from(asio::buffer(data.data(), data.size()), from);
        data.resize(n);
        return data;
    }
    udp::socket socket;
};

TEST_F(LocalUdpTest, DatagramsOfAnySizeComeBackWholeWithTheirRealSender) {
    Peer peer(*m_io, "127.0.0.1");
    // A second peer on another loopback address, so the reported sender can be told apart from the
    // flow's destination.
    Peer other(*m_io, "127.0.0.3");
    const uint16_t port = peer.socket.local_endpoint().port();
    auto flow = udpFlow(endpointOf("127.0.0.1", port, 17, "local"));
    // Unlike the TCP output, the UDP socket exists as soon as the flow is set up.
    EXPECT_NE(flow.output->getNativeHandle(), -1);

    // Without a remote endpoint the datagram goes to the flow's destination.
    EXPECT_EQ(flow.output->send(bufferOf("hello"), {}), 5u);
    udp::endpoint client;
    EXPECT_EQ(peer.receive(client), "hello");
    // The local part is the wildcard address with the port the peer saw the datagram come from.
    EXPECT_EQ(flow.output->toString(), "udp:0.0.0.0|" + std::to_string(client.port()) + "|0.0.0.0|0");

    // From 1 byte up to 65507, the largest UDP payload over IPv4, crossing 1500 on the way; each
    // must arrive as one whole datagram.
    const std::vector<size_t> sizes = {1, 1400, 1500, 4000, 8192, 20000, 65507};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string reply = randomBytes(sizes[i], static_cast<uint32_t>(i));
        // Odd indices come from the other peer, so senders alternate: i = 1 sends 1400 bytes from
        // 127.0.0.3.
        Peer& from = i % 2 ? other : peer;
        from.socket.send_to(asio::buffer(reply), client);
        // Each datagram adds exactly one peer entry, so waiting for i + 1 keeps the loop in step
        // with delivery.
        ASSERT_TRUE(runUntil([&] { return flow.input->peers.size() == i + 1; })) << "size " << sizes[i];
        EXPECT_TRUE(flow.input->buffers.back()->size() == sizes[i] &&
                    std::memcmp(flow.input->buffers.back()->c_data(), reply.data(), sizes[i]) == 0)
            << "datagram of " << sizes[i] << " bytes differs";
        ASSERT_TRUE(flow.input->peers.back());
        EXPECT_EQ(hxtest::peerText(*flow.input->peers.back()),
                  (i % 2 ? "127.0.0.3:" + std::to_string(other.socket.local_endpoint().port())
                         : "127.0.0.1:" + std::to_string(port)));
    }

    // One socket serves every remote endpoint the session names.
    auto toOther = hxtest::sharedEndpoint("127.0.0.3", other.socket.local_endpoint().port(), 17, "local");
    EXPECT_EQ(flow.session->sendToOutput(bufferOf("to other"), toOther), 8u);
    udp::endpoint sameClient;
    EXPECT_EQ(other.receive(sameClient), "to other");
    // The same source port as the first send: one socket serves both remote endpoints.
    EXPECT_EQ(sameClient.port(), client.port());

    flow.session->close();
    EXPECT_EQ(flow.output->getNativeHandle(), -1);
    EXPECT_EQ(flow.output->send(bufferOf("gone"), {}), 0u);
}

TEST_F(LocalUdpTest, IPv6DestinationsBindTheWildcardAndReportIPv6Senders) {
    boost::system::error_code error;
    udp::socket probe(*m_io);
    // Probe for an IPv6 loopback first; without one the test is skipped rather than failed.
    probe.open(udp::v6(), error);
    if (!error) probe.bind({asio::ip::make_address("::1"), 0}, error);
    if (error) GTEST_SKIP() << "no IPv6 loopback: " << error.message();
    const uint16_t port = probe.local_endpoint().port();
    hxproxy::ClientConfigure::instance()->m_localAddress = "192.0.2.1";  // IPv4 only: not used here

    auto flow = udpFlow(endpointOf("::1", port, 17, "local"));
    EXPECT_EQ(flow.output->send(bufferOf("v6"), {}), 2u);
    udp::endpoint client;
    // 16 bytes are room enough for the 2-byte reply; resize trims the string to what arrived.
    std::string data(16, '\0');
    data.resize(probe.receive_from(asio::buffer(data.data(), data.size()), client));
    EXPECT_EQ(data, "v6");
    probe.send_to(asio::buffer(std::string("back")), client);
    ASSERT_TRUE(runUntil([&] { return !flow.input->peers.empty(); }));
    EXPECT_EQ(flow.input->data, "back");
    // IPv6 senders print in brackets, as [::1]:port.
    EXPECT_EQ(hxtest::peerText(*flow.input->peers.front()), "[::1]:" + std::to_string(port));
    flow.session->close();
}

TEST_F(LocalUdpTest, ABindFailureLeavesInitAsAnException) {
    hxproxy::ClientConfigure::instance()->m_localAddress = "192.0.2.1";
    auto output = std::make_shared<hxproxy::LocalUdp>(endpointOf("127.0.0.1", 9, 17, "local"));
    EXPECT_THROW(output->init(*m_io, endpointOf("127.0.0.1", 9, 17, "local"), ""),
                 boost::system::system_error);
    // close() must still be callable after the failed init.
    output->close();
}

TEST_F(LocalUdpTest, AsyncSendWritesTheContentToTheDestinationAndACancelEndsTheReadLoop) {
    Peer peer(*m_io, "127.0.0.1");
    auto flow = udpFlow(endpointOf("127.0.0.1", peer.socket.local_endpoint().port(), 17, "local"));
    // Storage larger than the content: only the content goes out.
    auto buffer = hxproxy::BufferAllocated::create(4096, hxproxy::BUF_ZERO_ON_ALLOC);
    buffer->init_headroom(100);
    buffer->write(reinterpret_cast<const unsigned char*>("content"), 7);
    size_t written = 0;
    // The handler's count is the datagram's length, checked to be 7 and not the storage size.
    flow.output->asyncSend(buffer, [&](const boost::system::error_code& error, size_t bytes) {
        EXPECT_FALSE(error);
        written = bytes;
    });
    ASSERT_TRUE(runUntil([&] { return written != 0; }));
    EXPECT_EQ(written, 7u);
    udp::endpoint client;
    EXPECT_EQ(peer.receive(client), "content");

    // stop() cancels the pending receive; the logged failure marks the end of the read loop.
    flow.session->stop();
    ASSERT_TRUE(runUntil([&] { return logged("local udp bind read message failed"); }));
    // A datagram after the stop must not reach the input, since nothing is receiving any more.
    peer.socket.send_to(asio::buffer(std::string("late")), client);
    m_io->restart();
    m_io->run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(flow.input->peers.empty());
    flow.session->release();
}

}  // namespace
