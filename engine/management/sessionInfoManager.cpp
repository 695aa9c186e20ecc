/*
 * Keeps a list of flow records and a waiting list of closed flows, and hands full batches to
 * observers. addSession adds to m_sessions; pushSessionMessage appends to m_waiting and, once the
 * batch reaches the configured session limit, notifies the observers, which read it through
 * buildSessionReport and may call keepWaitingBatch to refuse it. A saved batch leaves both lists;
 * a refused one stays, capped at kKeptBatches batches. Speed and total counters are separate
 * accumulators rendered as JSON by the report builders, and reset clears all of it.
 */
#include "engine/management/sessionInfoManager.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// A set instead of a pairwise walk: batches can be 2000 records long.
void removeRecords(std::list<std::shared_ptr<SessionInfo>>& from,
                   const std::unordered_set<const SessionInfo*>& records) {
    from.remove_if([&](const std::shared_ptr<SessionInfo>& s) { return records.count(s.get()) != 0; });
}

}  // namespace

// Read from the client configuration on every call, so a new limit applies from the next closed
// flow; 0 turns batching off.
uint32_t SessionInfoManager::sessionLimit() {
    return ClientConfigure::instance()->m_sessionSize;
}

std::shared_ptr<SessionInfo> SessionInfoManager::addSession(const std::string& area,
                                                            const std::string& remoteAddress,
                                                            uint16_t remotePort, uint8_t protocol,
                                                            const std::string& dns) {
    // The record stays in m_sessions until a saved batch or a drop removes it; the caller shares
    // ownership of it.
    auto record = std::make_shared<SessionInfo>(area, remoteAddress, remotePort, protocol, dns);
    m_sessions.push_back(record);
    return record;
}

void SessionInfoManager::pushSessionMessage(const std::shared_ptr<SessionInfo>& record) {
    m_waiting.push_back(record);
    uint32_t limit = sessionLimit();
    if (m_unsaved) ++m_closedSinceUnsaved;
    // After a failed save the next attempt waits for a further full batch:
    // a full disk must not cost a write of the whole list per closed flow.
    const size_t collected = m_unsaved ? m_closedSinceUnsaved : m_waiting.size();
    // With a limit of 2000, after a failed save the list holds 2000 and the next attempt comes
    // only when 2000 more flows close, at 4000 waiting.
    if (limit == 0 || collected < limit) return;
    HXLOG_DEBUG("the amount of session messages has reached the maximum %d", limit);
    // Cleared before notifying so that only a refusal made during this notify counts.
    m_keepWaiting = false;
    notify();
    // An observer refused the batch, so it is kept rather than removed.
    if (m_keepWaiting) {
        m_keepWaiting = false;
        keepUnsavedBatch(limit);
        return;
    }
    // Every observer accepted, or none is attached: the batch leaves both lists, so m_sessions
    // also loses flows already reported.
    m_unsaved = false;
    m_closedSinceUnsaved = 0;
    std::unordered_set<const SessionInfo*> reported;
    for (const auto& waiting : m_waiting) reported.insert(waiting.get());
    removeRecords(m_sessions, reported);
    m_waiting.clear();
}

void SessionInfoManager::keepUnsavedBatch(uint32_t limit) {
    m_unsaved = true;
    m_closedSinceUnsaved = 0;
    // The cap is limit times kKeptBatches: with limit 2000 that is 8000, and with 10000 waiting
    // the 2000 oldest go from both lists.
    const size_t most = static_cast<size_t>(limit) * kKeptBatches;
    // Under the cap nothing is dropped, but the batch still counts as unsaved.
    if (m_waiting.size() <= most) return;
    std::unordered_set<const SessionInfo*> dropped;
    const size_t count = m_waiting.size() - most;
    for (size_t i = 0; i < count; ++i) {
        dropped.insert(m_waiting.front().get());
        m_waiting.pop_front();
    }
    removeRecords(m_sessions, dropped);
    HXLOG_ERROR("session info not saved, %d oldest session records dropped", static_cast<int>(count));
}

void SessionInfoManager::addTotalCounts(uint32_t recvBytes, uint32_t sendBytes, uint32_t recvCount,
                                        uint32_t sendCount) {
    m_totalRecvBytes += recvBytes;
    m_totalSendBytes += sendBytes;
    m_totalRecvCount += recvCount;
    m_totalSendCount += sendCount;
}

void SessionInfoManager::addSpeedBytes(uint32_t bytes, uint32_t index) {
    // Any index other than kReceive or kSend is ignored.
    if (index < 2) m_speedBytes[index] += bytes;
}

void SessionInfoManager::resetSpeedBytes() {
    m_speedBytes[kReceive] = 0;
    m_speedBytes[kSend] = 0;
}

std::string SessionInfoManager::buildSessionReport(bool final) const {
    HXLOG_DEBUG("session size:%d, waiting size:%d", static_cast<int>(m_sessions.size()),
                static_cast<int>(m_waiting.size()));
    // A final report covers every record still in m_sessions, open flows and unsaved closed ones;
    // otherwise only the waiting batch.
    const auto& records = final ? m_sessions : m_waiting;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("sessionInfo");
    writer.StartArray();
    for (const auto& record : records) {
        if (!record) continue;
        // Records that carried no packets either way are left out.
        if (record->getRecvCount() == 0 && record->getSendCount() == 0) continue;
        std::string dns = record->getDns();
        // A port-53 flow without a DNS name is left out as well.
        if (record->getRemotePort() == 53 && dns.empty()) continue;
        std::string area = record->getArea();
        std::string remote = record->getRemoteAddress();
        writer.StartObject();
        writer.Key("recvBytes");
        writer.Uint(record->getRecvBytes());
        writer.Key("sendBytes");
        writer.Uint(record->getSendBytes());
        writer.Key("recvCount");
        writer.Uint(record->getRecvCount());
        writer.Key("sendCount");
        writer.Uint(record->getSendCount());
        writer.Key("remotePort");
        writer.Uint(record->getRemotePort());
        writer.Key("protocol");
        writer.Uint(record->getProtocol());
        writer.Key("dns");
        writer.String(dns.c_str(), static_cast<rapidjson::SizeType>(dns.size()));
        writer.Key("area");
        writer.String(area.c_str(), static_cast<rapidjson::SizeType>(area.size()));
        writer.Key("remoteAddress");
        writer.String(remote.c_str(), static_cast<rapidjson::SizeType>(remote.size()));
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    std::string text(buffer.GetString(), buffer.GetSize());
    HXLOG_DEBUG("sessionInfo:%s", text.c_str());
    return text;
}

std::string SessionInfoManager::buildSpeedReport() const {
    auto speed = [this](uint32_t bytes, std::string& value, std::string& unit) {
        // An interval of 0 would divide by zero, so it counts as 1 second.
        uint32_t interval = m_speedInterval ? m_speedInterval : 1;
        uint32_t divisor = m_kilo;
        unit = "KB/s";
        // Units are chosen from bytes per interval: with interval 2, 3145728 bytes is at least
        // 2·1048576, so MB/s with value 3145728/2/1048576 = 1.50; 100 bytes stays in KB/s as 0.05.
        if (bytes >= interval * m_mega) {
            if (bytes >= interval * m_giga) {
                divisor = m_giga;
                unit = "GB/s";
            } else {
                divisor = m_mega;
                unit = "MB/s";
            }
        }
        double x = static_cast<double>(bytes) / interval / divisor;
        char text[64];
        // Rounded to two decimals before printing so the text matches the rounded value.
        std::snprintf(text, sizeof(text), "%.2f", std::round(x * 100) / 100);
        value = text;
    };
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    // The JSON lists send before receive.
    const std::pair<const char*, uint32_t> members[] = {{"send", m_speedBytes[kSend]},
                                                        {"receive", m_speedBytes[kReceive]}};
    for (const auto& [name, bytes] : members) {
        std::string value, unit;
        speed(bytes, value, unit);
        writer.Key(name);
        writer.StartObject();
        writer.Key("value");
        writer.String(value.c_str());
        writer.Key("unit");
        writer.String(unit.c_str());
        writer.EndObject();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string SessionInfoManager::buildTotalReport() const {
    // Both byte totals zero gives an empty string, even if the packet counts are not zero.
    if (m_totalRecvBytes == 0 && m_totalSendBytes == 0) {
        HXLOG_DEBUG("no bt packets info");
        return {};
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("recvBytesCount");
    writer.Uint(m_totalRecvBytes);
    writer.Key("sendBytesCount");
    writer.Uint(m_totalSendBytes);
    writer.Key("recvPkgCount");
    writer.Uint(m_totalRecvCount);
    writer.Key("sendPkgCount");
    writer.Uint(m_totalSendCount);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void SessionInfoManager::reset() {
    HXLOG_DEBUG("max session size %d,siession info size:%d", sessionLimit(),
                static_cast<int>(m_sessions.size()));
    // Observers are dropped too, so they must attach again after a reset.
    detachAll();
    m_sessions.clear();
    m_waiting.clear();
    m_unsaved = false;
    m_closedSinceUnsaved = 0;
    // Totals and speed counters restart from zero along with the lists.
    m_totalRecvBytes = m_totalSendBytes = m_totalRecvCount = m_totalSendCount = 0;
    resetSpeedBytes();
}

}  // namespace hxproxy
