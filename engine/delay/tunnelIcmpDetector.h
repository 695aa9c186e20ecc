// The probe engine of the detectors that measure through a tunnel (exit
// node, game server, detection point): the input side of an engine flow that
// sends one ICMP echo request per interval into its session, each carrying
// its send time as text, and takes any 21-byte message the session delivers
// as the echo of the latest probe. A probe with no reply during the interval
// after it was handed over counts as lost. With its owner's flow check, a
// flow that ends leaves the detector ticking: at each interval the owner
// opens a new flow, or the interval's probe counts lost. Runs on the
// engine's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"
#include "engine/delay/relayFlow.h"
#include "engine/session/inputTransportBase.h"

namespace hxproxy {

class AsioTimer;

class TunnelIcmpDetector : public DelayDetector,
                           public InputTransportBase,
                           public std::enable_shared_from_this<TunnelIcmpDetector> {
public:
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kStampSize = 13;
    static constexpr size_t kProbeSize = kHeaderSize + kStampSize;

    explicit TunnelIcmpDetector(std::shared_ptr<EndPointAdapter> destination);
    ~TunnelIcmpDetector() override;

    // DelayDetector
    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override {}
    bool isRunning() override { return !m_stopped; }
    std::string getTarget() override;
    std::string getArea() override { return m_area; }
    DelaySummary getSummary() override { return m_summary; }

    // InputTransportBase: replies arrive through send; uploadUdpMessage
    // sends one probe (the owner's first, then the timer's).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    // A probe its owner's flow could not take yet goes out now.
    void onOutputConnected() override;
    virtual void startTimer();
    void shutdown() override;
    void close() override;
    std::string getName() override { return {}; }
    void cancel() override { stop(); }

    void setIndex(uint32_t index) { m_index = index; }
    void setArea(const std::string& area) { m_area = area; }
    void setFrom(const std::string& from) { m_from = from; }

    const std::shared_ptr<EndPointAdapter>& destination() const { return m_destination; }
    // Its owner stopped it: no flow of a later login takes it up again.
    bool isHalted() const { return m_halted; }
    // Its owner moves it onto a new flow: probing starts over with a fresh
    // timer once the owner pairs it with the new session and sends the first
    // probe; the figures carry on, and a probe still out on the old flow
    // counts for nothing (it is taken off the sent count) unless it was
    // answered. False for a detector its owner stopped.
    bool rejoin(const IoPtr& io);

    const DelayStatistics& statistics() const { return m_stats; }
    // Its current flow, as its owner opened it.
    void setFlowBinding(RelayFlowBinding binding) { m_flow = std::move(binding); }
    RelayFlowBinding& flowBinding() { return m_flow; }
    // The logins of its session whose return to service the owner watches,
    // across the flows it opens meanwhile.
    std::weak_ptr<const LoginGeneration>& returnWatch() { return m_returnWatch; }
    // Asked at each interval, before the probe goes out.
    void setFlowCheck(RelayFlowCheck check) { m_flowCheck = std::move(check); }

    // One probe: the ICMP echo request carrying `stamp`.
    static BufferPtr buildProbe(int64_t stamp, uint16_t identifier, uint16_t sequence);
    // The send time a reply carries; nothing unless it is a 21-byte message
    // ending in 13 decimal digits.
    static std::optional<int64_t> replyStamp(const uint8_t* data, size_t size);

protected:
    // Copies the probing state of a detector being replaced (no session, no
    // timer, flags cleared).
    TunnelIcmpDetector(const TunnelIcmpDetector& other);

    void onTimer(bool failed);
    // Where a probe goes when the caller names an endpoint.
    virtual std::shared_ptr<EndPointAdapter> probeTarget(const std::shared_ptr<EndPointAdapter>& remote) {
        return remote ? remote : m_destination;
    }
    // A reply's delay, after it was recorded in the statistics.
    virtual void onReply(int32_t delay) { (void)delay; }
    // The probe of the last interval went unanswered (already counted lost);
    // lastLossCarried tells whether a flow carried it at all.
    virtual void onLost() {}
    bool lastLossCarried() const { return m_lostCarried; }
    // The probe of the last interval was answered.
    virtual void onAnswered() {}
    void cancelTimer(bool drop);
    // The flow ended with a probe out: no tick settles it, but a move still
    // has to withdraw it.
    void cutProbe();
    // The owner's stop: no further tick and no further probe of the timer,
    // also when it comes from inside a callback of the current tick.
    void halt();

    std::shared_ptr<EndPointAdapter> m_destination;
    std::shared_ptr<AsioTimer> m_timer;
    uint32_t m_interval = 0;
    DelayStatistics m_stats;
    uint64_t m_sequence = 0;
    bool m_probeOutstanding = false;
    bool m_probeCut = false;  // out when the flow ended; still counted sent
    // The interval's probe went out on a flow; not when no flow took it (an
    // owner-kept probe waits for its flow to be accepted, or has none).
    bool m_probeCarried = false;
    bool m_lostCarried = false;
    std::shared_ptr<EndPointAdapter> m_waitingTarget;  // a probe waiting for its flow
    bool m_replyReceived = false;
    bool m_stopped = false;
    bool m_halted = false;
    std::string m_area = "tunnel";
    std::string m_from;
    uint32_t m_index = 0;
    DelaySummary m_summary;
    RelayFlowBinding m_flow;
    std::weak_ptr<const LoginGeneration> m_returnWatch;
    RelayFlowCheck m_flowCheck;
};

}  // namespace hxproxy
