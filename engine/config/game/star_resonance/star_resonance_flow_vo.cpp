/*
 * Mirrors packets to a local TCP server through an io_context loop. Session threads call sendMsg,
 * or copyForMirror then sendCopy. Each checks the atomic state, reserves the packet's bytes
 * against kMaxQueuedBytes and posts a copy to the loop. There enqueue queues it, and startWrite
 * gathers up to kMaxGather packets into one async_write per socket. A failed connect retries on
 * the reconnect timer, and a failed write reconnects, dropping what was queued. m_state is read
 * across threads, while the socket, the queue, m_linkUp and m_closed are used by the handlers the
 * loop runs. StarResonanceLoopState lets each poster check that the loop still runs before
 * posting.
 */
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"

#include <exception>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// A write gathers at most this many queued packets.
constexpr size_t kMaxGather = 64;

// Moves the state on unless the session closed the flow meanwhile.
void advance(std::atomic<StarResonanceFlowVO::State>& state, StarResonanceFlowVO::State next) {
    // compare_exchange_weak reloads current when it fails, so a kClosed stored meanwhile by
    // deinitial ends the loop instead of being overwritten.
    auto current = state.load();
    while (current != StarResonanceFlowVO::State::kClosed && !state.compare_exchange_weak(current, next)) {
    }
}

}  // namespace

// Once stop returns, no Post that saw the loop running is still posting, and later Posts see it
// stopped.
void StarResonanceLoopState::stop() {
    m_running.store(false);
    while (m_posting.load() != 0) std::this_thread::yield();
}

// The count goes up before running is read, while stop stores false before waiting on the count:
// either stop waits for this Post or this Post sees false. A null state allows the post.
StarResonanceLoopState::Post::Post(StarResonanceLoopState* state) : m_state(state), m_allowed(true) {
    if (!m_state) return;
    m_state->m_posting.fetch_add(1);
    m_allowed = m_state->m_running.load();
}

StarResonanceLoopState::Post::~Post() {
    if (m_state) m_state->m_posting.fetch_sub(1);
}

struct StarResonanceFlowVO::Socket {
    explicit Socket(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    // The packets of the write under way stay here until it completes, even
    // when the flow has moved on to another connection.
    std::vector<BufferPtr> writing;
    // Views into the buffers in writing, handed to async_write; both live on the Socket the write
    // handler captures, so they outlast the write.
    std::vector<boost::asio::const_buffer> gather;
};

StarResonanceFlowVO::StarResonanceFlowVO() = default;

StarResonanceFlowVO::~StarResonanceFlowVO() {
    // Released before the loop reference, which may be the loop's last.
    m_pending.clear();
    m_socket.reset();
    m_reconnectTimer.reset();
}

// A flow without loop state counts the loop as running.
bool StarResonanceFlowVO::loopRunning() const {
    return !m_loop || m_loop->isRunning();
}

bool StarResonanceFlowVO::isOpen() const {
    auto state = m_state.load();
    return state == State::kConnecting || state == State::kConnected;
}

bool StarResonanceFlowVO::initial(const std::string& server, uint16_t port,
                                  std::shared_ptr<boost::asio::io_context> io,
                                  std::shared_ptr<StarResonanceLoopState> loop) {
    // Refuses a missing io_context and a second call. The address is checked before anything is
    // stored, so a bad one leaves the flow unbound.
    if (!io || m_ioService) return false;
    boost::system::error_code error;
    boost::asio::ip::make_address(server, error);
    if (error) {
        HXLOG_ERROR("star_resonance connect to %s:%d failed, err:%s", server.c_str(), port,
                    error.message().c_str());
        return false;
    }
    try {
        m_ioService = std::move(io);
        m_loop = std::move(loop);
        m_server = server;
        m_port = port;
        m_reconnectTimer = std::make_shared<AsioTimer>(*m_ioService);
        // Set before the connect is posted, so a deinitial called meanwhile finds an open state
        // and posts its close behind the connect.
        m_state.store(State::kConnecting);
        StarResonanceLoopState::Post post(m_loop.get());
        if (post) {
            boost::asio::post(*m_ioService, [self = shared_from_this()] {
                self->connectToLocalServer(self->m_server, self->m_port);
            });
        }
    } catch (const std::exception& e) {
        HXLOG_ERROR("star_resonance connect to %s:%d failed, err:%s", server.c_str(), port, e.what());
        m_reconnectTimer.reset();
        m_state.store(State::kClosed);
        return false;
    }
    HXLOG_DEBUG("star_resonance connect to %s:%d, this:%p", server.c_str(), port, static_cast<void*>(this));
    return true;
}

void StarResonanceFlowVO::connectToLocalServer(std::string server, uint16_t port) {
    if (m_closed || !m_ioService) return;
    try {
        // A reconnect discards what was queued for the old connection; bytes of the write under
        // way are given back now, and that write's handler later clears them without counting them
        // again.
        dropQueue();
        if (m_socket) {
            boost::system::error_code ignored;
            // Closing the old socket fails its pending operations; their handlers see another
            // m_socket and stop.
            m_socket->socket.close(ignored);
            m_socket.reset();
        }
        // Until the new connection is up, enqueue drops what arrives and a failed write does not
        // reconnect.
        m_linkUp = false;
        // kClosed stays in place, so a reconnect racing deinitial does not reopen the flow; while
        // kConnecting, senders stop queueing.
        advance(m_state, State::kConnecting);
        auto socket = std::make_shared<Socket>(*m_ioService);
        socket->socket.open(boost::asio::ip::tcp::v4());
        // Disables Nagle's algorithm so small mirrored packets go out without delay.
        socket->socket.set_option(boost::asio::ip::tcp::no_delay(true));
        m_socket = socket;
        boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(server), port);
        socket->socket.async_connect(endpoint,
                                     [self = shared_from_this(), socket](const boost::system::error_code& e) {
                                         self->onConnect(socket, e);
                                     });
    } catch (const std::exception& e) {
        HXLOG_ERROR("star_resonance connect to local server exception, err:%s, this:%p", e.what(),
                    static_cast<void*>(this));
        m_socket.reset();
    }
}

void StarResonanceFlowVO::onConnect(const std::shared_ptr<Socket>& socket,
                                    const boost::system::error_code& error) {
    // A completion for a socket that was replaced, or one arriving after close, is stale and
    // ignored.
    if (m_closed || socket != m_socket) return;
    if (!error) {
        m_linkUp = true;
        advance(m_state, State::kConnected);
        HXLOG_DEBUG("star_resonance connect to local server %s:%d success, %p", m_server.c_str(), m_port,
                    static_cast<void*>(this));
        return;
    }
    HXLOG_DEBUG("star_resonance connect to local server failed, error code:%d, message:%s, %p", error.value(),
                error.message().c_str(), static_cast<void*>(this));
    scheduleReconnect();
    m_failedConnects.fetch_add(1);
}

void StarResonanceFlowVO::scheduleReconnect() {
    // No retry once finishClose has stopped and released the timer. The handler holds the flow
    // until it fires.
    if (!m_reconnectTimer || m_reconnectTimer->isStopped()) return;
    m_reconnectTimer->async_wait_times(TimeType(kReconnectTicks), [self = shared_from_this()] {
        self->connectToLocalServer(self->m_server, self->m_port);
    });
}

// Reserved bytes are given back by a refused post, an enqueue that drops, onWrite after the write,
// or dropQueue. compare_exchange_weak reloads queued on failure, so the limit is checked again
// against the new total. Example: with 100 bytes of room, a 200-byte packet is refused and counted
// in m_dropped.
bool StarResonanceFlowVO::reserve(size_t size) {
    // Full: the whole packet goes, before any copy is made.
    size_t queued = m_queuedBytes.load(std::memory_order_relaxed);
    do {
        if (queued + size > kMaxQueuedBytes) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_queuedBytes.compare_exchange_weak(queued, queued + size, std::memory_order_relaxed));
    return true;
}

void StarResonanceFlowVO::post(BufferPtr copy) {
    const size_t size = copy->size();
    StarResonanceLoopState::Post post(m_loop.get());
    if (!post) {
        // The loop no longer runs: the reservation is returned at once.
        m_queuedBytes.fetch_sub(size, std::memory_order_relaxed);
        return;
    }
    boost::asio::post(*m_ioService, [self = shared_from_this(), copy = std::move(copy)]() mutable {
        self->enqueue(std::move(copy));
    });
}

void StarResonanceFlowVO::sendMsg(const BufferPtr& buffer) {
    // Only a connected flow takes packets; during a reconnect they are not queued.
    if (!buffer || m_state.load() != State::kConnected) return;
    const size_t size = buffer->size();
    if (!reserve(size)) return;
    // The session goes on using its own buffer; the loop gets a copy.
    BufferPtr copy = newBuffer(static_cast<uint32_t>(size));
    copy->write(buffer->c_data(), size);
    post(std::move(copy));
}

// The budget is only read here, not reserved, so sendCopy can still refuse the copy.
BufferPtr StarResonanceFlowVO::copyForMirror(const BufferPtr& buffer) {
    if (!buffer || buffer->empty() || m_state.load() != State::kConnected) return nullptr;
    const size_t size = buffer->size();
    if (m_queuedBytes.load(std::memory_order_relaxed) + size > kMaxQueuedBytes) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    BufferPtr copy = newBuffer(static_cast<uint32_t>(size));
    copy->write(buffer->c_data(), size);
    return copy;
}

void StarResonanceFlowVO::sendCopy(BufferPtr copy, size_t accepted) {
    if (!copy || accepted == 0 || m_state.load() != State::kConnected) return;
    // Only the accepted bytes go out: a 1000-byte copy with 600 accepted is cut to 600 before the
    // reservation.
    if (accepted < copy->size()) copy->set_size(accepted);
    if (!reserve(copy->size())) return;
    post(std::move(copy));
}

void StarResonanceFlowVO::enqueue(BufferPtr copy) {
    // Packets posted before deinitial still go out: it was posted behind them.
    if (m_closed || !m_socket || !m_linkUp) {
        m_queuedBytes.fetch_sub(copy->size(), std::memory_order_relaxed);
        return;
    }
    m_pending.push_back(std::move(copy));
    // At most one async_write per socket is under way; the next one starts from onWrite.
    if (m_socket->writing.empty()) startWrite();
}

void StarResonanceFlowVO::startWrite() {
    auto socket = m_socket;
    socket->gather.clear();
    // Moves up to kMaxGather packets from the head of the queue into writing, keeping their order.
    while (!m_pending.empty() && socket->writing.size() < kMaxGather) {
        socket->writing.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
        socket->gather.emplace_back(socket->writing.back()->c_data(), socket->writing.back()->size());
    }
    if (socket->writing.empty()) return;
    boost::asio::async_write(socket->socket, socket->gather,
                             [self = shared_from_this(), socket](const boost::system::error_code& error,
                                                                 size_t) { self->onWrite(socket, error); });
}

void StarResonanceFlowVO::onWrite(const std::shared_ptr<Socket>& socket,
                                  const boost::system::error_code& error) {
    if (socket != m_socket) {
        socket->writing.clear();  // counted off when the flow left this connection
        return;
    }
    size_t written = 0;
    for (const auto& buffer : socket->writing) written += buffer->size();
    socket->writing.clear();
    // The bytes of the finished write are given back whether it succeeded or not.
    m_queuedBytes.fetch_sub(written, std::memory_order_relaxed);
    if (error) {
        HXLOG_DEBUG("star_resonance send msg failed, err:%s", error.message().c_str());
        // A closing flow finishes here; a live link reconnects, which drops the rest of the queue;
        // with the link down nothing more is done.
        if (m_closed) {
            finishClose();
        } else if (m_linkUp) {
            connectToLocalServer(m_server, m_port);
        }
        return;
    }
    if (!m_pending.empty()) {
        startWrite();
    } else if (m_closed) {
        finishClose();
    }
}

void StarResonanceFlowVO::dropQueue() {
    size_t bytes = 0;
    // Bytes in writing are counted, but the vector is kept: async_write still reads through its
    // views, and its handler clears it.
    for (const auto& buffer : m_pending) bytes += buffer->size();
    if (m_socket)
        for (const auto& buffer : m_socket->writing) bytes += buffer->size();
    m_pending.clear();
    if (bytes) m_queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void StarResonanceFlowVO::deinitial() {
    // exchange lets deinitial be called from any thread and more than once; only the first call
    // from an open state posts the close.
    auto previous = m_state.exchange(State::kClosed);
    if (previous == State::kUnbound || previous == State::kClosed) return;
    StarResonanceLoopState::Post post(m_loop.get());
    if (!post) return;
    boost::asio::post(*m_ioService, [self = shared_from_this()] { self->closeOnLoop(); });
}

void StarResonanceFlowVO::closeOnLoop() {
    if (m_closed) return;
    m_closed = true;
    // The reconnect timer serves as the drain deadline; a reconnect it was waiting for would find
    // m_closed set and return. Whichever of onWrite and the timer comes first calls finishClose.
    if (m_socket && !m_socket->writing.empty() && m_reconnectTimer) {
        // Let the queue go out first, but not wait on a stalled reader for good.
        m_reconnectTimer->cancel();
        m_reconnectTimer->async_wait_times(TimeType(kReconnectTicks),
                                           [self = shared_from_this()] { self->finishClose(); });
        return;
    }
    finishClose();
}

void StarResonanceFlowVO::finishClose() {
    // A later call, after both were released, returns at once.
    if (!m_reconnectTimer && !m_socket) return;
    dropQueue();
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->socket.close(ignored);
        m_socket.reset();
    }
    m_linkUp = false;
    if (m_reconnectTimer) {
        // Marked stopped so scheduleReconnect no longer arms it.
        m_reconnectTimer->setStopped(true);
        m_reconnectTimer->cancel();
        m_reconnectTimer.reset();
    }
    HXLOG_DEBUG("star_resonance flow vo deinitial success, %p", static_cast<void*>(this));
}

}  // namespace hxproxy
