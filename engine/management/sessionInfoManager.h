// Flow statistics of the engine: per-flow records while a session-size limit
// is set, batches of closed flows, speed counters and totals. Everything runs
// on the engine's event loop, so there is no lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/log/singleton.h"
#include "engine/management/sessionInfo.h"
#include "engine/management/subject.h"

namespace hxproxy {

class SessionInfoManager : public Singleton<SessionInfoManager>, public Subject {
public:
    enum SpeedIndex : uint32_t { kReceive = 0, kSend = 1 };
    // Batches of closed flows kept while they cannot be saved; older records go.
    static constexpr size_t kKeptBatches = 4;

    std::shared_ptr<SessionInfo> addSession(const std::string& area, const std::string& remoteAddress,
                                            uint16_t remotePort, uint8_t protocol, const std::string& dns);
    // A closed flow; when the batch is full the observers write it out.
    void pushSessionMessage(const std::shared_ptr<SessionInfo>& record);
    // Called by an observer during its update when it could not save the
    // batch: the batch is kept and tried again with the next full batch.
    void keepWaitingBatch() { m_keepWaiting = true; }
    void addTotalCounts(uint32_t recvBytes, uint32_t sendBytes, uint32_t recvCount, uint32_t sendCount);
    void addSpeedBytes(uint32_t bytes, uint32_t index);
    void resetSpeedBytes();

    std::string buildSessionReport(bool final) const;
    std::string buildSpeedReport() const;
    std::string buildTotalReport() const;

    std::list<std::shared_ptr<SessionInfo>> getSessions() const { return m_sessions; }
    size_t waitingCount() const { return m_waiting.size(); }
    void reset();

private:
    static uint32_t sessionLimit();
    void keepUnsavedBatch(uint32_t limit);

    std::list<std::shared_ptr<SessionInfo>> m_sessions;
    std::list<std::shared_ptr<SessionInfo>> m_waiting;
    uint32_t m_speedBytes[2] = {0, 0};
    uint32_t m_speedInterval = 2;
    uint32_t m_kilo = 1024;
    uint32_t m_mega = 1048576;
    uint32_t m_giga = 1073741824;
    uint32_t m_totalRecvBytes = 0;
    uint32_t m_totalSendBytes = 0;
    uint32_t m_totalRecvCount = 0;
    uint32_t m_totalSendCount = 0;
    bool m_keepWaiting = false;
    // Set while the last batch could not be saved; counts the flows closed since.
    bool m_unsaved = false;
    size_t m_closedSinceUnsaved = 0;
};

}  // namespace hxproxy
