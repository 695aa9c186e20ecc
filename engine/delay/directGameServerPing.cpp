/*
 * Measures the delay to a game server the same way as the detection-point ping. Its result
 * document also carries a num, the game server's address, the process name and the transport
 * protocol.
 */
#include "engine/delay/directGameServerPing.h"

#include "engine/delay/delayResult.h"
#include "engine/ping/pinger.h"

namespace hxproxy {

void DirectGameServerPing::init(IoPtr io, uint32_t interval, const std::string& target,
                                std::span<const uint16_t>, const std::string&) {
    // init resets index and num to 0, so the setters have to run after it.
    m_budget.reset();
    m_index = 0;
    m_num = 0;
    makePinger(io, target, interval);
}

void DirectGameServerPing::stop() {
    m_callback = nullptr;
    // The pinger is kept after stopping, so getResult still reports its figures.
    if (m_pinger) m_pinger->stop();
}

std::string DirectGameServerPing::getResult() {
    if (!m_pinger) return {};
    DelayResult result;
    result.add("index", m_index)
        .add("num", m_num)
        .add("area", "local")
        .add("ping_ip", m_pinger->getTarget())
        .add("ping_method", "icmp")
        .add("game_server_ip", m_gameServerIp)
        .add("ping_dst", "game_server")
        .statistics(figures())
        .add("process_name", m_processName)
        .add("protocol", m_protocol == 17  ? "udp"
                         : m_protocol == 6 ? "tcp"
                                           : "");
    return result.text();
}

}  // namespace hxproxy
