#pragma once

// The Delta Force detector of a game: recognises a game server's flow by its
// first payload and reports it, and reports the game's close to each session
// it is attached to, once.

#include <cstdint>
#include <memory>

#include <rapidjson/fwd.h>

#include "engine/common/buffer.h"

namespace hxproxy {

class DeltaForceRuleVO;
class EndPointAdapter;

class DeltaForceDetectionVO {
public:
    explicit DeltaForceDetectionVO(uint32_t gameId);
    ~DeltaForceDetectionVO();

    // False when the game has no usable "DeltaForceDetection" section.
    bool parse(const rapidjson::Value& root);

    uint32_t getGameId() const { return m_gameId; }
    std::shared_ptr<DeltaForceRuleVO> getRule() const { return m_rule; }

    // A new flow's first payload and destination: true (after reporting the
    // server) when the flow is the game's.
    bool isGameData(const BufferPtr& payload, const std::shared_ptr<EndPointAdapter>& endpoint);
    void uploadGameInfo(const std::shared_ptr<EndPointAdapter>& endpoint);
    // True (after reporting the close) when the game closed; `payload` is a
    // received packet, empty for an idle check.
    bool isGameClose(const BufferPtr& payload);
    void uploadGameCloseInfo();
    // Every session the detector is attached to reports its traffic's tick.
    void updateCloseInfo(uint64_t now);

private:
    uint32_t m_gameId;
    std::shared_ptr<DeltaForceRuleVO> m_rule;
};

}  // namespace hxproxy
