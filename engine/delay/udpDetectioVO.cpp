/*
 * Runs one burst of UDP echo probes over a session and reports the resulting delay and loss. start
 * sets the burst size and arms a repeating timer, and each tick, an output connection or a reply
 * sends the next probe. The probe's payload is its send time in milliseconds as decimal text,
 * which is also its key in m_probes. Replies come back through send, which matches the echoed text
 * to its probe, records the delay and either sends the next probe or finishes. finish takes the
 * median of answered delays, counts unanswered probes as lost and hands the delay to the latency
 * collector.
 */
#include "engine/delay/udpDetectioVO.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Shared by every instance; probes and replies read the same clock, so their difference is a
// delay.
UdpDetectioVO::MsClock g_msClock = &steadyMs;

std::string remoteText(const EndPointAdapter& remote) {
    return remote.getAddressString() + ":" + std::to_string(remote.getPort());
}

}  // namespace

void UdpDetectioVO::setMsClock(MsClock clock) {
    g_msClock = clock ? clock : &steadyMs;
}

UdpDetectioVO::UdpDetectioVO() : InputTransportBase("") {}

UdpDetectioVO::~UdpDetectioVO() = default;

void UdpDetectioVO::start(const boost::shared_ptr<boost::asio::io_context>& io,
                          const std::shared_ptr<EndPointAdapter>& remote, uint32_t count,
                          const std::string& region) {
    // A restart drops the previous timer: stopping it ends its pending callback chain before the
    // new timer starts its own.
    m_io = io;
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    m_timer = std::make_shared<AsioTimer>(*io);
    m_remote = remote;
    m_region = region;
    m_pendingReplies = count;
    m_probeCount = count;
    armTick();
}

bool UdpDetectioVO::isTicking() const {
    return m_timer && !m_timer->isStopped();
}

void UdpDetectioVO::armTick() {
    if (!m_timer || m_timer->isStopped()) return;
    std::shared_ptr<AsioTimer> timer = m_timer;
    std::weak_ptr<UdpDetectioVO> weak = weak_from_this();
    timer->async_wait(TimeType(kTickTicks), [weak, timer](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || timer->isStopped()) return;
        self->tick();
        // Re-arm only if this timer is still current: sendProbe may have swapped in and armed a
        // fresh timer, and re-arming the old one too would run two tick chains.
        if (self->m_timer == timer) self->armTick();
    });
}

void UdpDetectioVO::tick() {
    // Once the whole burst is sent, the next tick ends it, whether or not every reply came.
    if (m_probes.size() >= m_probeCount) {
        finish();
        return;
    }
    sendProbe();
}

void UdpDetectioVO::sendProbe() {
    if (m_probes.size() >= m_probeCount) return;
    const int64_t t = g_msClock();
    std::string text = std::to_string(t);
    // Two probes in the same millisecond would share a key, so the second uses t + 1, e.g. 1000
    // and 1001.
    if (m_probes.count(text)) text = std::to_string(t + 1);

    BufferPtr buffer = newBuffer(static_cast<uint32_t>(text.size()));
    buffer->set_size(text.size());
    std::memcpy(buffer->data(), text.data(), text.size());

    auto session = lockSession();
    if (!session) {
        HXLOG_ERROR("session is nullptr, buffer size:%d, this:%p", static_cast<int>(buffer->size()),
                    static_cast<void*>(this));
        return;
    }
    // A send that returns 0 records nothing, so the probe does not count and a later tick tries
    // again.
    if (session->sendToOutput(buffer, m_remote) == 0) return;
    HXLOG_DEBUG("send msg:%s, region:%s, this:%p", text.c_str(), m_remote->getEndPointType().c_str(),
                static_cast<void*>(this));
    auto info = std::make_shared<ProbeInfo>();
    // Stored as milliseconds times 1000000; send divides it back to milliseconds.
    info->tunnelSendTime = t * 1000000;
    m_probes[text] = info;

    // After the last probe the tick chain restarts on a fresh timer, so replies get one full tick
    // before tick calls finish.
    if (m_probes.size() == m_probeCount && m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer = std::make_shared<AsioTimer>(*m_io);
        HXLOG_DEBUG("send finished, wait for end of timer, this:%p", static_cast<void*>(this));
        armTick();
    }
}

size_t UdpDetectioVO::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) {
    (void)peer;
    if (!buffer) return 0;
    const std::string_view text(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    auto it = m_probes.find(text);
    if (it == m_probes.end()) {
        HXLOG_ERROR("unknow time:%s, buffer size:%d", std::string(text).c_str(),
                    static_cast<int>(buffer->size()));
        return 0;
    }
    ProbeInfo& info = *it->second;
    // Unanswered probes hold the default -1, and 0 is a reply measured at 0 ms.
    if (info.tunnelDelay <= 0) {
        // Example: sent at 1000 ms and echoed at 1042 ms gives 42; a negative difference clamps to
        // 0.
        const int64_t delay = g_msClock() - info.tunnelSendTime / 1000000;
        info.tunnelDelay = static_cast<int32_t>(std::clamp<int64_t>(delay, 0, INT32_MAX));
        HXLOG_DEBUG("recv delay:%d, msg:%s, region:%s, this:%p", info.tunnelDelay, it->first.c_str(),
                    m_remote->getEndPointType().c_str(), static_cast<void*>(this));
        // A duplicate of a 0 ms answer counts again; never below zero.
        if (m_pendingReplies > 0) --m_pendingReplies;
        // The last outstanding reply ends the burst at once; otherwise the reply paces the next
        // probe.
        if (m_pendingReplies == 0) {
            finish();
        } else {
            sendProbe();
        }
        return 0;
    }
    sendProbe();
    return 0;
}

size_t UdpDetectioVO::uploadTcpMessage(const BufferPtr& buffer) {
    (void)buffer;
    return 0;
}

size_t UdpDetectioVO::uploadUdpMessage(const BufferPtr& buffer,
                                       const std::shared_ptr<EndPointAdapter>& remote) {
    (void)buffer;
    (void)remote;
    sendProbe();
    return 0;
}

void UdpDetectioVO::onOutputConnected() {
    if (m_probes.empty()) sendProbe();
}

void UdpDetectioVO::shutdown() {
    markClosed();
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
        m_timer.reset();
    }
}

void UdpDetectioVO::finish() {
    if (m_probes.empty()) {
        m_delay = -1;
        m_lossRate = 100;
    } else {
        int32_t lost = 0;
        std::vector<int32_t> delays;
        delays.reserve(m_probes.size());
        for (const auto& [text, info] : m_probes) {
            if (info->tunnelDelay == -1)
                ++lost;
            else
                delays.push_back(info->tunnelDelay);
        }
        std::sort(delays.begin(), delays.end());
        const size_t n = delays.size();
        // Median: {10, 20, 30} gives 20; {10, 20, 30, 40} gives (20 + 30) / 2 = 25, summed in 64
        // bits so two large delays cannot overflow.
        if (n == 0)
            m_delay = -1;
        else if (n % 2 == 1)
            m_delay = delays[n / 2];
        else
            m_delay = static_cast<int32_t>((static_cast<int64_t>(delays[n / 2 - 1]) + delays[n / 2]) / 2);
        m_lossRate = static_cast<float>(percent(lost, static_cast<int32_t>(m_probes.size())));
    }
    if (m_latencyCollector && m_remote) {
        // Probes on an endpoint typed local measure the direct path; every other type is reported
        // as the region's tunnel delay.
        if (m_remote->getEndPointType() == "local")
            m_latencyCollector->updateLocalDelay(m_region, m_delay, m_remote->getAddressString());
        else
            m_latencyCollector->updateRegionDelay(m_region, m_delay, m_remote->getAddressString());
    }
    if (m_timer) {
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    HXLOG_DEBUG("region remote:%s, region:%s, divertType:%s, delay:%d, lost:%f",
                m_remote ? remoteText(*m_remote).c_str() : "", m_region.c_str(),
                m_remote ? m_remote->getEndPointType().c_str() : "", m_delay,
                static_cast<double>(m_lossRate));
}

}  // namespace hxproxy
