#pragma once

// The Valorant detector of a game: recognises the packet the Riot game
// detection sends as its probe (detect packets) and the game's own traffic,
// routes a game flow to the path with the smallest recorded delay, and
// reports "VALORANT_DETECTION_INFO". One lock guards the detector, never
// held while it calls the delay detection or uploads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;
class ValorantRuleVO;

class ValorantDetectionVO {
public:
    static constexpr uint32_t kDetectionWaitMs = 60000;

    explicit ValorantDetectionVO(uint32_t gameId);
    ~ValorantDetectionVO();

    bool parse(const rapidjson::Value& root);
    // The area of a detect packet (kept as the area's probe), or empty.
    std::string isAreaData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    // The type tag a game flow is to carry, or empty.
    std::string isGameData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    // The game-packet rule's answer alone.
    std::string getGameTrueType(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    void setAreaDelayInfo(const std::string& divertType, const std::string& trueType, uint32_t delay);
    bool isTargetArea(const std::string& area) const;
    std::string getAreaMinGameDelayServer(const std::string& area) const;
    std::string getRuleMatchResult(uint32_t delay, const std::string& trueType,
                                   const std::string& divertType);

    uint32_t getGameId() const { return m_gameId; }
    std::string getMainArea() const;
    bool isSingleArea() const;
    bool isGameDetectionEnabled() const;
    std::shared_ptr<ValorantRuleVO> getRule(int32_t type) const;

private:
    struct DelayEntry {
        std::string divertType;
        uint32_t delay;
    };
    struct DetectPacket {
        std::shared_ptr<EndPointAdapter> endpoint;
        BufferPtr payload;
    };
    void readMainArea(const rapidjson::Value& root);
    void parseAreaMinGameDelayServer(const rapidjson::Value& root);
    static std::string getMinDelayGameServer(const rapidjson::Value& links);
    void upload(const std::string& text) const;

    std::map<int32_t, std::shared_ptr<ValorantRuleVO>> m_rules;
    std::map<std::string, std::vector<DelayEntry>> m_delayInfo;
    std::string m_currentArea;
    uint32_t m_gameId;
    std::map<std::string, DetectPacket> m_detectPackets;
    bool m_enableGameDetection = true;
    bool m_enableDnat = false;
    std::map<std::string, std::string> m_areaMinGameServers;
    bool m_singleArea = true;
    std::string m_gameArea;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
