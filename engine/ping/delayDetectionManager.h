// Per-game latency detection. So far only what the engine client's start and
// stop and the sessions' latency hooks call is here; detection itself comes
// with its own work. Until then the answers the sessions read are set by hand
// and the detections they start are only recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/flow/riotGameDetection.h"
#include "engine/log/singleton.h"

namespace hxproxy {

class EndPointAdapter;

class DelayDetectionManager : public Singleton<DelayDetectionManager>, public RiotGameDetection {
public:
    virtual ~DelayDetectionManager() = default;

    // False when delay detection does not apply to the document.
    bool init(const std::string& config, uint32_t gameId);
    bool isGameEnabled(uint32_t gameId) const;
    // Stops the game's detection; the final result text, empty when none.
    std::string stop(uint32_t gameId);
    // The game's custom detection settings out of a runtime operation message.
    void setGameCustomConfig(const std::string& operations);
    std::string getGameCustomConfig() const;

    // A detection started by a session is pending; set by the session before
    // it posts the start, so that further matches start none meanwhile.
    bool isDetecting() const { return m_isDetecting.load(); }
    void setDetecting(bool detecting) { m_isDetecting.store(detecting); }
    std::string getMainArea() const;
    bool needSwitchArea(const std::string& area) const;
    bool isGameServerChanged(const std::string& area, const std::shared_ptr<EndPointAdapter>& server) const;
    void switchDetectionArea(const std::string& area, const std::shared_ptr<EndPointAdapter>& server,
                             bool riot);
    void detectGameServer(const std::string& area, const std::shared_ptr<EndPointAdapter>& server);
    bool isRiotGameDetectionEnabled() const { return m_riotDetectionEnabled.load(); }

    // Riot game detection. Until detection lands, the starts are recorded
    // (when a game's detection is enabled) and the delays their detectors
    // would measure are handed in by deliverRiotDelay.
    void enableRiotGameDetection() override { m_riotDetectionEnabled.store(true); }
    std::string getRiotDetectionArea() const override;
    bool isRiotGameDetectionStarted() const override;
    void finishRiotGameDetection() override;
    void startLolDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& endpoint,
                           const BufferPtr& payload, uint32_t probeCount, DelayCallback callback) override;
    void startValorantDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& probe,
                                const std::shared_ptr<EndPointAdapter>& gameServer, const BufferPtr& payload,
                                uint32_t waitMs) override;

    // Until detection lands: the answers above, and the starts they led to.
    struct Start {
        std::string operation;  // "switchDetectionArea" or "detectGameServer"
        std::string area;
        std::string server;  // address:port
        uint32_t gameId = 0;
    };
    void setEnabledGame(uint32_t gameId, bool enabled);
    void setMainArea(const std::string& area);
    void setNeedSwitchArea(bool need) { m_needSwitchArea.store(need); }
    void setGameServerChanged(bool changed) { m_gameServerChanged.store(changed); }
    void setRiotGameDetectionEnabled(bool enabled) { m_riotDetectionEnabled.store(enabled); }
    std::vector<Start> getStarts() const;
    struct RiotCall {
        std::string operation;  // "startLolDetection", "startValorantDetection" or "finishRiotGameDetection"
        std::string area;
        std::string endpoint;    // address:port of the probe target
        std::string gameServer;  // address:port
        size_t payloadSize = 0;
        uint32_t probeCount = 0;
        uint32_t waitMs = 0;
    };
    std::vector<RiotCall> getRiotCalls() const;
    // A measurement of the running LOL detection: the stored callback gets
    // (route, area, delay). False when no callback is stored.
    bool deliverRiotDelay(const std::string& route, int delay);
    // Back to the state of a fresh process.
    void reset();

private:
    void recordStart(const char* operation, const std::string& area,
                     const std::shared_ptr<EndPointAdapter>& server);

    bool m_initialized = false;
    uint32_t m_gameId = 0;
    std::string m_customConfig;
    std::string m_mainArea;
    std::vector<Start> m_starts;
    std::atomic<bool> m_isDetecting{false};
    std::atomic<bool> m_needSwitchArea{false};
    std::atomic<bool> m_gameServerChanged{false};
    std::atomic<bool> m_riotDetectionEnabled{false};
    bool m_riotDetectionStarted = false;
    std::string m_riotArea;
    DelayCallback m_riotDelayCallback;
    std::vector<RiotCall> m_riotCalls;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
