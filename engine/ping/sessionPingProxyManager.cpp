#include "engine/ping/sessionPingProxyManager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/sessionPingProxy.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr const char* kTunnel = "tunnel";
constexpr const char* kLocal = "local";

// Microseconds of the real steady clock; nowMs divides by 1000, and send times are kept in
// nanoseconds of whole milliseconds.
int64_t realSteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The probe text back to its clock value; anything but plain decimal digits
// is not one of ours.
bool parseProbeKey(const BufferPtr& buffer, uint64_t& key) {
    const size_t size = buffer->size();
    // At most 19 digits always fits in uint64_t, so the accumulation cannot overflow; "1234" gives
    // 1234.
    if (size == 0 || size > 19) return false;
    const unsigned char* data = buffer->c_data();
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < '0' || data[i] > '9') return false;
        value = value * 10 + uint64_t(data[i] - '0');
    }
    key = value;
    return true;
}

template <typename T>
void takeFloor(T& value, T by) {
    value = value > by ? value - by : T(0);
}

}  // namespace

SessionPingProxyManager::SessionPingProxyManager(clientSessionDelegator* delegate,
                                                 boost::shared_ptr<boost::asio::io_context> io,
                                                 uint32_t gameId, uint16_t port)
    : m_delegate(delegate),
      m_ioContext(std::move(io)),
      m_port(port),
      m_gameId(gameId),
      m_clock(realSteadyMicros) {}

int64_t SessionPingProxyManager::nowMs() const {
    return m_clock() / 1000;
}

SessionPingProxyManager::~SessionPingProxyManager() {
    stopPing();
}

// The port argument is ignored. m_address must be set before createDefaultLines, since the local
// line targets it.
void SessionPingProxyManager::start(const std::string& address, uint16_t) {
    m_address = address;
    if (m_lines.empty()) createDefaultLines();
    if (!m_ioContext) return;
    m_timer = std::make_shared<AsioTimer>(*m_ioContext);
    std::weak_ptr<SessionPingProxyManager> weak = weak_from_this();
    // The cycle holds the timer, never the manager; stopPing ends it.
    m_timer->async_cycle_wait_times(TimeType(int64_t(m_interval) * 1024), [weak] {
        if (auto self = weak.lock()) self->onPingTimer();
    });
}

void SessionPingProxyManager::stopPing() {
    // Without a timer this returns early, leaving m_lines as they are.
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
    for (auto& [handle, session] : m_lines) {
        if (!session) continue;
        session->stop();
        session->release();
    }
    m_lines.clear();
}

void SessionPingProxyManager::stop() {
    stopPing();
    m_address.clear();
    m_localLost = 0;
    m_tunnelLost = 0;
    m_localDelaySum = 0;
    m_localReplyCount = 0;
    m_tunnelDelaySum = 0;
    m_tunnelReplyCount = 0;
}

std::shared_ptr<Session> SessionPingProxyManager::createPingLines(const std::string& address, uint16_t port,
                                                                  const std::string& type) {
    boost::system::error_code ec;
    // Only IPv4 text is accepted; a hostname or IPv6 text yields no line.
    const auto ip = boost::asio::ip::make_address_v4(address, ec);
    if (ec) {
        HXLOG_ERROR("ping line %s: node address %s is not IPv4", type.c_str(), address.c_str());
        return nullptr;
    }
    if (!m_intermediary || !m_ioContext) {
        HXLOG_ERROR("create %s ping detection failed.", type.c_str());
        return nullptr;
    }
    std::shared_ptr<OutputTransportBase> output;
    std::weak_ptr<SessionPingProxyManager> weak = weak_from_this();
    auto proxy = std::make_shared<proxyPing::SessionPingProxy>(m_ioContext, type,
                                                               [weak](BufferPtr buffer, std::string tag) {
                                                                   if (auto self = weak.lock())
                                                                       self->onPingReply(buffer, tag);
                                                               });
    try {
        // Destination is the node address and port, source is any:0; both are UDP and carry the
        // line type, with m_lineFlag as a boolean.
        EndPointAdapter destination(ip, port, EndPointAdapter::kProtocolUdp, type, m_lineFlag != 0, false);
        EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, EndPointAdapter::kProtocolUdp, type,
                               m_lineFlag != 0, false);
        // onDataMessage may throw system_error; that is logged at debug level and no line is made.
        output = m_intermediary->onDataMessage(destination, source, m_gameId);
    } catch (const boost::system::system_error& e) {
        HXLOG_DEBUG("ping line create failed, type:%s, code(%d) - %s", type.c_str(), e.code().value(),
                    e.what());
        return nullptr;
    }
    if (!output) return nullptr;
    // Session, input and output are linked both ways, and the out tag set here is what the cycle
    // and loss checks read.
    auto session = std::make_shared<Session>(m_ioContext, proxy, output);
    output->setSession(session);
    proxy->setSession(session);
    proxy->setOutTag(type);
    // Lines are keyed by the output's native handle; a different session already under that handle
    // is stopped and released before being replaced.
    auto& slot = m_lines[output->getNativeHandle()];
    if (slot && slot != session) {
        slot->stop();
        slot->release();
    }
    slot = session;
    return session;
}

void SessionPingProxyManager::createDefaultLines() {
    // Each call may fail on its own; the other line is still created.
    createPingLines("127.0.0.1", m_port, kTunnel);
    createPingLines(m_address, m_port, kLocal);
}

bool SessionPingProxyManager::hasLineTagged(const std::string& tag) const {
    return std::any_of(m_lines.begin(), m_lines.end(),
                       [&](const auto& line) { return line.second && line.second->getOutTag() == tag; });
}

void SessionPingProxyManager::ensurePingLines() {
    if (m_lines.empty()) {
        createDefaultLines();
        return;
    }
    // Only the missing tag is recreated, on the current m_port, which exchangePort may just have
    // changed.
    if (!hasLineTagged(kLocal)) createPingLines(m_address, m_port, kLocal);
    if (!hasLineTagged(kTunnel)) createPingLines("127.0.0.1", m_port, kTunnel);
}

void SessionPingProxyManager::onPingTimer() {
    // Order matters. Expiry first marks last cycle's probes lost before the two-in-a-row check.
    // Dropped lines are remade in the same cycle. Reports run before the new probe, so the latest
    // record is last cycle's and not one still awaiting.
    expirePending(nowMs() * kNsPerMs);
    checkLostLines();
    ensurePingLines();
    uploadAverage(nowMs() * kNsPerMs);

    // The key is the current millisecond and is the exact text sent, so a reply maps back by
    // parsing it.
    const uint64_t key = uint64_t(nowMs());
    const std::string text = std::to_string(key);
    auto record = std::make_shared<NetFlowInfo>();
    m_pending[key] = record;
    for (auto& [handle, session] : m_lines) {
        if (!session) continue;
        const int64_t sentAt = nowMs() * kNsPerMs;
        // Any tag other than local counts as tunnel; with two lines of one tag, the later send
        // time overwrites.
        if (session->getOutTag() == kLocal)
            record->localSendTime = sentAt;
        else
            record->tunnelSendTime = sentAt;
        // Each line gets its own buffer, since the proxy may queue and advance it.
        auto buffer = newBuffer(uint32_t(text.size()));
        buffer->write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        session->sendUdpToOutput(buffer, nullptr);
    }
}

void SessionPingProxyManager::expirePending(int64_t now) {
    for (auto& [key, record] : m_pending) {
        // m_pending is ordered by send millisecond, so the scan stops at the first record not yet
        // due; called before the new probe, so every earlier unanswered probe becomes lost.
        if (record->localSendTime > now) break;
        if (record->localDelay == NetFlowInfo::kAwaiting) {
            record->localDelay = NetFlowInfo::kLost;
            ++m_localLost;
        }
        if (record->tunnelDelay == NetFlowInfo::kAwaiting) {
            record->tunnelDelay = NetFlowInfo::kLost;
            ++m_tunnelLost;
        }
    }
}

void SessionPingProxyManager::checkLostLines() {
    // A path is lost only when both newest records are lost on it; with a 2 s interval, two
    // unanswered probes drop the line at the third cycle.
    if (m_pending.size() < 2) return;
    const auto& latest = *std::prev(m_pending.end())->second;
    const auto& before = *std::prev(m_pending.end(), 2)->second;
    const bool localLost = latest.localDelay == NetFlowInfo::kLost && before.localDelay == NetFlowInfo::kLost;
    const bool tunnelLost =
        latest.tunnelDelay == NetFlowInfo::kLost && before.tunnelDelay == NetFlowInfo::kLost;
    std::vector<int32_t> lost;
    // Handles are collected first and erased in a second pass, so erasing does not break this
    // loop.
    for (auto& [handle, session] : m_lines) {
        if (!session) continue;
        const std::string tag = session->getOutTag();
        if ((tag == kLocal && localLost) || (tag == kTunnel && tunnelLost)) {
            if (!session->isClosed()) session->stop();
            lost.push_back(handle);
        }
    }
    for (int32_t handle : lost) {
        auto it = m_lines.find(handle);
        if (it == m_lines.end()) continue;
        if (it->second) {
            it->second->printStats();
            it->second->release();
        }
        m_lines.erase(it);
    }
    // The port rotates once per cycle, however many lines were dropped.
    if (!lost.empty()) exchangePort();
}

void SessionPingProxyManager::exchangePort() {
    // Takes the port at the current index, then advances it, wrapping to 0 after the last: with
    // three ports and index 2, the third port is used and the index returns to 0.
    m_port = m_ports[size_t(m_portIndex)];
    HXLOG_DEBUG("exchange ping port, current port:%d", m_port);
    if (++m_portIndex >= int32_t(m_ports.size())) m_portIndex = 0;
}

void SessionPingProxyManager::onPingReply(const BufferPtr& buffer, const std::string& type) {
    uint64_t key = 0;
    // Non-digit replies and keys already pruned from the window are ignored.
    if (!buffer || !parseProbeKey(buffer, key)) return;
    const int64_t now = nowMs();
    auto it = m_pending.find(key);
    if (it == m_pending.end()) return;
    NetFlowInfo& record = *it->second;
    // A reply read once the next cycle is due is late even when a busy loop
    // has not run that cycle yet: the cycle counts it lost.
    const int64_t limitMs = int64_t(m_interval) * 1000;
    // Only the first reply per path and record counts, since a later one no longer finds the delay
    // awaiting.
    if (type == kTunnel && record.tunnelDelay == NetFlowInfo::kAwaiting) {
        // Example: sent at 5000 ms, read at 5030 ms, delay 30. With a 2 s interval, a reply at
        // 7000 ms gives 2000 and is dropped, so expirePending counts it lost.
        const int32_t delay = int32_t(now - record.tunnelSendTime / kNsPerMs);
        if (delay >= limitMs) return;
        record.tunnelDelay = delay;
        m_tunnelDelaySum += delay;
        ++m_tunnelReplyCount;
    } else if (type == kLocal && record.localDelay == NetFlowInfo::kAwaiting) {
        const int32_t delay = int32_t(now - record.localSendTime / kNsPerMs);
        if (delay >= limitMs) return;
        record.localDelay = delay;
        m_localDelaySum += delay;
        ++m_localReplyCount;
    }
}

// Pruning first makes the reports cover only the window; nothing is sent without a delegate or
// records.
void SessionPingProxyManager::uploadAverage(int64_t now) {
    pruneWindow(now);
    if (!m_delegate || m_pending.empty()) return;
    // The countdown resets to kAverageSpan and drops by m_interval each cycle. With a span of 10
    // and an interval of 3, it runs 7, 4, 1, -2, so averages go out every fourth cycle while
    // current values go out every cycle.
    if (m_countdown <= 0) {
        m_countdown = kAverageSpan;
        const std::string average = buildDelayDocument("DELAY_DETECTION_AVERAGE");
        HXLOG_DEBUG("upload average delay json result:%s", average.c_str());
        m_delegate->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", average);
    }
    m_countdown -= m_interval;
    m_delegate->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", buildDelayDocument("DELAY_DETECTION_CURRENT"));
}

void SessionPingProxyManager::pruneWindow(int64_t now) {
    auto it = m_pending.begin();
    while (it != m_pending.end()) {
        const NetFlowInfo& record = *it->second;
        // The oldest records go first; the scan stops at the first whose local and tunnel send
        // times are both within kWindowNs of now.
        if (now - record.localSendTime <= kWindowNs && now - record.tunnelSendTime <= kWindowNs) break;
        // A removed record takes its loss or its reply count and delay out of the totals, so they
        // describe only the kept records; awaiting results added nothing and remove nothing.
        if (record.localDelay == NetFlowInfo::kLost) {
            takeFloor(m_localLost, 1u);
        } else if (record.localDelay != NetFlowInfo::kAwaiting) {
            takeFloor(m_localReplyCount, int64_t(1));
            takeFloor(m_localDelaySum, int64_t(record.localDelay));
        }
        if (record.tunnelDelay == NetFlowInfo::kLost) {
            takeFloor(m_tunnelLost, 1u);
        } else if (record.tunnelDelay != NetFlowInfo::kAwaiting) {
            takeFloor(m_tunnelReplyCount, int64_t(1));
            takeFloor(m_tunnelDelaySum, int64_t(record.tunnelDelay));
        }
        it = m_pending.erase(it);
    }
}

int32_t SessionPingProxyManager::currentDelay(bool tunnel) const {
    if (m_pending.empty()) return -1;
    const NetFlowInfo& latest = *std::prev(m_pending.end())->second;
    const int32_t delay = tunnel ? latest.tunnelDelay : latest.localDelay;
    // The newest record's delay; any value not above zero is reported as -1.
    return delay <= 0 ? -1 : delay;
}

int32_t SessionPingProxyManager::averageDelay(bool tunnel) const {
    const int64_t sum = tunnel ? m_tunnelDelaySum : m_localDelaySum;
    const int64_t count = tunnel ? m_tunnelReplyCount : m_localReplyCount;
    if (sum == 0 || count == 0) return -1;
    // Integer division: sum 95 over 3 replies gives 31, and an average of 0 is reported as -1.
    const int64_t average = sum / count;
    return average == 0 ? -1 : int32_t(average);
}

std::string SessionPingProxyManager::buildDelayDocument(const std::string& eventName) const {
    const bool current = eventName == "DELAY_DETECTION_CURRENT";
    // The window size is both ping_times and the denominator of the loss percentage, for both
    // paths and both events.
    const int32_t records = int32_t(m_pending.size());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    auto delayAndLoss = [&](bool tunnel) {
        writer.Key("delay");
        writer.StartObject();
        writer.Key("value");
        // The current event reports the newest record's delay, the average event the window
        // average; loss is the same in both.
        writer.Int(current ? currentDelay(tunnel) : averageDelay(tunnel));
        writer.Key("unit");
        writer.String("ms");
        writer.EndObject();
        const uint32_t lost = tunnel ? m_tunnelLost : m_localLost;
        writer.Key("pack_loss");
        writer.StartObject();
        writer.Key("value");
        writer.Int(percent(int32_t(lost), records));
        writer.Key("loss_times");
        writer.Uint(lost);
        writer.Key("unit");
        writer.String("%");
        writer.EndObject();
    };
    writer.StartObject();
    writer.Key("type");
    writer.String("network");
    writer.Key("eventName");
    writer.String(eventName.c_str(), rapidjson::SizeType(eventName.size()));
    writer.Key("errorCode");
    writer.Int(0);
    writer.Key("data");
    writer.StartObject();
    writer.Key("local");
    writer.StartObject();
    delayAndLoss(false);
    writer.Key("ip");
    writer.String(m_address.c_str(), rapidjson::SizeType(m_address.size()));
    writer.Key("ping_times");
    writer.Int(records);
    writer.EndObject();
    writer.Key("tunnel");
    writer.StartObject();
    delayAndLoss(true);
    writer.Key("ping_times");
    writer.Int(records);
    writer.Key("ip");
    // Both objects carry the node address as ip; the tunnel object writes ping_times before ip.
    writer.String(m_address.c_str(), rapidjson::SizeType(m_address.size()));
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace hxproxy
