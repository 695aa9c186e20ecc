// Delay to an area's detection point through the area's tunnel: ICMP echoes
// carrying their send time. Four unanswered probes in a row ask the owner to
// move the detector to another detection point; ten before any answer
// report the point unreachable.
#pragma once

#include <functional>
#include <memory>

#include "engine/delay/tunnelIcmpDetector.h"

namespace hxproxy {

class PingTrafficDelayUploader;

class TunnelDetectionPoint : public TunnelIcmpDetector {
public:
    using SwitchCallback = std::function<void(std::shared_ptr<DelayDetector>)>;
    static constexpr uint32_t kSwitchAfterLosses = 4;

    explicit TunnelDetectionPoint(std::shared_ptr<EndPointAdapter> destination)
        : TunnelIcmpDetector(std::move(destination)) {}

    void stop() override;
    void setCallback(Callback callback) override { m_callback = std::move(callback); }
    std::string getResult() override;

    // Later probes go to this address; the figures carry on.
    void setDetectionIp(const std::string& ip);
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
    void onAnswered() override { m_consecutiveLosses = 0; }
    // Losses on the lost login's flow say nothing of the point.
    void onRejoined() override { m_consecutiveLosses = 0; }

private:
    std::string m_detectionIp;
    SwitchCallback m_switchCallback;
    uint32_t m_consecutiveLosses = 0;
    FailureBudget m_budget;
    Callback m_callback;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
};

}  // namespace hxproxy
