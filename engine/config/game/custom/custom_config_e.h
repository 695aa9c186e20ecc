#pragma once

// The part of a game's configuration that comes from its custom profile.
// Never rejects a game: what the profile does not describe stays absent,
// except the session and switch records, which always exist.

#include <memory>

#include <rapidjson/fwd.h>

namespace hxproxy {

class TunnelModeVO;
class HearthStoneDetectionManagerVo;
class GameSessionConfigVO;
class GameFunctionSwitchVO;
class KcpVO;

class CustomConfigE {
public:
    CustomConfigE();
    ~CustomConfigE();

    void parse(const rapidjson::Value& root);
    bool clean();

    std::shared_ptr<TunnelModeVO> getTunnelModeVO() const { return m_tunnelModeVO; }
    std::shared_ptr<HearthStoneDetectionManagerVo> getHearthStoneDetectionManagerVo() const {
        return m_hearthStoneDetectionManagerVo;
    }
    std::shared_ptr<GameSessionConfigVO> getGameSessionConfigVO() const { return m_gameSessionConfigVO; }
    std::shared_ptr<GameFunctionSwitchVO> getGameFunctionSwitchVO() const { return m_gameFunctionSwitchVO; }
    std::shared_ptr<KcpVO> getKcpVO() const { return m_kcpVO; }

private:
    void parseTunnelMode(const rapidjson::Value& root);
    void parseHearthStoneDetection(const rapidjson::Value& root);
    void parseKcp(const rapidjson::Value& root);

    std::shared_ptr<TunnelModeVO> m_tunnelModeVO;
    std::shared_ptr<HearthStoneDetectionManagerVo> m_hearthStoneDetectionManagerVo;
    std::shared_ptr<GameSessionConfigVO> m_gameSessionConfigVO;
    std::shared_ptr<GameFunctionSwitchVO> m_gameFunctionSwitchVO;
    std::shared_ptr<KcpVO> m_kcpVO;
};

}  // namespace hxproxy
