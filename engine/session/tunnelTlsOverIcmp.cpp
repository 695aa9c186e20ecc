/*
 * Carries an ICMP echo flow over the TLS datagram transport it inherits. Connecting, reading
 * records and closing come from TunnelTLSOverUdp. This class swaps in the ICMP variant of the
 * session header, leaves the rate limiter off and picks each message's destination. init rewrites
 * a flow aimed at the tun gateway to loopback before connecting. send applies the base's readiness
 * checks, then frames the message through writeRecord, with the gateway address mapped to loopback
 * there as well.
 */
#include "engine/session/tunnelTlsOverIcmp.h"

#include <arpa/inet.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>
#include <utility>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/tlsHandshake.h"

namespace hxproxy {

namespace asio = boost::asio;

namespace {

// The tun gateway: the relay itself, its loopback seen from there.
constexpr uint32_t kRelaySelf = 0x0A0A0A01;  // 10.10.10.1
constexpr uint32_t kLoopback = 0x7F000001;   // 127.0.0.1

}  // namespace

// A DNS masquerade port of 0 means none, so received sources get no DNS port restored.
TunnelTLSOverICMP::TunnelTLSOverICMP(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                                     BufferPtr tokenBytes)
    : TunnelTLSOverUdp(options, remote, token, std::move(tokenBytes), 0) {}

TunnelTLSOverICMP::~TunnelTLSOverICMP() {
    m_socket.reset();
}

// Unlike the base init, enableRateLimit is not called, so m_rateLimiter stays empty and neither
// direction is limited.
void TunnelTLSOverICMP::init(asio::io_context& io, const Handshake::Endpoint& relay) {
    if (m_remoteEndpoint.getAddressString() == "10.10.10.1") m_remoteEndpoint.setAddress("127.0.0.1");
    connectOver(std::make_shared<TLSHandshake>(io), relay);
}

void TunnelTLSOverICMP::sendConnectRequest() {
    // Throws like the base version when there is no stream; onConnect catches the system_error and
    // stops the session.
    if (!m_socket) throw boost::system::system_error(asio::error::bad_descriptor, "write");
    const std::vector<uint8_t> request = buildConnectRequest(true);
    BufferPtr frame = newFrameBuffer();
    frame->write(request.data(), request.size());
    m_socket->write(asio::const_buffer(frame->c_data(), frame->size()));
}

size_t TunnelTLSOverICMP::send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) {
    // Returns 0 while not established or while an earlier record is still being written; unlike
    // the base send, there is no upload limit check.
    if (!m_socket || !m_established.load() || !m_sendIdle.load() || !buffer) return 0;
    try {
        // A prober that moved its flow to another address names it; the
        // stack's echo flows name none.
        return sendIcmpDatagram(buffer, remote ? *remote : m_remoteEndpoint);
    } catch (const boost::system::system_error& e) {
        // Any framing or write error ends the whole session, not just this message.
        HXLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), e.code().value());
        stopSession();
        return 0;
    }
}

size_t TunnelTLSOverICMP::sendIcmpDatagram(const BufferPtr& buffer, const EndPointAdapter& destination) {
    const bool ipv6 = destination.isIpv6();
    std::array<uint8_t, 16> address{};
    if (ipv6) {
        address = destination.getIpv6();
    } else {
        const uint32_t host = destination.getIpv4();
        const uint32_t v4 = htonl(host == kRelaySelf ? kLoopback : host);
        std::memcpy(address.data(), &v4, 4);
    }
    return writeRecord(buffer, ipv6, address.data(), destination.getPort(), 0);
}

}  // namespace hxproxy
