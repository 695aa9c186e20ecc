/*
 * Builds and releases the records of one game. parse creates the mandatory records in order: base,
 * process, acc node, then divert, which takes the game id and the acc node record and so must come
 * after them. The custom configuration is kept whatever its parse returns. Each optional record is
 * kept only when its own parse succeeds. deinit cleans the custom configuration and stops the
 * thread-owning records before dropping them; the destructor only drops. Getters hand out shared
 * copies that stay valid after the aggregate lets go.
 */
#include "engine/config/game/game_agg.h"

#include <rapidjson/document.h>

#include "engine/config/divert/divert_vo.h"
#include "engine/config/game/LOL/lol_detection_vo.h"
#include "engine/config/game/custom/custom_config_e.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/config/game/custom/game_session_config_vo.h"
#include "engine/config/game/custom/hearth_stone_detection_manager_vo.h"
#include "engine/config/game/custom/kcp_vo.h"
#include "engine/config/game/custom/tunnel_mode_vo.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/game/host_shared/host_shared_vo.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/config/game/process/process_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/config/game/valorant/valorant_detection_vo.h"
#include "engine/ratelimit/rateLimiterManager.h"

namespace hxproxy {

namespace {

// Creates an optional member in place and keeps it only when its parse succeeds.
template <typename T, typename... Args>
void buildOptional(std::shared_ptr<T>& member, const rapidjson::Value& root, Args&&... args) {
    // The member is replaced before parsing, so a failed re-parse leaves it empty rather than
    // holding the previous record.
    member = std::make_shared<T>(std::forward<Args>(args)...);
    // An empty optional member is how callers learn that the game lacks that section; the getters
    // return it as is.
    if (!member->parse(root)) member.reset();
}

}  // namespace

GameAgg::GameAgg() = default;

// Drops members without calling clean or stop; only deinit calls those.
GameAgg::~GameAgg() {
    m_gameBaseE.reset();
    m_processVO.reset();
    m_accNodeE.reset();
    m_customConfigE.reset();
    m_valorantDetectionVO.reset();
    m_lolDetectionVO.reset();
    m_divertVO.reset();
    m_tunnelSelectorE.reset();
    m_pingTrafficMatcherManagerVO.reset();
    m_deltaForceDetectionVO.reset();
    m_hostSharedVO.reset();
    m_starResonanceVo.reset();
}

bool GameAgg::parse(const rapidjson::Value& root) {
    m_gameBaseE = std::make_shared<GameBaseE>();
    // An early return leaves set the records built before the failing step; later members keep
    // whatever they held.
    if (!m_gameBaseE->parse(root)) return false;
    // Read once, then passed to divert and to the three detectors constructed with it.
    const uint32_t gameId = m_gameBaseE->getGameId();

    m_processVO = std::make_shared<ProcessVO>();
    if (!m_processVO->parse(root)) return false;

    m_accNodeE = std::make_shared<AccNodeE>();
    if (!m_accNodeE->parse(root)) return false;

    m_divertVO = std::make_shared<DivertVO>();
    if (!m_divertVO->parse(root, gameId, m_accNodeE)) return false;

    m_customConfigE = std::make_shared<CustomConfigE>();
    // The return value is ignored, so the custom record stays set even when its parse fails, and
    // the getters below reach its sub-records in whatever state that parse left.
    m_customConfigE->parse(root);

    buildOptional(m_valorantDetectionVO, root, gameId);
    buildOptional(m_lolDetectionVO, root, gameId);
    buildOptional(m_tunnelSelectorE, root);
    buildOptional(m_deltaForceDetectionVO, root, gameId);
    buildOptional(m_starResonanceVo, root);
    buildOptional(m_pingTrafficMatcherManagerVO, root);
    buildOptional(m_hostSharedVO, root);
    return true;
}

bool GameAgg::deinit() {
    m_gameBaseE.reset();
    m_processVO.reset();
    // clean is called explicitly because resetting the member alone does not destroy the record
    // while other copies exist.
    if (m_customConfigE) m_customConfigE->clean();
    m_customConfigE.reset();
    m_accNodeE.reset();
    m_valorantDetectionVO.reset();
    m_lolDetectionVO.reset();
    m_divertVO.reset();
    m_tunnelSelectorE.reset();
    m_deltaForceDetectionVO.reset();
    // The thread-owning records are stopped here, not by whoever drops the
    // last copy, so their threads are joined on the registry's thread.
    if (m_starResonanceVo) m_starResonanceVo->clean();
    m_starResonanceVo.reset();
    if (m_pingTrafficMatcherManagerVO) m_pingTrafficMatcherManagerVO->stop();
    m_pingTrafficMatcherManagerVO.reset();
    m_hostSharedVO.reset();
    // Always true. A second call finds every member empty and only resets them again.
    return true;
}

uint32_t GameAgg::getGameId() const {
    // Zero when no base record is held, as before parse or after deinit.
    return m_gameBaseE ? m_gameBaseE->getGameId() : 0;
}

std::shared_ptr<GameBaseE> GameAgg::getGameBaseE() const {
    return m_gameBaseE;
}
std::shared_ptr<ProcessVO> GameAgg::getProcessVO() const {
    return m_processVO;
}
std::shared_ptr<CustomConfigE> GameAgg::getCustomConfigE() const {
    return m_customConfigE;
}
std::shared_ptr<AccNodeE> GameAgg::getAccNodeE() const {
    return m_accNodeE;
}

std::shared_ptr<TunnelModeVO> GameAgg::getTunnelModeVO() const {
    // The local copy keeps the custom record alive until its sub-record has been fetched.
    auto custom = m_customConfigE;
    return custom ? custom->getTunnelModeVO() : nullptr;
}

std::shared_ptr<HearthStoneDetectionManagerVo> GameAgg::getHearthStoneDetectionManagerVo() const {
    auto custom = m_customConfigE;
    return custom ? custom->getHearthStoneDetectionManagerVo() : nullptr;
}

std::shared_ptr<GameSessionConfigVO> GameAgg::getGameSessionConfigVO() const {
    auto custom = m_customConfigE;
    return custom ? custom->getGameSessionConfigVO() : nullptr;
}

std::shared_ptr<GameFunctionSwitchVO> GameAgg::getGameFunctionSwitchVO() const {
    auto custom = m_customConfigE;
    return custom ? custom->getGameFunctionSwitchVO() : nullptr;
}

std::shared_ptr<KcpVO> GameAgg::getKcpVO() const {
    auto custom = m_customConfigE;
    return custom ? custom->getKcpVO() : nullptr;
}

std::shared_ptr<RateLimiterManager> GameAgg::getRateLimiterManager() const {
    // Empty when either the custom configuration or its session record is absent.
    auto session = getGameSessionConfigVO();
    return session ? session->getRateLimiterManager() : nullptr;
}

std::shared_ptr<ValorantDetectionVO> GameAgg::getValorantDetectionVO() const {
    return m_valorantDetectionVO;
}
std::shared_ptr<LOLDetectionVO> GameAgg::getLOLDetectionVO() const {
    return m_lolDetectionVO;
}
std::shared_ptr<DivertVO> GameAgg::getDivertVO() const {
    return m_divertVO;
}
std::shared_ptr<TunnelSelectorE> GameAgg::getTunnelSelectorE() const {
    return m_tunnelSelectorE;
}
std::shared_ptr<DeltaForceDetectionVO> GameAgg::getDeltaForceDetectionVO() const {
    return m_deltaForceDetectionVO;
}
std::shared_ptr<StarResonanceVo> GameAgg::getStarResonanceVo() const {
    return m_starResonanceVo;
}
std::shared_ptr<PingTrafficMatcherManagerVO> GameAgg::getPingTrafficMatcherManagerVO() const {
    return m_pingTrafficMatcherManagerVO;
}
std::shared_ptr<HostSharedVO> GameAgg::getHostSharedVO() const {
    return m_hostSharedVO;
}

}  // namespace hxproxy
