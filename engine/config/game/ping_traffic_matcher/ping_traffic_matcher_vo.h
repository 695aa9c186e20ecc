#pragma once

// The ping-traffic matcher of one candidate flow: fed every packet the flow
// exchanges with a destination, it tells its session when the volume and the
// packet rate prove the destination to be the game's server. Once a
// destination matched it answers true for it in both directions. Used only
// by its own session's packet paths; nothing here allocates per packet.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace hxproxy {

class EndPointAdapter;
class PingTrafficRuleVO;

class PingTrafficMatcherVO {
public:
    // Seconds on a steady clock; the rate windows never see a wall-clock step.
    using Clock = uint32_t (*)();
    static uint32_t steadySeconds();

    static constexpr uint32_t kDefaultFrequencyInterval = 10;

    PingTrafficMatcherVO() = default;
    virtual ~PingTrafficMatcherVO() = default;

    // `source` is the flow's own end, kept for the rules' source tests.
    void init(std::shared_ptr<const PingTrafficRuleVO> rules, uint32_t frequencyInterval,
              std::shared_ptr<EndPointAdapter> source = {}, Clock clock = &steadySeconds);

    // `bytes`: the session's running count towards (upload) or from
    // (download) that destination.
    virtual bool matchUpload(const std::shared_ptr<EndPointAdapter>& destination, uint32_t bytes);
    virtual bool matchDownload(const std::shared_ptr<EndPointAdapter>& destination, uint32_t bytes);

    uint32_t getFrequencyInterval() const { return m_frequencyInterval; }
    size_t matchedCount() const { return m_matchedEndpoints.size(); }

private:
    struct Window {
        uint32_t lastTime = 0;
        uint32_t packetCount = 0;
        bool started = false;
    };
    struct Key {
        std::array<uint8_t, 16> address{};
        uint16_t port = 0;
        bool v6 = false;
        bool operator==(const Key&) const = default;
    };

    bool match(bool upload, const std::shared_ptr<EndPointAdapter>& destination, uint32_t bytes);
    uint32_t frequency(Window& window, bool upload, const EndPointAdapter& destination);
    static Key keyOf(const EndPointAdapter& endpoint);
    bool isMatched(const Key& key) const;

    Window m_up;
    Window m_down;
    uint32_t m_frequencyInterval = kDefaultFrequencyInterval;
    std::shared_ptr<const PingTrafficRuleVO> m_ruleVO;
    std::shared_ptr<EndPointAdapter> m_source;
    Clock m_clock = &steadySeconds;
    std::vector<Key> m_matchedEndpoints;
};

}  // namespace hxproxy
