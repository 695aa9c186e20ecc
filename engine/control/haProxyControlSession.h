// The control session of a game's "hap" area server: signs in with the node
// password and on trouble moves to the node's next server without reporting.
#pragma once

#include "engine/control/controlSession.h"

namespace hxproxy {

class HaProxyControlSession : public ControlSession {
public:
    static constexpr uint32_t kMode = 12;

    HaProxyControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                          uint32_t gameId, uint32_t mode);

    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void onForceOffline(uint32_t reason) override;
    void onAuthFailed(uint32_t code, const std::string& text) override;
    void reportStatus(uint32_t code, const std::string& eventName) override;
    // Its own reports say how its node fares; the run's status is the main session's.
    void reportOutage(bool) override {}
    void getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                     std::string& area) override;
    void markReconnect() override;
    void onConnected() override;
};

}  // namespace hxproxy
