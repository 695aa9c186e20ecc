/*
 * Detection-point probing built on the tunnel ICMP engine. Each reply or loss feeds the failure
 * budget, the optional uploader and the owner's per-probe callback, and the budget's verdict
 * raises an unreachable event through the detector callback.
 */
#include "engine/delay/tunnelDetectionPoint.h"

#include "engine/delay/pingTrafficDelayUploader.h"

#include "engine/delay/delayResult.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void TunnelDetectionPoint::stop() {
    // Both callbacks are cleared before halting, so a tick already due reports nothing to the
    // owner.
    m_callback = nullptr;
    m_probeCallback = nullptr;
    halt();
}

void TunnelDetectionPoint::setDetectionIp(const std::string& ip) {
    if (!m_destination) return;
    try {
        m_destination->setAddress(ip);
        // Recorded only once the destination has accepted the address; a refused address leaves
        // the old target in place.
        m_detectionIp = ip;
    } catch (const std::exception& e) {
        HXLOG_ERROR("detection point address \"%s\" refused: %s", ip.c_str(), e.what());
    }
}

void TunnelDetectionPoint::onPingResult(int delay) {
    if (!m_destination) return;
    // Only the outcome for which the budget returns true raises the event; all others return here.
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
    report(Probe::answered);
}

void TunnelDetectionPoint::onLost() {
    onPingResult(-1);
    if (auto uploader = m_delayUploader) uploader->addDelay(-1);
    // A loss on an interval that no flow carried is reported as uncarried rather than lost.
    report(lastLossCarried() ? Probe::lost : Probe::uncarried);
}

void TunnelDetectionPoint::report(Probe probe) {
    // Copied first: the owner may stop the detector from inside the call.
    if (auto callback = m_probeCallback)
        callback(std::static_pointer_cast<TunnelDetectionPoint>(shared_from_this()), probe);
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
