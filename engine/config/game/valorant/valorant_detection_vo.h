#pragma once

// The Valorant traffic detector of a game: its configuration section. The
// packet rules that use it are added with the game traffic detection.

#include <cstdint>

#include <rapidjson/fwd.h>

namespace hxproxy {

class ValorantDetectionVO {
public:
    explicit ValorantDetectionVO(uint32_t gameId) : m_gameId(gameId) {}

    // False when the game has no "valorantDetection" section.
    bool parse(const rapidjson::Value& root);

    uint32_t getGameId() const { return m_gameId; }

private:
    uint32_t m_gameId;
};

}  // namespace hxproxy
