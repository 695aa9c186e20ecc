// Delay to an area's detection point through the area's tunnel: ICMP echoes
// carrying their send time. Each probe's fate goes to the owner, which moves
// the detector to another detection point of the area as they tell it; ten
// unanswered before any answer report the point unreachable.
#pragma once

#include <functional>
#include <memory>

#include "engine/delay/areaDetectionIps.h"
#include "engine/delay/tunnelIcmpDetector.h"

namespace hxproxy {

class PingTrafficDelayUploader;

class TunnelDetectionPoint : public TunnelIcmpDetector {
public:
    using Probe = AreaDetectionIps::Probe;
    using ProbeCallback = std::function<void(std::shared_ptr<TunnelDetectionPoint>, Probe)>;

    explicit TunnelDetectionPoint(std::shared_ptr<EndPointAdapter> destination)
        : TunnelIcmpDetector(std::move(destination)) {}

    void stop() override;
    void setCallback(Callback callback) override { m_callback = std::move(callback); }
    std::string getResult() override;

    // Later probes go to this address; the figures carry on.
    void setDetectionIp(const std::string& ip);
    // Every probe's fate, as it settles.
    void setProbeCallback(ProbeCallback callback) { m_probeCallback = std::move(callback); }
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
    void report(Probe probe);

    std::string m_detectionIp;
    ProbeCallback m_probeCallback;
    FailureBudget m_budget;
    Callback m_callback;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
};

}  // namespace hxproxy
