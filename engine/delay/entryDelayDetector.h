// Round trip to the entry node outside the tunnel: bursts of UDP datagrams
// carrying their send time and the node's address to its time-stamp echo,
// a pause of one interval after each burst, the burst's unanswered probes
// counted lost, a move to the next echo port after three losses, and the
// last hundred outcomes for the manager's loss rate. Raises no event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;

struct ProbeOutcome {
    uint64_t sendTime = 0;
    int16_t delay = 0;  // -1: counted lost
};

class EntryDelayDetector : public DelayDetector, public std::enable_shared_from_this<EntryDelayDetector> {
public:
    static constexpr size_t kOutcomes = 100;
    static constexpr uint8_t kBurst = 5;
    static constexpr uint32_t kBurstSpacingMs = 200;
    static constexpr uint16_t kLossesBeforeMove = 3;

    EntryDelayDetector();
    ~EntryDelayDetector() override;

    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override;
    void stop() override;
    bool isRunning() override;
    void setCallback(Callback) override {}
    std::string getTarget() override { return m_entryIp; }
    std::string getArea() override { return m_area; }
    DelaySummary getSummary() override { return m_summary; }
    std::string getResult() override;

    void setIndex(uint32_t index) { m_index = index; }
    void setArea(const std::string& area) { m_area = area; }
    void setFrom(const std::string& from) { m_from = from; }
    // Share of the last hundred probes counted lost.
    float getLossRate() const;

    const DelayStatistics& statistics() const { return m_stats; }
    uint16_t currentPort() const;

    // The send time an echo of a request for `entryIp` carries; nothing when
    // the reply is not such an echo. `reason` names the failed check.
    static std::optional<int64_t> parseReply(const uint8_t* data, size_t size, const std::string& entryIp,
                                             const char*& reason);

private:
    struct Impl;

    void openSocket();
    void sendProbe();
    void endBurst(const boost::system::error_code& ec);
    void receive();
    void onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer);
    void recordOutcome(uint64_t sendTime, int32_t delay);

    std::unique_ptr<Impl> m_impl;
    std::string m_entryIp;
    std::vector<uint16_t> m_ports;
    std::string m_protocol;
    uint32_t m_interval = 0;
    std::shared_ptr<AsioTimer> m_timer;
    IoPtr m_io;
    uint16_t m_socketLosses = 0;
    bool m_stopped = false;
    DelayStatistics m_stats;
    std::string m_area = "tunnel";
    std::string m_from;
    uint32_t m_index = 0;
    DelaySummary m_summary;
    std::set<uint64_t> m_pending;
    std::vector<ProbeOutcome> m_outcomes;
    uint8_t m_burstStep = 0;
};

}  // namespace hxproxy
