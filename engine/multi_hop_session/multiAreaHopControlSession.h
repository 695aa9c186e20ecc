// The hop control session of one area of a game whose acceleration node
// offers several: reports its login and its time-outs as try-acceleration
// messages and, after any failure, drops its control channel and stays down.
#pragma once

#include "engine/multi_hop_session/hopControlSession.h"

namespace hxproxy {

class MultiAreaHopControlSession : public HopControlSession {
public:
    static constexpr uint32_t kMode = 7;
    static constexpr uint32_t kHeartBeatInterval = 4;
    static constexpr uint32_t kHeartBeatMaxTimes = 5;

    MultiAreaHopControlSession(clientSessionDelegator* delegator,
                               boost::shared_ptr<boost::asio::io_context> io, uint32_t gameId);

    void tunConnected(const BufferPtr& buffer) override;
    void tunError(const BufferPtr& buffer) override;
    void onForceOffline(uint32_t code) override;
    void onAuthFailed(uint32_t code, const std::string& message) override;
    void reportStatus(uint32_t code, const std::string& eventName) override;
    void composeUserArea() override;
    void composeUserToken() override;
    void onConnected() override;
};

}  // namespace hxproxy
