// A continuously running probe of one target, as the latency detectors use
// it: one request per interval, each answered or counted as lost.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace hxproxy {

struct PingStatistics {
    uint32_t sent = 0;
    uint32_t lost = 0;
    int32_t minDelay = -1;
    int32_t maxDelay = -1;
    int32_t avgDelay = -1;
};

class Pinger {
public:
    virtual ~Pinger() = default;

    // The callback receives each probe's delay in milliseconds, -1 when lost.
    virtual void start(std::function<void(int)> callback) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    virtual std::string getProtocol() = 0;
    virtual std::string getTarget() = 0;
    virtual uint16_t getPort() = 0;
    virtual uint32_t getInterval() = 0;
    virtual bool isSendOnly() = 0;
    virtual PingStatistics getStatistics() = 0;
    // Recent reply delays, oldest first.
    virtual std::deque<int>& getDelays() = 0;
};

}  // namespace hxproxy
