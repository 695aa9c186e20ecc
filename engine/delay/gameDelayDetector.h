// Delay to a game server (or the address standing in for it) through the
// game's tunnel: ICMP echoes carrying their send time, fed to the game-delay
// uploader when the owner sets one. Ten unanswered probes before any answer
// report the server unreachable.
#pragma once

#include <functional>

#include "engine/delay/tunnelIcmpDetector.h"

namespace hxproxy {

class MultiLinkVO;
class PingTrafficDelayUploader;

class GameDelayDetector : public TunnelIcmpDetector {
public:
    using RestartCallback = std::function<void(std::shared_ptr<DelayDetector>)>;

    explicit GameDelayDetector(std::shared_ptr<EndPointAdapter> destination)
        : TunnelIcmpDetector(std::move(destination)) {}
    // The replacement of a detector whose session shut it down: the
    // configuration, counters and sample window carry over; no session,
    // timer, callback or multi-link description; a fresh failure budget.
    GameDelayDetector(const GameDelayDetector& other);

    void stop() override;
    void setCallback(Callback callback) override { m_callback = std::move(callback); }
    std::string getResult() override;
    void shutdown() override;

    void setNum(uint32_t num) { m_num = num; }
    void setGameServerIp(const std::string& ip) { m_gameServerIp = ip; }
    void setProcessName(const std::string& name) { m_processName = name; }
    void setProtocol(uint8_t protocol) { m_protocol = protocol; }
    void setMultiLinkInfo(std::shared_ptr<MultiLinkVO> info);
    std::shared_ptr<MultiLinkVO> getMultiLinkInfo() const { return m_multiLinkInfo; }
    void setRestartCallback(RestartCallback callback) { m_restartCallback = std::move(callback); }
    void setDelayUploader(std::shared_ptr<PingTrafficDelayUploader> uploader) {
        m_delayUploader = std::move(uploader);
    }
    std::shared_ptr<PingTrafficDelayUploader> getDelayUploader() const { return m_delayUploader; }

    void onPingResult(int delay);

protected:
    std::shared_ptr<EndPointAdapter> probeTarget(const std::shared_ptr<EndPointAdapter>&) override {
        return m_destination;
    }
    void onReply(int32_t delay) override;
    void onLost() override;

private:
    std::string m_gameServerIp;
    std::string m_processName;
    uint8_t m_protocol = 0;
    RestartCallback m_restartCallback;
    FailureBudget m_budget;
    Callback m_callback;
    uint32_t m_num = 0;
    std::shared_ptr<MultiLinkVO> m_multiLinkInfo;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
};

}  // namespace hxproxy
