// Per-game latency detection. So far only what the engine client's start and
// stop call is here; detection itself comes with its own issue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/log/singleton.h"

namespace hxproxy {

class DelayDetectionManager : public Singleton<DelayDetectionManager> {
public:
    virtual ~DelayDetectionManager() = default;

    // False when delay detection does not apply to the document.
    bool init(const std::string& config, uint32_t gameId);
    bool isGameEnabled(uint32_t gameId) const;
    // Stops the game's detection; the final result text, empty when none.
    std::string stop(uint32_t gameId);
    // The game's custom detection settings out of a runtime operation message.
    void setGameCustomConfig(const std::string& operations);
    std::string getGameCustomConfig() const;

private:
    bool m_initialized = false;
    uint32_t m_gameId = 0;
    std::string m_customConfig;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
