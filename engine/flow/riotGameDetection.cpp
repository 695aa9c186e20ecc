/*
 * Keeps the process's one provider function in an atomic slot: setProvider stores it, installed
 * tests it, and current calls it on every call, reporting the empty slot and returning nullptr
 * while none is stored.
 */
#include "engine/flow/riotGameDetection.h"

#include <atomic>

#include "engine/log/emptySlot.h"

namespace hxproxy {

namespace {

EmptySlotReport g_emptyRiotProvider("Riot game detection");

std::atomic<RiotGameDetection::Provider>& providerSlot() {
    static std::atomic<RiotGameDetection::Provider> slot{nullptr};
    return slot;
}

}  // namespace

RiotGameDetection* RiotGameDetection::current() {
    const Provider provider = providerSlot().load();
    if (!provider) {
        g_emptyRiotProvider.report();
        return nullptr;
    }
    return provider();
}

bool RiotGameDetection::installed() {
    return providerSlot().load() != nullptr;
}

void RiotGameDetection::setProvider(Provider provider) {
    providerSlot().store(provider);
}

}  // namespace hxproxy
