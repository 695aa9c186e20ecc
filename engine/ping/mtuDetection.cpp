/*
 * Searches for the largest tunnel payload that comes back. arm's timer calls onRetry every
 * kRetryTicks, which picks a size and sends a zeroed probe through uploadUdpMessage. send reads
 * each echo's length, moves the low or high bound and probes again at once. Each probe uses one of
 * kProbes retries; when they run out, or a full-size echo arrives, report hands the best size to
 * the callback and stops the timer.
 */
#include "engine/ping/mtuDetection.h"

#include <cstring>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxproxy {

MtuDetection::MtuDetection(Callback callback)
    : InputTransportBase(std::string()), m_callback(std::move(callback)) {}

MtuDetection::~MtuDetection() {
    stopTimer();
}

void MtuDetection::init(boost::asio::io_context& io) {
    stopTimer();
    m_timer = std::make_shared<AsioTimer>(io);
}

BufferPtr MtuDetection::makeProbe() const {
    auto buffer = newBuffer(m_mtuCurrent);
    // Zero-filled: the bytes leave the machine, so they must not be old heap.
    std::memset(buffer->data_end(), 0, m_mtuCurrent);
    buffer->set_size(buffer->size() + m_mtuCurrent);
    return buffer;
}

size_t MtuDetection::uploadUdpMessage(const BufferPtr& buffer,
                                      const std::shared_ptr<EndPointAdapter>& remote) {
    // A null buffer means a fresh zeroed probe of m_mtuCurrent bytes.
    BufferPtr probe = buffer ? buffer : makeProbe();
    if (m_retryTimes > 0) {
        auto session = lockSession();
        if (!session) {
            // Nothing will ever carry a probe again.
            stopTimer();
            return 0;
        }
        // Largest size sent, capped at 0xFFFF; send ignores echoes longer than this.
        if (probe->size() > m_largestSent) m_largestSent = uint16_t(std::min<size_t>(probe->size(), 0xFFFF));
        session->sendToOutput(probe, remote);
        --m_retryTimes;
        if (m_retryTimes > 0) return 0;
    }
    // Reached when this call used the last retry, e.g. the eighth probe reports right after
    // leaving, or when none were left, in which case each call reports again.
    if (m_mtuBest >= kMinMtu) report();
    return 0;
}

size_t MtuDetection::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (!buffer) return 0;
    const size_t length = buffer->size();
    if (length == 0) return 0;
    // Only a plausible echo of one of our probes moves the search.
    if (length < kMinMtu || length > kMaxMtu || length > m_largestSent) {
        HXLOG_DEBUG("MtuDetection, ignore echo of %zu bytes", length);
        return 0;
    }
    // A full 1400-byte echo ends the search at once: retries drop to zero and the current size is
    // reported as best.
    if (length == kMaxMtu) {
        m_retryTimes = 0;
        m_mtuBest = m_mtuCurrent;
        if (m_mtuBest >= kMinMtu) report();
        return 0;
    }
    const uint16_t l = uint16_t(length);
    m_mtuCurrent = l;
    m_mtuBest = l;
    // With low 500 and high 1400, an echo of 950 raises low to 950, and the next probe, sent now,
    // is (950 + 1400) / 2 = 1175.
    if (m_mtuLow < l)
        m_mtuLow = l;
    else if (m_mtuHigh > l)
        m_mtuHigh = l;
    m_mtuCurrent = uint16_t((l + m_mtuHigh) / 2);
    uploadUdpMessage(makeProbe(), nullptr);
    return 0;
}

void MtuDetection::report() {
    if (m_callback) m_callback(uint16_t(m_mtuBest));
    stopTimer();
}

void MtuDetection::shutdown() {
    markClosed();
    stopTimer();
    m_timer.reset();
}

void MtuDetection::stopTimer() {
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
}

bool MtuDetection::timerStopped() const {
    return !m_timer || m_timer->isStopped();
}

void MtuDetection::onOutputConnected() {
    if (m_timer && !m_timer->isStopped()) arm();
}

void MtuDetection::arm() {
    auto self = shared_from_this();
    auto timer = m_timer;
    // The handler holds its own timer copy and returns when init replaced m_timer or shutdown
    // dropped it, so a stale wait never retries.
    timer->async_wait(TimeType(kRetryTicks), [self, timer](const boost::system::error_code& error) {
        if (error || self->m_timer != timer) return;
        self->onRetry();
        // report and stopTimer set the stopped flag before cancelling, which ends this re-arm
        // loop.
        if (!timer->isStopped()) self->arm();
    });
}

void MtuDetection::onRetry() {
    if (m_retryTimes == 0) return;
    // The first retry sends the initial 1400-byte size; later ones halve toward low, e.g. low 500
    // and current 1400 give 950.
    if (m_firstProbe)
        m_firstProbe = false;
    else
        m_mtuCurrent = uint16_t((m_mtuLow + m_mtuCurrent) / 2);
    uploadUdpMessage(nullptr, nullptr);
    HXLOG_DEBUG("MtuDetection, retry times:%d, m_mtuCurrent:%d, m_mtuBest:%d", m_retryTimes, m_mtuCurrent,
                m_mtuBest);
}

}  // namespace hxproxy
