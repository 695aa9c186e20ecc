#pragma once

// What the tunnel selector asks of region probing. The probing makes probe
// sessions, whose libraries sit above the game configuration that holds the
// selector, so the engine hands the selector a maker of probes instead.
//
// Order: the selector makes one probe when it reads its record and hands it
// the latency collector; the engine hands the probe's implementation the
// control-session manager once the run's managers exist (the manager's
// folder sits above this one, so this face never names it); then
// startRegion for each region that comes up. All calls run on the engine's loop; the probe's sessions and
// timers run there too and write their delays into the collector.
// The selector owns the probe; the probe shares the manager and the
// collector and refers to itself weakly from its timers.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace hxproxy {

class GameRegionLatencyCollectorVO;
class NodeVO;

class RegionProbe {
public:
    using Factory = std::function<std::shared_ptr<RegionProbe>()>;

    virtual ~RegionProbe() = default;

    // Where the measured delays go (shared).
    virtual void setLatencyCollector(const std::shared_ptr<GameRegionLatencyCollectorVO>& collector) = 0;
    // Starts measuring `region` against its echo node, locally and through
    // the tunnel; a region measured already is left alone. Answers true;
    // what could not start is logged.
    virtual bool startRegion(const std::shared_ptr<NodeVO>& node, const std::string& region) = 0;
    // True while the manager's tunnel to `region` is connected.
    virtual bool isRegionUp(const std::string& region) const = 0;
    // Probe sessions alive (for checks).
    virtual size_t sessionCount() const = 0;

    // A slot: the engine client's construction installs it, before game
    // configurations are read; without one selectors measure no region and
    // make returns null.
    static void setFactory(Factory factory);
    static bool installed();
    static std::shared_ptr<RegionProbe> make();
};

}  // namespace hxproxy
