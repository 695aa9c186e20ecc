/*
 * Runs TunnelTcp's request, reply and data phases over a TLSHandshake stream instead of a plain
 * socket. init prepares the stream before handing the connect to the inherited asyncConnect: rate
 * limiter, connect timeout, protect hook, optional local bind, and no-delay for tunnel flows.
 * cancel shuts the stream down and drops it, while close only closes it.
 */
#include "engine/session/tunnelTlsOverTcp.h"

#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/tlsHandshake.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

TunnelTLSOverTcp::TunnelTLSOverTcp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                                   BufferPtr tokenBytes)
    : TunnelTcp(options, remote, token, std::move(tokenBytes)) {}

TunnelTLSOverTcp::~TunnelTLSOverTcp() {
    m_socket.reset();
}

void TunnelTLSOverTcp::init(asio::io_context& io, const Handshake::Endpoint& relay) {
    enableRateLimit(io);
    // TLS already hides the stream.
    m_scramble = false;
    // Armed before the stream exists, so the timeout covers the TCP connect and the TLS handshake
    // alike.
    armConnectTimeout(io);
    m_socket = std::make_shared<TLSHandshake>(io);
    m_socket->open(tcp::v4());

    ClientConfigure* settings = ClientConfigure::instance();
    // The hook gets the native handle after open and before connect, so its routing choice applies
    // to the connect itself.
    if (settings->m_socketProtect)
        settings->m_socketProtect(m_socket->getNativeHandle(), m_remoteEndpoint.getIs4g());
    // An unparsable local address makes make_address_v4 throw out of init.
    if (!settings->m_localAddress.empty())
        m_socket->bind(tcp::endpoint(asio::ip::make_address_v4(settings->m_localAddress), 0));
    // Tunnel flows only, whatever the game's "nodelay" says.
    if (m_remoteEndpoint.isTunnelType()) m_socket->setNoDelay(true);
    unusedOperation();
    asyncConnect(relay);
}

void TunnelTLSOverTcp::cancel() {
    if (m_socket) {
        try {
            m_socket->shutdown(Handshake::kShutdownBoth);
        } catch (const std::exception& e) {
            HXLOG_DEBUG("cancel tcp socket failed:%s, this:%p", e.what(), static_cast<void*>(this));
        }
        // Pending operations keep the stream alive until they complete.
        m_socket.reset();
    }
    // Cleared even without a stream so later sends stop at once; the reply timeout is cancelled so
    // it cannot fire after cancel.
    m_established = false;
    cancelReplyTimeout();
}

void TunnelTLSOverTcp::close() {
    // Unlike cancel, the stream pointer is kept.
    if (m_socket) m_socket->close();
    releaseSendState();
}

}  // namespace hxproxy
