// The delay detection's Riot game operations as the game traffic detectors
// call them. The detectors sit below the delay detection manager (which
// reaches the configuration registry that holds them), so they find it
// through the provider it installs rather than by linking it.
//
// Order: enableRiotGameDetection when a detector's record is read; then,
// per area the game's traffic reveals, finishRiotGameDetection of the
// earlier area (when isRiotGameDetectionStarted) and one startLol/Valorant
// call; finishRiotGameDetection again when the run ends. The start and
// finish calls come from the flows' data path on the engine's loop; the
// two queries may come from any thread (they read under a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;

class RiotGameDetection {
public:
    // (route, area, delay): route "local" for the direct measurement, the
    // area for the one through the tunnel; -1 is a lost measurement.
    using DelayCallback = std::function<void(const std::string&, const std::string&, int)>;
    using Provider = RiotGameDetection* (*)();

    virtual ~RiotGameDetection() = default;

    // A detector's configuration was read: the game is one to measure.
    virtual void enableRiotGameDetection() = 0;
    // The area of the measurement running (empty before the first).
    virtual std::string getRiotDetectionArea() const = 0;
    virtual bool isRiotGameDetectionStarted() const = 0;
    // Ends the running measurement; its callback is dropped uncalled.
    virtual void finishRiotGameDetection() = 0;
    // Measures `area` by sending copies of `payload` (copied; the caller
    // reuses its buffer) to `endpoint`, `probeCount` probes a round. The
    // callback, taken over, runs on the engine's loop once per result until
    // finish; it may outlive the caller, so it holds its caller weakly.
    // Does nothing while delay detection is off for the game.
    virtual void startLolDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& endpoint,
                                   const BufferPtr& payload, uint32_t probeCount, DelayCallback callback) = 0;
    // Measures `area` through `probe`, answering for `gameServer`; waits
    // `waitMs` for each answer. Same ownership as startLolDetection; the
    // results reach the detector through the delay reports.
    virtual void startValorantDetection(const std::string& area,
                                        const std::shared_ptr<EndPointAdapter>& probe,
                                        const std::shared_ptr<EndPointAdapter>& gameServer,
                                        const BufferPtr& payload, uint32_t waitMs) = 0;

    // The process's Riot game detection; nullptr while no provider is
    // installed. A slot: the engine client's construction installs the delay
    // detection manager.
    static RiotGameDetection* current();
    static void setProvider(Provider provider);
    static bool installed();
};

}  // namespace hxproxy
