// The engine's configuration registry: turns the start document into typed
// records, keeps one game aggregate per game id and hands records out as
// shared-pointer copies, so a holder keeps a record valid after it is replaced.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/singleton.h"

namespace hxproxy {

class UserVO;
class AccVO;
class ClientVO;
class TunVO;
class LocalNetworkVO;
class VpnDetectorVO;
class P2pTunnelVO;
class GameAgg;
class GameSessionConfigVO;
class GameFunctionSwitchVO;
class RateLimiterManager;
class TunnelModeVO;
class HearthStoneDetectionManagerVo;
class PingTrafficMatcherManagerVO;
class KcpVO;
class GameBaseE;
class AccNodeE;
class ProcessVO;
class ValorantDetectionVO;
class LOLDetectionVO;
class DivertVO;
class TunnelSelectorE;
class DeltaForceDetectionVO;
class StarResonanceVo;
class HostSharedVO;

// Created by the engine client's construction; creating it installs the
// slots through which lower folders read it (game lookup, report identity,
// product line).
class ConfigManagerAgg : public Singleton<ConfigManagerAgg> {
public:
    ConfigManagerAgg();
    virtual ~ConfigManagerAgg();
    ConfigManagerAgg(const ConfigManagerAgg&) = delete;
    ConfigManagerAgg& operator=(const ConfigManagerAgg&) = delete;

    // The start document. False when it is not JSON or a fatal section fails.
    bool parse(const std::string& text);
    void applyLogLevel(const rapidjson::Value& doc) const;
    bool parseGame(const rapidjson::Value& doc);
    // A per-game document added while the engine runs.
    bool parseMultiProcessConfig(const std::string& text);
    bool clearGames();
    bool removeGame(uint32_t gameId);

    // The helper's state directory, given by the helper's start: the only
    // place a session file named by the start document may be written to.
    void setStateDirectory(const std::string& directory);
    std::string getStateDirectory() const;

    std::shared_ptr<UserVO> getUserVO() const;
    std::shared_ptr<AccVO> getAccVO() const;
    std::shared_ptr<ClientVO> getClientVO() const;
    std::shared_ptr<TunVO> getTunVO() const;
    std::shared_ptr<LocalNetworkVO> getLocalNetworkVO() const;
    std::shared_ptr<VpnDetectorVO> getVpnDetectorVO() const;
    std::shared_ptr<P2pTunnelVO> getP2pTunnelVO() const;

    // These three fall back to the lowest configured game id.
    std::shared_ptr<GameSessionConfigVO> getGameSessionConfigVO(uint32_t gameId) const;
    std::shared_ptr<GameFunctionSwitchVO> getGameFunctionSwitchVO(uint32_t gameId) const;
    std::shared_ptr<RateLimiterManager> getRateLimiterManager(uint32_t gameId) const;

    std::shared_ptr<TunnelModeVO> getTunnelModeVO(uint32_t gameId) const;
    std::shared_ptr<HearthStoneDetectionManagerVo> getHearthStoneDetectionManagerVo(uint32_t gameId) const;
    std::shared_ptr<PingTrafficMatcherManagerVO> getPingTrafficMatcherManagerVO(uint32_t gameId) const;
    std::shared_ptr<KcpVO> getKcpVO(uint32_t gameId) const;
    std::vector<std::shared_ptr<KcpVO>> getAllKcpVO() const;
    std::shared_ptr<GameBaseE> getGameBaseE(uint32_t gameId) const;
    std::shared_ptr<AccNodeE> getAccNodeE(uint32_t gameId) const;
    std::shared_ptr<ProcessVO> getProcessVO(uint32_t gameId) const;
    std::shared_ptr<ValorantDetectionVO> getValorantDetectionVO(uint32_t gameId) const;
    std::shared_ptr<LOLDetectionVO> getLOLDetectionVO(uint32_t gameId) const;
    std::shared_ptr<DivertVO> getDivertVO(uint32_t gameId) const;
    std::shared_ptr<TunnelSelectorE> getTunnelSelectorE(uint32_t gameId) const;
    std::shared_ptr<DeltaForceDetectionVO> getDeltaForceDetectionVO(uint32_t gameId) const;
    std::shared_ptr<StarResonanceVo> getStarResonanceVo(uint32_t gameId) const;
    std::shared_ptr<HostSharedVO> getHostSharedVO(uint32_t gameId) const;

    // The game ids currently configured, ascending.
    std::vector<uint32_t> getGameIds() const;

private:
    const GameAgg* findGame(uint32_t gameId) const;
    const GameAgg* findGameOrFirst(uint32_t gameId) const;

    std::shared_ptr<UserVO> m_userVO;
    std::shared_ptr<AccVO> m_accVO;
    std::shared_ptr<ClientVO> m_clientVO;
    std::shared_ptr<TunVO> m_tunVO;
    std::shared_ptr<LocalNetworkVO> m_localNetworkVO;
    std::map<uint32_t, std::shared_ptr<GameAgg>> m_gameAggMap;
    std::shared_ptr<VpnDetectorVO> m_vpnDetectorVO;
    std::shared_ptr<P2pTunnelVO> m_p2pTunnelVO;
    std::string m_stateDirectory;
    // Readers on other threads copy pointers while games are added and
    // removed; the lock is never held while a game is built or stopped.
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
