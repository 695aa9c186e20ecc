/*
 * Serves one accepted Unix socket connection on an asio io_context. It reads frames, decodes each
 * request, checks it against the exported interface and hands it to the exported object along with
 * a reply callback. Replies wait in a queue and are written one at a time. resume and invalidate
 * only post work, so all state is touched from the io_context. finish ends the connection once: it
 * stops reading, lets queued writes drain before the socket closes, and runs the invalidation
 * handler.
 */
#include "platform/xpc/xpcConnection.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "platform/xpc/xpcListener.h"

namespace hxplatform::xpc {

namespace asio = boost::asio;

struct Connection::Impl {
    Impl(asio::io_context& io, int fd, size_t maxMessage) : io(io), socket(io), decoder(maxMessage) {
        // The socket takes ownership of fd and closes it with itself.
        socket.assign(asio::local::stream_protocol(), fd);
    }
    asio::io_context& io;
    asio::local::stream_protocol::socket socket;
    FrameDecoder decoder;
    std::array<char, 16384> readBuffer{};
    std::deque<std::string> writes;
    bool writing = false;
};

std::shared_ptr<Connection> Connection::adopt(asio::io_context& io, int fd, const PeerCredentials& peer,
                                              size_t maxMessage) {
    // The constructor is private, so a Connection exists only through this shared_ptr, which the
    // shared_from_this captures below need.
    return std::shared_ptr<Connection>(new Connection(std::make_unique<Impl>(io, fd, maxMessage), peer));
}

Connection::Connection(std::unique_ptr<Impl> impl, PeerCredentials peer)
    : m_impl(std::move(impl)), m_peer(std::move(peer)) {}

Connection::~Connection() = default;

void Connection::setExportedInterface(std::shared_ptr<const Interface> interface) {
    m_interface = std::move(interface);
}
void Connection::setExportedObject(ExportedObject object) {
    m_object = std::move(object);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
    m_invalidation = std::move(handler);
}

std::string Connection::debugDescription() const {
    return "<connection pid=" + std::to_string(m_peer.pid) + " uid=" + std::to_string(m_peer.uid) +
           " gid=" + std::to_string(m_peer.gid) + ">";
}

void Connection::resume() {
    // The captured shared_ptr keeps the connection alive until reading starts.
    asio::post(m_impl->io, [self = shared_from_this()] { self->readMore(); });
}

void Connection::invalidate() {
    asio::post(m_impl->io, [self = shared_from_this()] { self->finish("invalidated"); });
}

void Connection::readMore() {
    if (m_finished) return;
    // Each pending read holds a shared_ptr, so the connection lives while a read is outstanding.
    m_impl->socket.async_read_some(
        asio::buffer(m_impl->readBuffer),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                // End of stream becomes "closed by peer", which finish does not log.
                self->finish(ec == asio::error::eof ? "closed by peer" : ec.message());
                return;
            }
            self->m_impl->decoder.feed(self->m_impl->readBuffer.data(), n);
            std::string body;
            for (;;) {
                auto st = self->m_impl->decoder.next(body);
                // Handles every complete frame from this read before reading again.
                if (st == FrameDecoder::Status::kNeedMore) break;
                if (st == FrameDecoder::Status::kInvalid) {
                    self->finish("bad frame length");
                    return;
                }
                self->onBody(body);
                // onBody may have ended the connection; no further frames or reads follow.
                if (self->m_finished) return;
            }
            // The next read starts only after these frames are handled, so requests are processed
            // in order.
            self->readMore();
        });
}

void Connection::onBody(const std::string& body) {
    std::string error;
    auto request = decodeRequest(body, error);
    // check answers error text, empty when the request is allowed; without an interface every
    // decoded request passes.
    if (request && m_interface) error = m_interface->check(*request);
    if (!request || !error.empty() || !m_object) {
        // A caller that breaks the protocol gets no second chance, as a
        // remote-call connection is invalidated on a malformed message.
        logLine("xpc: " + debugDescription() +
                " sent a bad request: " + (error.empty() ? "no exported object" : error));
        // An error reply is sent only when the id is known; it goes out before the close because
        // finish lets queued writes drain.
        if (request) send(encodeReply({request->id, nullptr, error.empty() ? "not served" : error}));
        finish("protocol error");
        return;
    }
    ReplyFn reply;
    if (request->wantsReply) {
        // A weak reference, so a reply callback kept by the object does not keep the connection
        // alive; a reply after it is gone is dropped.
        std::weak_ptr<Connection> weak = shared_from_this();
        asio::io_context* io = &m_impl->io;
        uint64_t id = request->id;
        reply = [weak, io, id](nlohmann::json value) {
            std::string frame = encodeReply({id, std::move(value), {}});
            // Posting makes the send run on the io_context even when the reply callback is invoked
            // elsewhere.
            asio::post(*io, [weak, frame = std::move(frame)]() mutable {
                if (auto self = weak.lock()) self->send(std::move(frame));
            });
        };
    }
    // The object gets an empty reply callback when the caller wants no answer.
    m_object(*request, std::move(reply));
}

void Connection::send(std::string frame) {
    // Once the socket is closed, frames are dropped.
    if (!m_impl->socket.is_open()) return;
    m_impl->writes.push_back(std::move(frame));
    // Keeps one write in flight; writeNext chains the rest.
    if (!m_impl->writing) writeNext();
}

void Connection::writeNext() {
    // The chain ends when the queue is empty; if finish already ran, the socket closes here.
    if (m_impl->writes.empty() || !m_impl->socket.is_open()) {
        m_impl->writing = false;
        if (m_finished) {
            boost::system::error_code ignored;
            m_impl->socket.close(ignored);
        }
        return;
    }
    m_impl->writing = true;
    asio::async_write(m_impl->socket, asio::buffer(m_impl->writes.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          // Popped only on completion, since async_write reads the front string
                          // until then.
                          self->m_impl->writes.pop_front();
                          if (ec) {
                              // On a write error the queued frames are dropped and the connection
                              // ends.
                              self->m_impl->writes.clear();
                              boost::system::error_code ignored;
                              self->m_impl->socket.close(ignored);
                              self->m_impl->writing = false;
                              self->finish(ec.message());
                              return;
                          }
                          self->writeNext();
                      });
}

void Connection::finish(const std::string& why) {
    // Runs once; later calls return here.
    if (m_finished) return;
    m_finished = true;
    boost::system::error_code ignored;
    // Replies already queued (an error answer) still go out; the write chain
    // closes the socket when it runs dry.
    m_impl->socket.shutdown(asio::socket_base::shutdown_receive, ignored);
    // With a write in flight, the write chain closes the socket instead.
    if (!m_impl->writing) m_impl->socket.close(ignored);
    // Ordinary ends are not logged.
    if (why != "closed by peer" && why != "invalidated")
        logLine("xpc: " + debugDescription() + " ended: " + why);
    // The handler is taken and the object cleared before the handler runs, so it runs once and
    // whatever the object captured is released.
    auto handler = std::move(m_invalidation);
    m_invalidation = nullptr;
    m_object = nullptr;
    if (handler) handler();
}

}  // namespace hxplatform::xpc
