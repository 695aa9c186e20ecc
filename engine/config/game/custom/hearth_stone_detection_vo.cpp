/*
 * Implements the per-flow matchers and the manager's factory; all three matchers hand the search
 * to hexDigitsFound.
 */
#include "engine/config/game/custom/hearth_stone_detection_vo.h"

#include "engine/common/packetText.h"
#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

// Every downstream buffer of a watched flow passes here: the rules are
// compared against the bytes in place, never rendered.

bool HearthStoneDetectionVo::isGameStartMatch(const BufferPtr& buffer) {
    if (!hexDigitsFound(buffer, m_gameStartMatchRule)) return false;
    EventUpLoad::instance()->uploadMessage(0, "GAME_START_EVENT", "hearth stone start");
    HXLOG_DEBUG("up load GAME_START_EVENT.");
    return true;
}

bool HearthStoneDetectionVo::isGameMatch(const BufferPtr& buffer) {
    // Once the flag is latched, the search is skipped for every later buffer.
    if (m_isGame) return true;
    if (hexDigitsFound(buffer, m_isGameMatchRule)) {
        HXLOG_DEBUG("Hearth Stone game match");
        m_isGame = true;
    }
    return m_isGame;
}

bool HearthStoneDetectionVo::isNeedClose(const BufferPtr& buffer) const {
    // The close rule is only what setCloseMatchRule stored; the factory below never sets one.
    if (!hexDigitsFound(buffer, m_closeMatchRule)) return false;
    HXLOG_DEBUG("Hearth Stone game close match");
    return true;
}

std::shared_ptr<HearthStoneDetectionVo> HearthStoneDetectionManagerVo::createHearthStoneDetectionVo(
    uint16_t port) const {
    // An unwatched port gets a null pointer; the detector copies both rules, so it does not depend
    // on the manager's lifetime.
    if (!isWatchedPort(port)) return nullptr;
    HXLOG_DEBUG("create hearth stone detection.");
    return std::make_shared<HearthStoneDetectionVo>(m_gameStartMatchRule, m_isGameMatchRule);
}

}  // namespace hxproxy
