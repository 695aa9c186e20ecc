#include "engine/delay/riotGameDetector.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/delay/delayClock.h"
#include "engine/delay/delayResult.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/log/singleton.h"
#include "engine/ping/pingOutput.h"
#include "engine/ping/probeClock.h"
#include "engine/session/session.h"

namespace hxproxy {

std::string riotResult(uint32_t index, const std::string& area, const std::string& from,
                       EndPointAdapter& gameServer, const DelayStatistics& stats) {
    const std::string address = gameServer.getAddressString();
    DelayResult result;
    result.add("index", index)
        .add("num", 0u)
        .add("area", area)
        .add("from", from)
        .add("ping_ip", address)
        .add("game_server_ip", address)
        .add("ping_method", "udp")
        .add("ping_dst", "game_server")
        .statistics(stats.figures())
        .add("process_name", gameServer.m_processName)
        .add("protocol", gameServer.getProtocol() == 6 ? "tcp" : "udp");
    return result.text();
}

RiotGameDetector::RiotGameDetector(boost::shared_ptr<boost::asio::io_context> io, const std::string& area,
                                   std::shared_ptr<EndPointAdapter> gameServer, BufferPtr probe,
                                   uint32_t interval, uint32_t totalCount)
    : InputTransportBase("tunnel"),
      m_io(io),
      m_area(area),
      m_gameServer(std::move(gameServer)),
      m_probe(std::move(probe)),
      m_interval(interval),
      m_totalCount(totalCount),
      m_timer(std::make_shared<AsioTimer>(*io)) {}

RiotGameDetector::~RiotGameDetector() {
    m_timer->cancel();
}

size_t RiotGameDetector::uploadUdpMessage(const BufferPtr&, const std::shared_ptr<EndPointAdapter>& remote) {
    auto session = lockSession();
    if (!session) {
        endRunEarly();
        return 0;
    }
    const size_t length = m_probe ? m_probe->size() : 0;
    BufferPtr buffer = newBuffer(uint32_t(length + kProbeSpare));
    if (length) buffer->write(m_probe->c_data(), length);
    const size_t sent = session->sendToOutput(buffer, m_gameServer);
    countProbe();
    m_sendTime = delayClock::steadyMs();
    // A send that failed for good has stopped the session, and this
    // detector with it: nothing is armed again, unless its owner opens the
    // next flow.
    if (isClosed()) {
        if (m_flowCheck && !m_runEnded) startTimer();
        return sent;
    }
    startTimer();
    // The output is not connected yet: the probe goes out when it is.
    if (sent == 0) m_pending.emplace_back(std::move(buffer), remote);
    return sent;
}

void RiotGameDetector::countProbe() {
    m_replyReceived = false;
    m_stats.countSent();
    m_probeOutstanding = true;
}

void RiotGameDetector::onOutputConnected() {
    auto session = lockSession();
    if (!session) return;
    while (!m_pending.empty()) {
        auto& [buffer, remote] = m_pending.front();
        if (session->sendToOutput(buffer, remote ? remote : m_gameServer) == 0) break;
        m_pending.pop_front();
    }
}

void RiotGameDetector::startTimer() {
    auto self = shared_from_this();
    // A tick already due when its timer was replaced is not this timer's.
    m_timer->async_wait(proxyPing::ticksOfMs(m_interval),
                        [self, timer = m_timer](const boost::system::error_code& ec) {
                            if (timer == self->m_timer) self->onTimer(bool(ec), ec.message());
                        });
}

bool RiotGameDetector::rejoin() {
    if (m_runEnded) return false;
    m_timer->cancel();
    m_timer = std::make_shared<AsioTimer>(*m_io);
    m_pending.clear();
    m_closed = false;
    // The old flow will never answer it.
    if (std::exchange(m_probeOutstanding, false)) {
        if (!m_replyReceived)
            m_stats.withdrawSent();
        else if (closeInterval())
            return false;
    }
    m_replyReceived = false;
    return true;
}

bool RiotGameDetector::closeInterval() {
    if (m_totalCount == 0 || ++m_tickCount < m_totalCount) return false;
    m_runEnded = true;
    reportPosted(m_totalCount);
    return true;
}

void RiotGameDetector::onTimer(bool failed, const std::string& message) {
    if (failed) {
        HXLOG_ERROR("valorant %s detection timer error:%s", m_from.c_str(), message.c_str());
        return;
    }
    m_probeOutstanding = false;
    if (!m_replyReceived) m_stats.countLost();
    if (m_totalCount != 0) {
        ++m_tickCount;
        HXLOG_DEBUG("Riot game tunnel detection send count:%d, total count:%d", int(m_tickCount),
                    int(m_totalCount));
        if (m_tickCount == m_totalCount) {
            m_runEnded = true;
            // Copied first: the owner ends the detector from inside the call.
            if (auto done = m_delayCallback) done(m_totalCount, uint32_t(m_stats.avgDelay()));
            return;
        }
    }
    if (m_flowCheck) {
        switch (m_flowCheck()) {
            case RelayFlowTurn::reopened:
                // The new flow's first probe went out and armed the timer.
                return;
            case RelayFlowTurn::none:
                // No flow: the interval's probe goes nowhere and counts lost
                // at the next tick.
                countProbe();
                startTimer();
                return;
            case RelayFlowTurn::carrying:
                break;
        }
    }
    uploadUdpMessage({}, m_gameServer);
}

void RiotGameDetector::endRunEarly() {
    if (m_totalCount == 0 || m_runEnded) return;
    m_runEnded = true;
    HXLOG_DEBUG("Riot game tunnel detection ended early, send count:%d, total count:%d", int(m_tickCount),
                int(m_totalCount));
    reportPosted(m_tickCount);
}

void RiotGameDetector::reportPosted(uint32_t count) {
    // Posted: the session that stopped may be in the middle of its own
    // stop, the owner in the middle of a move.
    boost::asio::post(*m_io, [self = shared_from_this(), count] {
        if (auto done = self->m_delayCallback) done(count, uint32_t(self->m_stats.avgDelay()));
    });
}

size_t RiotGameDetector::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    m_replyReceived = true;
    const int32_t delay = int32_t(uint32_t(uint64_t(delayClock::steadyMs() - m_sendTime)));
    m_stats.record(delay);
    PingOutputRecord record;
    PingOutputRecord::copyField(record.type, "game_server");
    PingOutputRecord::copyField(record.ip, m_gameServer->getAddressString());
    PingOutputRecord::copyField(record.protocol, "udp");
    PingOutputRecord::copyField(record.area, m_area);
    PingOutputRecord::copyField(record.from, m_from);
    record.timestamp = uint64_t(delayClock::stampMs());
    record.delay = delay;
    Singleton<PingOutput>::instance()->output(record);
    if (m_delayUploader) m_delayUploader->addDelay(delay);
    return buffer ? buffer->size() : 0;
}

void RiotGameDetector::shutdown() {
    m_pending.clear();
    const bool wasClosed = markClosed();
    // Its owner shuts it down before closing the session, or after the
    // session stopped by itself, and wants no report.
    auto session = lockSession();
    if (wasClosed || (session && !session->isClosed())) {
        m_timer->cancel();
        m_runEnded = true;
        return;
    }
    // The flow ended by itself: the run goes on, and the owner's check at
    // the next tick opens another flow.
    if (m_flowCheck && !m_runEnded) return;
    m_timer->cancel();
    endRunEarly();
}

std::string RiotGameDetector::getResult() {
    return riotResult(m_index, m_area, m_from, *m_gameServer, m_stats);
}

}  // namespace hxproxy
