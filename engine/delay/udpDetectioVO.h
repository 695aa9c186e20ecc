#pragma once

// One probe of a region's echo endpoint: the input side of a session whose
// output is a UDP transport through the region's tunnel or the direct path.
// A burst sends up to five probes, each as soon as the previous one is
// answered or at the next tick, then reports the median delay.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class EndPointAdapter;
class GameRegionLatencyCollectorVO;

class UdpDetectioVO : public InputTransportBase, public std::enable_shared_from_this<UdpDetectioVO> {
public:
    // Probe tick: just under half a second.
    static constexpr int64_t kTickTicks = 511;

    UdpDetectioVO();
    ~UdpDetectioVO() override;

    void start(const boost::shared_ptr<boost::asio::io_context>& io,
               const std::shared_ptr<EndPointAdapter>& remote, uint32_t count, const std::string& region);
    void setLatencyCollector(const std::shared_ptr<GameRegionLatencyCollectorVO>& collector) {
        m_latencyCollector = collector;
    }

    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    std::string getName() override { return {}; }
    void onOutputConnected() override;

    int32_t getDelay() const { return m_delay; }
    float getLossRate() const { return m_lossRate; }
    uint32_t getPendingReplies() const { return m_pendingReplies; }
    size_t getProbeCount() const { return m_probes.size(); }
    bool isTicking() const;

    // The monotonic clock in whole milliseconds; tests replace it.
    using MsClock = int64_t (*)();
    static void setMsClock(MsClock clock);

private:
    void armTick();
    void tick();
    void sendProbe();
    void finish();

    int32_t m_delay = -1;
    float m_lossRate = 0;
    std::string m_region;
    uint32_t m_pendingReplies = 0;
    uint32_t m_probeCount = 0;
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<EndPointAdapter> m_remote;
    // Not the ping lines' flow record: the same name with other defaults
    // would let the linker hand either side the other's constructor.
    struct ProbeInfo {
        int32_t localDelay = -2;
        int32_t tunnelDelay = -1;
        int64_t localSendTime = 0;
        int64_t tunnelSendTime = 0;
    };
    std::map<std::string, std::shared_ptr<ProbeInfo>, std::less<>> m_probes;
    std::shared_ptr<GameRegionLatencyCollectorVO> m_latencyCollector;
    boost::shared_ptr<boost::asio::io_context> m_io;
};

}  // namespace hxproxy
