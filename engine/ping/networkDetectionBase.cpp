/*
 * Measures one network path: each timer cycle sends a numbered probe and records, under its
 * sequence number, the send time and a delay of -1 that a success reply overwrites with half the
 * round trip. getStatistics folds the oldest samples into a LinkStatistics and erases them from
 * both maps, which share the sequence number as key. Without an io_context no timer or ping proxy
 * exists and nothing is ever sent.
 */
#include "engine/ping/networkDetectionBase.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/pingProxy.h"

namespace hxproxy {

namespace {

// Only differences of its readings are used, so the steady clock's epoch does not matter.
int64_t realSteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

NetworkDetectionBase::NetworkDetectionBase(boost::shared_ptr<boost::asio::io_context> io, Protect protect)
    : m_protect(std::move(protect)), m_clock(realSteadyMicros) {
    if (!io) return;
    m_timer = std::make_shared<AsioTimer>(*io);
    m_pingProxy = std::make_shared<proxyPing::PingProxy>(
        io, [this](int id, proxyPing::PINGCALLBACKTYPE type, proxyPing::PINGTYPE kind, int value) {
            return onPingCallback(id, type, kind, value);
        });
}

NetworkDetectionBase::~NetworkDetectionBase() {
    m_pingProxy.reset();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
}

void NetworkDetectionBase::startCycle(const std::string& address, uint16_t port, const std::string& extra,
                                      proxyPing::PINGTYPE kind) {
    if (!m_timer || m_timer->isStopped()) return;
    // weak_from_this is empty unless a shared_ptr owns the object; then lock fails every cycle and
    // no probe is ever sent.
    std::weak_ptr<NetworkDetectionBase> weak = weak_from_this();
    m_timer->async_cycle_wait_times(TimeType(kCycleTicks), [weak, address, port, extra, kind] {
        if (auto self = weak.lock()) self->sendProbe(address, port, extra, kind);
    });
}

void NetworkDetectionBase::sendProbe(const std::string& address, uint16_t port, const std::string& extra,
                                     proxyPing::PINGTYPE kind) {
    if (!m_pingProxy) return;
    // Map order makes begin() the oldest probe; both maps drop it together, so at most 600 samples
    // remain after the insert below.
    while (m_delays.size() >= kMaxSamples) {
        m_sendTimes.erase(m_delays.begin()->first);
        m_delays.erase(m_delays.begin());
    }
    const uint32_t seq = m_nextSeq++;
    // A probe that fails or never gets a success reply stays -1 and counts as lost.
    m_delays[seq] = -1;
    m_sendTimes[seq] = m_clock();
    m_pingProxy->ping(int(seq), address, extra, kind, port);
}

void NetworkDetectionBase::stop() {
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
    m_pingProxy.reset();
    clearSamples();
}

void NetworkDetectionBase::clearSamples() {
    m_delays.clear();
    m_sendTimes.clear();
}

bool NetworkDetectionBase::protectSocket(int32_t socket, bool flag) {
    if (!m_protect) {
        HXLOG_ERROR("socket protected function is null.");
        return false;
    }
    return m_protect(socket, flag);
}

bool NetworkDetectionBase::onPingCallback(int32_t id, proxyPing::PINGCALLBACKTYPE type,
                                          proxyPing::PINGTYPE kind, int32_t value) {
    // Returns at once, skipping the TCP stop below.
    if (type == proxyPing::PING_CALLBACK_PROTECT_CELLULAR) return protectSocket(value, true);
    bool result = true;
    if (type == proxyPing::PING_CALLBACK_PROTECT) {
        result = protectSocket(value, false);
    } else if (type == proxyPing::PING_CALLBACK_SUCCESS) {
        const uint32_t seq = uint32_t(id);
        auto sent = m_sendTimes.find(seq);
        int32_t delay = -1;
        if (sent != m_sendTimes.end()) {
            // Half the round trip, as the front reads it.
            const int64_t half = (m_clock() - sent->second) / 2000;
            // A probe sent at 1,000,000 µs and answered at 1,080,000 µs gives 80,000 / 2000 = 40
            // ms; a reading before the send keeps -1.
            if (half >= 0) delay = int32_t(std::min<int64_t>(half, std::numeric_limits<int32_t>::max()));
        }
        m_delays[seq] = delay;
    }
    // Other callback kinds leave the sample as it was; TCP probes, cellular ones included, are
    // closed by id after every callback except cellular protection.
    if ((kind == proxyPing::PING_TYPE_TCP || kind == proxyPing::PING_TYPE_TCP_CELLULAR) && m_pingProxy)
        m_pingProxy->stopTcp(id);
    return result;
}

LinkStatistics NetworkDetectionBase::getStatistics(int32_t count) {
    LinkStatistics stats;
    uint32_t runningMax = 0;
    uint32_t runningMin = 1000;
    int64_t sum = 0;
    int32_t lost = 0;
    std::vector<uint32_t> taken;
    const int64_t limit = count < 0 ? 0 : int64_t(count) + 1;
    for (auto it = m_delays.begin(); it != m_delays.end() && int64_t(taken.size()) < limit; ++it) {
        const int32_t d = it->second;
        taken.push_back(it->first);
        sum += d;
        // A lost sample adds -1 plus 300 and resets max and min, so 40, -1, 60 gives max and min
        // 60, avg (40 + 299 + 60) / 3 = 133 and lossRate 1/3.
        if (d == -1) {
            ++lost;
            sum += 300;
            stats.max = runningMax = 0;
            stats.min = runningMin = 1000;
        } else {
            if (uint32_t(d) > runningMax) stats.max = runningMax = uint32_t(d);
            if (uint32_t(d) < runningMin) stats.min = runningMin = uint32_t(d);
        }
    }
    // An empty window divides by 1, giving avg 0 and lossRate 0.
    const int64_t n = taken.empty() ? 1 : int64_t(taken.size());
    stats.avg = int32_t(sum / n);
    stats.lossRate = float(lost) / float(n);

    int64_t accumulator = 0;
    int64_t m = 0;
    // Reads up to 61 non-negative samples from the oldest, not just the taken window, and
    // truncates the sum at each step: 40 and 60 against avg 50 give sqrt(200 / 2) = 10.
    for (auto it = m_delays.begin(); it != m_delays.end() && m < 61; ++it) {
        if (it->second < 0) continue;
        const double diff = std::fabs(double(it->second) - double(stats.avg));
        accumulator = int64_t(double(accumulator) + diff * diff);
        ++m;
    }
    stats.standardDeviation = int32_t(std::sqrt(double(accumulator / (m == 0 ? 1 : m))));

    // Erased only after both passes, so the deviation pass still sees the window.
    for (uint32_t seq : taken) {
        m_delays.erase(seq);
        m_sendTimes.erase(seq);
    }
    return stats;
}

}  // namespace hxproxy
