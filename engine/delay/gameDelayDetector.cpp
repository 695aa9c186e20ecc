/*
 * Adds the game-server specifics to the tunnel ICMP detector: a copy constructor for restarts, a
 * shutdown that hands the detector to the restart callback, probe outcomes fed to a failure budget
 * and the optional uploader, and the game-server result text.
 */
#include "engine/delay/gameDelayDetector.h"

#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/delay/delayResult.h"
#include "engine/delay/pingTrafficDelayUploader.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

GameDelayDetector::GameDelayDetector(const GameDelayDetector& other)
    : TunnelIcmpDetector(other),
      m_gameServerIp(other.m_gameServerIp),
      m_processName(other.m_processName),
      m_protocol(other.m_protocol),
      m_restartCallback(other.m_restartCallback),
      m_num(other.m_num),
      m_delayUploader(other.m_delayUploader) {}

// Clearing the restart callback first makes the shutdown that follows take the base path instead
// of restarting.
void GameDelayDetector::stop() {
    m_restartCallback = nullptr;
    halt();
}

void GameDelayDetector::shutdown() {
    if (!m_restartCallback) {
        TunnelIcmpDetector::shutdown();
        return;
    }
    cancelTimer(true);
    // Copied first: the owner replaces the detector from inside the call.
    if (auto restart = m_restartCallback) restart(shared_from_this());
    cutProbe();
    m_stopped = true;
    markClosed();
}

void GameDelayDetector::setMultiLinkInfo(std::shared_ptr<MultiLinkVO> info) {
    HXLOG_DEBUG("set multi link info, size=%d", info ? int(info->getLinks().size()) : 0);
    m_multiLinkInfo = std::move(info);
}

void GameDelayDetector::onPingResult(int delay) {
    if (!m_destination) return;
    // Each outcome goes to the budget, and the unreachable event is raised only when the budget
    // reports it spent.
    if (!m_budget.onOutcome(delay)) return;
    // Copied first: the owner stops the detector from inside the call.
    if (auto callback = m_callback)
        callback(shared_from_this(), Event{kUnreachableCode, kUnreachableMessage});
}

void GameDelayDetector::onReply(int32_t delay) {
    onPingResult(delay);
    if (m_delayUploader) m_delayUploader->addDelay(delay);
}

void GameDelayDetector::onLost() {
    // -1 marks a lost probe for both the budget and the uploader.
    onPingResult(-1);
    if (m_delayUploader) m_delayUploader->addDelay(-1);
}

std::string GameDelayDetector::getResult() {
    DelayResult result;
    result.add("index", m_index)
        .add("num", m_num)
        .add("area", m_area)
        .add("from", m_from)
        .add("ping_ip", getTarget())
        .add("game_server_ip", m_gameServerIp)
        .add("ping_method", "icmp")
        .add("ping_dst", "game_server")
        .statistics(m_stats.figures())
        .add("process_name", m_processName)
        .add("protocol", m_protocol == 6 ? "tcp" : "udp");
    return result.text();
}

}  // namespace hxproxy
