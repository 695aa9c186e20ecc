// The control session of a game's cn2 (mode 10) or cn2-download (mode 11)
// link. It signs in with the node password, keeps the game's availability
// flag of its mode current, and on trouble moves to the node's next server
// instead of reporting.
#pragma once

#include "engine/control/controlSession.h"

namespace hxproxy {

class Cn2ControlSession : public ControlSession {
public:
    static constexpr uint32_t kCn2Mode = 10;
    static constexpr uint32_t kCn2DownloadMode = 11;

    Cn2ControlSession(clientSessionDelegator* delegator, boost::shared_ptr<boost::asio::io_context> io,
                      uint32_t gameId, uint32_t mode);

    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void onForceOffline(uint32_t reason) override;
    void onAuthFailed(uint32_t code, const std::string& text) override;
    void onReconnectFailed() override;
    void onReconnectSuccess() override;
    void reportStatus(uint32_t code, const std::string& eventName) override;
    // Its own reports say how its node fares; the run's status is the main session's.
    void reportOutage(bool) override {}
    void getUserInfo(std::string& user, std::string& password, uint16_t& loginType,
                     std::string& area) override;
    void markReconnect() override;
    void onConnected() override;
    void fillOptionInfo(OptionInfo& opt, EndPointAdapter& dst, EndPointAdapter& src) override;

private:
    // Each flag is written only in its own mode.
    void setCn2Flag(bool up);
    void setCn2DownloadFlag(bool up);
    // The confuse bit of this mode: 2 for cn2, 4 for cn2 download, else none.
    uint32_t confuseBit() const;
    void closeSilently();
};

}  // namespace hxproxy
