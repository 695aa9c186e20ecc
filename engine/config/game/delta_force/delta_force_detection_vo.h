#pragma once

// The Delta Force traffic detector of a game: its configuration section and
// the close tracking its sessions feed. The packet rules that recognise the
// game's flows and its close packet are added with the game traffic
// detection; until then a close is the idle interval given by hand.

#include <atomic>
#include <cstdint>

#include <rapidjson/fwd.h>

#include "engine/common/buffer.h"

namespace hxproxy {

class DeltaForceDetectionVO {
public:
    explicit DeltaForceDetectionVO(uint32_t gameId) : m_gameId(gameId) {}

    // False when the game has no "DeltaForceDetection" section.
    bool parse(const rapidjson::Value& root);

    uint32_t getGameId() const { return m_gameId; }

    // Every session the detector is attached to reports its traffic's tick.
    void updateCloseInfo(uint64_t now) { m_tickTockCounts.store(now); }
    // True when the game closed (more than the idle interval without
    // traffic); the detector then reports the close itself. `buffer` is a
    // received packet, empty for a time-out check.
    bool checkGameClose(const BufferPtr& buffer);
    // Seconds without traffic after which the game counts as closed; 0 (the
    // default) never closes.
    void setCloseInterval(uint32_t seconds) { m_interval.store(seconds); }

private:
    void uploadGameCloseInfo();

    uint32_t m_gameId;
    std::atomic<uint32_t> m_interval{0};
    std::atomic<uint64_t> m_tickTockCounts{0};
};

}  // namespace hxproxy
