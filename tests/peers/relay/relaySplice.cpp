/*
 * Relays one TCP flow between a client stream and a destination socket. start() connects under a
 * 10-second limit, sending connections to the process's own resolver to the loopback DNS port when
 * one is set; refuse() or accept() then writes the protocol's reply to the client. After
 * acceptance, two independent pumps run, client to destination through m_upBuffer and back through
 * m_downBuffer, each keeping one read or write pending. When a tag is given, each direction's
 * bytes pass through its own StreamScrambler. Every handler holds a shared_ptr to the splice, and
 * finish() closes both sides once and logs byte counts.
 */
#include "tests/peers/relay/relaySplice.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "tests/peers/relay/relayDnsTcp.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {
// A connect still pending after this is aborted by closing the destination socket. The connect
// then fails and goes to refuse().
constexpr auto kConnectLimit = std::chrono::seconds(10);
}

RelaySplice::RelaySplice(Stream client, bool tls, std::vector<uint8_t> early, std::optional<Key> tag,
                         SpliceProtocol protocol, RelayShared& shared, uint64_t connection)
    : m_client(std::move(client)),
      m_tls(tls),
      m_destination(m_client.get_executor()),
      m_timer(m_client.get_executor()),
      m_early(std::move(early)),
      m_protocol(std::move(protocol)),
      m_shared(shared),
      m_connection(connection) {
    // One scrambler per direction, both built from the same tag.
    if (tag) {
        m_up = hxproxy::StreamScrambler(*tag);
        m_down = hxproxy::StreamScrambler(*tag);
        m_scrambled = true;
    }
}

void RelaySplice::start(const tcp::endpoint& destination) {
    tcp::endpoint target = destination;
    if (m_shared.dnsTcpPort != 0 && RelayDnsTcp::isOwnResolver(m_shared.config, destination)) {
        target = tcp::endpoint(asio::ip::address_v4::loopback(), m_shared.dnsTcpPort);
        m_shared.log.write("tcp_dns", {{"connection", m_connection},
                                       {"via", destination.port() == 53 ? "53" : "masquerade"}});
    }
    auto self = shared_from_this();
    m_timer.expires_after(kConnectLimit);
    m_timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->m_destination.close();
    });
    m_destination.async_connect(target, [self](const boost::system::error_code& ec) {
        // Cancelling leaves the timer handler with operation_aborted, so it does not close the
        // socket.
        self->m_timer.cancel();
        if (ec) return self->refuse(ec.message());
        self->accept();
    });
}

// Write errors are ignored: either way the flow ends with the protocol's refusedEnd reason.
void RelaySplice::refuse(const std::string& why) {
    m_shared.log.write(m_protocol.event + "_refused", {{"connection", m_connection}, {"why", why}});
    auto self = shared_from_this();
    writeClient(m_protocol.refused.data(), m_protocol.refused.size(),
                [self](const boost::system::error_code&) { self->finish(self->m_protocol.refusedEnd); });
}

void RelaySplice::accept() {
    boost::system::error_code ignored;
    m_destination.set_option(tcp::no_delay(true), ignored);
    json fields = {{"connection", m_connection}};
    // onAccept receives the reply bytes and the log fields before either is used.
    if (m_protocol.onAccept) m_protocol.onAccept(m_protocol.accepted, fields);
    fields["scrambled"] = m_scrambled;
    m_shared.log.write(m_protocol.event + "_open", fields);
    auto self = shared_from_this();
    writeClient(m_protocol.accepted.data(), m_protocol.accepted.size(),
                [self](const boost::system::error_code& ec) {
                    if (ec) return self->finish("reply not written: " + ec.message());
                    // Bytes that arrived with the request go first, through forwardUp, so they are
                    // scrambled and counted too; forwardUp continues into readClient.
                    if (!self->m_early.empty()) {
                        const size_t n = self->m_early.size();
                        std::copy(self->m_early.begin(), self->m_early.end(), self->m_upBuffer.begin());
                        self->m_early.clear();
                        self->forwardUp(n);
                    } else {
                        self->readClient();
                    }
                    // The downstream pump starts only after the reply is written, so destination
                    // bytes never reach the client before it.
                    self->readDestination();
                });
}

// Plain flows write to next_layer() and skip the TLS layer. The buffer must stay valid until the
// handler runs.
template <typename Handler>
void RelaySplice::writeClient(const uint8_t* data, size_t size, Handler handler) {
    auto done = [handler](const boost::system::error_code& ec, size_t) { handler(ec); };
    if (m_tls) {
        asio::async_write(m_client, asio::buffer(data, size), done);
    } else {
        asio::async_write(m_client.next_layer(), asio::buffer(data, size), done);
    }
}

// Client to destination.
void RelaySplice::readClient() {
    if (m_done) return;
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        // A client read error ends the upstream and half-closes the destination; the flow finishes
        // once the downstream has ended too. EOF and TLS truncation are logged as a plain close.
        if (ec) {
            self->m_upEnded = true;
            boost::system::error_code ignored;
            self->m_destination.shutdown(tcp::socket::shutdown_send, ignored);
            return self->checkDone(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                       ? "client closed"
                                       : "client: " + ec.message());
        }
        self->forwardUp(n);
    };
    if (m_tls) {
        m_client.async_read_some(asio::buffer(m_upBuffer), done);
    } else {
        m_client.next_layer().async_read_some(asio::buffer(m_upBuffer), done);
    }
}

void RelaySplice::forwardUp(size_t n) {
    // Scrambled in place, then counted and written; the buffer is not refilled until this write
    // completes.
    if (m_scrambled) m_up.apply(m_upBuffer.data(), n);
    m_bytesUp += n;
    asio::async_write(m_destination, asio::buffer(m_upBuffer.data(), n),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (ec) return self->finish("destination write: " + ec.message());
                          self->readClient();
                      });
}

// Destination to client.
void RelaySplice::readDestination() {
    if (m_done) return;
    m_destination.async_read_some(
        asio::buffer(m_downBuffer), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            // A destination read error ends the downstream. Under plain TCP the client is
            // half-closed, and checkDone waits for the upstream.
            if (ec) {
                self->m_downEnded = true;
                // No half-close under TLS: the flow ends with the server.
                if (self->m_tls) return self->finish("destination closed");
                boost::system::error_code ignored;
                self->m_client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                return self->checkDone(ec == asio::error::eof ? "destination closed"
                                                              : "destination: " + ec.message());
            }
            if (self->m_scrambled) self->m_down.apply(self->m_downBuffer.data(), n);
            self->m_bytesDown += n;
            self->writeClient(self->m_downBuffer.data(), n, [self](const boost::system::error_code& ec) {
                if (ec) return self->finish("client write: " + ec.message());
                self->readDestination();
            });
        });
}

// Both directions must have ended; the second to end supplies the logged reason.
void RelaySplice::checkDone(const std::string& why) {
    if (m_upEnded && m_downEnded) finish(why);
}

// m_done makes this run once. Closing both sockets fails any pending reads and writes, and their
// handlers then find m_done set. The TLS client is closed at the TCP layer, with no TLS shutdown.
void RelaySplice::finish(const std::string& why) {
    if (m_done) return;
    m_done = true;
    boost::system::error_code ignored;
    m_timer.cancel();
    m_destination.shutdown(tcp::socket::shutdown_both, ignored);
    m_destination.close(ignored);
    m_client.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    m_client.next_layer().close(ignored);
    m_shared.log.write(m_protocol.event + "_closed", {{"connection", m_connection},
                                                      {"why", why},
                                                      {"bytes_up", m_bytesUp},
                                                      {"bytes_down", m_bytesDown}});
}

}  // namespace hxrelay
