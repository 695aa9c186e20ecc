// Turns a game-server detector's delays into "GAME_DELAY_INFO" messages for
// the front: a window of the latest 100 samples with their lost marks, one
// message per sample, and an optional periodic timer that re-adds a random
// sample of the window so the stream keeps going. Runs on the engine's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "engine/flow/endPointAdapter.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class PingTrafficDelayUploader : public std::enable_shared_from_this<PingTrafficDelayUploader> {
public:
    enum IdentificationType : uint32_t { kGeneral = 0, kPrecision = 1, kDetectPoint = 2 };
    using LossCompensation = std::function<float()>;
    // Whether KCP is on for a game: only then do messages carry the
    // loss compensation. A slot: the engine client's construction installs it.
    using KcpLookup = bool (*)(uint32_t gameId);

    static constexpr size_t kWindow = 100;
    static constexpr const char* kMessageName = "GAME_DELAY_INFO";

    PingTrafficDelayUploader();
    virtual ~PingTrafficDelayUploader();

    static void setKcpLookup(KcpLookup lookup);
    static bool kcpLookupInstalled();

    void init(const EndPointAdapter& gameServer, uint32_t identificationType,
              LossCompensation lossCompensation);

    // One sample in ms, -1 (any negative) for a lost probe.
    virtual void addDelay(int32_t delay);
    // Re-adds a random sample every `periodMs`, replacing a running timer.
    void startTimer(boost::asio::io_context& io, uint32_t periodMs);
    void stop();

    void setUploadEnabled(bool enabled) { m_uploadEnabled = enabled; }
    bool isUploadEnabled() const { return m_uploadEnabled; }
    void setRouteTag(const std::string& tag);
    void setGameServer(const EndPointAdapter& gameServer) { m_gameServer = gameServer; }
    const EndPointAdapter& getGameServer() const { return m_gameServer; }
    uint32_t getIdentificationType() const { return m_identificationType; }

    uint32_t getAverageDelay() const;
    float getLostRate() const;
    int32_t getLastDelay() const;
    const std::deque<int32_t>& getDelays() const { return m_delays; }
    uint32_t getLostCount() const { return m_lostCount; }
    bool hasTimer() const { return m_timer != nullptr; }

    std::string buildGameDelayInfo(int32_t value) const;

private:
    void onTimer();
    static void arm(const std::shared_ptr<PingTrafficDelayUploader>& self,
                    const std::shared_ptr<AsioTimer>& timer, uint32_t periodMs);
    void dropTimer();

    std::deque<int32_t> m_delays;
    EndPointAdapter m_gameServer;
    uint32_t m_identificationType = kGeneral;
    std::shared_ptr<AsioTimer> m_timer;
    uint32_t m_lostCount = 0;
    bool m_uploadEnabled = true;
    LossCompensation m_lossCompensation;
};

}  // namespace hxproxy
