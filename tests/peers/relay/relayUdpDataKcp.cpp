/*
 * Runs one KCP control block for a flow. open creates the block with the conversation taken from
 * the token, tunes it, and starts a timer that calls ikcp_update every 5 ms. input feeds the
 * client's segments and drains every message the engine finishes. send queues a message for the
 * client. Segments the engine emits leave through the static output callback into the flow's
 * DatagramReply. After stop the block is released, and input and send return false.
 */
#include "tests/peers/relay/relayUdpDataKcp.h"

#include <chrono>

#include "engine/kcp/ikcp.h"

namespace hxrelay {

namespace plain = hxproxy::kcpplain;

namespace {

constexpr auto kTick = std::chrono::milliseconds(5);

// Steady-clock milliseconds truncated to 32 bits.
uint32_t nowMs() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Reads four bytes little-endian, the same way owns() reads a segment's first four bytes.
uint32_t littleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

RelayUdpDataKcp::RelayUdpDataKcp(Key, boost::asio::io_context& io, DatagramReply send)
    : m_timer(io), m_send(std::move(send)) {}

std::shared_ptr<RelayUdpDataKcp> RelayUdpDataKcp::open(boost::asio::io_context& io,
                                                       const SessionTokenBytes& token, uint16_t mtu,
                                                       DatagramReply send) {
    auto kcp = std::make_shared<RelayUdpDataKcp>(Key{}, io, std::move(send));
    // The object itself is the user pointer that output() reads back, so the block must be
    // released before the object goes, which stop() and the destructor do.
    kcp->m_kcp = plain::ikcp_create(conversationOf(token), kcp.get());
    if (!kcp->m_kcp) return nullptr;
    // As the client's plain engine.
    plain::ikcp_setoutput(kcp->m_kcp, &RelayUdpDataKcp::output);
    plain::ikcp_setmtu(kcp->m_kcp, int(mtu));
    plain::ikcp_nodelay(kcp->m_kcp, 1, 3, 1, 1);
    plain::ikcp_update(kcp->m_kcp, nowMs());
    // tick() uses weak_from_this, which needs the shared_ptr created above to exist first; this is
    // why construction goes through open().
    kcp->tick();
    return kcp;
}

RelayUdpDataKcp::~RelayUdpDataKcp() {
    if (m_kcp) plain::ikcp_release(m_kcp);
}

uint32_t RelayUdpDataKcp::conversationOf(const SessionTokenBytes& token) {
    return littleEndian(token.data());
}

bool RelayUdpDataKcp::owns(std::span<const uint8_t> datagram) const {
    // Datagrams shorter than kMinSegment are never claimed, whatever their first bytes are.
    return m_kcp && datagram.size() >= kMinSegment && littleEndian(datagram.data()) == m_kcp->conv;
}

bool RelayUdpDataKcp::input(std::span<const uint8_t> segment, std::vector<std::vector<uint8_t>>& messages) {
    if (!m_kcp) return false;
    if (plain::ikcp_input(m_kcp, reinterpret_cast<const char*>(segment.data()), long(segment.size())) < 0)
        return false;
    for (;;) {
        // Drains every finished message into the 65536-byte buffer; a negative result means none
        // is ready.
        const int n = plain::ikcp_recv(m_kcp, m_message.data(), int(m_message.size()));
        if (n < 0) break;
        messages.emplace_back(m_message.begin(), m_message.begin() + n);
    }
    // Acknowledgements leave now rather than at the next tick.
    plain::ikcp_flush(m_kcp);
    return true;
}

bool RelayUdpDataKcp::send(std::span<const uint8_t> message) {
    if (!m_kcp) return false;
    if (plain::ikcp_send(m_kcp, reinterpret_cast<const char*>(message.data()), int(message.size())) < 0)
        return false;
    plain::ikcp_flush(m_kcp);
    return true;
}

void RelayUdpDataKcp::stop() {
    m_timer.cancel();
    if (m_kcp) plain::ikcp_release(m_kcp);
    m_kcp = nullptr;
}

// Called by the engine for each segment; a segment of length 0 is not sent.
int RelayUdpDataKcp::output(const char* data, int len, plain::IKCPCB*, void* user) {
    auto* self = static_cast<RelayUdpDataKcp*>(user);
    if (len > 0) self->m_send(std::vector<uint8_t>(data, data + len));
    return 0;
}

void RelayUdpDataKcp::tick() {
    if (!m_kcp) return;
    plain::ikcp_update(m_kcp, nowMs());
    m_timer.expires_after(kTick);
    // The weak capture keeps a pending wait from holding the object alive. cancel() in stop() ends
    // the chain with an error.
    m_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->tick();
    });
}

}  // namespace hxrelay
