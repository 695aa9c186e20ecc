// What the stack's TCP, UDP and ICMP flows share: the session table's keys
// and the operations handed to sessions.
#include <boost/asio/ip/address_v4.hpp>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/star_resonance/star_resonance_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/messagePost.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

LwipManager::SessionKey LwipManager::storeSession(const std::shared_ptr<Session>& session,
                                                  OutputTransportBase& output) {
    const int handle = output.getNativeHandle();
    if (handle != -1) {
        // Some outputs name their flow by a value that reads negative (the
        // locally answered echo's destination address): its bits are the key.
        const SessionKey key = static_cast<uint32_t>(handle);
        addSession(key, session);
        return key;
    }
    // Every output without a handle answers -1: one shared key would let
    // each new flow release the live one before it.
    const SessionKey key = m_nextOwnKey++;
    m_sessions.emplace(key, session);
    return key;
}

std::shared_ptr<Session> LwipManager::findSession(SessionKey key) const {
    auto it = m_sessions.find(key);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<OutputTransportBase> LwipManager::createOutputTransport(
    std::shared_ptr<EndPointAdapter> remote) {
    if (!remote || !m_intermediary) return nullptr;
    EndPointAdapter local(EndPointAdapter::AddressV4::any(), 0, remote->getProtocol(),
                          remote->getEndPointType(), false, false);
    remote->setGameId(m_gameId);
    return m_intermediary->onDataMessage(*remote, local, m_gameId);
}

void LwipManager::attachStarResonanceFlow(const std::shared_ptr<EndPointAdapter>& remote,
                                          const std::shared_ptr<Session>& session) {
    if (!remote || !session) return;
    auto meter = ConfigManagerAgg::instance()->getStarResonanceVo(m_gameId);
    if (!meter) return;
    if (auto flow = meter->isTargetPort(remote->getPort())) session->setStarResonanceFlow(std::move(flow));
}

void LwipManager::attachPingTrafficMatcher(const std::shared_ptr<EndPointAdapter>& remote,
                                           const std::shared_ptr<EndPointAdapter>& local,
                                           const std::shared_ptr<Session>& session) {
    constexpr uint16_t kDnsPort = 53;
    if (!remote || !session || remote->getPort() == kDnsPort) return;
    auto matchers = ConfigManagerAgg::instance()->getPingTrafficMatcherManagerVO(m_gameId);
    if (!matchers) return;
    if (auto matcher = matchers->match(remote, local)) session->setGameDetectionHelper(std::move(matcher));
}

}  // namespace hxproxy
