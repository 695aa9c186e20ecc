#pragma once

// What the tunnel selector asks of region probing. The probing makes probe
// sessions, whose libraries sit above the game configuration that holds the
// selector, so the engine hands the selector a maker of probes instead.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace hxproxy {

class ControlSessionManager;
class GameRegionLatencyCollectorVO;
class NodeVO;

class RegionProbe {
public:
    using Factory = std::function<std::shared_ptr<RegionProbe>()>;

    virtual ~RegionProbe() = default;

    virtual void setControlSessionManager(const std::shared_ptr<ControlSessionManager>& manager) = 0;
    virtual void setLatencyCollector(const std::shared_ptr<GameRegionLatencyCollectorVO>& collector) = 0;
    virtual bool startRegion(const std::shared_ptr<NodeVO>& node, const std::string& region) = 0;
    virtual bool isRegionUp(const std::string& region) const = 0;
    virtual size_t sessionCount() const = 0;

    // Set by the engine before game configurations are read; without one
    // selectors measure no region.
    static void setFactory(Factory factory);
    static std::shared_ptr<RegionProbe> make();
};

}  // namespace hxproxy
