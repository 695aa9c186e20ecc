#pragma once
// The acceleration process manager as the shell sees it: the acceleration status and the two ways
// of stopping it. This form has no privileged helper to talk to: the status stays `off` unless a
// caller sets it, and a stop is only recorded.

#include <functional>
#include <vector>

namespace hxapp {

enum class EAcceleratorStatus { off, on, connecting, disconnecting };

class AcceleratorProcessManager {
public:
    // Main thread only.
    static AcceleratorProcessManager& shared();

    EAcceleratorStatus status = EAcceleratorStatus::off;

    void stopAcceleration(bool isUserStop);
    void stopAccelerationForLogout();
    // Runs `done` on the main queue once the helper has answered the disconnect request of the last
    // stop; without a helper connection there is nothing to wait for and it runs at once.
    void onDisconnectReply(std::function<void()> done);

    // What was asked, in order: the user flag of every stopAcceleration, and the logout stops.
    std::vector<bool> recordedStops;
    int recordedLogoutStops = 0;

private:
    AcceleratorProcessManager() = default;
};

}  // namespace hxapp
