#include "engine/config/game/custom/hearth_stone_detection_vo.h"

#include <string_view>

#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool HearthStoneDetectionVo::hexContains(const BufferPtr& buffer, const std::string& rule) {
    if (rule.empty()) return false;
    if (!buffer || !buffer->c_data_raw())
        return std::string_view("NULL").find(rule) != std::string_view::npos;
    static constexpr char kDigits[] = "0123456789abcdef";
    const unsigned char* bytes = buffer->c_data();
    const size_t digits = buffer->size() * 2;
    if (rule.size() > digits) return false;
    auto digitAt = [bytes](size_t position) {
        const unsigned char byte = bytes[position / 2];
        return kDigits[position % 2 == 0 ? byte >> 4 : byte & 0x0f];
    };
    for (size_t start = 0; start + rule.size() <= digits; ++start) {
        size_t matched = 0;
        while (matched < rule.size() && digitAt(start + matched) == rule[matched]) ++matched;
        if (matched == rule.size()) return true;
    }
    return false;
}

bool HearthStoneDetectionVo::matchGameStart(const BufferPtr& buffer) {
    if (!hexContains(buffer, m_gameStartMatchRule)) return false;
    EventUpLoad::instance()->uploadMessage(0, "GAME_START_EVENT", "hearth stone start");
    HXLOG_DEBUG("up load GAME_START_EVENT.");
    return true;
}

bool HearthStoneDetectionVo::isGameMatch(const BufferPtr& buffer) {
    if (m_isGame) return true;
    if (hexContains(buffer, m_isGameMatchRule)) {
        HXLOG_DEBUG("Hearth Stone game match");
        m_isGame = true;
    }
    return m_isGame;
}

bool HearthStoneDetectionVo::isGameCloseMatch(const BufferPtr& buffer) const {
    if (!hexContains(buffer, m_closeMatchRule)) return false;
    HXLOG_DEBUG("Hearth Stone game close match");
    return true;
}

std::shared_ptr<HearthStoneDetectionVo> HearthStoneDetectionManagerVo::createDetection(uint16_t port) const {
    if (!isWatchedPort(port)) return nullptr;
    HXLOG_DEBUG("create hearth stone detection.");
    return std::make_shared<HearthStoneDetectionVo>(m_gameStartMatchRule, m_isGameMatchRule);
}

}  // namespace hxproxy
