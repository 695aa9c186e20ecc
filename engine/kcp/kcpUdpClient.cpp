#include "engine/kcp/kcpUdpClient.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/kcp/ikcp.h"
#include "engine/kcp/ikcpProxy.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

namespace plain = kcpplain;
namespace ext = kcpext;

constexpr uint32_t kFirstTimerTicks = 2;
constexpr uint32_t kMaxDelayMs = 10;
constexpr uint32_t kFailureLogEvery = 100;
// The engines' result for a send refused by the window limit.
constexpr int kWindowFull = -2;

}  // namespace

KcpUdpClient::KcpUdpClient() = default;

// Owners close first; this only drops what is still held.
KcpUdpClient::~KcpUdpClient() {
    if (m_plain) plain::ikcp_release(m_plain);
    if (m_proxy) ext::ikcp_release_proxy(m_proxy);
}

uint32_t KcpUdpClient::kcpNow() {
    // The engine's steady clock (virtual in tests): KCP only compares
    // differences, and a wall-clock step would freeze its timers.
    const auto since = AsioClock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool KcpUdpClient::create(uint32_t conv, uint32_t gameId, KcpUdpSocketPtr socket, uint32_t mtu,
                          ReceiveCallback callback) {
    // One conversation per client: a second create would leak the engine,
    // and a closed client stays closed.
    if (hasEngine() || m_released) {
        HXLOG_ERROR("KcpUdpClient::create on a used client, conv:%u", conv);
        return false;
    }
    m_socket = std::move(socket);
    m_receiveCallback = std::move(callback);
    m_kcpVO = ConfigManagerAgg::instance()->getKcpVO(gameId);
    m_conv = conv;
    if (m_socket) {
        // The engine loop must never wait for the socket: a datagram it cannot
        // take now is dropped and retransmitted by the engine.
        boost::system::error_code ec;
        m_socket->non_blocking(true, ec);
        if (ec) HXLOG_WARN("kcp udp socket non-blocking failed, message:%s", ec.message().c_str());
    }
    mtu &= 0xFFFF;
    return m_proxyMode ? createProxy(conv, mtu) : createPlain(conv, mtu);
}

bool KcpUdpClient::createPlain(uint32_t conv, uint32_t mtu) {
    m_plain = plain::ikcp_create(conv, this);
    if (!m_plain) {
        HXLOG_ERROR("create kvp v1 failed");
        return false;
    }
    plain::ikcp_setoutput(m_plain, &KcpUdpClient::plainOutput);
    plain::ikcp_setmtu(m_plain, static_cast<int>(mtu));
    HXLOG_DEBUG("ikcp_setmtu %u", mtu);
    plain::ikcp_nodelay(m_plain, 1, 3, 1, 1);
    startTimer();
    m_closed = false;
    if (m_kcpVO) setDup(m_kcpVO->getDup());
    return true;
}

bool KcpUdpClient::createProxy(uint32_t conv, uint32_t mtu) {
    m_proxy = ext::ikcp_create_proxy(conv, this);
    if (!m_proxy) {
        HXLOG_ERROR("create kvp proxy lib failed");
        return false;
    }
    ext::ikcp_wndsize_proxy(m_proxy, 512, 1024);
    ext::ikcp_setoutput_proxy(m_proxy, &KcpUdpClient::proxyOutput);
    ext::ikcp_setmtu_proxy(m_proxy, static_cast<int>(mtu));
    HXLOG_DEBUG("ikcp_setmtu_proxy %u", mtu);
    ext::ikcp_nodelay_proxy(m_proxy, 1, 1, 2, 1);
    // The container's own lines only (mask 0: no per-stream tracing); each
    // tells of a message or stream given up.
    ext::ikcp_setlog_proxy(m_proxy, 0, 0, &KcpUdpClient::proxyLog);
    // Streams created before the first tick start from the current time.
    m_lastStreamSweep = kcpNow();
    ext::ikcp_update_proxy(m_proxy, m_lastStreamSweep);
    setReceiveRoom(mtu);
    startTimer();
    m_closed = false;
    return true;
}

void KcpUdpClient::setReceiveRoom(uint32_t mtu) {
    // A message fills at most one segment of the container's MTU; a longer
    // one from a peer with a larger MTU is still taken on a second try.
    const int64_t room = static_cast<int64_t>(mtu) - static_cast<int64_t>(ext::IKCP_OVERHEAD);
    m_receiveRoom = static_cast<uint32_t>(
        room > 0 && room <= ext::IKCP_PROXY_MAX_MESSAGE ? room : ext::IKCP_PROXY_MAX_MESSAGE);
}

void KcpUdpClient::close() {
    m_closed = true;
    m_released = true;
    if (m_timer) {
        m_timer->setStopped(true);
        try {
            m_timer->cancel();
        } catch (const std::exception& e) {
            HXLOG_ERROR("close kcp timer failed, message:%s", e.what());
        }
        m_timer.reset();
    }
    if (m_plain) {
        plain::ikcp_release(m_plain);
        m_plain = nullptr;
    }
    if (m_proxy) {
        ext::ikcp_release_proxy(m_proxy);
        m_proxy = nullptr;
    }
    m_socket.reset();
}

void KcpUdpClient::stop() {
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
}

size_t KcpUdpClient::send(const BufferPtr& buffer, uint32_t streamId) {
    if (m_closed || !hasEngine()) {
        HXLOG_DEBUG("kcp is null or closed, cannot send msg %p, %d, streamId:%d",
                    m_proxyMode ? static_cast<void*>(m_proxy) : static_cast<void*>(m_plain),
                    m_closed.load() ? 1 : 0, static_cast<int>(streamId));
        return 0;
    }
    if (!buffer) return 0;
    return m_proxyMode ? sendProxy(buffer, streamId) : sendPlain(buffer);
}

size_t KcpUdpClient::sendPlain(const BufferPtr& buffer) {
    // The duplicate count follows the game's settings at every send.
    if (m_kcpVO) setDup(m_kcpVO->getDup());
    const int result = plain::ikcp_send(m_plain, reinterpret_cast<const char*>(buffer->c_data()),
                                        static_cast<int>(buffer->size()));
    if (result < 0) {
        HXLOG_ERROR("kcp send msg failed, result:%d", result);
        return 0;
    }
    plain::ikcp_flush(m_plain);
    return buffer->size();
}

size_t KcpUdpClient::sendProxy(const BufferPtr& buffer, uint32_t streamId) {
    const int size = static_cast<int>(buffer->size());
    if (ext::ikcp_exception_proxy(m_proxy) > 0) {
        HXLOG_WARN("ikcp_exception_proxy for conv=%d, stream_id=%d, drop packet size:%d",
                   static_cast<int>(m_conv), static_cast<int>(streamId), size);
        return 0;
    }
    const char* data = reinterpret_cast<const char*>(buffer->c_data());
    // A refused stream id is bound too: the same link sends on it again.
    m_boundStreams.insert(streamId);
    int result = ext::ikcp_send_proxy(m_proxy, data, size, streamId);
    if (result < 0) {
        if (m_sendFailures++ % kFailureLogEvery == 0)
            HXLOG_WARN("ikcp_send_proxy failed for conv=%d, stream_id=%d, result:%d",
                       static_cast<int>(m_conv), static_cast<int>(streamId), result);
        // A full queue: the newest message wins over the oldest one still
        // waiting. Any other refusal (a message too long for the stream) would
        // be refused again, and dropping a queued message for it loses data.
        if (result == kWindowFull) {
            ext::ikcp_drop_queued_proxy(m_proxy, streamId);
            result = ext::ikcp_send_proxy(m_proxy, data, size, streamId);
        }
        if (result < 0)
            HXLOG_ERROR("ikcp_send_proxy failed 2nd  for conv=%d, stream_id=%d, buffer size :%d",
                        static_cast<int>(m_conv), static_cast<int>(streamId), size);
    }
    switchStreamDupOn(streamId);
    ext::ikcp_update_proxy(m_proxy, kcpNow());
    ext::ikcp_flush_proxy(m_proxy, 0);
    // A refused message is lost alone: the conversation still carries the
    // next, and its owner must not give the connection up for it.
    return buffer->size();
}

uint32_t KcpUdpClient::dupFactor() const {
    return m_kcpVO ? m_kcpVO->getDup() : 0;
}

void KcpUdpClient::switchStreamDupOn(uint32_t streamId) {
    if (streamId == 0) return;
    const uint32_t factor = dupFactor();
    if (factor < 2) return;
    if (m_dupMarks.count(streamId)) return;
    if (!ext::ikcp_find_stream_proxy(m_proxy, streamId)) return;  // refused stream: nothing to switch
    ext::ikcp_setdup_proxy(m_proxy, static_cast<uint8_t>(std::min<uint32_t>(factor, 0xFF)), streamId);
    m_dupMarks.emplace(streamId, true);
}

void KcpUdpClient::input(const BufferPtr& buffer) {
    if (m_closed || !hasEngine() || !buffer) return;
    // The callback may close or drop this client; it stays alive to the end.
    const auto self = weak_from_this().lock();
    if (m_proxyMode)
        inputProxy(buffer);
    else
        inputPlain(buffer);
}

void KcpUdpClient::inputPlain(const BufferPtr& buffer) {
    plain::ikcp_input(m_plain, reinterpret_cast<const char*>(buffer->c_data()),
                      static_cast<long>(buffer->size()));
    while (m_plain && !m_closed) {
        const int size = plain::ikcp_peeksize(m_plain);
        if (size < 0) break;
        BufferPtr message = newBuffer(static_cast<uint32_t>(size));
        const int n = plain::ikcp_recv(m_plain, reinterpret_cast<char*>(message->data()),
                                       static_cast<int>(message->max_size()));
        if (n < 0) break;
        if (n == 0) continue;  // an empty message: nothing to hand over
        message->set_size(static_cast<size_t>(n));
        m_receiveCallback(std::move(message));
    }
}

void KcpUdpClient::inputProxy(const BufferPtr& buffer) {
    const int result = ext::ikcp_input_proxy(m_proxy, reinterpret_cast<const char*>(buffer->c_data()),
                                             static_cast<long>(buffer->size()));
    if (result < 0) HXLOG_ERROR("ikcp_input_proxy failed, result:%d", result);
    while (m_proxy && !m_closed) {
        BufferPtr message = newBuffer(m_receiveRoom);
        int n = ext::ikcp_recv_proxy(m_proxy, reinterpret_cast<char*>(message->data()),
                                     static_cast<int>(message->max_size()), 0);
        if (n == ext::IKCP_PROXY_BUFFER_TOO_SMALL) {
            message = newBuffer(static_cast<uint32_t>(ext::IKCP_PROXY_MAX_MESSAGE));
            n = ext::ikcp_recv_proxy(m_proxy, reinterpret_cast<char*>(message->data()),
                                     static_cast<int>(message->max_size()), 0);
        }
        if (n < 0) break;
        if (n == 0) continue;
        message->set_size(static_cast<size_t>(n));
        m_receiveCallback(std::move(message));
    }
}

void KcpUdpClient::setDup(uint32_t level) {
    if (m_proxyMode || !m_plain) return;
    const uint32_t low = level & 0xFF;
    plain::ikcp_setdup(m_plain, static_cast<int>(std::clamp<uint32_t>(low, 1, plain::IKCP_DUP_MAX)));
}

uint32_t KcpUdpClient::getDup() {
    if (m_plain) return m_plain->dup;
    if (m_proxy) return m_proxy->dup;
    return 0;
}

void KcpUdpClient::resetMtu(uint32_t mtu) {
    mtu &= 0xFFFF;
    if (!hasEngine()) return;
    HXLOG_DEBUG("KcpUdpClient::resetMtu ikcp_setmtu %u", mtu);
    if (m_plain) {
        plain::ikcp_setmtu(m_plain, static_cast<int>(mtu));
    } else {
        ext::ikcp_setmtu_proxy(m_proxy, static_cast<int>(mtu));
        setReceiveRoom(mtu);
    }
}

void KcpUdpClient::releaseStream(uint32_t streamId) {
    if (!m_proxyMode || !m_proxy) return;
    const uint32_t id = streamId & 0xFFFF;
    ext::ikcp_release_stream_proxy(m_proxy, id);
    // A later stream with the same id is a new stream.
    if (id == 0) {
        m_dupMarks.clear();
        m_boundStreams.clear();
    } else {
        m_dupMarks.erase(id);
        m_boundStreams.erase(id);
    }
}

bool KcpUdpClient::hasStream(uint32_t streamId) const {
    return m_proxy && ext::ikcp_find_stream_proxy(m_proxy, streamId) != nullptr;
}

bool KcpUdpClient::isBound(uint32_t streamId, void* user) {
    return static_cast<KcpUdpClient*>(user)->m_boundStreams.count(streamId) != 0;
}

void KcpUdpClient::expireUnboundStreams(uint32_t now) {
    constexpr int32_t kSweepEveryMs = 1000;
    if (static_cast<int32_t>(now - m_lastStreamSweep) < kSweepEveryMs) return;
    m_lastStreamSweep = now;
    const int expired =
        ext::ikcp_timeout_proxy(m_proxy, kUnboundStreamTimeoutMs, &KcpUdpClient::isBound, this);
    if (expired > 0) HXLOG_DEBUG("kcp conv:%u, %d streams without a link expired", m_conv, expired);
}

void KcpUdpClient::logInfo(const char* line) {
    HXLOG_INFO("ikcp_info:%s", line);
}

void KcpUdpClient::proxyLog(const char* line, uint16_t, void* user) {
    HXLOG_WARN("kcp proxy conv:%u, %s", static_cast<KcpUdpClient*>(user)->m_conv, line);
}

// --- timer -----------------------------------------------------------------

void KcpUdpClient::startTimer() {
    if (!m_socket) {
        HXLOG_ERROR("udp socket is nullptr, start kcp timer failed.");
        return;
    }
    auto& io = static_cast<boost::asio::io_context&>(
        boost::asio::query(m_socket->get_executor(), boost::asio::execution::context));
    m_timer = std::make_shared<AsioTimer>(io);
    auto self = shared_from_this();
    m_timer->async_wait_times(TimeType(kFirstTimerTicks), [self] { self->onTimer(); });
}

void KcpUdpClient::armTimer(uint32_t delayMs) {
    if (!m_timer) return;
    // Milliseconds in units of 1/1024 s.
    const uint32_t ticks = delayMs + 3 * delayMs / 128;
    auto self = shared_from_this();
    m_timer->async_wait_times(TimeType(ticks), [self] { self->onTimer(); });
}

void KcpUdpClient::onTimer() {
    // A wait that completed before close still runs; it finds nothing to do.
    if (m_closed || !hasEngine()) return;
    const uint32_t now = kcpNow();
    uint32_t delay = 0;
    if (m_plain) {
        plain::ikcp_update(m_plain, now);
        delay = plain::ikcp_check(m_plain, now) - now;
    } else {
        ext::ikcp_update_proxy(m_proxy, now);
        expireUnboundStreams(now);
    }
    if (delay < 1 || delay > kMaxDelayMs) delay = 1;
    armTimer(delay);
}

// --- socket output ---------------------------------------------------------

int KcpUdpClient::plainOutput(const char* data, int len, kcpplain::IKCPCB*, void* user) {
    return static_cast<KcpUdpClient*>(user)->sendUdp(data, len);
}

int KcpUdpClient::proxyOutput(const char* data, int len, uint32_t, void* user) {
    return static_cast<KcpUdpClient*>(user)->sendUdp(data, len);
}

int KcpUdpClient::sendUdp(const char* data, int len) {
    if (!m_socket || len <= 0) return -1;
    boost::system::error_code ec;
    const size_t sent = m_socket->send(boost::asio::buffer(data, static_cast<size_t>(len)), 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        ++m_droppedDatagrams;
        return -1;
    }
    if (ec) {
        HXLOG_ERROR("kcp send udp msg failed, message:%s", ec.message().c_str());
        return -1;
    }
    return static_cast<int>(sent);
}

}  // namespace hxproxy
