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
#include "engine/delay/echoPortDetector.h"

namespace hxproxy {

struct ProbeOutcome {
    uint64_t sendTime = 0;
    int16_t delay = 0;  // -1: counted lost
};

class EntryDelayDetector : public EchoPortDetector, public std::enable_shared_from_this<EntryDelayDetector> {
public:
    static constexpr size_t kOutcomes = 100;
    static constexpr uint8_t kBurst = 5;
    static constexpr uint32_t kBurstSpacingMs = 200;
    static constexpr uint16_t kLossesBeforeMove = 3;

    EntryDelayDetector() : EchoPortDetector("entry delay detector", "tunnel") {}

    void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
              const std::string& protocol) override;
    void start() override;
    void stop() override;
    void setCallback(Callback) override {}
    std::string getTarget() override { return m_entryIp; }
    std::string getResult() override;

    // Share of the last hundred probes counted lost.
    float getLossRate() const;

    // The send time an echo of a request for `entryIp` carries; nothing when
    // the reply is not such an echo. `reason` names the failed check.
    static std::optional<int64_t> parseReply(const uint8_t* data, size_t size, const std::string& entryIp,
                                             const char*& reason);

private:
    void onSocketOpened() override;
    void sendProbe();
    void endBurst(const boost::system::error_code& ec);
    void receive();
    void onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer);
    void recordOutcome(uint64_t sendTime, int32_t delay);

    uint16_t m_socketLosses = 0;
    bool m_stopped = false;
    std::set<uint64_t> m_pending;
    std::vector<ProbeOutcome> m_outcomes;
    uint8_t m_burstStep = 0;
};

}  // namespace hxproxy
