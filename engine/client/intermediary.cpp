/*
 * Routes one run's tun messages to the input manager, the packet-processing delegator or a game's
 * control-session manager, depending on the message type, and picks the output transport of each
 * new flow. onTunMessage dispatches on the message type. onDataMessage first rewrites the flow's
 * endpoint type, using the game manager's tunnel type and then the game's tunnel selector, and
 * then picks a manager by protocol to make a UDP, TCP or ICMP session. Partners come in through
 * the setters and are dropped by stop, and managers are found by game id. Only the per-game cache
 * of game-server tables is guarded by a mutex.
 */
#include "engine/client/intermediary.h"

#include <string_view>
#include <utility>

#include "engine/client/gameServerTable.h"
#include "engine/client/inputManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/session/flowListener.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/stageClock.h"
#include "engine/ping/callbackTimer.h"
#include "engine/ping/networkDetectionManager.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSessionManager.h"
#include "engine/control/localControlSession.h"

namespace hxproxy {

namespace {

// Standard IP protocol numbers, compared with EndPointAdapter::getProtocol.
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Any protocol other than UDP and TCP gets an ICMP session; onDataMessage only gets here with
// ICMP, TCP or UDP, having returned early for the rest.
std::shared_ptr<OutputTransportBase> createOutput(ControlSessionManager& manager, uint8_t protocol,
                                                  EndPointAdapter endpoint, EndPointAdapter source) {
    switch (protocol) {
        case kUdp:
            return manager.createUdpSession(std::move(endpoint), std::move(source));
        case kTcp:
            return manager.createTcpSession(std::move(endpoint), std::move(source));
        default:
            return manager.createIcmpSession(std::move(endpoint), std::move(source));
    }
}

}  // namespace

// Empty for a game id never set or since removed. An entry may also hold an empty manager, since
// setControlSessionManager stores whatever it is given, so callers test the result either way.
std::shared_ptr<ControlSessionManager> Intermediary::findManager(uint32_t gameId) const {
    auto it = m_controlSessionManagers.find(gameId);
    return it == m_controlSessionManagers.end() ? nullptr : it->second;
}

std::shared_ptr<ControlSessionManager> Intermediary::getControlSessionManager(uint32_t gameId) const {
    return findManager(gameId);
}

// An up report for a game with no manager is dropped whole: neither the manager nor the delegator
// hears of it.
void Intermediary::onInputUp(const BufferPtr& buffer, uint32_t gameId) {
    auto manager = findManager(gameId);
    if (!manager) return;
    manager->tunConnected(buffer);
    if (m_dataProcessDelegator) notifyDataProcessDelegatorTunConnected();
}

// Mobile link on or off reaches the delegator's basic flow and every game's manager; entries
// holding no manager are skipped.
void Intermediary::onMobileLink(bool on) {
    if (m_dataProcessDelegator) m_dataProcessDelegator->switchBasicFlow(on);
    for (auto& [gameId, manager] : m_controlSessionManagers) {
        if (manager) manager->setIs4G(on);
    }
}

// True when there is no delegator, because kPacketFromDevice then reaches nothing and no packet is
// held; otherwise the delegator decides.
bool Intermediary::copiesDevicePackets() const {
    return !m_dataProcessDelegator || m_dataProcessDelegator->copiesTunPackets();
}

// Each message goes to one partner. The kinds that need a game's manager are ignored when
// findManager has none, and only kPacketToControl logs that case.
void Intermediary::onTunMessage(TunMessageType type, BufferPtr buffer, uint32_t gameId) {
    switch (type) {
        case TunMessageType::kTunUp:
        case TunMessageType::kRpcInputUp:
        case TunMessageType::kHookInputUp:
            onInputUp(buffer, gameId);
            break;
        case TunMessageType::kPacketToDevice:
            HX_STAGE_MARK(IntermediaryOut);
            if (m_inputManager) m_inputManager->output(std::move(buffer));
            break;
        case TunMessageType::kPacketFromDevice:
            HX_STAGE_MARK(IntermediaryIn);
            if (m_dataProcessDelegator) m_dataProcessDelegator->recvFromTun(std::move(buffer));
            break;
        case TunMessageType::kInputError:
        case TunMessageType::kRpcInputError:
            if (auto manager = findManager(gameId)) manager->tunError(buffer);
            break;
        case TunMessageType::kPacketToControl:
            if (auto manager = findManager(gameId)) {
                manager->tunReceive(std::move(buffer));
            } else {
                HXLOG_ERROR("m_controlSessionManagers %d failed", gameId);
            }
            break;
        case TunMessageType::kMobileLinkOff:
            onMobileLink(false);
            break;
        case TunMessageType::kMobileLinkOn:
            onMobileLink(true);
            break;
        case TunMessageType::kNetworkChanged:
            if (m_dataProcessDelegator) m_dataProcessDelegator->changeNetwork();
            break;
        case TunMessageType::kTextCommand:
            // Posters always attach the text; a missing one is not a command.
            if (m_dataProcessDelegator && buffer) {
                // The text is built from the buffer's size, so it need not end in a zero byte. A
                // request to close ICMP sessions closes only those of this message's game; any
                // other text is taken as a divert option.
                std::string text(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
                if (asksToCloseIcmpSessions(text)) {
                    m_dataProcessDelegator->closeGameIcmpSessions(gameId);
                } else {
                    m_dataProcessDelegator->setDivertOption(text);
                }
            }
            break;
        default:
            HXLOG_ERROR("unknow tun message type:%u", static_cast<uint32_t>(type));
            break;
    }
}

// A selector without game-server ping addresses counts every remote as inside the table. Otherwise
// the table is built from those addresses once and reused while the game's selector stays the
// same. The mutex covers only the cache lookup, and contains runs outside it on a held copy, so a
// concurrent rebuild cannot free the table during the check.
bool Intermediary::inGameServerTable(uint32_t gameId, const std::shared_ptr<TunnelSelectorE>& selector,
                                     const EndPointAdapter& remote) {
    const std::vector<std::string>* keys = selector->gameServerPingIps();
    if (!keys) return true;
    std::shared_ptr<GameServerTable> table;
    {
        std::lock_guard<std::mutex> lock(m_selectorTablesMutex);
        SelectorTable& entry = m_selectorTables[gameId];
        // A game configured again has a new selector and so a new table.
        if (!entry.table || entry.selector.lock() != selector) {
            entry.selector = selector;
            entry.table = std::make_shared<GameServerTable>(*keys);
        }
        table = entry.table;
    }
    return table->contains(remote);
}

// Example: a flow typed "tunnel" for a game with a manager takes that manager's tunnel type. If
// the selector then answers "local" and isLocalDouble holds, the type from before the change is
// kept in m_originalEndPointType, m_localDouble is set, and the type becomes "local". An empty
// answer leaves the type as it was.
std::shared_ptr<OutputTransportBase> Intermediary::onDataMessage(EndPointAdapter endpoint,
                                                                 EndPointAdapter source, uint32_t gameId) {
    auto gameManager = findManager(gameId);
    if (gameManager && endpoint.getEndPointType() == "tunnel")
        endpoint.setEndPointType(gameManager->getTunnelType());
    if (auto selector = ConfigManagerAgg::instance()->getTunnelSelectorE(gameId)) {
        std::string divert = selector->selectOutbound(endpoint, inGameServerTable(gameId, selector, endpoint));
        if (!divert.empty()) {
            HXLOG_DEBUG("original divert:%s, new divert:%s", endpoint.getEndPointType().c_str(),
                        divert.c_str());
            endpoint.m_originalEndPointType = endpoint.getEndPointType();
            if (selector->isLocalDouble() && divert == "local") endpoint.m_localDouble = true;
            endpoint.setEndPointType(divert);
        }
    }
    HXLOG_DEBUG("transport protocol:%d, address:%s, type:%s, gameId:%d, processId:%u, game:%s",
                endpoint.getProtocol(), endpoint.toString().c_str(), endpoint.getEndPointType().c_str(),
                gameId, endpoint.m_processId, endpoint.m_processName.c_str());
    // A flow has been seen: the run is not a pseudo acceleration.
    m_pseudoAccelerationCheck.reset();

    const uint8_t protocol = endpoint.getProtocol();
    std::shared_ptr<ControlSessionManager> manager;
    // UDP and TCP fall back to the manager of the configured game (ClientConfigure's m_gameId)
    // when the flow's game has none, while ICMP has no fallback. Any other protocol yields no
    // transport.
    switch (protocol) {
        case kUdp:
        case kTcp:
            manager = gameManager ? gameManager : findManager(ClientConfigure::instance()->m_gameId);
            break;
        case kIcmp:
            manager = gameManager;
            break;
        default:
            HXLOG_ERROR("unknow data message network protocol:%d", endpoint.getAddressType());
            return nullptr;
    }
    // With no manager the caller gets an empty transport and no session is made.
    if (!manager) return nullptr;
    return createOutput(*manager, protocol, std::move(endpoint), std::move(source));
}

void Intermediary::setDataProcessDelegator(std::shared_ptr<DataProcessDelegator> delegator) {
    m_dataProcessDelegator = std::move(delegator);
}

void Intermediary::setInputManager(std::shared_ptr<InputManager> inputManager) {
    m_inputManager = std::move(inputManager);
}

void Intermediary::setLocalControlSession(std::shared_ptr<LocalControlSession> session) {
    m_localControlSession = std::move(session);
}

void Intermediary::setPseudoAccelerationCheck(std::shared_ptr<CallbackTimer> check) {
    m_pseudoAccelerationCheck = std::move(check);
}

void Intermediary::setNetworkDetectionManager(std::shared_ptr<NetworkDetectionManager> manager) {
    m_networkDetectionManager = std::move(manager);
}

// Replaces any manager already set for the game id.
void Intermediary::setControlSessionManager(std::shared_ptr<ControlSessionManager> manager, uint32_t gameId) {
    m_controlSessionManagers[gameId] = std::move(manager);
}

void Intermediary::removeControlSessionManager(uint32_t gameId) {
    m_controlSessionManagers.erase(gameId);
}

// False for an unknown game, and for a known one whose manager reports that tunnel type not
// connected.
bool Intermediary::isControlSessionConnected(const std::string& tunnelType, uint32_t gameId) const {
    auto manager = findManager(gameId);
    return manager && manager->isConnected(tunnelType);
}

bool Intermediary::notifyDataProcessDelegatorTunConnected() {
    HXLOG_DEBUG("Intermediary::notifyDataProcessDelegatorTunConnected");
    return m_dataProcessDelegator && m_dataProcessDelegator->tunConnected();
}

// Partners are released in this order, with the game managers last. The network detection manager
// is moved out before its stop runs, so the member is already empty while it stops.
void Intermediary::stop() {
    m_dataProcessDelegator.reset();
    m_inputManager.reset();
    m_localControlSession.reset();
    m_pseudoAccelerationCheck.reset();
    if (m_networkDetectionManager) {
        // The manager holds this intermediary: stopping it breaks the cycle.
        auto manager = std::move(m_networkDetectionManager);
        manager->stop();
    }
    m_controlSessionManagers.clear();
}

}  // namespace hxproxy
