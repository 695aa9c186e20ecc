#pragma once

// The Hearthstone game-state rules of a game and the ports whose flows are watched.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace hxproxy {

class HearthStoneDetectionVo;

class HearthStoneDetectionManagerVo {
public:
    HearthStoneDetectionManagerVo(const std::string& gameStartMatchRule, const std::string& isGameMatchRule,
                                  const std::set<uint16_t>& destPorts)
        : m_gameStartMatchRule(gameStartMatchRule),
          m_isGameMatchRule(isGameMatchRule),
          m_destPorts(destPorts) {}

    std::string getGameStartMatchRule() const { return m_gameStartMatchRule; }
    std::string getIsGameMatchRule() const { return m_isGameMatchRule; }
    std::set<uint16_t> getDestPorts() const { return m_destPorts; }
    bool isWatchedPort(uint16_t port) const { return m_destPorts.count(port) != 0; }
    // A detector for a new flow to `port`; empty when the port is not watched.
    std::shared_ptr<HearthStoneDetectionVo> createHearthStoneDetectionVo(uint16_t port) const;

private:
    std::string m_gameStartMatchRule;
    std::string m_isGameMatchRule;
    std::set<uint16_t> m_destPorts;
};

}  // namespace hxproxy
