/*
 * Holds a game's divert parts and a process-wide lookup slot through which flow managers find them
 * by game id. Move-assignment hands the old parts to a temporary whose destructor drops the
 * dispatcher first and then clears the packet filter.
 */
#include "engine/dispatcher/divertComponents.h"

#include <atomic>

#include "engine/divert/packetFilter.h"
#include "engine/log/emptySlot.h"

namespace hxproxy {

DivertComponents::DivertComponents() = default;
DivertComponents::DivertComponents(DivertComponents&&) noexcept = default;

DivertComponents& DivertComponents::operator=(DivertComponents&& other) noexcept {
    if (this == &other) return *this;
    DivertComponents previous(std::move(*this));  // torn down in order as it goes out of scope
    dispatcher = std::move(other.dispatcher);
    packetFilter = std::move(other.packetFilter);
    dnsPollutionConfigMgr = std::move(other.dnsPollutionConfigMgr);
    hotspotConfigMgr = std::move(other.hotspotConfigMgr);
    return *this;
}

// A moved-from object has null members, so its destructor does nothing.
DivertComponents::~DivertComponents() {
    dispatcher.reset();
    if (packetFilter) {
        packetFilter->clear();
        packetFilter.reset();
    }
}

namespace divertComponents {

namespace {
// Read from the set-up of any loop.
std::atomic<LookupFn> g_lookup{nullptr};
EmptySlotReport g_emptyDivertLookup("divert components lookup");
}  // namespace

void install(LookupFn lookup) { g_lookup.store(lookup); }

// With no lookup installed, this reports through g_emptyDivertLookup and returns null.
std::shared_ptr<const DivertComponents> of(uint32_t gameId) {
    LookupFn fn = g_lookup.load();
    if (!fn) {
        g_emptyDivertLookup.report();
        return nullptr;
    }
    return fn(gameId);
}

bool installed() { return g_lookup.load() != nullptr; }

}  // namespace divertComponents
}  // namespace hxproxy
