// Delay and loss to a control session's relay node, through the tunnel and
// directly: one UDP ping line per path, a probe on each every 3 seconds,
// reported to the front as "ADDITIONAL_NODE_UPLOAD" (the current values each
// cycle, the 120-second averages every 40 cycles). A line silent for two
// cycles is rebuilt on the next ping port.
//
// Threads: the engine's loop only. Created shared: the timer and the lines'
// reply callbacks hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/ping/netFlowInfo.h"
#include "engine/session/messagePost.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class Session;
class clientSessionDelegator;

class SessionPingProxyManager : public MessagePost,
                                public std::enable_shared_from_this<SessionPingProxyManager> {
public:
    static constexpr int32_t kInterval = 3;       // seconds per cycle
    static constexpr int32_t kAverageSpan = 120;  // seconds between average uploads
    // A record stays in the window this long after its probes left (ns).
    static constexpr int64_t kWindowNs = 120000999999;

    // Reads a steady clock in microseconds.
    using Clock = std::function<int64_t()>;

    // `port` is the first ping port: 9995 for control sessions, 9950 for hop sessions.
    SessionPingProxyManager(clientSessionDelegator* delegate, boost::shared_ptr<boost::asio::io_context> io,
                            uint32_t gameId, uint16_t port);
    ~SessionPingProxyManager() override;

    // On a new manager or after stopPing; `port` is accepted and unused.
    void start(const std::string& address, uint16_t port);
    void stopPing();
    void stop();
    // The mobile-network flag of lines built from now on.
    void setLineFlag(uint8_t flag) { m_lineFlag = flag; }
    // The clock that probe times and delays are read from; the real steady
    // clock unless a test moves time itself.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    const std::string& getAddress() const { return m_address; }
    uint16_t getPort() const { return m_port; }
    uint8_t getLineFlag() const { return m_lineFlag; }
    bool isRunning() const { return static_cast<bool>(m_timer); }
    size_t lineCount() const { return m_lines.size(); }
    size_t recordCount() const { return m_pending.size(); }

    // The document of the current window for an event name
    // ("DELAY_DETECTION_CURRENT" or "DELAY_DETECTION_AVERAGE").
    std::string buildDelayDocument(const std::string& eventName) const;

private:
    std::shared_ptr<Session> createPingLines(const std::string& address, uint16_t port,
                                             const std::string& type);
    void createDefaultLines();
    void ensurePingLines();
    void onPingTimer();
    void expirePending(int64_t nowNs);
    void checkLostLines();
    void exchangePort();
    void onPingReply(const BufferPtr& buffer, const std::string& type);
    void uploadAverage(int64_t nowNs);
    void pruneWindow(int64_t nowNs);
    int32_t currentDelay(bool tunnel) const;
    int32_t averageDelay(bool tunnel) const;
    bool hasLineTagged(const std::string& tag) const;
    int64_t nowMs() const;

    clientSessionDelegator* m_delegate;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<AsioTimer> m_timer;
    std::unordered_map<int32_t, std::shared_ptr<Session>> m_lines;
    uint32_t m_localLost = 0;
    uint32_t m_tunnelLost = 0;
    int64_t m_localDelaySum = 0;
    int64_t m_localReplyCount = 0;
    int64_t m_tunnelDelaySum = 0;
    int64_t m_tunnelReplyCount = 0;
    std::string m_address;
    uint16_t m_port;
    std::vector<uint16_t> m_ports{9993, 9997, 9995};
    int32_t m_portIndex = 0;
    int32_t m_interval = kInterval;
    // Keyed by the probe's clock value in ms, so that key order is time order.
    std::map<uint64_t, std::shared_ptr<NetFlowInfo>> m_pending;
    int32_t m_countdown = kAverageSpan;
    uint8_t m_lineFlag = 0;
    uint32_t m_gameId;
    Clock m_clock;
};

}  // namespace hxproxy
