// The probe engine of the detectors that measure through a tunnel (exit
// node, game server, detection point): the input side of an engine flow that
// sends one ICMP echo request per interval into its session, each carrying
// its send time as text, and takes any 21-byte message the session delivers
// as the echo of the latest probe. A probe with no reply during the interval
// after it was handed over counts as lost. Runs on the engine's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/loginGeneration.h"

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
    void onOutputConnected() override {}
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
    // Its owner moves it onto a flow of a new login of its relay (the one it
    // probed through was lost): probing starts over with a fresh timer once
    // the owner pairs it with the new session and sends the first probe; the
    // figures carry on, and the probe under way when the relay went counts
    // for nothing (it is taken off the sent count) unless it was answered.
    // False for a detector its owner stopped.
    bool rejoin(const IoPtr& io);

    const DelayStatistics& statistics() const { return m_stats; }
    // The relay login its current flow rides; none when the session of its
    // area was out of service at the flow's start.
    void setFlowLogin(BoundLogin login) { m_flowLogin = std::move(login); }
    const BoundLogin& flowLogin() const { return m_flowLogin; }
    // Whether the login its flow rides is gone (its session lost it, a new
    // one replaced it, or the session it stood in for is back). Once its
    // flow ended by itself, the detector owes a probe an interval until its
    // owner moves it: once the login is seen gone, those probes count lost
    // (the relay was away, and the figures say so); while the login holds,
    // it stays silent.
    using LoginCheck = std::function<bool()>;
    void setLoginCheck(LoginCheck check) { m_loginGone = std::move(check); }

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
    // The probe of the last interval went unanswered (already counted lost).
    virtual void onLost() {}
    // The probe of the last interval was answered.
    virtual void onAnswered() {}
    // The owner moved the detector onto a flow of a new login.
    virtual void onRejoined() {}
    void cancelTimer(bool drop);
    // The flow ended with a probe out: no tick settles it, but a move still
    // has to withdraw it.
    void cutProbe();
    // The interval's probe while the flow is gone; settles what is owed once
    // the login is seen gone.
    void oweProbe();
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
    bool m_replyReceived = false;
    bool m_stopped = false;
    bool m_halted = false;
    bool m_awaitingLogin = false;  // its flow ended by itself; awaiting the owner's move
    uint64_t m_owedProbes = 0;
    std::string m_area = "tunnel";
    std::string m_from;
    uint32_t m_index = 0;
    DelaySummary m_summary;
    BoundLogin m_flowLogin;
    LoginCheck m_loginGone;
};

}  // namespace hxproxy
