#pragma once

// The League of Legends detector of a game: names the game area of a flow's
// payload, starts the delay detection's Riot game measurement for a newly
// seen area, and reports the measured delays as "LOL_DETECTION_INFO".
// The measurements arrive on the delay detection's thread: one lock guards
// the detector, never held while it calls the manager or uploads.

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
class LOLRuleVO;

class LOLDetectionVO : public std::enable_shared_from_this<LOLDetectionVO> {
public:
    static constexpr uint32_t kProbeCount = 10;

    explicit LOLDetectionVO(uint32_t gameId);
    ~LOLDetectionVO();

    // The game's configuration document; false without a usable "LOLDetection".
    bool parse(const rapidjson::Value& root);
    // The type tag the flow is to carry; empty when the detector has nothing
    // to say about it.
    std::string isGameData(BufferPtr payload, std::shared_ptr<EndPointAdapter> endpoint);
    // A delay measured for the game's area (trueType) on a path (divertType:
    // "local" or the area); -1 (as unsigned) is a lost measurement.
    void setAreaDelayInfo(const std::string& divertType, const std::string& trueType, uint32_t delay);
    std::string getRuleMatchResult(uint32_t delay, const std::string& trueType,
                                   const std::string& divertType);
    // The path with the smallest delay measured for the area.
    std::string getGameArea(const std::string& trueType);

    uint32_t getGameId() const { return m_gameId; }
    bool isGameDetectionEnabled() const;
    bool isGameLocalEnabled() const;
    std::shared_ptr<LOLRuleVO> getRule() const;

private:
    struct DelayEntry {
        std::string divertType;
        int32_t delay;
    };
    void report(int32_t delay, const std::string& trueType, const std::string& divertType,
                const std::string& divertArgument);

    std::shared_ptr<LOLRuleVO> m_rule;
    std::map<std::string, std::vector<DelayEntry>> m_delayInfo;
    std::string m_currentArea;
    uint32_t m_gameId;
    bool m_enableGameDetection = true;
    bool m_enableGameLocal = false;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
