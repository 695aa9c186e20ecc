/*
 * Accepts TCP DNS flows on a loopback listener whose port the system picks, and publishes that
 * port in the shared state. Each accepted socket becomes a Connection, tracked by a weak_ptr under
 * its id and erased through its onGone callback. A Connection reads one length-framed message and
 * answers it, either from the local zone or by forwarding it over its own TCP socket to the
 * configured resolver. The resolver socket is reused across queries and guarded by a timer. The
 * framed answer is written back before the next message is taken. stop closes the acceptor and
 * every live Connection.
 */
#include "tests/peers/relay/relayDnsTcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// One budget covers the resolver connect, and a fresh one covers each query's write plus both
// reads of its answer.
constexpr auto kResolverLimit = std::chrono::seconds(10);

// This reads the first two bytes big-endian. Callers only pass messages of at least kHeader (12)
// bytes, because both the query and answer lengths are checked first.
uint16_t messageId(std::span<const uint8_t> message) {
    return uint16_t(message[0] << 8 | message[1]);
}

// This is the QR bit of the DNS header, the top bit of byte 2.
bool isResponse(std::span<const uint8_t> message) {
    return (message[2] & 0x80) != 0;
}

}  // namespace

// One client flow: a message is read whole, answered, and its answer written
// before the next is taken, so at most one query and one answer are held.
class RelayDnsTcp::Connection : public std::enable_shared_from_this<Connection> {
public:
    // The resolver socket and the timer are created on the client's executor, so all of this
    // flow's handlers run there.
    Connection(tcp::socket client, uint64_t id, RelayShared& shared, const RelayLocalServices& services,
               std::function<void(uint64_t)> onGone)
        : m_client(std::move(client)),
          m_resolver(m_client.get_executor()),
          m_timer(m_client.get_executor()),
          m_id(id),
          m_shared(shared),
          m_services(services),
          m_onGone(std::move(onGone)) {}

    void start() {
        m_shared.log.write("dns_tcp_open", {{"connection", m_id}});
        next();
    }

    // m_closed makes this run once. Every handler checks m_closed first, so completions that
    // cancel or close turn into aborted errors and simply return. Each handler holds a shared_ptr
    // to self, which keeps the object alive until those completions have run.
    void close(const std::string& why) {
        if (m_closed) return;
        m_closed = true;
        boost::system::error_code ignored;
        m_timer.cancel();
        m_resolver.close(ignored);
        m_client.shutdown(tcp::socket::shutdown_both, ignored);
        m_client.close(ignored);
        m_shared.log.write("dns_tcp_closed", {{"connection", m_id}, {"why", why}, {"queries", m_queries}});
        if (m_onGone) m_onGone(m_id);
    }

private:
    // This is logged apart from the close reason, so tests can tell a bad client from other
    // closes.
    void malformed(const std::string& reason) {
        m_shared.log.write("malformed", {{"transport", "dns_tcp"}, {"connection", m_id}, {"reason", reason}});
        close("malformed");
    }

    // Takes the next whole message from what was read, or reads more.
    void next() {
        if (m_closed) return;
        // The prefix 00 1D means a 29-byte message, so 31 bytes must be buffered. A length outside
        // 12..4096 fails as soon as the two prefix bytes arrive, without waiting for the body.
        if (m_in.size() >= 2) {
            const size_t length = size_t(m_in[0]) << 8 | m_in[1];
            if (length < kHeader || length > kMaxQuery)
                return malformed("message length " + std::to_string(length) + " outside " +
                                 std::to_string(kHeader) + ".." + std::to_string(kMaxQuery));
            if (m_in.size() >= 2 + length) {
                // Erasing the prefix and body leaves any bytes of a following message buffered for
                // the next call.
                std::vector<uint8_t> query(m_in.begin() + 2, m_in.begin() + 2 + long(length));
                m_in.erase(m_in.begin(), m_in.begin() + 2 + long(length));
                return answer(std::move(query));
            }
        }
        // A read is started only when no whole message is buffered, so at most one read is
        // pending.
        m_client.async_read_some(asio::buffer(m_chunk), [self = shared_from_this()](
                                                            const boost::system::error_code& ec, size_t n) {
            if (self->m_closed) return;
            if (ec) {
                // End of stream with even one leftover byte is treated as malformed. An empty
                // buffer means a clean close.
                if (!self->m_in.empty()) return self->malformed("stream ended inside a message");
                return self->close(ec == asio::error::eof ? "client closed" : "client: " + ec.message());
            }
            // After appending the n new bytes, next() is called again, which either takes a
            // now-whole message or reads more.
            self->m_in.insert(self->m_in.end(), self->m_chunk.begin(), self->m_chunk.begin() + long(n));
            self->next();
        });
    }

    // The client's message must not have the response bit set. Without a configured resolver the
    // zone answers synchronously, and an empty result from it counts as malformed.
    void answer(std::vector<uint8_t> query) {
        if (isResponse(query)) return malformed("a response where a query belongs");
        ++m_queries;
        const RelayConfig& config = m_shared.config;
        m_shared.log.write(
            "dns_tcp_query",
            {{"connection", m_id}, {"length", query.size()}, {"via", config.resolver ? "resolver" : "zone"}});
        if (!config.resolver) {
            auto reply = m_services.answer(config.dnsPort, query);
            if (!reply) return malformed("a query the zone cannot read");
            return sendAnswer(std::move(*reply));
        }
        // The query is kept in m_query, so the answer's id can be checked and a retry on a fresh
        // connection can resend it.
        m_query = std::move(query);
        // The first query opens the resolver connection. Later queries reuse it and are marked as
        // reused, so one failure on it earns a retry.
        if (!m_resolver.is_open()) return connectResolver();
        m_resolverReused = true;
        ask();
    }

    // A bad resolver address closes the flow without retrying. Clearing m_resolverReused means a
    // failure on this fresh connection closes the flow instead of looping back here.
    void connectResolver() {
        const ListenAddress& address = *m_shared.config.resolver;
        boost::system::error_code ec;
        const tcp::endpoint resolver(asio::ip::make_address(address.address, ec), address.port);
        if (ec) return close("resolver address " + address.address + ": " + ec.message());
        m_resolverReused = false;
        armTimer();
        m_resolver.async_connect(resolver, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->m_closed) return;
            if (ec) return self->close("resolver: " + ec.message());
            self->ask();
        });
    }

    // A resolver may close a connection it has kept idle: a query that meets
    // that end is asked once more on a fresh one.
    void resolverFailed(const std::string& what, const boost::system::error_code& ec) {
        if (m_resolverReused) {
            boost::system::error_code ignored;
            m_resolver.close(ignored);
            return connectResolver();
        }
        close(what + ": " + ec.message());
    }

    // Resetting the expiry cancels the previous wait, and its handler sees an error and does
    // nothing. Only a real expiry with the flow still open closes it.
    void armTimer() {
        m_timer.expires_after(kResolverLimit);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec && !self->m_closed) self->close("resolver: no answer in time");
        });
    }

    // The query goes to the resolver framed as it came; its answer must be a
    // response to that query.
    void ask() {
        // m_out must keep the bytes alive until the write completes. It is shared with sendAnswer,
        // which is fine because only one query is in flight at a time.
        armTimer();
        m_out = frame(m_query);
        asio::async_write(m_resolver, asio::buffer(m_out),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (self->m_closed) return;
                              if (ec) return self->resolverFailed("resolver write", ec);
                              self->readAnswerLength();
                          });
    }

    // async_read waits for both prefix bytes. An answer shorter than a header closes the flow, and
    // the 2-byte prefix itself caps an answer at 65535 bytes.
    void readAnswerLength() {
        asio::async_read(
            m_resolver, asio::buffer(m_answerLength),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                if (self->m_closed) return;
                if (ec) return self->resolverFailed("resolver read", ec);
                const size_t length = size_t(self->m_answerLength[0]) << 8 | self->m_answerLength[1];
                if (length < kHeader)
                    return self->close("resolver: answer of " + std::to_string(length) + " bytes");
                self->m_answer.resize(length);
                self->readAnswer();
            });
    }

    // A read error here closes at once; only write and length-read failures go through
    // resolverFailed. The timer is cancelled once the body is whole. The answer must be a response
    // whose id matches the stored query.
    void readAnswer() {
        asio::async_read(
            m_resolver, asio::buffer(m_answer),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                if (self->m_closed) return;
                if (ec) return self->close("resolver read: " + ec.message());
                self->m_timer.cancel();
                if (!isResponse(self->m_answer) || messageId(self->m_answer) != messageId(self->m_query))
                    return self->close("resolver: not the answer to the query asked");
                self->sendAnswer(std::move(self->m_answer));
            });
    }

    // This prepends the big-endian size, so a 29-byte message gets 00 1D.
    static std::vector<uint8_t> frame(std::span<const uint8_t> message) {
        std::vector<uint8_t> out = {uint8_t(message.size() >> 8), uint8_t(message.size())};
        out.insert(out.end(), message.begin(), message.end());
        return out;
    }

    // Sizes above 0xFFFF would not fit the 2-byte prefix, so they are rejected here. Once the
    // write completes, next() takes the following message, which keeps the flow to one query at a
    // time.
    void sendAnswer(std::vector<uint8_t> message) {
        if (message.size() > 0xFFFF) return close("answer longer than a frame holds");
        m_out = frame(message);
        asio::async_write(m_client, asio::buffer(m_out),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (self->m_closed) return;
                              if (ec) return self->close("client write: " + ec.message());
                              self->next();
                          });
    }

    tcp::socket m_client;
    tcp::socket m_resolver;
    asio::steady_timer m_timer;
    uint64_t m_id;
    RelayShared& m_shared;
    const RelayLocalServices& m_services;
    std::function<void(uint64_t)> m_onGone;
    // Never more than one message and one read: a message is taken before
    // the next read.
    std::vector<uint8_t> m_in;
    // Each read takes up to 4096 bytes, enough for a whole maximum-length query in one chunk.
    std::array<uint8_t, 4096> m_chunk{};
    std::vector<uint8_t> m_query;
    std::vector<uint8_t> m_out;
    std::array<uint8_t, 2> m_answerLength{};
    std::vector<uint8_t> m_answer;
    // This counts queries taken (passing the response-bit check), for the close event.
    uint64_t m_queries = 0;
    bool m_resolverReused = false;  // the query went on a connection an earlier answer came on
    bool m_closed = false;
};

// The acceptor is constructed closed. listen() opens it.
RelayDnsTcp::RelayDnsTcp(asio::io_context& io, RelayShared& shared, const RelayLocalServices& services)
    : m_shared(shared), m_services(services), m_acceptor(io) {}

RelayDnsTcp::~RelayDnsTcp() {
    stop();
}

bool RelayDnsTcp::isOwnResolver(const RelayConfig& config, const tcp::endpoint& destination) {
    const auto address = destination.address();
    const bool loopback = address.is_v4() ? address.to_v4() == asio::ip::address_v4::loopback()
                                          : address.to_v6() == asio::ip::address_v6::loopback();
    if (!loopback) return false;
    return destination.port() == 53 ||
           (config.ack.dnsMasqPort && destination.port() == *config.ack.dnsMasqPort);
}

// Port 0 lets the system choose the port. The throwing overloads make a bind failure propagate out
// of listen().
void RelayDnsTcp::listen() {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
    m_shared.dnsTcpPort = m_port;
    accept();
}

// Each handler starts the next accept, unless the acceptor was closed or the accept aborted. Other
// errors skip the socket and keep accepting.
void RelayDnsTcp::accept() {
    m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
        if (!ec) {
            // Refused sockets also use up an id, so the ids in the log stay unique per accepted
            // socket.
            const uint64_t id = m_nextId++;
            // The cap counts the map entries, which each Connection removes through onGone when it
            // closes.
            if (m_connections.size() >= kMaxConnections) {
                m_shared.log.write(
                    "refused", {{"connection", id}, {"listener", "dns_tcp"}, {"reason", "connection cap"}});
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                auto connection =
                    std::make_shared<Connection>(std::move(socket), id, m_shared, m_services,
                                                 [this](uint64_t gone) { m_connections.erase(gone); });
                m_connections[id] = connection;
                connection->start();
            }
        }
        accept();
    });
}

// Strong references are collected first because close() calls onGone, which erases from
// m_connections and would invalidate the loop. The final clear drops entries whose Connection had
// already expired.
void RelayDnsTcp::stop() {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [id, weak] : m_connections)
        if (auto c = weak.lock()) open.push_back(c);
    for (auto& c : open) c->close("relay stopped");
    m_connections.clear();
}

}  // namespace hxrelay
