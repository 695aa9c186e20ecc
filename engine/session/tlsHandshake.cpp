/*
 * TLS-over-TCP relay connection. asyncConnect opens and connects the socket; onConnected prepares
 * verification, using SNI plus a host check for the first configured server name or an IP check
 * against the node address, then starts the client handshake; onHandshake maps failures on a
 * closed socket to operation_aborted and, on a reportable failure, removes the used name from the
 * configuration and uploads a JSON event. Each async operation captures shared_from_this, so the
 * object must be owned by a shared_ptr and pending completions keep it alive. Blocking write
 * splits data into pieces and blocking receive returns 0 on any error.
 */
#include "engine/session/tlsHandshake.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "engine/config/acc_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/streamSocket.h"
#include "engine/session/tlsContext.h"

namespace hxproxy {

using boost::asio::ip::tcp;

namespace {

// Used both as the JSON eventName and as the upload's name.
constexpr const char* kReportName = "REPORT_USE_TLS_FAILED";
// Blocking writes go in pieces of this size; e.g. 150000 bytes go as 65536, 65536 and 18928.
constexpr std::size_t kWritePiece = 65536;

// An operation its owner cancelled or a socket its owner shut down: no
// failure of the relay, nothing to report.
bool isReportable(const boost::system::error_code& ec) {
    return ec && ec != boost::asio::error::operation_aborted && ec != boost::asio::error::shut_down;
}

std::shared_ptr<SNIVO> configuredServerNames() {
    auto acc = ConfigManagerAgg::instance()->getAccVO();
    // Null when no acceleration config is loaded.
    return acc ? acc->getSniVO() : nullptr;
}

std::string firstServerName() {
    auto names = configuredServerNames();
    // An empty string when no server names are configured.
    return names ? names->getSni() : std::string();
}

void reportFailure(const boost::system::error_code& ec, int code, const std::string& serverName) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    const std::string message = ec.message();
    writer.StartObject();
    writer.Key("eventName");
    writer.String(kReportName);
    writer.Key("errorCode");
    // errorCode carries the system error value; KRErrorCode carries the caller's code.
    writer.Int(ec.value());
    writer.Key("errorMessage");
    writer.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
    writer.Key("KRErrorCode");
    writer.Int(code);
    // The SNI key appears only with a name; connect failures pass none.
    if (!serverName.empty()) {
        writer.Key("SNI");
        writer.String(serverName.c_str(), static_cast<rapidjson::SizeType>(serverName.size()));
    }
    writer.EndObject();
    EventUpLoad::instance()->uploadMessage(0, kReportName, text.GetString());
}

}  // namespace

struct TLSHandshake::Stream {
    // context is declared before stream, so it is built first and destroyed last; the stream
    // refers to *context throughout.
    Stream(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> context)
        : context(std::move(context)), stream(io, *this->context) {}

    tcp::socket& socket() { return stream.next_layer(); }

    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<tcp::socket> stream;
};

TLSHandshake::TLSHandshake(boost::asio::io_context& io)
    : m_stream(std::make_unique<Stream>(io, TlsContext::instance()->clientContext())) {}

TLSHandshake::~TLSHandshake() = default;

void TLSHandshake::asyncConnect(const Endpoint& endpoint, ConnectHandler handler) {
    auto self = shared_from_this();
    tcp::socket& socket = m_stream->socket();
    if (!socket.is_open()) {
        boost::system::error_code ec;
        openRelaySocket(socket, endpoint.protocol(), ec);
        if (ec) {
            // A failed open is posted into onConnected, so it is reported and delivered the same
            // way as a failed connect.
            boost::asio::post(socket.get_executor(), [self, ec, endpoint, handler = std::move(handler)] {
                self->onConnected(ec, endpoint, handler);
            });
            return;
        }
    }
    socket.async_connect(endpoint,
                         [self, endpoint, handler = std::move(handler)](const boost::system::error_code& ec) {
                             self->onConnected(ec, endpoint, handler);
                         });
}

void TLSHandshake::onConnected(const boost::system::error_code& ec, const Endpoint& endpoint,
                               const ConnectHandler& handler) {
    if (ec) {
        // Connect failures are reported without a server name; aborts and shut-downs are not
        // reported.
        if (isReportable(ec)) reportFailure(ec, kConnectFailedCode, std::string());
        handler(ec);
        return;
    }
    if (!m_stream->socket().is_open()) {
        // Closed by its owner after the connect had already completed.
        handler(boost::asio::error::operation_aborted);
        return;
    }
    if (!prepareVerification(endpoint)) {
        // A name OpenSSL refuses cannot succeed: fail like a handshake, so
        // the name is rotated away.
        onHandshake(boost::asio::error::invalid_argument, handler);
        return;
    }
    auto self = shared_from_this();
    m_stream->stream.async_handshake(
        boost::asio::ssl::stream_base::client,
        [self, handler](const boost::system::error_code& result) { self->onHandshake(result, handler); });
}

bool TLSHandshake::prepareVerification(const Endpoint& endpoint) {
    SSL* ssl = m_stream->stream.native_handle();
    // Read anew for each connection, so a name removed after a failed handshake is not reused.
    m_serverName = firstServerName();
    if (!m_serverName.empty()) {
        // SNI, and X509_check_host of the certificate against the same name.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Both the SNI and the host check must be accepted, or the connection fails as
        // invalid_argument.
        return SSL_set_tlsext_host_name(ssl, m_serverName.c_str()) == 1 &&
               SSL_set1_host(ssl, m_serverName.c_str()) == 1;
    }
    // No name to prove: the certificate must carry the node's address
    // (X509_check_ip).
    boost::asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // Four address bytes for IPv4; the branch below passes sixteen for IPv6.
        return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
    }
    const auto bytes = address.to_v6().to_bytes();
    return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
}

void TLSHandshake::onHandshake(const boost::system::error_code& ec, const ConnectHandler& handler) {
    // A handshake its owner ended by closing the socket is no failure of the
    // relay; judged before the handler, which may well close the stream.
    const bool closed = !m_stream->socket().is_open();
    const bool reportable = isReportable(ec) && !closed;
    // Whether the close found the handshake's read pending or not yet started
    // (EBADF), its owner is told the same: aborted.
    handler(ec && closed ? boost::system::error_code(boost::asio::error::operation_aborted) : ec);
    // Closed-socket, aborted, shut-down and successful handshakes stop here, after the handler
    // ran.
    if (!reportable) return;
    auto names = configuredServerNames();
    // Only a handshake that used a server name, while a non-empty name list exists, leads to
    // removal; IP-verified handshakes never remove anything.
    if (!names || names->getSni().empty() || m_serverName.empty()) return;
    // The verify result is only logged, to show whether the certificate itself was rejected.
    const long verifyResult = SSL_get_verify_result(m_stream->stream.native_handle());
    if (verifyResult != X509_V_OK) {
        HXLOG_WARN("tls peer not verified:%s, server name:%s", X509_verify_cert_error_string(verifyResult),
                   m_serverName.c_str());
    }
    HXLOG_ERROR("clean server name:%s, errorMsg:%s, error code:%d", m_serverName.c_str(),
                ec.message().c_str(), ec.value());
    // The failing name is removed, so the next connection's prepareVerification reads whatever
    // getSni then returns.
    names->removeSni(m_serverName);
    reportFailure(ec, kHandshakeFailedCode, m_serverName);
}

void TLSHandshake::asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) {
    auto self = shared_from_this();
    // self rides in the completion, keeping the TLS stream alive while the write is pending.
    m_stream->stream.async_write_some(
        buffer, [self, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
            handler(ec, n);
        });
}

void TLSHandshake::asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) {
    auto self = shared_from_this();
    m_stream->stream.async_read_some(
        buffer, [self, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
            handler(ec, n);
        });
}

void TLSHandshake::asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) {
    // Same as asyncReadSome: TLS reads take no socket flags.
    asyncReadSome(buffer, std::move(handler));
}

// Does nothing: the handler is dropped without being called.
void TLSHandshake::asyncWait(int, ConnectHandler) {}

void TLSHandshake::shutdown(int direction) {
    // Runs once: later calls return while shutting down or after it.
    if (m_shutDown || m_shuttingDown) return;
    try {
        boost::system::error_code ignored;
        // Pending socket operations are cancelled before the TLS shutdown begins, ignoring errors.
        m_stream->socket().cancel(ignored);
        auto self = shared_from_this();
        m_shuttingDown = true;
        // The TLS shutdown's result is ignored; the TCP shutdown in the given direction follows
        // either way, then m_shutDown is set.
        m_stream->stream.async_shutdown([self, direction](const boost::system::error_code&) {
            boost::system::error_code ignored;
            self->m_stream->socket().shutdown(static_cast<tcp::socket::shutdown_type>(direction), ignored);
            self->m_shutDown = true;
        });
    } catch (const std::exception& e) {
        HXLOG_DEBUG("tls shut down failed:%s, this:%p", e.what(), static_cast<void*>(this));
    }
}

void TLSHandshake::bind(const Endpoint& endpoint) {
    m_stream->socket().bind(endpoint);
}

void TLSHandshake::close() {
    tcp::socket& socket = m_stream->socket();
    // A socket that asyncConnect opened by itself is released too, or its
    // connect and handshake would go on after the owner let go.
    if (!m_open && !socket.is_open()) return;
    try {
        // close follows at once, so the pending TLS shutdown completes with an error its handler
        // ignores.
        if (!m_shutDown) shutdown(kShutdownBoth);
        socket.close();
        // Cleared only after the socket closed; a throwing close keeps it set and only logs.
        m_open = false;
    } catch (const std::exception& e) {
        HXLOG_ERROR("tls close failed:%s, this:%p", e.what(), static_cast<void*>(this));
    }
}

void TLSHandshake::cancel() {
    // The throwing overload: failures propagate to the caller.
    m_stream->socket().cancel();
}

void TLSHandshake::open(const Protocol& protocol) {
    boost::system::error_code ec;
    openRelaySocket(m_stream->socket(), protocol, ec);
    if (ec) throw boost::system::system_error(ec, "open");
    // Set only after a successful open; failure throws "open".
    m_open = true;
}

int TLSHandshake::getNativeHandle() {
    tcp::socket& socket = m_stream->socket();
    return socket.is_open() ? socket.native_handle() : -1;
}

std::size_t TLSHandshake::write(const boost::asio::const_buffer& buffer) {
    const auto* data = static_cast<const uint8_t*>(buffer.data());
    std::size_t written = 0;
    while (written < buffer.size()) {
        const std::size_t piece = std::min(kWritePiece, buffer.size() - written);
        boost::system::error_code ec;
        // Each piece is written whole or fails; bytes already sent are lost in the throw.
        written += boost::asio::write(m_stream->stream, boost::asio::buffer(data + written, piece), ec);
        if (ec) throw boost::system::system_error(ec, "write");
    }
    return written;
}

void TLSHandshake::setNoDelay(bool value) {
    boost::system::error_code ec;
    m_stream->socket().set_option(tcp::no_delay(value), ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
}

void TLSHandshake::connect(const Endpoint& endpoint) {
    tcp::socket& socket = m_stream->socket();
    boost::system::error_code ec;
    if (!socket.is_open()) openRelaySocket(socket, endpoint.protocol(), ec);
    if (!ec) socket.connect(endpoint, ec);
    if (ec) throw boost::system::system_error(ec, "connect");
}

std::size_t TLSHandshake::receive(const boost::asio::mutable_buffer& buffer) {
    boost::system::error_code ec;
    const std::size_t received = m_stream->stream.read_some(buffer, ec);
    // Any error, end of stream included, yields 0 rather than a throw.
    return ec ? 0 : received;
}

TLSHandshake::Endpoint TLSHandshake::getRemoteEndpoint() {
    boost::system::error_code ec;
    Endpoint remote = m_stream->socket().remote_endpoint(ec);
    if (!ec) return remote;
    HXLOG_ERROR("get remote endpoint failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
    return Endpoint(boost::asio::ip::address_v4::any(), 0);
}

TLSHandshake::Endpoint TLSHandshake::getLocalEndpoint() {
    boost::system::error_code ec;
    Endpoint local = m_stream->socket().local_endpoint(ec);
    if (!ec) return local;
    HXLOG_ERROR("get local endpoint failed:%s, this:%p", ec.message().c_str(), static_cast<void*>(this));
    return Endpoint(boost::asio::ip::address_v4::any(), 0);
}

}  // namespace hxproxy
