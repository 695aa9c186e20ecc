// The game-delay uploader's least form: the detectors whose delays report
// the game's delay hand it every sample; it keeps the last 100 and the lost
// marks among them. The upload itself comes with the game-delay reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace hxproxy {

class PingTrafficDelayUploader {
public:
    static constexpr size_t kWindow = 100;

    virtual ~PingTrafficDelayUploader() = default;

    // One sample in ms, -1 for a lost probe.
    virtual void addDelay(int32_t delay);

    const std::deque<int32_t>& getDelays() const { return m_delays; }
    uint32_t getLostCount() const { return m_lostCount; }

private:
    std::deque<int32_t> m_delays;
    uint32_t m_lostCount = 0;
};

}  // namespace hxproxy
