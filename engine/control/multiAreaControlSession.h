// The control session of one of a game's further area servers (any area
// but "hap"): signs in with the auth token, reports each status with a
// quality document and drops its channel on trouble.
#pragma once

#include "engine/control/controlSession.h"

namespace hxproxy {

class MultiAreaControlSession : public ControlSession {
public:
    static constexpr uint32_t kMode = 7;

    MultiAreaControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                            uint32_t gameId);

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

    // The quality document of a status report.
    std::string qualityDocument(uint32_t code, const std::string& eventName) const;
};

}  // namespace hxproxy
