// The hop control session of one further path of a multi-link description,
// started by its main session: logs in with the main session's connect id so
// that every path's flows meet at one exit, hands its path MTU to the main
// session and reconnects by itself after failures.
#pragma once

#include <functional>
#include <string>

#include "engine/multi_hop_session/hopControlSession.h"

namespace hxproxy {

class MultiLinkControlSession : public HopControlSession {
public:
    using MtuCallback = std::function<void(uint16_t)>;

    MultiLinkControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                            uint32_t gameId, uint32_t mode);
    ~MultiLinkControlSession() override;

    void setMtuCallback(MtuCallback callback) { m_mtuCallback = std::move(callback); }
    void startWithConnectId(std::shared_ptr<LinkInfo> link, const std::string& connectId);
    // The main session signed in afresh under `connectId`: a path bound to
    // another login logs in again under this one, at once (unless it is in
    // already, or stopped).
    void joinMainLogin(const std::string& connectId);
    const std::string& getMainConnectId() const { return m_mainConnectId; }

    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void onForceOffline(uint32_t code) override;
    void onAuthFailed(uint32_t code, const std::string& message) override;
    void reportStatus(uint32_t code, const std::string& eventName) override;
    void composeConnectInfo() override;
    void onMtuDetection(uint16_t mtu) override;
    void composeUserArea() override;
    void composeUserToken() override;
    void onConnected() override;
    // The login report, with the addresses of the path's hops.
    std::string reportLinkEvent(uint32_t errorCode, const std::string& eventName);

protected:
    std::string freshLoginConnectId() const override { return m_mainConnectId; }
    // The game's flows and probes are the main session's, which tells of
    // its own new logins; a path reaches the probes' flows once it carries.
    void reportSignedIn() override {}

private:
    std::string m_mainConnectId;
    MtuCallback m_mtuCallback;
};

}  // namespace hxproxy
