// The delay detection's Riot game operations as the game traffic detectors
// call them. The detectors sit below the delay detection manager (which
// reaches the configuration registry that holds them), so they find it
// through the provider it installs rather than by linking it.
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

    virtual void enableRiotGameDetection() = 0;
    virtual std::string getRiotDetectionArea() const = 0;
    virtual bool isRiotGameDetectionStarted() const = 0;
    virtual void finishRiotGameDetection() = 0;
    virtual void startLolDetection(const std::string& area, const std::shared_ptr<EndPointAdapter>& endpoint,
                                   const BufferPtr& payload, uint32_t probeCount, DelayCallback callback) = 0;
    virtual void startValorantDetection(const std::string& area,
                                        const std::shared_ptr<EndPointAdapter>& probe,
                                        const std::shared_ptr<EndPointAdapter>& gameServer,
                                        const BufferPtr& payload, uint32_t waitMs) = 0;

    // The process's Riot game detection; nullptr while no provider is installed.
    static RiotGameDetection* current();
    static void setProvider(Provider provider);
};

}  // namespace hxproxy
