// Delay to a Riot game server through the tunnel, measured by replaying one
// of the game's own datagrams once per interval: any datagram that comes
// back on the flow answers the latest probe. A counted run reports the probe
// count and average delay once, after its last tick or when its session
// stops first; every delay also goes to the game-delay uploader when one is
// set. With its owner's flow check, a flow that ends ends no counted run: at
// each interval the owner opens a new flow, or the interval's probe counts
// lost.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/delay/delayStatistics.h"
#include "engine/delay/relayFlow.h"
#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class PingTrafficDelayUploader;

class RiotGameDetector : public InputTransportBase, public std::enable_shared_from_this<RiotGameDetector> {
public:
    using DelayCallback = std::function<void(uint32_t count, uint32_t averageDelay)>;
    static constexpr size_t kProbeSpare = 64;

    RiotGameDetector(boost::shared_ptr<boost::asio::io_context> io, const std::string& area,
                     std::shared_ptr<EndPointAdapter> gameServer, BufferPtr probe, uint32_t interval,
                     uint32_t totalCount);
    ~RiotGameDetector() override;

    void setIndex(uint32_t index) { m_index = index; }
    void setFrom(const std::string& from) { m_from = from; }
    void setDelayCallback(DelayCallback callback) { m_delayCallback = std::move(callback); }
    void setDelayUploader(std::shared_ptr<PingTrafficDelayUploader> uploader) {
        m_delayUploader = std::move(uploader);
    }
    std::shared_ptr<PingTrafficDelayUploader> getDelayUploader() const { return m_delayUploader; }
    // Its current flow and the owner's check at each interval (see
    // TunnelIcmpDetector).
    void setFlowBinding(RelayFlowBinding binding) { m_flow = std::move(binding); }
    RelayFlowBinding& flowBinding() { return m_flow; }
    std::weak_ptr<const LoginGeneration>& returnWatch() { return m_returnWatch; }
    void setFlowCheck(RelayFlowCheck check) { m_flowCheck = std::move(check); }
    std::string getResult();
    const DelayStatistics& statistics() const { return m_stats; }

    virtual void startTimer();
    // A counted run completed, or ended early: it reports no more.
    bool isRunEnded() const { return m_runEnded; }
    // Its owner moves it onto a flow of a new login of its relay: probing
    // goes on from the new session once the owner sends the next probe;
    // the figures and the count of a counted run carry on. The probe out on
    // the old flow counts for nothing, or, answered already, closes its
    // interval (which may complete the run). False once the run has ended.
    bool rejoin();

    // InputTransportBase
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    void close() override {}
    void cancel() override {}
    std::string getName() override { return {}; }
    void onOutputConnected() override;

private:
    void onTimer(bool failed, const std::string& message);
    // A counted run that can send no more (its session stopped or went, and
    // no owner opens another) still completes once, with the figures so far.
    void endRunEarly();
    // The interval's probe, sent or not: counted sent, its reply awaited.
    void countProbe();
    // The answered probe out at a move ends its interval; true when that
    // completes the run.
    bool closeInterval();
    void reportPosted(uint32_t count);

    boost::shared_ptr<boost::asio::io_context> m_io;
    std::string m_area;
    std::shared_ptr<EndPointAdapter> m_gameServer;
    BufferPtr m_probe;
    uint32_t m_interval;
    uint32_t m_totalCount;
    uint32_t m_tickCount = 0;
    std::shared_ptr<AsioTimer> m_timer;
    uint32_t m_index = 0;
    std::string m_from;
    int64_t m_sendTime = 0;
    bool m_replyReceived = false;
    bool m_probeOutstanding = false;  // sent, its interval still running
    bool m_runEnded = false;          // completed, or ended early: reported once
    DelayStatistics m_stats;
    std::list<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_pending;
    DelayCallback m_delayCallback;
    std::shared_ptr<PingTrafficDelayUploader> m_delayUploader;
    RelayFlowBinding m_flow;
    std::weak_ptr<const LoginGeneration> m_returnWatch;
    RelayFlowCheck m_flowCheck;
};

// The result document of both Riot detectors.
std::string riotResult(uint32_t index, const std::string& area, const std::string& from,
                       EndPointAdapter& gameServer, const DelayStatistics& stats);

}  // namespace hxproxy
