// The hub of one run's packet path: the input manager, the packet-processing
// component and the per-game control-session managers post their tun messages
// here and never call each other; new flows get their output transport here.
// Lives on the engine's loop thread only, so it holds no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/session/messagePost.h"

namespace hxproxy {

class ControlSessionManager;
class DataProcessDelegator;
class InputManager;
class LocalControlSession;
class CallbackTimer;
class NetworkDetectionManager;
class GameServerTable;
class TunnelSelectorE;
class EndPointAdapter;

class Intermediary : public IntermediaryBase {
public:
    void onTunMessage(TunMessageType type, BufferPtr buffer, uint32_t gameId) override;
    bool copiesDevicePackets() const override;
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter endpoint, EndPointAdapter source,
                                                       uint32_t gameId) override;

    void setDataProcessDelegator(std::shared_ptr<DataProcessDelegator> delegator);
    void setInputManager(std::shared_ptr<InputManager> inputManager);
    void setLocalControlSession(std::shared_ptr<LocalControlSession> session);
    // The intermediary is the check's only owner: releasing it cancels the check.
    void setPseudoAccelerationCheck(std::shared_ptr<CallbackTimer> check);
    // The run's Wi-Fi/cellular detection; stop stops it.
    void setNetworkDetectionManager(std::shared_ptr<NetworkDetectionManager> manager);
    void setControlSessionManager(std::shared_ptr<ControlSessionManager> manager, uint32_t gameId);
    void removeControlSessionManager(uint32_t gameId);
    bool isControlSessionConnected(const std::string& tunnelType, uint32_t gameId) const;
    bool notifyDataProcessDelegatorTunConnected();

    // Releases every partner, so nothing reaches a stopped run.
    void stop();
    // The engine client's stop sequence calls it by this name.
    void clear() { stop(); }

    std::shared_ptr<DataProcessDelegator> getDataProcessDelegator() const { return m_dataProcessDelegator; }
    std::shared_ptr<InputManager> getInputManager() const { return m_inputManager; }
    std::shared_ptr<LocalControlSession> getLocalControlSession() const { return m_localControlSession; }
    std::shared_ptr<ControlSessionManager> getControlSessionManager(uint32_t gameId) const;
    bool hasPseudoAccelerationCheck() const { return static_cast<bool>(m_pseudoAccelerationCheck); }
    std::shared_ptr<NetworkDetectionManager> getNetworkDetectionManager() const {
        return m_networkDetectionManager;
    }

private:
    std::shared_ptr<ControlSessionManager> findManager(uint32_t gameId) const;
    void onInputUp(const BufferPtr& buffer, uint32_t gameId);
    void onMobileLink(bool on);
    // True without a game-server table; the table is made once per selector.
    bool inGameServerTable(uint32_t gameId, const std::shared_ptr<TunnelSelectorE>& selector,
                           const EndPointAdapter& remote);

    std::shared_ptr<DataProcessDelegator> m_dataProcessDelegator;
    std::shared_ptr<InputManager> m_inputManager;
    std::shared_ptr<LocalControlSession> m_localControlSession;
    std::map<uint32_t, std::shared_ptr<ControlSessionManager>> m_controlSessionManagers;
    std::shared_ptr<NetworkDetectionManager> m_networkDetectionManager;
    std::shared_ptr<CallbackTimer> m_pseudoAccelerationCheck;

    struct SelectorTable {
        std::weak_ptr<TunnelSelectorE> selector;
        std::shared_ptr<GameServerTable> table;
    };
    std::mutex m_selectorTablesMutex;
    std::map<uint32_t, SelectorTable> m_selectorTables;
};

}  // namespace hxproxy
