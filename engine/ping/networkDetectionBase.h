// One network path measured continuously: a TCP connection probe every
// second to a fixed target, one sample per probe, and statistics over the
// samples collected since the last call. The Wi-Fi and cellular probes of
// the network detection manager derive from it.
//
// Threads: the engine's loop only. Created shared: the cycle holds it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/ping/pingBase.h"

namespace boost::asio {
class io_context;
}
namespace proxyPing {
class PingProxy;
}

namespace hxproxy {

class AsioTimer;

struct LinkStatistics {
    uint32_t max = 0;     // ms, of the window after its last lost sample
    uint32_t min = 1000;  // ms, likewise
    int32_t avg = 0;      // ms, lost samples weigh 300
    int32_t standardDeviation = 0;
    float lossRate = 0;
};

class NetworkDetectionBase : public std::enable_shared_from_this<NetworkDetectionBase> {
public:
    using Protect = std::function<bool(int, bool)>;
    // Reads a steady clock in microseconds.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t kCycleTicks = 1024;  // 1 s of the engine clock
    // A probe never evaluated must not grow the samples for ever.
    static constexpr size_t kMaxSamples = 600;

    NetworkDetectionBase(boost::shared_ptr<boost::asio::io_context> io, Protect protect);
    virtual ~NetworkDetectionBase();
    NetworkDetectionBase(const NetworkDetectionBase&) = delete;
    NetworkDetectionBase& operator=(const NetworkDetectionBase&) = delete;

    // Starts the probe cycle towards address:port; the extra text goes to
    // every probe unchanged.
    virtual void start(const std::string& address, uint16_t port, const std::string& extra) = 0;
    // Final: the timer and the probe lines are gone afterwards.
    virtual void stop();
    // Consumes the oldest count + 1 samples.
    virtual LinkStatistics getStatistics(int32_t count);
    virtual bool onPingCallback(int32_t id, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE kind,
                                int32_t value);
    virtual bool protectSocket(int32_t socket, bool flag);
    void clearSamples();

    // The clock that delays are measured with; the real steady clock unless
    // a test moves time itself.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    size_t sampleCount() const { return m_delays.size(); }
    // Tests: the sample of a probe as if it had been measured.
    void setSample(uint32_t seq, int32_t delay) { m_delays[seq] = delay; }

protected:
    // The cycle of `start`: one probe of `kind` every second.
    void startCycle(const std::string& address, uint16_t port, const std::string& extra,
                    proxyPing::PINGTYPE kind);

private:
    void sendProbe(const std::string& address, uint16_t port, const std::string& extra,
                   proxyPing::PINGTYPE kind);

    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<proxyPing::PingProxy> m_pingProxy;
    std::map<uint32_t, int32_t> m_delays;
    std::map<uint32_t, int64_t> m_sendTimes;  // steady clock, µs
    uint32_t m_nextSeq = 0;
    Protect m_protect;
    Clock m_clock;
};

}  // namespace hxproxy
