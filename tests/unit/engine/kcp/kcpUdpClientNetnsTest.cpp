// Two plain-mode KCP clients on connected UDP sockets in two namespaces,
// joined by the seeded lossy path (10 % loss and 15 ms each way).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/common/bufferManager.h"
#include "engine/kcp/kcpUdpClient.h"
#include "tests/support/ioPump.h"
#include "tests/support/netns.h"
#include "tests/support/peers/lossyPath.h"

using namespace hxproxy;
using boost::asio::ip::udp;

namespace {

// The same conversation id is used by both clients, so each accepts the other's segments.
constexpr uint32_t kConv = 0x00C0FFEE;
constexpr uint32_t kMessages = 10000;
constexpr uint16_t kPort = 9400;

// Spreads sizes over 100 to 1300 bytes. For example, seq 1 gives 7919 % 1201 = 713, so 813 bytes.
size_t messageSize(uint32_t seq) {
    return 100 + (seq * 7919u) % 1201u;  // 100 to 1300 bytes
}

// The first four bytes are seq in host byte order. Every later byte i is (seq * 31 + i) truncated
// to 8 bits, so isMessage can check both identity and content.
BufferPtr message(uint32_t seq) {
    const size_t n = messageSize(seq);
    BufferPtr b = newBuffer(static_cast<uint32_t>(n));
    uint8_t* p = b->write_alloc(n);
    std::memcpy(p, &seq, 4);
    for (size_t i = 4; i < n; ++i) p[i] = static_cast<uint8_t>(seq * 31u + i);
    return b;
}

// The receiver passes the count delivered so far as `seq`, so this checks order as well as size,
// tag and every pattern byte.
bool isMessage(const BufferPtr& b, uint32_t seq) {
    if (b->size() != messageSize(seq)) return false;
    uint32_t got = 0;
    std::memcpy(&got, b->c_data(), 4);
    if (got != seq) return false;
    for (size_t i = 4; i < b->size(); ++i)
        if (b->c_data()[i] != static_cast<uint8_t>(seq * 31u + i)) return false;
    return true;
}

// Reads datagrams off the socket into the client, as an owner does.
class Reader : public std::enable_shared_from_this<Reader> {
public:
    Reader(std::shared_ptr<udp::socket> socket, std::shared_ptr<KcpUdpClient> client)
        : m_socket(std::move(socket)), m_client(std::move(client)) {}

    // Each handler holds `self`, so the Reader outlives the pending receive. Every completion
    // except an abort or a cleared client arms the next receive, so socket errors other than
    // cancellation keep the loop going.
    void start() {
        auto self = shared_from_this();
        m_socket->async_receive(boost::asio::buffer(m_buf),
                                [self](const boost::system::error_code& ec, size_t n) {
                                    if (ec == boost::asio::error::operation_aborted || !self->m_client)
                                        return;
                                    if (!ec) {
                                        BufferPtr datagram = newBuffer(static_cast<uint32_t>(n));
                                        datagram->write(self->m_buf.data(), n);
                                        self->m_client->input(datagram);
                                    }
                                    self->start();
                                });
    }
    // The client is cleared before cancel. A completion already queued then sees a null client and
    // returns without arming a new receive.
    void stop() {
        m_client.reset();
        boost::system::error_code ec;
        m_socket->cancel(ec);
    }

private:
    std::shared_ptr<udp::socket> m_socket;
    std::shared_ptr<KcpUdpClient> m_client;
    // 2048 bytes holds any datagram the clients send at an MTU of 1400.
    std::array<uint8_t, 2048> m_buf{};
};

class KcpUdpClientNetnsTest : public hxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // If the base fixture skipped the test, no namespaces are made and the members stay null.
        if (IsSkipped()) return;
        m_client = &addNamespace();
        m_relay = &addNamespace();
    }

    // A UDP socket bound inside `ns` and connected to the far address.
    std::shared_ptr<udp::socket> socketIn(const hxtest::NetNamespace& ns, const std::string& local,
                                          const std::string& remote) {
        // The socket is created while inside `ns`, so it binds in that namespace's network stack.
        // Leaving the scope switches back.
        hxtest::NetNamespace::Enter inside(ns);
        auto socket =
            std::make_shared<udp::socket>(m_io, udp::endpoint(boost::asio::ip::make_address(local), kPort));
        socket->connect(udp::endpoint(boost::asio::ip::make_address(remote), kPort));
        return socket;
    }

    boost::asio::io_context m_io;
    hxtest::NetNamespace* m_client = nullptr;
    hxtest::NetNamespace* m_relay = nullptr;
};

}  // namespace

TEST_F(KcpUdpClientNetnsTest, TenThousandMessagesThroughLossCompleteAndInOrder) {
    // Each direction drops 10 % of datagrams and delays them 15 ms. Each direction has its own
    // seed.
    auto path = hxtest::lossyPath(*m_client, *m_relay,
                                  {"@relay,loss=0.1,delay=15,seed=59", "@client,loss=0.1,delay=15,seed=60"});
    auto socketA = socketIn(*m_client, path->clientAddress(), path->relayAddress());
    auto socketB = socketIn(*m_relay, path->relayAddress(), path->clientAddress());

    uint32_t delivered = 0;
    bool intact = true;
    uint32_t firstBad = 0;
    auto sender = std::make_shared<KcpUdpClient>();
    auto receiver = std::make_shared<KcpUdpClient>();
    // The receiver never sends messages, so anything reaching the sender's callback fails the
    // test.
    ASSERT_TRUE(
        sender->create(kConv, 0, socketA, 1400, [](BufferPtr) { ADD_FAILURE() << "nothing comes back"; }));
    ASSERT_TRUE(receiver->create(kConv, 0, socketB, 1400, [&](BufferPtr b) {
        // `delivered` doubles as the expected sequence number, so an out-of-order or damaged
        // message fails here. Only the first failure is recorded.
        if (intact && !isMessage(b, delivered)) {
            intact = false;
            firstBad = delivered;
        }
        if (++delivered == kMessages) m_io.stop();
    }));
    auto readerA = std::make_shared<Reader>(socketA, sender);
    auto readerB = std::make_shared<Reader>(socketB, receiver);
    readerA->start();
    readerB->start();

    // All 10000 messages are queued up front, and each send must report the full message size as
    // accepted.
    for (uint32_t seq = 0; seq < kMessages; ++seq) ASSERT_EQ(sender->send(message(seq), 0), messageSize(seq));

    // Runs for up to four minutes, checking the condition every second.
    hxtest::runIoUntil(m_io, [&] { return delivered >= kMessages; }, std::chrono::minutes(4), std::chrono::seconds(1));
    EXPECT_EQ(delivered, kMessages);

    EXPECT_TRUE(intact) << "first bad message " << firstBad;

    const auto counters = path->counters();
    uint64_t lost = 0;
    // Sums the losses of both rules. A lossless run would not exercise retransmission, so at least
    // one loss is required.
    for (const auto& rule : counters["rules"]) lost += rule["lost"].get<uint64_t>();
    EXPECT_GT(lost, 0u) << "the path did lose datagrams";

    // Readers stop before the clients close, so no datagram reaches a closed client. restart and
    // run_for then let the cancelled handlers run and drop their references before the path is
    // stopped.
    readerA->stop();
    readerB->stop();
    sender->close();
    receiver->close();
    m_io.restart();
    m_io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(path->stop(), 0);
}
