/*
 * Serves one accepted TCP connection, plain or TLS. start logs it and runs the TLS handshake when
 * a context was given, then reads in a loop into a buffer. The first bytes let the dispatcher
 * choose a protocol handler, which then receives every later input and command, and is told when
 * the connection closes. Outgoing byte blocks queue and go out one at a time. close and handOver
 * set m_closed, so the connection is torn down at most once and onGone tells the owner. Each
 * asynchronous callback holds a shared_ptr to the object, which keeps it alive until its last
 * pending operation finishes.
 */
#include "tests/peers/relay/relayConnection.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace hxrelay {

namespace asio = boost::asio;

namespace {
// The context of a plain connection's unused TLS layer.
asio::ssl::context& plainContext() {
    // The stream type needs a context even for plain connections, whose reads and writes go
    // straight to next_layer; one static context serves all of them.
    static asio::ssl::context context(asio::ssl::context::tls_server);
    return context;
}
}  // namespace

RelayConnection::RelayConnection(asio::ip::tcp::socket socket, asio::ssl::context* tls, uint64_t id,
                                 std::string listener, RelayShared& shared,
                                 const RelayStreamDispatcher& dispatcher,
                                 std::function<void(uint64_t)> onGone)
    : m_stream(std::move(socket), tls ? *tls : plainContext()),
      m_tls(tls != nullptr),
      m_id(id),
      m_listener(std::move(listener)),
      m_shared(shared),
      m_dispatcher(dispatcher),
      m_onGone(std::move(onGone)) {
    // Endpoint errors are ignored: the peer address stays empty and the local port keeps its
    // initial value.
    boost::system::error_code ec;
    auto remote = m_stream.next_layer().remote_endpoint(ec);
    if (!ec) m_peerAddress = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto local = m_stream.next_layer().local_endpoint(ec);
    if (!ec) m_localPort = local.port();
}

RelayConnection::~RelayConnection() = default;

void RelayConnection::start() {
    m_shared.log.write("connection",
                       {{"connection", m_id}, {"listener", m_listener}, {"peer", m_peerAddress}});
    if (!m_tls) return read();
    m_stream.async_handshake(asio::ssl::stream_base::server,
                             [self = shared_from_this()](const boost::system::error_code& ec) {
                                 if (ec) return self->close("tls handshake failed: " + ec.message());
                                 self->m_shared.log.write("tls_established", {{"connection", self->m_id}});
                                 self->read();
                             });
}

void RelayConnection::read() {
    if (m_closed) return;
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->onRead(ec, n);
    };
    if (m_tls) {
        m_stream.async_read_some(asio::buffer(m_readBuffer), done);
    } else {
        m_stream.next_layer().async_read_some(asio::buffer(m_readBuffer), done);
    }
}

void RelayConnection::onRead(const boost::system::error_code& ec, size_t n) {
    if (m_closed) return;
    // End of file is logged as "peer closed"; any other error is logged with its message.
    if (ec) return close(ec == asio::error::eof ? "peer closed" : ec.message());
    // Once a close after the pending writes is requested, later input is read and thrown away so
    // that reading continues until the close.
    if (m_closeAfterWrites) return read();  // the answer is on its way; ignore the rest
    // The size is checked before appending, so m_buffered never grows past kMaxBuffered.
    if (m_buffered.size() + n > kMaxBuffered) return malformed("more than 64 KiB buffered");
    m_buffered.insert(m_buffered.end(), m_readBuffer.begin(), m_readBuffer.begin() + long(n));
    process();
    // Reading is restarted even if process closed the connection; read then returns at once
    // because m_closed is set.
    read();
}

void RelayConnection::process() {
    if (!m_handler) {
        const RelayStreamDispatcher::StreamRoute* route = nullptr;
        // A route is chosen only once per connection; needMore keeps the bytes buffered and waits
        // for the next read.
        switch (m_dispatcher.chooseStream(m_buffered, &route)) {
            case RelayStreamDispatcher::Match::needMore:
                return;
            case RelayStreamDispatcher::Match::none:
                return malformed("unknown first bytes");
            case RelayStreamDispatcher::Match::found:
                break;
        }
        m_shared.log.write("route", {{"connection", m_id}, {"protocol", route->name}});
        m_handler = route->factory();
    }
    // The handler also receives the bytes that chose its route.
    m_handler->onInput(*this, m_buffered);
}

bool RelayConnection::command(const nlohmann::json& command) {
    if (m_closed || !m_handler) return false;
    return m_handler->onCommand(*this, command);
}

void RelayConnection::send(std::vector<uint8_t> bytes) {
    // Empty blocks are dropped, as is anything sent after a close was requested, so a handler can
    // keep calling send safely.
    if (m_closed || m_closeAfterWrites || bytes.empty()) return;
    m_writes.push_back(std::move(bytes));
    if (!m_writing) writeNext();
}

void RelayConnection::sendAfter(std::chrono::milliseconds delay, std::vector<uint8_t> bytes) {
    // The timer is captured by its own handler so it lives until it fires; if the connection
    // closed in the meantime, send ignores the bytes.
    auto timer = std::make_shared<asio::steady_timer>(m_stream.get_executor(), delay);
    timer->async_wait([self = shared_from_this(), timer,
                       bytes = std::move(bytes)](const boost::system::error_code& ec) mutable {
        if (!ec) self->send(std::move(bytes));
    });
}

void RelayConnection::writeNext() {
    if (m_closed) return;
    if (m_writes.empty()) {
        m_writing = false;
        if (m_closeAfterWrites) close("closed after reply");
        return;
    }
    m_writing = true;
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        if (self->m_closed) return;
        if (ec) return self->close("write failed: " + ec.message());
        // The front block is removed only after its write completes, because the buffer passed to
        // async_write points into it.
        self->m_writes.pop_front();
        self->writeNext();
    };
    if (m_tls) {
        asio::async_write(m_stream, asio::buffer(m_writes.front()), done);
    } else {
        asio::async_write(m_stream.next_layer(), asio::buffer(m_writes.front()), done);
    }
}

void RelayConnection::closeAfterWrites() {
    m_closeAfterWrites = true;
    // With nothing in flight, writeNext finds the queue empty and closes at once.
    if (!m_writing) writeNext();
}

void RelayConnection::malformed(const std::string& reason) {
    if (m_closed) return;
    m_shared.log.write("malformed", {{"connection", m_id}, {"reason", reason}});
    close("malformed");
}

void RelayConnection::drop() {
    close("dropped");
}

void RelayConnection::reset() {
    close("reset", true);
}

void RelayConnection::handOver(const Taker& taker) {
    // Handing over while a write is in flight would give away a stream that is still in use, so
    // the connection is closed as malformed instead.
    if (m_closed || m_writing) return malformed("hand-over with writes pending");
    m_closed = true;
    m_shared.log.write("handed_over", {{"connection", m_id}});
    // The moved-from buffer is cleared so it is surely empty afterwards.
    std::vector<uint8_t> rest = std::move(m_buffered);
    m_buffered.clear();
    taker(std::move(m_stream), m_tls, std::move(rest));
    if (m_onGone) m_onGone(m_id);
}

void RelayConnection::close(const std::string& why, bool abort) {
    if (m_closed) return;
    m_closed = true;
    // m_writes stays: a pending write may still point into its front.
    m_buffered.clear();
    boost::system::error_code ec;
    if (abort) {
        // A zero linger makes the close below send a reset and drop any unsent data.
        m_stream.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    } else {
        // A TLS close_notify is not waited for: the relay ends the connection.
        m_stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    m_stream.next_layer().close(ec);
    // The handler is told after the socket is closed and before the owner forgets the connection.
    if (m_handler) m_handler->onClosed(*this);
    m_shared.log.write("closed", {{"connection", m_id}, {"why", why}});
    if (m_onGone) m_onGone(m_id);
}

}  // namespace hxrelay
