/*
 * Measures UDP round-trip delay to a game server outside the tunnel. start opens a connected
 * socket, sends the first probe and starts the receive loop. Each timer tick then settles the
 * interval's probe and sends the next. sendProbe records the send time and clears the reply flag
 * that onReceive sets, so onTimer counts a loss only for an interval in which no datagram came
 * back. A counted run reports once through the delay callback, either at its last tick or, on a
 * failed start, from a posted call; stop sets the flag that silences any tick or posted report
 * still queued.
 */
#include "engine/delay/riotGameDirectDetector.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/delay/delayClock.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/delay/riotGameDetector.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/log/singleton.h"
#include "engine/ping/pingOutput.h"
#include "engine/ping/probeClock.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

struct RiotGameDirectDetector::Impl {
    explicit Impl(asio::io_context& io) : socket(io) {}
    udp::socket socket;
};

RiotGameDirectDetector::RiotGameDirectDetector(boost::shared_ptr<asio::io_context> io,
                                               const std::string& area,
                                               std::shared_ptr<EndPointAdapter> gameServer, BufferPtr probe,
                                               uint32_t interval, uint32_t totalCount)
    : m_impl(std::make_unique<Impl>(*io)),
      m_area(area),
      m_gameServer(std::move(gameServer)),
      m_probe(std::move(probe)),
      m_receiveBuffer(newBuffer(kReceiveCapacity)),
      m_interval(interval),
      m_totalCount(totalCount),
      m_timer(std::make_shared<AsioTimer>(*io)) {}

RiotGameDirectDetector::~RiotGameDirectDetector() {
    m_timer->cancel();
    boost::system::error_code ec;
    m_impl->socket.close(ec);
}

void RiotGameDirectDetector::start() {
    try {
        auto& socket = m_impl->socket;
        socket.open(udp::v4());
        hxplatform::netif::bindToUplink(socket.native_handle());
        socket.bind(udp::endpoint(udp::v4(), 0));
        // Connecting lets send and async_receive work without naming an endpoint, and the socket
        // then delivers only datagrams from the game server.
        socket.connect(m_gameServer->toUdpEndpoint());
        sendProbe();
        receive();
    } catch (const std::exception& e) {
        HXLOG_ERROR("Riot game direct detection start error:%s", e.what());
        failRun();
    }
}

void RiotGameDirectDetector::failRun() {
    // Nothing will be measured: its uploader must not be chosen, and a
    // counted run still ends, after its starter has started the other path.
    m_delayUploader.reset();
    // An uncounted run (totalCount 0) has no report to give.
    if (m_totalCount == 0) return;
    // The captured pointer keeps the detector alive until the posted call runs, and the count it
    // reports is read then, which is zero after a failed start.
    boost::asio::post(m_impl->socket.get_executor(), [self = shared_from_this()] {
        if (self->m_stopped) return;
        if (auto done = self->m_delayCallback) done(self->m_tickCount, kNoAnswer);
    });
}

void RiotGameDirectDetector::sendProbe() {
    if (!m_probe) return;
    // A probe that cannot leave counts as sent and lost, and the interval
    // goes on: on the connected socket a port-unreachable answer to one
    // probe fails the send of a later one, and a counted run must still
    // reach its last tick.
    m_stats.countSent();
    m_replyReceived = false;
    m_sendTime = delayClock::steadyMs();
    // The timer is armed before the send, so a send that throws still gets its tick and the
    // interval settles as lost.
    startTimer();
    try {
        m_impl->socket.send(asio::buffer(m_probe->c_data(), m_probe->size()));
    } catch (const std::exception& e) {
        HXLOG_ERROR("roit game send data error:%s", e.what());
    }
}

void RiotGameDirectDetector::startTimer() {
    auto self = shared_from_this();
    // The handler holds a shared pointer, so the detector outlives a pending tick; a cancelled
    // wait arrives here with an error.
    m_timer->async_wait(proxyPing::ticksOfMs(m_interval), [self](const boost::system::error_code& ec) {
        self->onTimer(bool(ec), ec.message());
    });
}

void RiotGameDirectDetector::onTimer(bool failed, const std::string& message) {
    // A failed or cancelled wait ends the ticking, because nothing re-arms the timer after it.
    if (failed) {
        HXLOG_ERROR("valorant direct detection timer error,%s", message.c_str());
        return;
    }
    // A tick already due when the detector stopped: it would arm the next.
    if (m_stopped) return;
    if (!m_replyReceived) m_stats.countLost();
    // With totalCount 3, start sends probe 1, and ticks 1 and 2 each settle their probe and send
    // the next. Tick 3 settles probe 3 and reports a count of 3 without sending, so the count
    // equals the probes sent.
    if (m_totalCount != 0) {
        ++m_tickCount;
        HXLOG_DEBUG("Riot game direct detection send count:%d, total count:%d", int(m_tickCount),
                    int(m_totalCount));
        if (m_tickCount == m_totalCount) {
            // Copied first: the owner ends the detector from inside the call.
            if (auto done = m_delayCallback) done(m_totalCount, uint32_t(m_stats.avgDelay()));
            return;
        }
    }
    sendProbe();
}

void RiotGameDirectDetector::receive() {
    auto self = shared_from_this();
    m_receiveBuffer->init_headroom(m_receiveBuffer->headroom());
    // The content and length of what arrives are never examined: any datagram counts as the reply.
    m_impl->socket.async_receive(asio::buffer(m_receiveBuffer->data(), m_receiveBuffer->max_size()),
                                 [self](const boost::system::error_code& ec, size_t length) {
                                     self->onReceive(bool(ec), ec.message(), length);
                                 });
}

void RiotGameDirectDetector::onReceive(bool failed, const std::string& message, size_t) {
    // An error, including the abort when stop closes the socket, ends the receive loop, since
    // receive is called again only after a success.
    if (failed) {
        HXLOG_ERROR("riot game direct detection recv data error,%s", message.c_str());
        return;
    }
    m_replyReceived = true;
    // Every datagram in one interval is timed from the same send, so a second reply records a
    // second, longer delay.
    const int32_t delay = int32_t(uint32_t(uint64_t(delayClock::steadyMs() - m_sendTime)));
    m_stats.record(delay);
    PingOutputRecord record;
    PingOutputRecord::copyField(record.type, "game_server_local");
    PingOutputRecord::copyField(record.ip, m_gameServer->getAddressString());
    PingOutputRecord::copyField(record.protocol, "udp");
    PingOutputRecord::copyField(record.area, "local");
    PingOutputRecord::copyField(record.from, "direct");
    record.timestamp = uint64_t(delayClock::stampMs());
    record.delay = delay;
    Singleton<PingOutput>::instance()->output(record);
    if (m_delayUploader) m_delayUploader->addDelay(delay);
    receive();
}

void RiotGameDirectDetector::stop() {
    // Set before closing, so a tick or a posted report that is already queued does nothing.
    m_stopped = true;
    m_timer->cancel();
    boost::system::error_code ec;
    m_impl->socket.close(ec);
}

std::string RiotGameDirectDetector::getResult() {
    // The result shares its layout with the tunnel Riot detector through riotResult.
    return riotResult(m_index, "local", "direct", *m_gameServer, m_stats);
}

}  // namespace hxproxy
