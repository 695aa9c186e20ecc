// Delay to an area's detection point through the area's tunnel: ICMP echoes
// carrying their send time. Four unanswered probes in a row ask the owner to
// move the detector to another detection point; ten before any answer
// report the point unreachable.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/delay/tunnelIcmpDetector.h"

namespace hxproxy {

class PingTrafficDelayUploader;

class TunnelDetectionPoint : public TunnelIcmpDetector {
public:
    using SwitchCallback = std::function<void(std::shared_ptr<DelayDetector>)>;
    static constexpr uint32_t kSwitchAfterLosses = 4;

    explicit TunnelDetectionPoint(std::shared_ptr<EndPointAdapter> destination)
        : TunnelIcmpDetector(std::move(destination)), m_targetSinceMs(DelaySummary::now(0).ts) {}

    void stop() override;
    void setCallback(Callback callback) override { m_callback = std::move(callback); }
    std::string getResult() override;

    // Later probes go to this address; the figures carry on, and its
    // losses in a row count from none: those counted were another ip's.
    void setDetectionIp(const std::string& ip);
    // Wall-clock milliseconds since which it probes its current address.
    uint64_t targetSinceMs() const { return m_targetSinceMs; }
    // Whether a flow carried every probe of the silence that asked for the
    // last switch: a probe no flow took says nothing of the point.
    bool silenceCarried() const { return m_silenceCarried; }
    // Whether the last probe settled since the current address was set was
    // answered (false before any).
    bool lastProbeAnswered() const { return m_lastAnswered; }
    // Whether the first probe to the current address was answered; nothing
    // until it is settled.
    std::optional<bool> firstProbeAnswered() const { return m_firstAnswered; }
    void setSwitchCallback(SwitchCallback callback) { m_switchCallback = std::move(callback); }
    // Stands in for a game server without a detection target: every probe
    // outcome is fed to it, a lost one as -1.
    void setDelayUploader(std::shared_ptr<PingTrafficDelayUploader> uploader) {
        m_delayUploader = std::move(uploader);
    }
    std::shared_ptr<PingTrafficDelayUploader> getDelayUploader() const { return m_delayUploader; }

    void onPingResult(int delay);

protected:
    void onReply(int32_t delay) override;
    void onLost() override;
    void onAnswered() override;

private:
    std::string m_detectionIp;
    uint64_t m_targetSinceMs;
    SwitchCallback m_switchCallback;
    uint32_t m_consecutiveLosses = 0;
    bool m_uncarriedLoss = false;  // among the consecutive losses
    bool m_silenceCarried = true;
    bool m_lastAnswered = false;
    std::optional<bool> m_firstAnswered;
    FailureBudget m_budget;
    Callback m_callback;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
};

}  // namespace hxproxy
