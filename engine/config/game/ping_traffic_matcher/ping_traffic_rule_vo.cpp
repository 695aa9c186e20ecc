/*
 * Parses the pingTrafficMatcher section into rules and answers the manager's and the matchers'
 * questions about a flow. Each rule holds a process-name filter, per-direction byte thresholds and
 * minimum packet rates, a rate-window length, and header matches that test the protocol and the
 * source and destination addresses and ports. Every query is answered by the first rule, in file
 * order, that says yes. isTargetProcess and getFrequencyInterval decide whether a flow gets a
 * matcher and what its window is, and matchUpload and matchDownload judge volume and rate. A
 * malformed element makes the whole parse fail.
 */
#include "engine/config/game/ping_traffic_matcher/ping_traffic_rule_vo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "engine/config/game/game_json.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

namespace {

// Digits only, nothing else: a sign, blank or letter makes the entry invalid.
std::optional<uint32_t> decimal(std::string_view text, uint32_t limit) {
    // Ten digits at most keeps the uint64 accumulator from overflowing before the limit check.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> dottedV4(std::string_view text) {
    uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = text.find('.');
        const bool last = i == 3;
        // The text must have exactly four parts. "1.2.3" fails on its third part because no dot
        // follows it, and "1.2.3.4.5" fails on the fourth because a dot is still there.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto part = decimal(text.substr(0, last ? text.size() : dot), 255);
        // The length check rejects padded parts such as "0001" even though their value is at most
        // 255.
        if (!part || (last ? text.size() : dot) > 3) return std::nullopt;
        address = (address << 8) | *part;
        if (!last) text.remove_prefix(dot + 1);
    }
    return address;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool portAccepted(const std::vector<PingTrafficPort>& ports, uint16_t port) {
    for (const auto& entry : ports) {
        if (!entry.isValid()) continue;
        // A single entry compares only against its min. Invalid entries are skipped, so a
        // non-empty list made only of invalid entries accepts no port at all.
        if (entry.isRange() ? entry.contains(port) : port == entry.min()) return true;
    }
    return false;
}

bool ipAccepted(const std::vector<PingTrafficIp>& ips, const EndPointAdapter& endpoint) {
    for (const auto& entry : ips) {
        if (entry.contains(endpoint)) return true;
    }
    return false;
}

// Every element a string, or the whole parse fails.
template <typename Entry>
bool readList(const Value& header, const char* key, std::vector<Entry>& out) {
    const Value* list = gamejson::member(header, key);
    // An absent key means no filter. A key that is present but not an array fails the parse.
    if (!list) return true;
    if (!list->IsArray()) return false;
    for (const auto& e : list->GetArray()) {
        if (!e.IsString()) return false;
        // Entries that do not parse are still stored. They never match, but the list is no longer
        // empty, so the filter stays active.
        out.emplace_back(std::string(e.GetString(), e.GetStringLength()));
    }
    return true;
}

uint32_t readUint(const Value& obj, const char* key, uint32_t fallback) {
    const Value* v = gamejson::uint32(obj, key);
    // The fallback is used whenever gamejson::uint32 yields no value for the key.
    return v ? v->GetUint() : fallback;
}

}  // namespace

PingTrafficProtocol::PingTrafficProtocol(const std::string& name) {
    // Lowercasing means "UDP" and "Tcp" are accepted as well.
    const std::string n = lower(name);
    if (n == "udp")
        number = 17;
    else if (n == "tcp")
        number = 6;
    else if (n == "icmp")
        number = 1;
    // An unknown name leaves the protocol invalid, and match then skips the protocol test, so any
    // protocol passes.
    valid = number != 0;
}

PingTrafficIp::PingTrafficIp(const std::string& text) {
    const size_t slash = text.find('/');
    isCidr = slash != std::string::npos;
    // With no slash, substr(0, npos) keeps the whole text.
    ip = text.substr(0, slash);
    auto parsed = dottedV4(ip);
    // Text that is not a dotted quad, IPv6 text included, leaves the entry invalid.
    if (!parsed) return;
    address = *parsed;
    if (isCidr) {
        auto prefix = decimal(std::string_view(text).substr(slash + 1), 32);
        // A prefix that is not a number in 0 to 32 also leaves the entry invalid.
        if (!prefix) return;
        mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
        network = address & mask;
    }
    valid = true;
}

bool PingTrafficIp::contains(const EndPointAdapter& endpoint) const {
    // IPv6 endpoints never match an address entry.
    if (!valid || endpoint.isIpv6()) return false;
    const uint32_t candidate = endpoint.getIpv4();
    return isCidr ? (candidate & mask) == network : candidate == address;
}

bool PingTrafficMatch::match(const EndPointAdapter& destination, const EndPointAdapter* source) const {
    if (protocol.valid && destination.getProtocol() != protocol.number) return false;
    // When a source filter exists but no source endpoint was given, the match fails.
    if (!srcIps.empty() && (!source || !ipAccepted(srcIps, *source))) return false;
    if (!srcPorts.empty() && (!source || !portAccepted(srcPorts, source->getPort()))) return false;
    if (!destIps.empty() && !ipAccepted(destIps, destination)) return false;
    if (!destPorts.empty() && !portAccepted(destPorts, destination.getPort())) return false;
    return true;
}

PingTrafficRuleVO::Rule::Rule(uint32_t down, uint32_t up, uint32_t downFreq, uint32_t upFreq,
                              uint32_t interval)
    : downThreshold(down),
      upThreshold(up),
      downFrequency(downFreq),
      upFrequency(upFreq),
      frequencyInterval(interval) {
    HXLOG_DEBUG(
        "Rule::Rule processNames size:%zu, downThreshold:%u, upThreshold:%u, downFrequency:%u, "
        "upFrequency:%u, "
        "frequencyInterval:%u",
        processNames.size(), downThreshold, upThreshold, downFrequency, upFrequency, frequencyInterval);
}

bool PingTrafficRuleVO::Rule::processAccepted(const EndPointAdapter& destination) const {
    // A rule without names, or a flow without a process name, passes this filter.
    return processNames.empty() || destination.m_processName.empty() ||
           processNames.count(destination.m_processName) != 0;
}

bool PingTrafficRuleVO::Rule::anyMatch(const EndPointAdapter& destination,
                                       const EndPointAdapter* source) const {
    for (const auto& m : matches) {
        if (m.match(destination, source)) return true;
    }
    return false;
}

bool PingTrafficRuleVO::Rule::isTargetProcess(const EndPointAdapter& destination,
                                              const EndPointAdapter* source) const {
    // A rule without header matches fails here, so it never makes a flow a candidate, although it
    // can still pass the volume test.
    if (!processAccepted(destination) || !anyMatch(destination, source)) return false;
    HXLOG_DEBUG("Rule::isTargetProcess match success, destEp:%s, port:%u, protocol:%u, processName:%s",
                destination.getAddressString().c_str(), destination.getPort(), destination.getProtocol(),
                destination.m_processName.c_str());
    return true;
}

uint32_t PingTrafficRuleVO::Rule::getFrequencyInterval(const EndPointAdapter& destination,
                                                       const EndPointAdapter* source) const {
    // 0 stands for "this rule does not apply", which the outer getFrequencyInterval treats as no
    // answer.
    return processAccepted(destination) && anyMatch(destination, source) ? frequencyInterval : 0;
}

bool PingTrafficRuleVO::Rule::matchVolume(const EndPointAdapter& destination, const EndPointAdapter* source,
                                          uint32_t bytes, uint32_t frequency, uint32_t threshold,
                                          uint32_t minFrequency) const {
    // A TCP flow's packet rate says little of the game's pace: only bytes count.
    if (minFrequency != 0 && destination.getProtocol() != EndPointAdapter::kProtocolTcp &&
        frequency < minFrequency) {
        return false;
    }
    // The process-name filter is not checked here, only in the candidacy test.
    if (bytes < threshold) return false;
    // Empty matches accept any header on the volume path, which is the opposite of the candidacy
    // test above.
    return matches.empty() || anyMatch(destination, source);
}

bool PingTrafficRuleVO::Rule::matchUpload(const EndPointAdapter& destination, const EndPointAdapter* source,
                                          uint32_t bytes, uint32_t frequency) const {
    return matchVolume(destination, source, bytes, frequency, upThreshold, upFrequency);
}

bool PingTrafficRuleVO::Rule::matchDownload(const EndPointAdapter& destination, const EndPointAdapter* source,
                                            uint32_t bytes, uint32_t frequency) const {
    // The download threshold is read from the plain "threshold" key in parse.
    return matchVolume(destination, source, bytes, frequency, downThreshold, downFrequency);
}

bool PingTrafficRuleVO::parse(const Value& section) {
    // Rules parsed before a failure stay in the list, but the manager discards the whole object
    // when parse returns false.
    m_rules.clear();
    const Value* enable = gamejson::boolean(section, "enable");
    // A missing or false "enable" returns false, and the manager then clears its rules.
    if (!enable || !enable->GetBool()) return false;
    const Value* rules = gamejson::member(section, "rules");
    // With no "rules" key the parse succeeds with zero rules, so isParsed is true while every
    // query answers false or 0.
    if (!rules) return true;
    if (!rules->IsArray()) return false;
    for (const auto& element : rules->GetArray()) {
        if (!element.IsObject()) return false;
        Rule rule(readUint(element, "threshold", kDefaultThreshold),
                  readUint(element, "upThreshold", kDefaultThreshold), readUint(element, "downFrequency", 0),
                  readUint(element, "upFrequency", 0),
                  readUint(element, "frequencyInterval", kDefaultFrequencyInterval));
        if (const Value* matchs = gamejson::member(element, "matchs")) {
            if (!matchs->IsArray()) return false;
            for (const auto& m : matchs->GetArray()) {
                if (!m.IsObject()) return false;
                const Value* header = gamejson::member(m, "header");
                // A match object without a header is skipped rather than failing the parse.
                if (!header) continue;
                if (!header->IsObject()) return false;
                const Value* protocol = gamejson::string(*header, "protocol");
                // The protocol key must be a string, but an unrecognised value becomes an invalid
                // protocol that accepts any protocol.
                if (!protocol) return false;
                PingTrafficMatch match;
                match.protocol = PingTrafficProtocol(gamejson::text(*protocol));
                if (!readList(*header, "srcIp", match.srcIps) ||
                    !readList(*header, "srcPort", match.srcPorts) ||
                    !readList(*header, "destIp", match.destIps) ||
                    !readList(*header, "destPort", match.destPorts)) {
                    return false;
                }
                rule.matches.push_back(std::move(match));
            }
        }
        // Rules keep their file order, which decides which rule answers first.
        m_rules.push_back(std::move(rule));
    }
    return true;
}

bool PingTrafficRuleVO::isTargetProcess(const EndPointAdapter& destination,
                                        const EndPointAdapter* source) const {
    for (const auto& rule : m_rules) {
        if (rule.isTargetProcess(destination, source)) return true;
    }
    return false;
}

uint32_t PingTrafficRuleVO::getFrequencyInterval(const EndPointAdapter& destination,
                                                 const EndPointAdapter* source) const {
    for (const auto& rule : m_rules) {
        // A rule that applies but was configured with an interval of 0 is passed over, and the
        // search continues with the next rule.
        if (uint32_t interval = rule.getFrequencyInterval(destination, source)) return interval;
    }
    return 0;
}

bool PingTrafficRuleVO::matchUpload(const EndPointAdapter& destination, const EndPointAdapter* source,
                                    uint32_t bytes, uint32_t frequency) const {
    for (const auto& rule : m_rules) {
        // A flow passes if any rule accepts it. That rule does not have to be the one that made
        // the flow a candidate.
        if (rule.matchUpload(destination, source, bytes, frequency)) return true;
    }
    return false;
}

bool PingTrafficRuleVO::matchDownload(const EndPointAdapter& destination, const EndPointAdapter* source,
                                      uint32_t bytes, uint32_t frequency) const {
    for (const auto& rule : m_rules) {
        if (rule.matchDownload(destination, source, bytes, frequency)) return true;
    }
    return false;
}

}  // namespace hxproxy
