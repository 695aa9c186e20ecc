#pragma once

// The Delta Force detector of a game: recognises a game server's flow by its
// first payload and reports it, and reports the game's close: once when the
// game falls idle, and to each flow that receives a close packet.

#include <cstdint>
#include <memory>
#include <optional>

#include <rapidjson/fwd.h>
#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class DeltaForceRuleVO;
class EndPointAdapter;

class DeltaForceDetectionVO : public std::enable_shared_from_this<DeltaForceDetectionVO> {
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
    // True when the game closed; `payload` is a received packet, empty for
    // an idle check. An idle close is reported once for the game's last
    // traffic however many flows find it, a close packet by its own flow.
    bool isGameClose(const BufferPtr& payload);
    void uploadGameCloseInfo();
    // Every session the detector is attached to reports its traffic's tick.
    void updateCloseInfo(uint64_t now);
    // The engine loop of an attached flow: from then on the detector checks
    // the idle interval itself once a second while traffic since the last
    // close is unreported, so that the close comes after the flows are gone.
    void watchIdle(const boost::shared_ptr<boost::asio::io_context>& io);

private:
    void armWatch();
    void stopWatch();

    uint32_t m_gameId;
    std::shared_ptr<DeltaForceRuleVO> m_rule;
    std::optional<uint64_t> m_closedAt;  // the last traffic's tick when the close was reported
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<AsioTimer> m_watch;
};

}  // namespace hxproxy
