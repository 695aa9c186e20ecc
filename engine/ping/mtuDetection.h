// Path-MTU detection through a control session's UDP tunnel: the input side
// of a flow whose output is the tunnel. A binary search between 500 and 1400
// payload bytes, paced by a 200 ms timer and limited to 8 probes; the relay
// echoes each probe that reaches it, and only the echo's length counts. The
// result goes to the owner's callback.
//
// Threads: the engine's loop only. Created shared: a pending timer wait
// holds the detection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/session/inputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class MtuDetection : public InputTransportBase, public std::enable_shared_from_this<MtuDetection> {
public:
    using Callback = std::function<void(uint16_t)>;

    static constexpr uint16_t kMinMtu = 500;
    static constexpr uint16_t kMaxMtu = 1400;
    static constexpr uint8_t kProbes = 8;
    static constexpr int64_t kRetryTicks = 204;  // 200 ms of the engine clock

    explicit MtuDetection(Callback callback);
    ~MtuDetection() override;

    // Creates the retry timer on the engine's loop, replacing any earlier one.
    virtual void init(boost::asio::io_context& io);

    // An echo came back; only its length is read.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    // One probe: `buffer` empty means a probe of the current size.
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void shutdown() override;
    int getNativeHandle() override { return -1; }
    void close() override {}
    void cancel() override {}
    std::string getName() override { return {}; }
    void onOutputConnected() override;
    void onOutputSent(size_t, const BufferPtr&) override {}

    void setOutTag(const std::string& tag) { m_outTag = tag; }
    const Callback& getCallback() const { return m_callback; }

    uint16_t current() const { return m_mtuCurrent; }
    uint32_t best() const { return m_mtuBest; }
    uint8_t retriesLeft() const { return m_retryTimes; }
    bool isSearching() const { return m_timer && !timerStopped(); }

private:
    BufferPtr makeProbe() const;
    void report();
    void stopTimer();
    bool timerStopped() const;
    void arm();
    void onRetry();

    std::shared_ptr<AsioTimer> m_timer;
    Callback m_callback;
    uint16_t m_mtuCurrent = kMaxMtu;
    uint16_t m_mtuLow = kMinMtu;
    uint16_t m_mtuHigh = kMaxMtu;
    uint32_t m_mtuBest = kMinMtu;
    uint8_t m_retryTimes = kProbes;
    bool m_firstProbe = true;
    // An echo longer than anything sent is not an echo of ours.
    uint16_t m_largestSent = 0;
};

}  // namespace hxproxy
