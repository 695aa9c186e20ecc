#pragma once

// The Hearthstone detector of one watched flow: recognises the game's start,
// the game itself and its end in what the flow receives. A rule is a text of
// lower-case hexadecimal digits searched in the hexadecimal rendering of a
// payload, so a match may begin in the middle of a byte.

#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class HearthStoneDetectionVo {
public:
    HearthStoneDetectionVo(std::string gameStartMatchRule, std::string isGameMatchRule)
        : m_gameStartMatchRule(std::move(gameStartMatchRule)),
          m_isGameMatchRule(std::move(isGameMatchRule)) {}

    // Raises "GAME_START_EVENT" for every buffer that matches the start rule.
    bool isGameStartMatch(const BufferPtr& buffer);
    // Latches the game flag at the first buffer that matches the game rule.
    bool isGameMatch(const BufferPtr& buffer);
    bool isNeedClose(const BufferPtr& buffer) const;
    void setCloseMatchRule(const std::string& rule) { m_closeMatchRule = rule; }
    bool isGameSession() const { return m_isGame; }

private:
    std::string m_gameStartMatchRule;
    std::string m_isGameMatchRule;
    std::string m_closeMatchRule;
    bool m_isGame = false;
};

}  // namespace hxproxy
