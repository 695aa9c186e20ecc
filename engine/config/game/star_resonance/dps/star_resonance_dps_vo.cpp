/*
 * Runs the loopback side of the damage meter: it listens on a system-chosen loopback port, accepts
 * up to kMaxConnections mirror connections and keeps one read pending per connection. Each
 * completed read is appended to its buffer and handed to consumeRead with the connection's
 * SocketInfo. The verdict either re-arms the read with a fresh buffer or closes the connection.
 * m_sockets is the one registry of live connections: accepts insert into it, and closeConnection,
 * the idle sweep and deinitial remove from it. Handlers capture the service by shared pointer, and
 * m_stopped, set first by deinitial, keeps late completions from re-arming anything.
 */
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

// Defined here so the header needs only forward declarations of the asio types; the shared pointer
// to it is the key of a connection in m_sockets.
struct StarResonanceDpsService::Socket {
    explicit Socket(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
};

struct StarResonanceDpsService::Acceptor {
    explicit Acceptor(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

namespace {

constexpr int kAcceptRetryTicks = 100;  // about 0.1 s

// Errors meaning the process or system ran out of descriptors, buffers or memory, where an
// immediate retry would fail the same way.
bool descriptorsExhausted(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::system::errc::no_buffer_space || error == boost::system::errc::not_enough_memory;
}

}  // namespace

StarResonanceDpsService::StarResonanceDpsService() : m_magicBytes{0x06, 0x00, 0x36} {}

StarResonanceDpsService::~StarResonanceDpsService() = default;

// Only differences between two readings are used, as in the idle sweep.
uint64_t StarResonanceDpsService::nowMicros() {
    const auto since = AsioClock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

bool StarResonanceDpsService::debugEnabled() {
    auto* log = Singleton<NuvixLog>::instance();
    return log->getLevel() <= 1 && log->hasLogger();
}

// m_stopped is cleared before startAccept, which refuses to arm while it is set, and
// configAcceptor runs first because startAccept needs m_acceptor.
void StarResonanceDpsService::initial(std::shared_ptr<asio::io_context> io) {
    m_ioService = std::move(io);
    m_stopped = false;
    startDMGCheckTimer(m_ioService);
    configAcceptor();
    startAccept();
}

// 0 before configAcceptor has stored a listener and after deinitial has reset it.
uint16_t StarResonanceDpsService::getLocalPort() const {
    return m_acceptor ? m_localPort : 0;
}

// Port 0 lets the system pick a free port, read back from local_endpoint; the loopback address
// keeps other hosts out. The acceptor is stored only after every step succeeded, so a throw from
// open, bind or listen leaves m_acceptor empty.
void StarResonanceDpsService::configAcceptor() {
    auto acceptor = std::make_shared<Acceptor>(*m_ioService);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor->acceptor.open(endpoint.protocol());
    acceptor->acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor->acceptor.bind(endpoint);
    acceptor->acceptor.listen(128);
    m_localPort = acceptor->acceptor.local_endpoint().port();
    m_acceptor = std::move(acceptor);
    HXLOG_INFO("star resonnance dps service tcp listen port:%d", m_localPort);
}

// One accept is pending at a time; every onAccept path except the stop and abort ones arms the
// next. The captured shared pointer keeps the service alive until the handler runs.
void StarResonanceDpsService::startAccept() {
    if (m_stopped || !m_acceptor || !m_ioService) return;
    auto socket = std::make_shared<Socket>(*m_ioService);
    m_acceptor->acceptor.async_accept(
        socket->socket, [self = shared_from_this(), socket](const boost::system::error_code& error) {
            self->onAccept(socket, error);
        });
}

void StarResonanceDpsService::onAccept(const SocketPtr& socket, const boost::system::error_code& error) {
    // operation_aborted comes from closing the acceptor, so the accept chain ends here.
    if (m_stopped || error == asio::error::operation_aborted) return;
    boost::system::error_code ignored;
    if (error) {
        socket->socket.close(ignored);
        HXLOG_ERROR("StarResonanceDpsService accept error:%s", error.message().c_str());
        // One failed accept must not end the service: try again, after a pause
        // when descriptors ran out, so that the loop does not spin.
        if (descriptorsExhausted(error)) {
            retryAcceptLater();
        } else {
            startAccept();
        }
        return;
    }
    // At the cap the new peer is closed at once, but accepting goes on so a later free slot can be
    // used.
    if (m_sockets.size() >= kMaxConnections) {
        socket->socket.close(ignored);
        HXLOG_WARN("StarResonanceDpsService too many sessions:%zu, new session closed", m_sockets.size());
        startAccept();
        return;
    }
    try {
        // remote_endpoint throws when the peer is already gone; the catch undoes the map insert so
        // no entry is left without a pending read.
        const tcp::endpoint remote = socket->socket.remote_endpoint();
        SocketInfo info;
        info.lastActiveTime = nowMicros();
        m_sockets[socket] = std::move(info);
        HXLOG_INFO("create star resonnance dps tcp session success, remote addr:%s, port:%d",
                   remote.address().to_string().c_str(), remote.port());
        // An empty BufferPtr makes postAsyncReadMsg allocate a fresh frame buffer.
        postAsyncReadMsg(BufferPtr(), socket);
    } catch (const std::exception& e) {
        m_sockets.erase(socket);
        socket->socket.close(ignored);
        HXLOG_INFO("create star resonnance dps tcp session failed, message:%s", e.what());
    }
    startAccept();
}

// The timer is created once and reused. The weak pointer lets the service be destroyed while a
// retry waits; the retry then does nothing.
void StarResonanceDpsService::retryAcceptLater() {
    if (!m_ioService) return;
    if (!m_acceptRetryTimer) m_acceptRetryTimer = std::make_shared<AsioTimer>(*m_ioService);
    std::weak_ptr<StarResonanceDpsService> weak = weak_from_this();
    m_acceptRetryTimer->async_wait_times(TimeType(kAcceptRetryTicks), [weak] {
        if (auto self = weak.lock()) self->startAccept();
    });
}

void StarResonanceDpsService::postAsyncReadMsg(BufferPtr buffer, const SocketPtr& socket) {
    // Each read owns its buffer; the lambda keeps it alive until the read completes.
    if (!buffer) buffer = newFrameBuffer();
    // Reads fill the free space behind the content.
    auto space = asio::buffer(buffer->data_end(), buffer->max_size() - buffer->size());
    socket->socket.async_read_some(space, [self = shared_from_this(), buffer = std::move(buffer), socket](
                                              const boost::system::error_code& error, size_t bytes) mutable {
        self->asioReadMessageCallBack(std::move(buffer), socket, error, bytes);
    });
}

void StarResonanceDpsService::asioReadMessageCallBack(BufferPtr buffer, const SocketPtr& socket,
                                                      const boost::system::error_code& error, size_t bytes) {
    if (error) {
        HXLOG_DEBUG("StarResonanceDpsService read message failed, error:%u message:%s, this:%p",
                    static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        // The peer is gone: nothing will complete its pending data.
        if (!m_stopped) closeConnection(socket);
        return;
    }
    auto it = m_sockets.find(socket);
    // The entry is missing when the idle sweep or closeConnection removed it while this read was
    // pending; returning without a new read ends this socket's chain.
    if (it == m_sockets.end()) {
        HXLOG_ERROR("Aion2DpsService socket info not found, this:%p", static_cast<void*>(this));
        return;
    }
    // Starts as kClose so an exception from set_size or consumeRead closes the connection.
    ReadVerdict verdict = ReadVerdict::kClose;
    try {
        // The read wrote behind the old content; growing the size takes those bytes in. Example:
        // 40 bytes held and 100 read give 140.
        buffer->set_size(buffer->size() + bytes);
        // The buffer moves into consumeRead and must not be used afterwards.
        verdict = consumeRead(it->second, std::move(buffer), nowMicros(), socket->socket.native_handle());
    } catch (const std::exception& e) {
        HXLOG_ERROR("StarResonanceDpsService read handling exception, err:%s", e.what());
    }
    if (verdict == ReadVerdict::kClose) {
        HXLOG_DEBUG("StarResonanceDpsService session closed, verified:%d, cache size:%zu",
                    it->second.verified ? 1 : 0, it->second.cache ? it->second.cache->size() : size_t(0));
        closeConnection(socket);
        return;
    }
    postAsyncReadMsg(BufferPtr(), socket);
}

void StarResonanceDpsService::closeConnection(const SocketPtr& socket) {
    boost::system::error_code ignored;
    socket->socket.close(ignored);
    // Erasing drops the map's reference; a pending read handler still holds the socket until it
    // completes with an error.
    m_sockets.erase(socket);
}

void StarResonanceDpsService::sweepIdleConnections(uint64_t now) {
    for (auto it = m_sockets.begin(); it != m_sockets.end();) {
        // std::min guards the unsigned subtraction when lastActiveTime is later than now, which
        // then counts as 0 idle. Example: now 20,000,000 and lastActiveTime 9,000,000 give
        // 11,000,000, which reaches kIdleMicros and closes the connection.
        if (now - std::min(now, it->second.lastActiveTime) >= kIdleMicros) {
            boost::system::error_code ignored;
            it->first->socket.close(ignored);
            it = m_sockets.erase(it);
        } else {
            ++it;
        }
    }
}

void StarResonanceDpsService::deinitial() {
    // Set first so handlers completing on the closed sockets, acceptor and timers do not re-arm;
    // failing reads then skip closeConnection, as the map is cleared here.
    m_stopped = true;
    try {
        if (m_dmgCheckTimer) {
            m_dmgCheckTimer->setStopped(true);
            m_dmgCheckTimer->cancel();
            m_dmgCheckTimer.reset();
        }
        if (m_acceptRetryTimer) {
            m_acceptRetryTimer->setStopped(true);
            m_acceptRetryTimer->cancel();
            m_acceptRetryTimer.reset();
        }
        for (auto& [socket, info] : m_sockets) {
            boost::system::error_code ignored;
            socket->socket.close(ignored);
        }
        m_sockets.clear();
        if (m_acceptor) {
            boost::system::error_code ignored;
            m_acceptor->acceptor.close(ignored);
            m_acceptor.reset();
        }
        // startAccept and retryAcceptLater do nothing once this reference is empty.
        m_ioService.reset();
    } catch (const std::exception& e) {
        HXLOG_ERROR("StarResonanceDpsService deinitial exception, err:%s", e.what());
    }
}

}  // namespace hxproxy
