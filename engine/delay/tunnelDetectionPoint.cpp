#include "engine/delay/tunnelDetectionPoint.h"

#include "engine/delay/pingTrafficDelayUploader.h"

#include "engine/delay/delayResult.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void TunnelDetectionPoint::stop() {
    m_callback = nullptr;
    m_switchCallback = nullptr;
    halt();
}

void TunnelDetectionPoint::setDetectionIp(const std::string& ip) {
    if (!m_destination) return;
    try {
        m_destination->setAddress(ip);
        m_detectionIp = ip;
        m_targetSinceMs = DelaySummary::now(0).ts;
        m_consecutiveLosses = 0;
        m_uncarriedLoss = false;
        m_lastAnswered = false;
        m_firstAnswered.reset();
    } catch (const std::exception& e) {
        HXLOG_ERROR("detection point address \"%s\" refused: %s", ip.c_str(), e.what());
    }
}

void TunnelDetectionPoint::onPingResult(int delay) {
    if (!m_destination) return;
    if (!m_budget.onOutcome(delay)) return;
    // Copied first: the owner stops the detector from inside the call.
    if (auto callback = m_callback)
        callback(shared_from_this(), Event{kUnreachableCode, kUnreachableMessage});
}

void TunnelDetectionPoint::onReply(int32_t delay) {
    onPingResult(delay);
    if (auto uploader = m_delayUploader) uploader->addDelay(delay);
}

void TunnelDetectionPoint::onAnswered() {
    m_consecutiveLosses = 0;
    m_uncarriedLoss = false;
    m_lastAnswered = true;
    if (!m_firstAnswered) m_firstAnswered = true;
}

void TunnelDetectionPoint::onLost() {
    m_lastAnswered = false;
    if (!m_firstAnswered) m_firstAnswered = false;
    onPingResult(-1);
    if (auto uploader = m_delayUploader) uploader->addDelay(-1);
    if (!lastLossCarried()) m_uncarriedLoss = true;
    const uint32_t before = m_consecutiveLosses++;
    if (before + 1 >= kSwitchAfterLosses && m_switchCallback) {
        m_consecutiveLosses = 0;
        m_silenceCarried = !m_uncarriedLoss;
        m_uncarriedLoss = false;
        if (auto switchTo = m_switchCallback) switchTo(shared_from_this());
    }
}

std::string TunnelDetectionPoint::getResult() {
    DelayResult result;
    result.add("index", m_index)
        .add("area", m_area)
        .add("from", m_from)
        .add("ping_ip", getTarget())
        .add("ping_method", "icmp")
        .add("ping_dst", "detection_point")
        .statistics(m_stats.figures());
    return result.text();
}

}  // namespace hxproxy
