#include "engine/flow/riotGameDetection.h"

#include <atomic>

namespace hxproxy {

namespace {

std::atomic<RiotGameDetection::Provider>& providerSlot() {
    static std::atomic<RiotGameDetection::Provider> slot{nullptr};
    return slot;
}

}  // namespace

RiotGameDetection* RiotGameDetection::current() {
    const Provider provider = providerSlot().load();
    return provider ? provider() : nullptr;
}

void RiotGameDetection::setProvider(Provider provider) {
    providerSlot().store(provider);
}

}  // namespace hxproxy
