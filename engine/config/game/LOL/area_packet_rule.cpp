/*
 * Holds one game rule's flow conditions and area patterns, read from a rule object, and applies
 * them to a payload in three steps: admits, then findArea on the payload's hexadecimal text, then
 * recordFailure when no area matched. The free packetrule helpers turn the proto, port and length
 * keys into those conditions. Unrecognised payloads pile up in a map keyed by a short slice of
 * their text, and getRuleMatchResult turns that map into the JSON array the detectors put in their
 * reports.
 */
#include "engine/config/game/LOL/area_packet_rule.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/common.h"
#include "engine/common/packetText.h"
#include "engine/config/game/game_json.h"
#include "engine/common/portList.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace packetrule {

uint8_t protocolOf(const rapidjson::Value& rule) {
    const rapidjson::Value* proto = gamejson::string(rule, "proto");
    // Without a string "proto" key the protocol is 0, which admits treats as matching any flow.
    return proto ? protocolFromName(proto->GetString()) : 0;
}

std::vector<AreaPacketRule::PortRange> portRangesOf(const rapidjson::Value& rule) {
    std::vector<AreaPacketRule::PortRange> out;
    const rapidjson::Value* port = gamejson::string(rule, "port");
    if (!port) return out;
    dispatcher::PortList list;
    // Each parsed range is copied with its bounds cut to 16 bits, so a bound of 70000 becomes
    // 4464.
    list.parse(std::string_view(port->GetString(), port->GetStringLength()));
    for (const auto& range : list.ranges()) {
        out.push_back(
            {static_cast<uint16_t>(range->low), static_cast<uint16_t>(range->high), range->negated});
    }
    return out;
}

uint16_t lengthOf(const rapidjson::Value& rule, const char* key) {
    const rapidjson::Value* length = gamejson::uint32(rule, key);
    return length ? static_cast<uint16_t>(length->GetUint()) : 0;
}

bool portAdmitted(const std::vector<AreaPacketRule::PortRange>& ranges, uint16_t port) {
    for (const auto& range : ranges) {
        // The comparison with negated flips a range: for a negated 5000-5500 range, port 6000 is
        // outside (false), which differs from true, so it is admitted, while port 5200 is not
        // admitted by that range.
        if ((range.low <= port && port <= range.high) != range.negated) return true;
    }
    return false;
}

}  // namespace packetrule

void AreaPacketRule::parseConditions(const rapidjson::Value& rule) {
    m_proto = packetrule::protocolOf(rule);
    if (const rapidjson::Value* process = gamejson::string(rule, "processName")) {
        std::string name(process->GetString(), process->GetStringLength());
        m_processName = toLower(name);
    }
    m_portRanges = packetrule::portRangesOf(rule);
    m_pktLen = packetrule::lengthOf(rule, "pktLen");
}

bool AreaPacketRule::parseAreas(const rapidjson::Value& rule) {
    const rapidjson::Value* areas = gamejson::object(rule, "areaMatchRule");
    if (!areas) return false;
    for (auto member = areas->MemberBegin(); member != areas->MemberEnd(); ++member) {
        // Members that are not arrays, and array items that are not strings, are skipped without a
        // log line; an area name that appears twice adds its patterns to one list.
        if (!member->value.IsArray()) continue;
        const std::string area(member->name.GetString(), member->name.GetStringLength());
        for (const auto& pattern : member->value.GetArray()) {
            if (!pattern.IsString()) continue;
            const std::string text(pattern.GetString(), pattern.GetStringLength());
            // Building the boost::regex here compiles the pattern, so a bad pattern throws out of
            // parseAreas, and the patterns stored before it stay stored.
            m_areaRules[area].emplace_back(text);
            if (m_logMatches) HXLOG_DEBUG("areaMatchRule:%s, regex:%s", area.c_str(), text.c_str());
        }
    }
    return true;
}

bool AreaPacketRule::admits(const BufferPtr& payload, const EndPointAdapter& endpoint) const {
    // A zero or empty condition matches anything; the first condition that fails rejects the flow,
    // and only a port rejection is logged.
    if (m_proto != 0 && m_proto != endpoint.getProtocol()) return false;
    if (!m_processName.empty() && m_processName != endpoint.m_processName) return false;
    if (m_pktLen != 0 && m_pktLen != payload->size()) return false;
    if (!m_portRanges.empty() && !packetrule::portAdmitted(m_portRanges, endpoint.getPort())) {
        if (m_logMatches) HXLOG_DEBUG("port not match:%d", static_cast<int>(endpoint.getPort()));
        return false;
    }
    return true;
}

std::optional<std::string> AreaPacketRule::findArea(const std::string& text,
                                                    EndPointAdapter& endpoint) const {
    // m_areaRules is a std::map, so areas are tried in name order, and the first hit wins even
    // when a later area would also match.
    for (const auto& [area, patterns] : m_areaRules) {
        for (const auto& pattern : patterns) {
            if (!regexFound(text, pattern)) continue;
            endpoint.setEndPointType(area);
            if (m_logMatches) {
                HXLOG_DEBUG("area match:%s, dst:%s, packet2String:%s", area.c_str(),
                            endpoint.toString().c_str(), text.c_str());
            }
            return area;
        }
    }
    return std::nullopt;
}

void AreaPacketRule::recordFailure(const std::string& text,
                                   const std::shared_ptr<EndPointAdapter>& endpoint) {
    // The signature is the text from offset 10 (bytes 5, 6 and half of 7):
    // shorter payloads, and buffers without storage ("NULL"), have none.
    if (text.size() < 2 * kMinRecordedPayload || text == "NULL") return;
    // The cap is checked before the signature is taken, so once 64 signatures are kept, even a
    // repeat of a known signature returns here.
    if (m_failedPackets.size() >= kMaxRecords) return;
    // substr takes at most five characters, so a 12-character text gives a two-character
    // signature.
    std::string signature = text.substr(2 * kMinRecordedPayload, 5);
    // try_emplace leaves an existing record untouched, so only the first payload of each signature
    // is kept and logged.
    auto [it, added] = m_failedPackets.try_emplace(std::move(signature), PacketRecord{text, endpoint});
    if (added && m_logMatches) {
        HXLOG_DEBUG("area match failed:%s, packet2String:%s, dest:%s", it->first.c_str(), text.c_str(),
                    endpoint->toString().c_str());
    }
}

std::string AreaPacketRule::getRuleMatchResult() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartArray();
    for (const auto& [signature, record] : m_failedPackets) {
        // The address and area are read from the endpoint when the report is built, so they show
        // any re-tagging since the record was kept.
        const std::string address = record.endpoint->getAddressString();
        const std::string area = record.endpoint->getEndPointType();
        writer.StartObject();
        writer.Key("proto");
        // Every record is written with proto "udp" and match_failed true, whatever the rule's own
        // protocol condition.
        writer.String("udp");
        writer.Key("port");
        writer.Uint(record.endpoint->getPort());
        writer.Key("hex_string");
        writer.String(record.hexText.c_str(), static_cast<rapidjson::SizeType>(record.hexText.size()));
        writer.Key("dest_address");
        writer.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
        writer.Key("area");
        writer.String(area.c_str(), static_cast<rapidjson::SizeType>(area.size()));
        writer.Key("match_failed");
        writer.Bool(true);
        writer.EndObject();
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace hxproxy
