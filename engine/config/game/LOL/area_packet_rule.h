#pragma once

// The packet rule core that the LOL and Valorant rules share: which flows and
// payloads a rule applies to, the game areas recognised in the payload's
// hexadecimal text, and the payloads no area recognised, kept as records for
// the detectors' reports.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>
#include <boost/regex.hpp>

#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;

class AreaPacketRule {
public:
    struct PortRange {
        uint16_t low = 0;
        uint16_t high = 0;
        bool negated = false;
    };
    struct PacketRecord {
        std::string hexText;
        std::shared_ptr<EndPointAdapter> endpoint;
    };
    // Every unrecognised payload with a new signature would otherwise be kept
    // (and reported) for the detector's whole life.
    static constexpr size_t kMaxRecords = 64;
    // Payloads below this size have no signature and are not recorded.
    static constexpr size_t kMinRecordedPayload = 5;

    // `logMatches`: the LOL rule logs its decisions, the Valorant rule does not.
    explicit AreaPacketRule(bool logMatches) : m_logMatches(logMatches) {}

    // proto, processName, port and pktLen; keys of another type are skipped.
    void parseConditions(const rapidjson::Value& rule);
    // areaMatchRule; false when it is missing or not an object. An invalid
    // pattern throws the regular-expression library's exception.
    bool parseAreas(const rapidjson::Value& rule);

    // Whether the protocol, process, length and port conditions admit the flow.
    bool admits(const BufferPtr& payload, const EndPointAdapter& endpoint) const;
    // The first area (by name, then pattern order) whose pattern the text
    // contains; the endpoint is re-tagged with it. nullopt when none.
    std::optional<std::string> findArea(const std::string& text, EndPointAdapter& endpoint) const;
    // Keeps the first record of each signature, up to kMaxRecords.
    void recordFailure(const std::string& text, const std::shared_ptr<EndPointAdapter>& endpoint);
    // The records as a compact JSON array, in signature order.
    std::string getRuleMatchResult() const;

    size_t recordCount() const { return m_failedPackets.size(); }
    uint16_t pktLen() const { return m_pktLen; }
    uint8_t proto() const { return m_proto; }
    const std::string& processName() const { return m_processName; }
    const std::vector<PortRange>& portRanges() const { return m_portRanges; }

private:
    bool m_logMatches;
    uint16_t m_pktLen = 0;
    std::string m_processName;
    uint8_t m_proto = 0;
    std::vector<PortRange> m_portRanges;
    std::map<std::string, std::list<boost::regex>> m_areaRules;
    std::map<std::string, PacketRecord> m_failedPackets;
};

// Shared by the game rules: protocol, port-list and length keys.
namespace packetrule {
// "udp" 17, "tcp" 6, anything else 0 (any).
uint8_t protocolOf(const rapidjson::Value& rule);
// The ranges of the "port" text, cut to 16 bits; empty without the key.
std::vector<AreaPacketRule::PortRange> portRangesOf(const rapidjson::Value& rule);
// The low 16 bits of an unsigned 32-bit key; 0 when absent.
uint16_t lengthOf(const rapidjson::Value& rule, const char* key);
// Ranges are alternatives: the first that admits the port passes it.
bool portAdmitted(const std::vector<AreaPacketRule::PortRange>& ranges, uint16_t port);
}  // namespace packetrule

}  // namespace hxproxy
