#pragma once

// The identity of one accelerated game: id, chosen zone, area and client mode.

#include <cstdint>
#include <string>

#include <rapidjson/fwd.h>

namespace hxproxy {

class GameBaseE {
public:
    GameBaseE() = default;

    // False when the document does not describe a usable game.
    bool parse(const rapidjson::Value& root);

    uint32_t getGameId() const { return gameID; }
    uint32_t getZoneId() const { return zoneID; }
    std::string getZoneFlag() const { return zoneFlag; }
    std::string getGameArea() const { return gameArea; }
    uint32_t getAccMode() const { return accMode; }

private:
    uint32_t gameID = 0;
    uint32_t zoneID = 0;
    std::string zoneFlag;
    std::string gameArea;
    uint32_t accMode = 0;
};

}  // namespace hxproxy
