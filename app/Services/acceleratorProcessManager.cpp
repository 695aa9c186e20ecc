#include "app/Services/acceleratorProcessManager.h"

#include "platform/appkit/mainQueue.h"

namespace hxapp {

AcceleratorProcessManager& AcceleratorProcessManager::shared() {
    static AcceleratorProcessManager manager;
    return manager;
}

void AcceleratorProcessManager::stopAcceleration(bool isUserStop) {
    recordedStops.push_back(isUserStop);
}

void AcceleratorProcessManager::stopAccelerationForLogout() {
    ++recordedLogoutStops;
}

void AcceleratorProcessManager::onDisconnectReply(std::function<void()> done) {
    if (done) appkit::MainQueue::async(std::move(done));
}

}  // namespace hxapp
