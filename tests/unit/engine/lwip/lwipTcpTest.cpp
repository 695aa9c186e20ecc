// The stack's TCP input transport between a real lwIP client pcb and a real
// Session: both ends live in the process's lwIP, the test carries their
// packets, drives what the session's output accepts and delivers, and moves
// the engine clock by hand.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/tickTock.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipTcp.h"
#include "engine/protocol/protocolFilter.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"
#include "tests/unit/engine/config/logCapture.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::AsioClock;
using hxproxy::BufferPtr;
using hxproxy::LwipTcp;
using hxproxy::TimeType;

constexpr const char* kServer = "93.184.216.34";
constexpr uint16_t kServerPort = 80;

// Allocates 64 bytes beyond the payload and reserves 32 of them as headroom before writing, so the
// returned buffer holds exactly `bytes` after the reserved front space.
BufferPtr bufferOf(const std::string& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 64, 0);
    buffer->init_headroom(32);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

// Fills `size` bytes from a Mersenne Twister seeded with `seed`; each byte is the low 8 bits of
// one draw, so the same seed always yields the same data and a failing comparison can be
// reproduced.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The first flight of an OpenSSL client with SNI.
std::string clientHello(const std::string& host) {
    // Runs a client handshake with no peer: memory BIOs stand in for the socket, SSL_do_handshake
    // writes the first flight into `out` and then stops for want of a reply, and BIO_get_mem_data
    // returns what is waiting there. SSL_set_bio gives both BIOs to `ssl`, so SSL_free releases
    // them.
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

// The session's far side: what it takes of each offer and what it reads
// from the far side are the test's to decide.
class DrivenOutput : public hxproxy::OutputTransportBase {
public:
    // The "tunnel" key is what deliver passes to Session::sendToInput to say which output the
    // bytes come from.
    explicit DrivenOutput(const hxproxy::EndPointAdapter& remote) : OutputTransportBase(remote) {
        setOutputKey("tunnel");
    }

    // The beforeSend hook runs before anything is taken, so a test can end the session in the
    // middle of the input's offer. The accept hook is capped at the offered size, and an empty
    // hook takes everything. For example, 1000 bytes offered and accept returning 300 appends 300
    // bytes, sets cutShort and returns 300.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        if (beforeSend) beforeSend();
        const size_t size = buffer->size();
        const size_t taken = accept ? std::min(accept(size), size) : size;
        received.append(reinterpret_cast<const char*>(buffer->c_data()), taken);
        if (taken < size) cutShort = true;
        return taken;
    }
    // Bytes from the far side arrive only through deliver, so the pull and async paths do nothing.
    size_t recv(const BufferPtr&) override { return 0; }
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    void asyncReadMessage(BufferPtr) override {}
    // The input reports how much of a delivered buffer it wrote and hands the buffer back. Each
    // report is recorded so a test can compare it with what it delivered, and reading is set again
    // so the next deliver may go.
    void onInputSent(size_t bytes, BufferPtr buffer) override {
        inputSent.push_back(bytes);
        handedBack = std::move(buffer);
        reading = true;
    }
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    // Counted so a test can check that the session stopped its output exactly once.
    void cancel() override { ++cancels; }
    void close() override {}
    int getNativeHandle() override { return 9; }
    std::string toString() override { return "driven"; }
    hxproxy::EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // One read from the far side; the next waits until the input hands the
    // buffer back.
    void deliver(const BufferPtr& buffer) {
        // Cleared before handing the buffer on so the test loops deliver nothing more until
        // onInputSent reports it. If the session is already gone, nothing is delivered.
        reading = false;
        if (auto session = lockSession()) session->sendToInput(buffer, {}, getOutputKey());
    }

    // Given how many bytes are offered, returns how many to take.
    std::function<size_t(size_t)> accept;
    std::function<void()> beforeSend;
    std::string received;
    // Set when send took less than offered; the upload loop clears it and tells the session the
    // output has room again.
    bool cutShort = false;
    // Starts true so the first deliver of a test may go at once.
    bool reading = true;
    int cancels = 0;
    std::vector<size_t> inputSent;
    BufferPtr handedBack;
};

// Runs a listening lwIP pcb and a client pcb in the same process. Every packet moves only when
// moveOnce carries it, and the engine clock moves only through advance or AsioClock::advance.
class LwipTcpTest : public hxtest::LogCapture {
protected:
    // The clock is switched to manual before anything is created, so timers measure only the ticks
    // a test adds. The listener is bound to the test interface with backlog 255, and the fixture
    // is passed as its argument so onAccept can reach it.
    void SetUp() override {
        LogCapture::SetUp();
        hxproxy::tickTockCounts = 1000;
        AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        ASSERT_TRUE(stack.up());
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_NE(pcb, nullptr);
        ASSERT_EQ(tcp_bind_to_netif(pcb, "ho0"), ERR_OK);
        tcp_bind_netif(pcb, &stack.nif);
        listener = tcp_listen_with_backlog(pcb, 255);
        ASSERT_NE(listener, nullptr);
        tcp_arg(listener, this);
        tcp_accept(listener, &LwipTcpTest::onAccept);
    }

    // Order matters: session and transport are closed and released first, then the context is
    // polled so their pending handlers run and drop their references. Only then are the listener
    // and every remaining active and time-wait pcb removed, so the stack goes down with no pcb
    // left. The check then requires the bound list to be empty as well.
    void TearDown() override {
        if (session) session->close();
        if (transport) transport->close();
        session.reset();
        output.reset();
        transport.reset();
        io->restart();
        io->poll();
        if (listener) tcp_close(listener);
        while (tcp_active_pcbs) abortPcb(tcp_active_pcbs);
        while (tcp_tw_pcbs) abortPcb(tcp_tw_pcbs);
        stack.down();
        // The filter is a process-wide instance that FirstSegmentsResolvedAtOnce initialises, so
        // it is cleared to keep state from carrying into the next test.
        hxproxy::ProtocolFilter::instance()->clear();
        AsioClock::setManual(false);
        EXPECT_EQ(tcp_bound_pcbs, nullptr);
        LogCapture::TearDown();
    }

    // The error callback and argument are cleared first so that tcp_abort cannot call into a
    // client or transport object that is being torn down. tcp_abort takes the pcb off its list, so
    // the TearDown loops end.
    static void abortPcb(struct tcp_pcb* pcb) {
        tcp_err(pcb, nullptr);
        tcp_arg(pcb, nullptr);
        tcp_abort(pcb);
    }

    // --- the accepting side, as the stack's manager wires it -------------

    static err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
        // Only one connection is accepted while a transport exists; the tests that connect again
        // reset transport first. With resolve set, the session is created from the create-session
        // callback once the transport has resolved or timed out; otherwise it is created at once,
        // as an unresolved flow would be.
        auto* self = static_cast<LwipTcpTest*>(arg);
        if (err != ERR_OK || !pcb || self->transport) return ERR_VAL;
        self->serverPcb = pcb;
        self->transport = std::make_shared<LwipTcp>(self->io, pcb, self->type, self->cdnHost);
        if (self->resolve) {
            self->transport->setShouldResolveFirst(*self->resolve);
            self->transport->setCreateSessionCallback(
                [self](const std::string& host, const std::string& protocol,
                       const std::shared_ptr<hxproxy::InputTransportBase>& input) {
                    // Records each call so tests can check both what was resolved and that it
                    // happened once.
                    self->resolutions.push_back({host, protocol});
                    EXPECT_EQ(input, self->transport);
                    self->makeSession();
                });
        } else {
            self->makeSession();
        }
        return ERR_OK;
    }

    // Builds the far side from the fixed server endpoint with protocol number 6 (TCP), then gives
    // the session to both sides. Input and output reach the session only through setSession, so
    // neither can deliver before these calls.
    void makeSession() {
        const hxproxy::EndPointAdapter remote(boost::asio::ip::make_address_v4(kServer), kServerPort, 6,
                                              "tunnel", false, false);
        output = std::make_shared<DrivenOutput>(remote);
        session = std::make_shared<hxproxy::Session>(io, transport, output);
        transport->setSession(session);
        output->setSession(session);
    }

    // --- the client pcb ---------------------------------------------------

    static err_t onClientConnected(void* arg, struct tcp_pcb*, err_t) {
        // Used only by connect to assert that the handshake finished.
        static_cast<LwipTcpTest*>(arg)->clientConnected = true;
        return ERR_OK;
    }

    // A null pbuf is lwIP's sign that the server sent FIN. With clientReads set, the window is
    // reopened at once. Otherwise the bytes are counted as unread and the window stays closed
    // until clientRead acknowledges them.
    static err_t onClientRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
        auto* self = static_cast<LwipTcpTest*>(arg);
        if (!p) {
            self->clientGotFin = true;
            return ERR_OK;
        }
        self->clientReceived += payloadText(p);
        if (self->clientReads) {
            tcp_recved(pcb, p->tot_len);
        } else {
            self->clientUnread += p->tot_len;
        }
        pbuf_free(p);
        return ERR_OK;
    }

    // lwIP has already freed the pcb when it reports an error, so client is nulled to keep later
    // helpers from touching it.
    static void onClientError(void* arg, err_t err) {
        auto* self = static_cast<LwipTcpTest*>(arg);
        self->clientError = err;
        self->client = nullptr;
    }

    // The pump carries SYN, SYN-ACK and ACK and runs onAccept, so afterwards both the client and
    // the server transport must exist.
    void connect() {
        client = tcp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_NE(client, nullptr);
        tcp_arg(client, this);
        tcp_recv(client, &LwipTcpTest::onClientRecv);
        tcp_err(client, &LwipTcpTest::onClientError);
        // Each write of the test goes out as its own segment at once.
        tcp_nagle_disable(client);
        const ip_addr_t server = ipAddr(kServer);
        // Nagle is disabled just above, so small test writes are not held back waiting for an
        // acknowledgement.
        ASSERT_EQ(tcp_connect(client, &server, kServerPort, &LwipTcpTest::onClientConnected), ERR_OK);
        pump();
        ASSERT_TRUE(clientConnected);
        ASSERT_TRUE(transport);
    }

    // The application reads (and so opens its window by) at most `bytes`.
    void clientRead(size_t bytes) {
        // tcp_recved takes a 16-bit length, so the read is capped at 0xffff as well as at what is
        // unread. For example, 20000 unread and bytes of 8192 opens the window by 8192 and leaves
        // 11808.
        const auto n = static_cast<u16_t>(std::min<size_t>({bytes, clientUnread, 0xffff}));
        if (n == 0 || !client) return;
        tcp_recved(client, n);
        clientUnread -= n;
    }

    // Writes what the client's send buffer takes of what is left to send.
    void clientWrite() {
        // Each write is bounded by the free send buffer and 16384 bytes, and TCP_WRITE_FLAG_COPY
        // makes lwIP keep its own copy. clientOffset records where the next call resumes. This
        // only queues and pushes segments; moving them is left to the caller's loop.
        while (client && clientOffset < clientData.size()) {
            const size_t room = tcp_sndbuf(client);
            const size_t n = std::min<size_t>({clientData.size() - clientOffset, room, 16384});
            if (n == 0) break;
            if (tcp_write(client, clientData.data() + clientOffset, static_cast<u16_t>(n),
                          TCP_WRITE_FLAG_COPY) != ERR_OK)
                break;
            clientOffset += n;
        }
        if (client) tcp_output(client);
    }

    // The length must fit the 16-bit tcp_write argument. Pumping before returning means the
    // session has seen the bytes when the test checks.
    void clientSend(const std::string& bytes) {
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(tcp_write(client, bytes.data(), static_cast<u16_t>(bytes.size()), TCP_WRITE_FLAG_COPY),
                  ERR_OK);
        tcp_output(client);
        pump();
    }

    // --- the wire and the loop ------------------------------------------

    // Carries the packets in flight and runs the handlers that are ready;
    // how much moved.
    size_t moveOnce() {
        // The list is swapped out first because injecting makes the stack send replies into
        // stack.sent; those wait for the next call instead of growing the loop being run. restart
        // is needed because a drained context refuses to poll again. A return of 0 means nothing
        // was in flight and no handler was ready.
        std::vector<Bytes> packets;
        packets.swap(stack.sent);
        for (const Bytes& packet : packets) {
            countAck(packet);
            stack.inject(packet);
        }
        io->restart();
        size_t runs = 0;
        while (runs < 100000 && io->poll_one()) ++runs;
        handlerRuns += runs;
        return packets.size() + runs;
    }

    // Repeats moveOnce until a round moves nothing, with a 10000-round cap so a loop that never
    // settles still ends.
    void pump() {
        for (int i = 0; i < 10000 && moveOnce() != 0; ++i) {
        }
    }

    // Acknowledgements from the client that move the server's send window:
    // each can make lwIP call the transport's sent callback once.
    void countAck(const Bytes& packet) {
        // Looks only at IPv4 TCP packets of at least two 20-byte headers, addressed to the server
        // port with ACK set, reading the acknowledgement number from bytes 8 to 11 of the TCP
        // header. The signed difference handles sequence wrap: a last value of 0xFFFFFF00 and a
        // new one of 0x00000010 differ by +0x110 and count. Repeated or older values do not count.
        if (packet.size() < 40 || packet[9] != kTcp) return;
        const size_t ihl = (packet[0] & 0x0f) * 4u;
        const uint8_t* tcpHeader = &packet[ihl];
        if (get16(tcpHeader + 2) != kServerPort || !(tcpHeader[13] & kAck)) return;
        const uint32_t ack = static_cast<uint32_t>(tcpHeader[8] << 24 | tcpHeader[9] << 16 |
                                                   tcpHeader[10] << 8 | tcpHeader[11]);
        if (haveAck && static_cast<int32_t>(ack - lastAck) <= 0) return;
        haveAck = true;
        lastAck = ack;
        ++ackAdvances;
    }

    // Moves the engine clock and runs what falls due (timers wake the loop
    // within a millisecond of real time in manual mode).
    void advance(int64_t ticks) {
        // run_for gives timers that fall due the real milliseconds they need to fire, and the pump
        // then carries the packets their handlers produce.
        AsioClock::advance(TimeType(ticks));
        io->restart();
        io->run_for(std::chrono::milliseconds(20));
        pump();
    }

    // Runs the loop in 20 ms rounds, pumping after each, for at most 500 rounds. It returns the
    // predicate's final value so a test can assert on it.
    template <typename Done>
    bool runUntil(Done done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            io->restart();
            io->run_for(std::chrono::milliseconds(20));
            pump();
        }
        return done();
    }

    TestStack stack;
    boost::shared_ptr<boost::asio::io_context> io;
    struct tcp_pcb* listener = nullptr;

    // Accepting side.
    std::string type = "tunnel";
    // Empty unless a test enables Host rewriting. It is passed, together with type, to each
    // accepted LwipTcp.
    std::string cdnHost;
    // Left empty, setShouldResolveFirst is never called and the session is made on accept. Set to
    // either value, the session waits for the create-session callback.
    std::optional<bool> resolve;
    // The accepted pcb; tests read its rcv_wnd and refused_data to see what lwIP still holds.
    struct tcp_pcb* serverPcb = nullptr;
    std::shared_ptr<LwipTcp> transport;
    std::shared_ptr<DrivenOutput> output;
    std::shared_ptr<hxproxy::Session> session;
    // The defaulted comparison lets whole vectors of resolutions be compared in one assertion.
    struct Resolution {
        std::string host;
        std::string protocol;
        bool operator==(const Resolution&) const = default;
    };
    std::vector<Resolution> resolutions;

    // Client side.
    struct tcp_pcb* client = nullptr;
    // clientReads picks whether received bytes reopen the window at once. clientUnread is what was
    // received but not yet acknowledged with tcp_recved.
    bool clientConnected = false;
    bool clientReads = true;
    bool clientGotFin = false;
    err_t clientError = ERR_OK;
    size_t clientUnread = 0;
    std::string clientReceived;
    // The upload source for clientWrite and how far of it has been written.
    std::string clientData;
    size_t clientOffset = 0;

    // handlerRuns counts every handler that moveOnce ran, and ackAdvances counts client
    // acknowledgements that moved forward. The download test compares the two.
    size_t handlerRuns = 0;
    size_t ackAdvances = 0;
    uint32_t lastAck = 0;
    bool haveAck = false;
};

// --- flow control ----------------------------------------------------------

TEST_F(LwipTcpTest, UploadReachesAnOutputTakingRandomPartsIntactWithBoundedHolding) {
    // The fixed seed makes the output refuse everything a quarter of the time, take everything a
    // quarter of the time, and otherwise take a random amount between 0 and the offer.
    connect();
    std::mt19937 rng(46);
    output->accept = [&rng](size_t offered) -> size_t {
        switch (rng() % 4) {
            case 0:
                return 0;
            case 1:
                return offered;
            default:
                return rng() % (offered + 1);
        }
    };
    clientData = randomBytes(10 * 1024 * 1024, 1);
    size_t maxHeld = 0;
    // When nothing moved, a short take is answered with notifyOutputSent(0) so the session offers
    // again. Otherwise tcp_tmr lets lwIP retransmit or offer refused data again. Held bytes count
    // both the transport's queue and lwIP's refused pbuf chain.
    for (int round = 0; round < 400000 && output->received.size() < clientData.size(); ++round) {
        clientWrite();
        const size_t moved = moveOnce();
        const size_t refused = serverPcb->refused_data ? serverPcb->refused_data->tot_len : 0;
        maxHeld = std::max(maxHeld, transport->pendingUploadBytes() + refused);
        if (moved) continue;
        if (output->cutShort) {
            output->cutShort = false;
            session->notifyOutputSent(0, {});
            continue;
        }
        tcp_tmr();
    }
    ASSERT_EQ(output->received.size(), clientData.size());
    EXPECT_TRUE(output->received == clientData) << "bytes reordered or corrupted";
    EXPECT_GT(maxHeld, 0u) << "the output never held the upload back";
    // What is held back never exceeds one receive window plus four lengths of the largest 16-bit
    // write.
    EXPECT_LE(maxHeld, static_cast<size_t>(TCP_WND) + 4 * 0xffff);
    EXPECT_FALSE(session->isClosed());
}

// The client acknowledges only 8192 bytes at a time, and only when nothing else moves, so the
// transport's writes must wait on the client's window.
TEST_F(LwipTcpTest, DownloadToASlowReaderArrivesIntactWithoutSpinning) {
    clientReads = false;
    connect();
    const std::string data = randomBytes(10 * 1024 * 1024, 2);
    // Reads of a relay stream, some beyond lwIP's 16-bit write length.
    const size_t chunks[] = {16 * 1024, 100 * 1024, 1460, 64 * 1024 + 1};
    std::vector<size_t> delivered;
    size_t offset = 0;
    bool backlog = false;
    for (int round = 0; round < 400000 && clientReceived.size() < data.size(); ++round) {
        // A new read is delivered only after the previous buffer was handed back, as the session's
        // read loop would do.
        if (output->reading && offset < data.size()) {
            const size_t n = std::min(chunks[delivered.size() % 4], data.size() - offset);
            output->deliver(bufferOf(data.substr(offset, n)));
            offset += n;
            delivered.push_back(n);
        }
        const size_t moved = moveOnce();
        // Remembers whether any write ever had to wait, which the assertion below requires.
        backlog = backlog || transport->pendingWriteBytes() > 0;
        if (moved) continue;
        if (clientUnread) {
            clientRead(8192);
        } else {
            tcp_tmr();
        }
    }
    ASSERT_EQ(clientReceived.size(), data.size());
    EXPECT_TRUE(clientReceived == data) << "bytes reordered or corrupted";
    EXPECT_TRUE(backlog) << "the client's window never held a write back";
    EXPECT_EQ(output->inputSent, delivered) << "one report per buffer, with its whole length";
    // Waiting writes resume from acknowledgements, never by re-posting.
    EXPECT_LE(handlerRuns, ackAdvances + 8) << "acknowledgements " << ackAdvances;
    EXPECT_FALSE(session->isClosed());
}

// Fills the client's window, which is never reopened, until a write is left waiting. One tick
// before kStallLimitTicks nothing has closed; the next tick resets the client, stops the session
// once and delivers no more bytes.
TEST_F(LwipTcpTest, ClientThatNeverOpensItsWindowIsResetAfter61Seconds) {
    clientReads = false;
    connect();
    const std::string chunk(16 * 1024, 'x');
    for (int i = 0; i < 200 && transport->pendingWriteBytes() == 0; ++i) {
        if (output->reading) output->deliver(bufferOf(chunk));
        pump();
    }
    ASSERT_GT(transport->pendingWriteBytes(), 0u);
    const size_t delivered = clientReceived.size();

    advance(LwipTcp::kStallLimitTicks - 1);
    EXPECT_FALSE(session->isClosed());
    EXPECT_FALSE(transport->isClosed());
    EXPECT_EQ(clientError, ERR_OK);

    AsioClock::advance(TimeType(1));
    ASSERT_TRUE(runUntil([&] { return session->isClosed(); }));
    pump();
    EXPECT_TRUE(transport->isClosed());
    EXPECT_EQ(clientError, ERR_RST);
    EXPECT_EQ(clientReceived.size(), delivered);
    EXPECT_EQ(output->cancels, 1) << "the session was stopped";
}

// The first stall is taken 1024 ticks short of the limit. A read then lets the waiting write
// progress, which must restart the count: a full limit less one tick from there leaves the session
// open, and one more tick closes it.
TEST_F(LwipTcpTest, StallLimitRunsFromTheLastWriteThatProgressed) {
    clientReads = false;
    connect();
    const std::string chunk(16 * 1024, 'y');
    auto fill = [&] {
        for (int i = 0; i < 200 && transport->pendingWriteBytes() == 0; ++i) {
            if (output->reading) output->deliver(bufferOf(chunk));
            pump();
        }
        ASSERT_GT(transport->pendingWriteBytes(), 0u);
    };
    fill();
    advance(LwipTcp::kStallLimitTicks - 1024);
    ASSERT_FALSE(session->isClosed());

    // The application reads a little: the waiting write moves on.
    const size_t before = clientReceived.size();
    clientRead(0xffff);
    pump();
    fill();
    ASSERT_GT(clientReceived.size() + clientUnread, before);

    advance(LwipTcp::kStallLimitTicks - 1);
    EXPECT_FALSE(session->isClosed()) << "a full minute after the last progress only";
    AsioClock::advance(TimeType(1));
    ASSERT_TRUE(runUntil([&] { return session->isClosed(); }));
    EXPECT_EQ(clientError, ERR_RST);
}

// With the output taking nothing, the first 1000 bytes are still acknowledged whole and held in
// the transport. Four such buffers fill its queue, and the fifth segment is refused back to lwIP.
// Once the output takes everything, pumping and timer runs must bring all six segments through in
// order.
TEST_F(LwipTcpTest, UploadTheSessionTakesNothingOfIsQueuedThenRefused) {
    connect();
    output->accept = [](size_t) -> size_t { return 0; };
    std::string sent;
    for (int i = 0; i < 6; ++i) {
        const std::string segment(1000, static_cast<char>('a' + i));
        sent += segment;
        clientSend(segment);
        if (i == 0) {
            // Acknowledged whole although the session took nothing.
            EXPECT_EQ(serverPcb->rcv_wnd, static_cast<tcpwnd_size_t>(TCP_WND));
            EXPECT_EQ(transport->pendingUploadBytes(), 1000u);
        }
    }
    EXPECT_EQ(transport->pendingUploadBytes(), 4000u) << "four buffers queued";
    ASSERT_NE(serverPcb->refused_data, nullptr) << "the fifth segment stays with lwIP";
    EXPECT_TRUE(output->received.empty());

    output->accept = {};
    session->notifyOutputSent(0, {});
    for (int i = 0; i < 20 && output->received.size() < sent.size(); ++i) {
        pump();
        tcp_tmr();
    }
    EXPECT_EQ(output->received, sent);
}

// Once the queue drains, the refused segment is offered again at once, not
// at lwIP's next timer: an upload through a slow output keeps moving.
TEST_F(LwipTcpTest, TheRefusedSegmentIsOfferedAgainWhenTheQueueDrainsWithoutATimer) {
    // Only five pumps are allowed and no timer runs, so the refused segment must be offered again
    // when the queue drains, not when lwIP's timer next fires.
    connect();
    output->accept = [](size_t) -> size_t { return 0; };
    std::string sent;
    for (int i = 0; i < 6; ++i) {
        const std::string segment(1000, static_cast<char>('a' + i));
        sent += segment;
        clientSend(segment);
    }
    ASSERT_NE(serverPcb->refused_data, nullptr);

    output->accept = {};
    session->notifyOutputSent(0, {});
    for (int i = 0; i < 5 && output->received.size() < sent.size(); ++i) pump();
    EXPECT_EQ(serverPcb->refused_data, nullptr);
    // The sixth segment met the refused one and waits for the client's
    // retransmission; the fifth, the refused one, is through without a timer.
    EXPECT_EQ(output->received.substr(0, 5000), sent.substr(0, 5000)) << "no tcp_tmr was run";
}

// Each transport is built on a fresh, unconnected pcb to read the options its constructor sets.
// The inner scope destroys it after close, before the next case.
TEST_F(LwipTcpTest, TunnelledFlowsTurnNagleOffAndAllKeepAlive) {
    struct Case {
        const char* type;
        bool nagle;
    };
    for (const Case& c : {Case{"local", true}, Case{"cn2", true}, Case{"cn2_download", true},
                          Case{"tunnel", false}, Case{"area-1", false}}) {
        SCOPED_TRACE(c.type);
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_NE(pcb, nullptr);
        {
            auto input = std::make_shared<LwipTcp>(io, pcb, c.type, "");
            // "local", "cn2" and "cn2_download" keep Nagle on; "tunnel" and "area-1" turn it off.
            // Keepalive is set in every case.
            EXPECT_EQ(tcp_nagle_disabled(pcb) == 0, c.nagle);
            EXPECT_NE(pcb->so_options & SOF_KEEPALIVE, 0);
            EXPECT_EQ(input->getName(), "");
            EXPECT_EQ(input->getNativeHandle(), -1);
            EXPECT_EQ(input->uploadUdpMessage(bufferOf("x"), {}), 0u);
            input->close();
        }
    }
}

// The client's FIN must close the session and the transport and bring a FIN back. A send after the
// close returns 0 and logs why.
TEST_F(LwipTcpTest, EndOfStreamFromTheApplicationStopsTheSession) {
    connect();
    clientSend("ping");
    EXPECT_EQ(output->received, "ping");
    ASSERT_EQ(tcp_close(client), ERR_OK);
    pump();
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(transport->isClosed());
    EXPECT_TRUE(clientGotFin) << "no half-close: the stack closes its side too";
    EXPECT_EQ(transport->send(bufferOf("late"), {}), 0u);
    EXPECT_TRUE(logged("send message(length:4) lwip tcp failed, lwip tcp is close"));
}

// lwIP frees a pcb closed or aborted inside its receive callback only if the
// callback lets it know; ending the session from there must leave lwIP sound,
// whether the segment came straight from the wire or as refused data offered
// again by lwIP's timer.
TEST_F(LwipTcpTest, SessionEndedInsideTheReceiveCallbackLeavesLwipSound) {
    // Each case ends the session from inside output->send, either by throwing or by closing. It
    // does so on a segment straight from the wire, or on refused data that tcp_tmr offers again.
    // end clears beforeSend first so it fires only once.
    struct Case {
        const char* what;
        bool throwOnSend;  // else the output closes the session
        bool refusedFirst;
        err_t clientSees;
    };
    for (const Case& c :
         {Case{"output fails", true, false, ERR_OK}, Case{"output closes", false, false, ERR_RST},
          Case{"output fails on refused data", true, true, ERR_OK},
          Case{"output closes on refused data", false, true, ERR_RST}}) {
        SCOPED_TRACE(c.what);
        connect();
        auto end = [this, &c] {
            output->beforeSend = {};
            if (c.throwOnSend) throw std::runtime_error("output broke");
            session->close();
        };
        // Five 100-byte segments with a refusing output leave the last one as refused data;
        // tcp_tmr then offers it again inside lwIP's receive callback.
        if (c.refusedFirst) {
            output->accept = [](size_t) -> size_t { return 0; };
            for (int i = 0; i < 5; ++i) clientSend(std::string(100, 'r'));
            ASSERT_NE(serverPcb->refused_data, nullptr);
            output->accept = {};
            output->beforeSend = end;
            tcp_tmr();
        } else {
            output->beforeSend = end;
            clientSend("boom");
        }
        pump();
        EXPECT_TRUE(transport->isClosed());
        EXPECT_TRUE(session->isClosed());
        // Closing the session resets the client. A throwing output may end with either FIN or RST,
        // as long as the stack closed its side.
        if (c.clientSees == ERR_RST) {
            EXPECT_EQ(clientError, ERR_RST);
        } else {
            EXPECT_TRUE(clientGotFin || clientError == ERR_RST) << "the stack closed its side";
        }
        // Next connection.
        if (client) abortPcb(client);
        client = nullptr;
        clientConnected = false;
        clientGotFin = false;
        clientError = ERR_OK;
        session.reset();
        transport.reset();
        output.reset();
        pump();
    }
}

// --- first-packet resolution -------------------------------------------------

TEST_F(LwipTcpTest, HostHeaderWithAPortResolvesAsHttpAndIsHeldUntilTheOutputConnects) {
    // While the head is being resolved, no session exists. The Host port is dropped from the
    // resolved name, the head is held until the output connects, later bytes pass straight
    // through, and the callback runs once.
    resolve = true;
    connect();
    EXPECT_EQ(session, nullptr);
    const std::string head = "GET / HTTP/1.1\r\nHost: www.example.com:8080\r\nAccept: */*\r\n\r\n";
    clientSend(head);
    ASSERT_EQ(resolutions, (std::vector<Resolution>{{"www.example.com", "http"}}));
    EXPECT_EQ(transport->getHost(), "www.example.com");
    EXPECT_TRUE(output->received.empty()) << "held until the output is ready";
    session->notifyOutputConnected();
    EXPECT_EQ(output->received, head);
    clientSend("body");
    EXPECT_EQ(output->received, head + "body");
    EXPECT_EQ(resolutions.size(), 1u);
    // The receive window is full again, so the held bytes were acknowledged once they were passed
    // on.
    EXPECT_EQ(serverPcb->rcv_wnd, static_cast<tcpwnd_size_t>(TCP_WND))
        << "held bytes acknowledged once passed on";
}

// 60 bytes are too few to resolve, so the transport logs that it waits for more. The second
// segment completes the hello, which resolves as "tls" with the SNI host, and the whole hello is
// passed on.
TEST_F(LwipTcpTest, ClientHelloSplitOverTwoSegmentsResolvesAsTls) {
    resolve = true;
    connect();
    const std::string hello = clientHello("media.example.org");
    ASSERT_GT(hello.size(), 100u);
    clientSend(hello.substr(0, 60));
    EXPECT_TRUE(resolutions.empty());
    EXPECT_TRUE(logged("Re-read the packets if not resolved"));
    clientSend(hello.substr(60));
    ASSERT_EQ(resolutions, (std::vector<Resolution>{{"media.example.org", "tls"}}));
    session->notifyOutputConnected();
    EXPECT_TRUE(output->received == hello);
}

// Each case must resolve from its first segment alone, and the output must receive its bytes
// unchanged. The filter is initialised with an empty configuration so the handshake case can
// resolve to "BT" with no host.
TEST_F(LwipTcpTest, FirstSegmentsResolvedAtOnce) {
    struct Case {
        const char* what;
        std::string bytes;
        Resolution expected;
    };
    const std::string btHandshake =
        std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') + "infohash";
    const std::vector<Case> cases = {
        {"neither HTTP nor TLS", std::string("\x01\x02\x03\x04 binary", 11), {"", ""}},
        {"head without Host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", {"", ""}},
        {"a protocol ruler's tag", btHandshake, {"", "BT"}},
        {"Host without a port",
         "POST /y HTTP/1.0\r\nhost: api.example.net\r\n\r\n",
         {"api.example.net", "http"}},
    };
    hxproxy::ProtocolFilter::instance()->initial(1, "{}", io);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resolve = true;
        connect();
        clientSend(c.bytes);
        ASSERT_EQ(resolutions, std::vector<Resolution>{c.expected});
        session->notifyOutputConnected();
        EXPECT_TRUE(output->received == c.bytes);
        // Next connection.
        session->close();
        pump();
        abortPcb(client);
        client = nullptr;
        clientConnected = false;
        session.reset();
        transport.reset();
        output.reset();
        resolutions.clear();
    }
}

// One tick before kResolveTimeoutTicks nothing is called; at the limit the callback runs with an
// empty host and protocol. A head arriving after that is still held until complete and then passed
// on once, and the log line about the first receive buffer appears exactly once.
TEST_F(LwipTcpTest, TimeOutCreatesTheSessionAndALateHeadIsDrainedWithAWarning) {
    resolve = true;
    connect();
    advance(LwipTcp::kResolveTimeoutTicks - 1);
    EXPECT_TRUE(resolutions.empty());
    AsioClock::advance(TimeType(1));
    ASSERT_TRUE(runUntil([&] { return !resolutions.empty(); }));
    EXPECT_EQ(resolutions, (std::vector<Resolution>{{"", ""}}));
    EXPECT_TRUE(logged("setShouldResolveFirst time 1000,call TcpSessionCallback"));
    session->notifyOutputConnected();

    const std::string head = "GET /late HTTP/1.1\r\nHost: late.example.com\r\n\r\n";
    clientSend(head.substr(0, 20));
    EXPECT_TRUE(output->received.empty()) << "still holding";
    clientSend(head.substr(20));
    EXPECT_EQ(output->received, head);
    EXPECT_EQ(
        count(
            "This step indicates that the session has been created. Need to send the first receive buffer."),
        1u);
    EXPECT_EQ(resolutions.size(), 1u) << "called once";
}

// Text that never completes a head is held for one more full resolve timeout after the session
// exists, then passed on. Bytes after that pass at once.
TEST_F(LwipTcpTest, AfterTheTimeOutTextThatNeverCompletesAHeadIsPassedOnAfterOneMoreWait) {
    resolve = true;
    connect();
    AsioClock::advance(TimeType(LwipTcp::kResolveTimeoutTicks));
    ASSERT_TRUE(runUntil([&] { return !resolutions.empty(); }));
    session->notifyOutputConnected();

    // A text greeting the client then waits on: it reads as the start of a
    // request head.
    clientSend("hello game");
    EXPECT_TRUE(output->received.empty());
    advance(LwipTcp::kResolveTimeoutTicks - 1);
    EXPECT_TRUE(output->received.empty());
    AsioClock::advance(TimeType(1));
    ASSERT_TRUE(runUntil([&] { return !output->received.empty(); }));
    EXPECT_EQ(output->received, "hello game");
    clientSend(" more");
    EXPECT_EQ(output->received, "hello game more");
    EXPECT_EQ(resolutions.size(), 1u);
}

// The client closes before sending anything, so even after two timeouts no callback runs and no
// session is made.
TEST_F(LwipTcpTest, CloseBeforeTheFirstByteCallsNoCallback) {
    resolve = true;
    connect();
    ASSERT_EQ(tcp_close(client), ERR_OK);
    pump();
    advance(2 * LwipTcp::kResolveTimeoutTicks);
    EXPECT_TRUE(resolutions.empty());
    EXPECT_EQ(session, nullptr);
}

// setShouldResolveFirst(false) still defers the session to the timeout. Once it exists, a request
// passes straight through without being held.
TEST_F(LwipTcpTest, ResolutionOffStillTimesOut) {
    resolve = false;
    connect();
    EXPECT_TRUE(resolutions.empty());
    AsioClock::advance(TimeType(LwipTcp::kResolveTimeoutTicks));
    ASSERT_TRUE(runUntil([&] { return !resolutions.empty(); }));
    EXPECT_EQ(resolutions, (std::vector<Resolution>{{"", ""}}));
    session->notifyOutputConnected();
    clientSend("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(output->received, "GET / HTTP/1.1\r\nHost: a\r\n\r\n") << "no holding without resolution";
}

// --- Host rewrite and teardown ----------------------------------------------

TEST_F(LwipTcpTest, PipelinedRequestsAcrossSegmentsReachTheOutputRewritten) {
    // With a CDN host set, each complete request is rewritten: its Host value moves into a
    // "?host=" query and Host becomes the CDN host. An incomplete request is held until its rest
    // arrives, so the third request has not yet passed.
    cdnHost = "cdn.example.net";
    connect();
    clientSend("GET /a HTTP/1.1\r\nHost: h1\r\n\r\nGET /b HTTP/1.1\r\nHo");
    EXPECT_EQ(output->received, "GET /a?host=h1 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
    clientSend("st: h2:80\r\n\r\nGET /c HTTP/1.1\r\nHost: h");
    EXPECT_EQ(output->received,
              "GET /a?host=h1 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"
              "GET /b?host=h2:80 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
    // The window counts the bytes the application sent, not the rewritten ones.
    EXPECT_EQ(serverPcb->rcv_wnd, static_cast<tcpwnd_size_t>(TCP_WND));
}

// The rewrite touches only text that parses as HTTP; these bytes must reach the output unchanged.
TEST_F(LwipTcpTest, NonHttpSegmentPassesTheRewriteUnchanged) {
    cdnHost = "cdn.example.net";
    connect();
    const std::string bytes("\x16\x03\x01\x00\x05hello", 10);
    clientSend(bytes);
    EXPECT_TRUE(output->received == bytes);
}

// close resets the client, and a second close adds nothing. On a new connection, shutdown sends
// FIN with no error, and a repeated shutdown does nothing more.
TEST_F(LwipTcpTest, CloseResetsShutdownClosesGracefullyAndRepeatsDoNothing) {
    connect();
    transport->close();
    transport->close();
    pump();
    EXPECT_EQ(clientError, ERR_RST);
    EXPECT_TRUE(transport->isClosed());

    clientError = ERR_OK;
    clientConnected = false;
    session.reset();
    transport.reset();
    connect();
    transport->shutdown();
    transport->shutdown();
    pump();
    EXPECT_TRUE(clientGotFin);
    EXPECT_EQ(clientError, ERR_OK);
    EXPECT_TRUE(transport->isClosed());
}

}  // namespace
