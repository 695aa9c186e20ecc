#pragma once

// The complete configuration of one game: one record per concern, built in a
// fixed order from the game's document and released in a fixed order.

#include <cstdint>
#include <memory>

#include <rapidjson/fwd.h>

namespace hxproxy {

class GameBaseE;
class ProcessVO;
class CustomConfigE;
class AccNodeE;
class ValorantDetectionVO;
class LOLDetectionVO;
class DivertVO;
class TunnelSelectorE;
class DeltaForceDetectionVO;
class StarResonanceVo;
class PingTrafficMatcherManagerVO;
class HostSharedVO;
class TunnelModeVO;
class HearthStoneDetectionManagerVo;
class GameSessionConfigVO;
class GameFunctionSwitchVO;
class KcpVO;
class RateLimiterManager;

class GameAgg {
public:
    GameAgg();
    ~GameAgg();
    GameAgg(const GameAgg&) = delete;
    GameAgg& operator=(const GameAgg&) = delete;

    // root is the parsed document's root object (a rapidjson::Document
    // converts). False when a mandatory record fails; the game is then unusable.
    bool parse(const rapidjson::Value& root);

    // Stops the records that own threads and drops every member. Needs a
    // successful parse; safe to call again (later calls do nothing).
    bool deinit();

    // Needs the base record (i.e. a successful parse); 0 otherwise.
    uint32_t getGameId() const;

    std::shared_ptr<GameBaseE> getGameBaseE() const;
    std::shared_ptr<ProcessVO> getProcessVO() const;
    std::shared_ptr<CustomConfigE> getCustomConfigE() const;
    std::shared_ptr<AccNodeE> getAccNodeE() const;

    // Sub-records of the custom configuration; empty when it is absent.
    std::shared_ptr<TunnelModeVO> getTunnelModeVO() const;
    std::shared_ptr<HearthStoneDetectionManagerVo> getHearthStoneDetectionManagerVo() const;
    std::shared_ptr<GameSessionConfigVO> getGameSessionConfigVO() const;
    std::shared_ptr<GameFunctionSwitchVO> getGameFunctionSwitchVO() const;
    std::shared_ptr<KcpVO> getKcpVO() const;
    std::shared_ptr<RateLimiterManager> getRateLimiterManager() const;

    std::shared_ptr<ValorantDetectionVO> getValorantDetectionVO() const;
    std::shared_ptr<LOLDetectionVO> getLOLDetectionVO() const;
    std::shared_ptr<DivertVO> getDivertVO() const;
    std::shared_ptr<TunnelSelectorE> getTunnelSelectorE() const;
    std::shared_ptr<DeltaForceDetectionVO> getDeltaForceDetectionVO() const;
    std::shared_ptr<StarResonanceVo> getStarResonanceVo() const;
    std::shared_ptr<PingTrafficMatcherManagerVO> getPingTrafficMatcherManagerVO() const;
    std::shared_ptr<HostSharedVO> getHostSharedVO() const;

private:
    std::shared_ptr<GameBaseE> m_gameBaseE;
    std::shared_ptr<ProcessVO> m_processVO;
    std::shared_ptr<CustomConfigE> m_customConfigE;
    std::shared_ptr<AccNodeE> m_accNodeE;
    std::shared_ptr<ValorantDetectionVO> m_valorantDetectionVO;
    std::shared_ptr<LOLDetectionVO> m_lolDetectionVO;
    std::shared_ptr<DivertVO> m_divertVO;
    std::shared_ptr<TunnelSelectorE> m_tunnelSelectorE;
    std::shared_ptr<DeltaForceDetectionVO> m_deltaForceDetectionVO;
    std::shared_ptr<StarResonanceVo> m_starResonanceVo;
    std::shared_ptr<PingTrafficMatcherManagerVO> m_pingTrafficMatcherManagerVO;
    std::shared_ptr<HostSharedVO> m_hostSharedVO;
};

}  // namespace hxproxy
