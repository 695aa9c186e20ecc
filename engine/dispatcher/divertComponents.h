// What decides where a game's flows go: built by the engine client from the
// game's divert record, found here by the flows' managers below it.
#pragma once

#include <cstdint>
#include <memory>

namespace dispatcher {
class DefaultDispatcher;
}

namespace hxproxy {

class PacketFilter;
class DnsPollutionConfigMgr;
class HotspotConfigMgr;

struct DivertComponents {
    DivertComponents();
    // Clears the packet filter's tables after dropping the dispatcher, the order
    // in which a game's configuration is torn down.
    ~DivertComponents();
    DivertComponents(DivertComponents&&) noexcept;
    DivertComponents& operator=(DivertComponents&&) noexcept;

    bool hasDispatcher() const { return dispatcher != nullptr; }

    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher;  // only with a "dispatcher" object
    std::shared_ptr<PacketFilter> packetFilter;
    std::shared_ptr<DnsPollutionConfigMgr> dnsPollutionConfigMgr;  // only when its section parses
    std::shared_ptr<HotspotConfigMgr> hotspotConfigMgr;            // only when its section parses
};

namespace divertComponents {

using LookupFn = std::shared_ptr<const DivertComponents> (*)(uint32_t gameId);

// A slot: installed by the engine client's divert store when it is created
// (the engine client's construction creates it).
void install(LookupFn lookup);
bool installed();

// Empty while no store exists, or for a game without a checked divert section.
std::shared_ptr<const DivertComponents> of(uint32_t gameId);

}  // namespace divertComponents
}  // namespace hxproxy
