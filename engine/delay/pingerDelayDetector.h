// What the detectors built on an ICMP pinger share: the pinger made by init,
// the figures read from it, and the failure budget with its callback for the
// kinds that report an unreachable target.
#pragma once

#include <memory>
#include <string>

#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"

namespace hxproxy {

class Pinger;

class PingerDelayDetector : public DelayDetector, public std::enable_shared_from_this<PingerDelayDetector> {
public:
    ~PingerDelayDetector() override;

    bool isRunning() override;
    void setCallback(Callback callback) override { m_callback = std::move(callback); }
    std::string getTarget() override;
    std::string getArea() override { return {}; }
    DelaySummary getSummary() override { return m_summary; }

    // One outcome of the pinger (-1 unanswered): the failure budget's rule.
    void onPingResult(int delay);

protected:
    // Replaces the pinger (a running one is stopped); the pinger's
    // constructor throws when its socket cannot be adopted.
    void makePinger(const IoPtr& io, const std::string& target, uint32_t interval);
    // Starts the pinger reporting to onPingResult, or to nothing.
    void startPinger(bool report);
    void stopPinger(bool drop);
    DelayFigures figures();

    std::shared_ptr<Pinger> m_pinger;
    FailureBudget m_budget;
    Callback m_callback;
    DelaySummary m_summary;
};

}  // namespace hxproxy
