// Builds the components that decide where a game's flows go from the divert
// sections the game's divert record has checked.
#pragma once

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dispatcher {
class DefaultDispatcher;
}

namespace hxproxy {

class AccNodeE;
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

    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher;  // only with a "dispatcher" object
    std::shared_ptr<PacketFilter> packetFilter;
    std::shared_ptr<DnsPollutionConfigMgr> dnsPollutionConfigMgr;  // only when its section parses
    std::shared_ptr<HotspotConfigMgr> hotspotConfigMgr;            // only when its section parses
};

struct DivertSources {
    const rapidjson::Value& root;  // the game's document root, its divert section checked
    uint32_t gameId;
    std::shared_ptr<AccNodeE> accNode;  // may be empty
    const std::string& mmdbPath;        // vetted by the record, or empty
    const std::string& geositePath;     // vetted by the record, or empty
};

// Runs on the thread that configures the game; the sources are borrowed for the call.
DivertComponents buildDivertComponents(const DivertSources& sources);

}  // namespace hxproxy
