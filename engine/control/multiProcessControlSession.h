// The control session of a game added while the engine runs: signs in with
// the auth token, reports every status, and after its first failure reports
// "DISCONNECTED" once and stays silent.
#pragma once

#include "engine/control/controlSession.h"

namespace hxproxy {

class MultiProcessControlSession : public ControlSession {
public:
    static constexpr uint32_t kMode = 6;

    MultiProcessControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId);
    ~MultiProcessControlSession() override;

    void stop() override;
    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void onForceOffline(uint32_t reason) override;
    void onAuthFailed(uint32_t code, const std::string& text) override;
    void reportStatus(uint32_t code, const std::string& eventName) override;
    // Its own reports say how its node fares; the run's status is the main session's.
    void reportOutage(bool) override {}
    void getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                     std::string& area) override;
    void onConnected() override;

    uint32_t getLastError() const { return m_lastError; }
    bool hasDelegator() const { return m_delegator != nullptr; }

private:
    void reportDisconnected();

    uint32_t m_lastError = 0;
};

}  // namespace hxproxy
