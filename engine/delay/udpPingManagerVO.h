#pragma once

// Measures, for each region of a game that comes up, the delay to the
// region's UDP echo endpoint through the region's tunnel and directly, and
// feeds both to the tunnel selector's latency collector.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "engine/config/game/tunnel_selector/regionProbe.h"

namespace hxproxy {

class AsioTimer;
class ControlSessionManager;
class EndPointAdapter;
class GameRegionLatencyCollectorVO;
class NodeVO;
class Session;

class UdpPingManagerVO : public RegionProbe, public std::enable_shared_from_this<UdpPingManagerVO> {
public:
    static constexpr uint32_t kProbeCount = 5;
    static constexpr int64_t kDelayedStartTicks = 2048;
    static constexpr int64_t kCheckTicks = 5120;

    static std::shared_ptr<UdpPingManagerVO> create();
    ~UdpPingManagerVO() override;

    // The manager whose tunnels carry the probes (shared); a region is
    // measured only once the manager has been set for a moment.
    void setControlSessionManager(const std::shared_ptr<ControlSessionManager>& manager);
    // Hands a new run's manager to a selector's probe, which the engine's
    // factory makes of this kind; without a probe there is nothing to hand.
    static void attach(const std::shared_ptr<RegionProbe>& probe,
                       const std::shared_ptr<ControlSessionManager>& manager);
    void setLatencyCollector(const std::shared_ptr<GameRegionLatencyCollectorVO>& collector) override {
        m_latencyCollector = collector;
    }
    bool startRegion(const std::shared_ptr<NodeVO>& node, const std::string& region) override;
    bool isRegionUp(const std::string& region) const override;

    size_t sessionCount() const override { return m_sessions.size(); }

private:
    struct BySession {
        bool operator()(const std::pair<std::string, std::shared_ptr<Session>>& a,
                        const std::pair<std::string, std::shared_ptr<Session>>& b) const {
            return a.second < b.second;
        }
    };

    UdpPingManagerVO() = default;
    void pingNode(const std::shared_ptr<NodeVO>& node, const std::string& region);
    void createSession(const EndPointAdapter& local, const EndPointAdapter& remote,
                       const std::string& region);
    void startCheckTimer();
    void armCheck();
    void checkSessions();

    std::shared_ptr<ControlSessionManager> m_controlSessionManager;
    std::shared_ptr<GameRegionLatencyCollectorVO> m_latencyCollector;
    std::set<std::pair<std::string, std::shared_ptr<Session>>, BySession> m_sessions;
    std::shared_ptr<AsioTimer> m_checkTimer;
    uint64_t m_managerTick = 0;
};

}  // namespace hxproxy
