/*
 * Decides, packet by packet, whether a flow's destination carries the game's ping traffic.
 * matchUpload and matchDownload share one path: a destination that has already matched answers at
 * once; otherwise the packet is counted in that direction's rate window and the rules judge the
 * byte count and the rate. Matched destinations are stored as address-and-port keys, so later
 * packets in either direction skip the rules. init must run before matching, otherwise every call
 * returns false.
 */
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/config/game/ping_traffic_matcher/ping_traffic_rule_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

uint32_t PingTrafficMatcherVO::steadySeconds() {
    using namespace std::chrono;
    // The count is truncated to 32 bits. The unsigned subtraction in frequency still gives correct
    // elapsed times across a wrap.
    return static_cast<uint32_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

void PingTrafficMatcherVO::init(std::shared_ptr<const PingTrafficRuleVO> rules, uint32_t frequencyInterval,
                                std::shared_ptr<EndPointAdapter> source, Clock clock) {
    m_ruleVO = std::move(rules);
    // A zero interval is replaced by the default. Because of this, the division in frequency never
    // runs with an elapsed time of 0.
    m_frequencyInterval = frequencyInterval == 0 ? kDefaultFrequencyInterval : frequencyInterval;
    m_source = std::move(source);
    // A null clock falls back to the steady clock.
    m_clock = clock ? clock : &steadySeconds;
}

bool PingTrafficMatcherVO::matchUpload(const std::shared_ptr<EndPointAdapter>& destination, uint32_t bytes) {
    return match(true, destination, bytes);
}

bool PingTrafficMatcherVO::matchDownload(const std::shared_ptr<EndPointAdapter>& destination,
                                         uint32_t bytes) {
    return match(false, destination, bytes);
}

PingTrafficMatcherVO::Key PingTrafficMatcherVO::keyOf(const EndPointAdapter& endpoint) {
    Key key;
    key.port = endpoint.getPort();
    key.v6 = endpoint.isIpv6();
    // The v6 flag is part of the key, so an IPv4 key never equals an IPv6 key that starts with the
    // same bytes.
    if (key.v6) {
        key.address = endpoint.getIpv6();
    } else {
        const uint32_t v4 = endpoint.getIpv4();
        // An IPv4 address fills the first four bytes in the host's memory order, and the other
        // twelve stay zero.
        std::memcpy(key.address.data(), &v4, sizeof v4);
    }
    return key;
}

bool PingTrafficMatcherVO::isMatched(const Key& key) const {
    // A linear scan. The list grows by one entry for each destination that matches.
    return std::find(m_matchedEndpoints.begin(), m_matchedEndpoints.end(), key) != m_matchedEndpoints.end();
}

uint32_t PingTrafficMatcherVO::frequency(Window& window, bool upload, const EndPointAdapter& destination) {
    // Every packet is counted, including the first one and the packets that arrive inside the
    // window.
    ++window.packetCount;
    const uint32_t now = m_clock();
    if (!window.started) {
        window.started = true;
        window.lastTime = now;
        // The first packet only starts the window and reports a rate of 0.
        return 0;
    }
    const uint32_t elapsed = now - window.lastTime;
    // Inside the window the rate is 0, so a rule with a minimum rate can pass a non-TCP
    // destination only on the packet that closes a window.
    if (elapsed < m_frequencyInterval) return 0;
    if (upload) {
        HXLOG_DEBUG(
            "PingTrafficMatcherVO::matchUpload calculate upfrequency, upPacketCount=%u, interval=%u, dest:%s",
            window.packetCount, elapsed, destination.toString().c_str());
    } else {
        HXLOG_DEBUG(
            "PingTrafficMatcherVO::matchDownload calculate downfrequency, downPacketCount=%u, interval=%u, "
            "dest:%s",
            window.packetCount, elapsed, destination.toString().c_str());
    }
    // Example: 25 packets over 10 seconds give 2. The division is integer division, so 9 packets
    // over 10 seconds give 0.
    const uint32_t rate = window.packetCount / elapsed;
    window.lastTime = now;
    // Resetting here means the next window counts from zero, and packets before its close report 0
    // again.
    window.packetCount = 0;
    return rate;
}

bool PingTrafficMatcherVO::match(bool upload, const std::shared_ptr<EndPointAdapter>& destination,
                                 uint32_t bytes) {
    if (!m_ruleVO) {
        HXLOG_ERROR("PingTrafficMatcherVO::match no rules");
        return false;
    }
    // A null destination returns false before any packet is counted.
    if (!destination) return false;
    const Key key = keyOf(*destination);
    if (isMatched(key)) return true;
    // There is one window per direction for the whole flow, shared by all of its destinations.
    const uint32_t rate = frequency(upload ? m_up : m_down, upload, *destination);
    const EndPointAdapter* source = m_source.get();
    const bool matched = upload ? m_ruleVO->matchUpload(*destination, source, bytes, rate)
                                : m_ruleVO->matchDownload(*destination, source, bytes, rate);
    if (!matched) return false;
    // Recording the key makes every later call for this destination return true without counting
    // or consulting the rules.
    m_matchedEndpoints.push_back(key);
    HXLOG_DEBUG(
        "PingTrafficMatcherVO::%s match success, destEp:%s, port:%u, protocol:%u, processName:%s, bytes:%u, "
        "%s:%u",
        upload ? "matchUpload" : "matchDownload", destination->getAddressString().c_str(),
        destination->getPort(), destination->getProtocol(), destination->m_processName.c_str(), bytes,
        upload ? "upfrequency" : "downfrequency", rate);
    return true;
}

}  // namespace hxproxy
