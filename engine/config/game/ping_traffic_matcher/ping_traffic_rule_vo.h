#pragma once

// A game's ping-traffic rules: which flows are candidates for carrying the
// game's own traffic (protocol, addresses, ports), and the volume and packet
// rate that prove it. Read once from the game's configuration, then shared
// read-only by every flow's matcher, so the tests below run per packet
// without allocating.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "engine/config/game/ping_traffic_matcher/ping_traffic_port.h"

namespace hxproxy {

class EndPointAdapter;

// "udp", "tcp" or "icmp" in any case; anything else accepts every protocol.
struct PingTrafficProtocol {
    explicit PingTrafficProtocol(const std::string& name);
    bool valid = false;
    uint8_t number = 0;
};

// A dotted IPv4 address, optionally "/n" with n from 0 to 32. Anything else
// stays invalid and accepts nothing, as does an IPv6 endpoint.
struct PingTrafficIp {
    explicit PingTrafficIp(const std::string& text);
    bool contains(const EndPointAdapter& endpoint) const;

    bool valid = false;
    bool isCidr = false;
    std::string ip;
    uint32_t address = 0;  // host order, the text's own address
    uint32_t network = 0;  // host order
    uint32_t mask = 0;
};

struct PingTrafficMatch {
    bool match(const EndPointAdapter& destination, const EndPointAdapter* source) const;

    PingTrafficProtocol protocol{""};
    std::vector<PingTrafficIp> srcIps;
    std::vector<PingTrafficIp> destIps;
    std::vector<PingTrafficPort> srcPorts;
    std::vector<PingTrafficPort> destPorts;
};

class PingTrafficRuleVO {
public:
    struct Rule {
        Rule(uint32_t downThreshold, uint32_t upThreshold, uint32_t downFrequency, uint32_t upFrequency,
             uint32_t frequencyInterval);
        bool isTargetProcess(const EndPointAdapter& destination, const EndPointAdapter* source) const;
        uint32_t getFrequencyInterval(const EndPointAdapter& destination,
                                      const EndPointAdapter* source) const;
        bool matchUpload(const EndPointAdapter& destination, const EndPointAdapter* source, uint32_t bytes,
                         uint32_t frequency) const;
        bool matchDownload(const EndPointAdapter& destination, const EndPointAdapter* source, uint32_t bytes,
                           uint32_t frequency) const;

        uint32_t downThreshold;
        uint32_t upThreshold;
        uint32_t downFrequency;
        uint32_t upFrequency;
        uint32_t frequencyInterval;
        std::vector<PingTrafficMatch> matches;
        std::set<std::string> processNames;

    private:
        bool processAccepted(const EndPointAdapter& destination) const;
        bool anyMatch(const EndPointAdapter& destination, const EndPointAdapter* source) const;
        bool matchVolume(const EndPointAdapter& destination, const EndPointAdapter* source, uint32_t bytes,
                         uint32_t frequency, uint32_t threshold, uint32_t minFrequency) const;
    };

    static constexpr uint32_t kDefaultThreshold = 2097152;
    static constexpr uint32_t kDefaultFrequencyInterval = 10;

    // The "pingTrafficMatcher" object; false when it is disabled or malformed.
    bool parse(const rapidjson::Value& section);

    bool isTargetProcess(const EndPointAdapter& destination, const EndPointAdapter* source) const;
    uint32_t getFrequencyInterval(const EndPointAdapter& destination, const EndPointAdapter* source) const;
    bool matchUpload(const EndPointAdapter& destination, const EndPointAdapter* source, uint32_t bytes,
                     uint32_t frequency) const;
    bool matchDownload(const EndPointAdapter& destination, const EndPointAdapter* source, uint32_t bytes,
                       uint32_t frequency) const;

    const std::vector<Rule>& getRules() const { return m_rules; }

private:
    std::vector<Rule> m_rules;
};

}  // namespace hxproxy
