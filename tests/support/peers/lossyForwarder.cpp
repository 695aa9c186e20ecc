/*
 * Emulates a lossy link between TUN packets: rules parsed from text match IPv4 destination
 * prefixes, and each admitted packet gets a release time from the first matching rule's delay,
 * jitter and reorder settings, or is dropped for size, loss or a full queue. Released packets
 * leave in release order through takeDue, and run drives it all on one TUN descriptor, reading,
 * queueing and writing back in a poll loop. Per-rule counters are printed as JSON lines.
 */
#include "tests/support/peers/lossyForwarder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace hxtest {

namespace {

// The whole text must parse and be non-negative: "0.25" passes, while "1x", "" and "-1" throw.
double number(const std::string& key, const std::string& value) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != value.size() || v < 0) throw std::invalid_argument("bad value for " + key + ": " + value);
    return v;
}

std::chrono::microseconds millis(const std::string& key, const std::string& value) {
    // Values are given in milliseconds and may be fractional; "2.5" becomes 2500 µs, truncated
    // toward zero.
    return std::chrono::microseconds(int64_t(number(key, value) * 1000));
}

}  // namespace

LossyRule LossyRule::parse(const std::string& text) {
    LossyRule rule;
    rule.text = text;
    std::stringstream in(text);
    std::string part;
    std::getline(in, part, ',');
    const auto slash = part.find('/');
    const std::string address = part.substr(0, slash);
    const int bits = slash == std::string::npos ? 32 : int(number("prefix", part.substr(slash + 1)));
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1 || bits > 32)
        throw std::invalid_argument("bad prefix: " + part);
    rule.mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    rule.network = ntohl(a.s_addr) & rule.mask;
    while (std::getline(in, part, ',')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("expected key=value: " + part);
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        if (key == "loss") {
            rule.loss = number(key, value);
            if (rule.loss > 1) throw std::invalid_argument("loss above 1");
        } else if (key == "delay") {
            rule.delay = millis(key, value);
        } else if (key == "jitter") {
            rule.jitter = millis(key, value);
        } else if (key == "reorder") {
            rule.reorder = number(key, value);
            if (rule.reorder > 1) throw std::invalid_argument("reorder above 1");
        } else if (key == "gap") {
            rule.gap = millis(key, value);
        } else if (key == "max") {
            // max=0 leaves maxSize at 0, which admit treats as no size limit.
            rule.maxSize = size_t(number(key, value));
        } else if (key == "seed") {
            rule.seed = uint64_t(number(key, value));
        } else {
            throw std::invalid_argument("unknown rule key: " + key);
        }
    }
    return rule;
}

LossyForwarder::LossyForwarder(std::vector<LossyRule> rules, size_t queueLimit) : m_queueLimit(queueLimit) {
    // Each rule has its own generator, so one rule's draws do not depend on traffic matched by
    // another.
    for (auto& r : rules) m_rules.push_back({r, std::mt19937_64(r.seed), {}, {}});
}

double LossyForwarder::draw(RuleState& state) {
    // The top 53 bits scaled by 2^-53 give a uniform value in [0, 1).
    return double(state.rng() >> 11) * 0x1.0p-53;
}

bool LossyForwarder::admit(const uint8_t* packet, size_t len, LossyClock::time_point now) {
    size_t ruleIndex = m_rules.size();
    // Only packets with an IPv4 version nibble and a full 20-byte header are matched; the
    // destination in bytes 16..19 is assembled big-endian to compare with the host-order network.
    // All other packets go unmatched and are released at once.
    if (len >= 20 && (packet[0] >> 4) == 4) {
        const uint32_t destination =
            uint32_t(packet[16]) << 24 | uint32_t(packet[17]) << 16 | uint32_t(packet[18]) << 8 | packet[19];
        for (size_t i = 0; i < m_rules.size(); ++i) {
            if (m_rules[i].rule.matches(destination)) {
                ruleIndex = i;
                break;
            }
        }
    }
    LossyClock::time_point release = now;
    if (ruleIndex == m_rules.size()) {
        ++m_unmatched;
    } else {
        RuleState& s = m_rules[ruleIndex];
        ++s.counters.matched;
        // Every packet takes its three draws, whatever becomes of it, so one
        // packet's fate never shifts another's.
        const double lossDraw = draw(s), jitterDraw = draw(s), reorderDraw = draw(s);
        if (s.rule.maxSize && len > s.rule.maxSize) {
            ++s.counters.tooBig;
            return false;
        }
        // Since draws lie in [0, 1), loss=0 never drops a packet and loss=1 always does.
        if (lossDraw < s.rule.loss) {
            ++s.counters.lost;
            return false;
        }
        // Example: delay 20 ms, jitter 10 ms and a draw of 0.5 give a release 25 ms from now.
        release = now + s.rule.delay +
                  std::chrono::duration_cast<std::chrono::microseconds>(s.rule.jitter * jitterDraw);
        // A reordered packet takes the extra gap and neither is clamped nor moves lastRelease, so
        // packets admitted after it can leave first.
        if (reorderDraw < s.rule.reorder) {
            release += s.rule.gap;
            ++s.counters.reordered;
        } else {
            // Jitter alone keeps the order of the packets.
            if (release < s.lastRelease) release = s.lastRelease;
            s.lastRelease = release;
        }
    }
    // A packet refused here still used its draws and may have moved lastRelease; overflow of
    // unmatched packets is not counted.
    if (m_queue.size() >= m_queueLimit) {
        if (ruleIndex < m_rules.size()) ++m_rules[ruleIndex].counters.overflow;
        return false;
    }
    std::vector<uint8_t> bytes;
    // Buffers returned by takeDue are reused, saving an allocation per packet.
    if (!m_spare.empty()) {
        bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    bytes.assign(packet, packet + len);
    m_queue.push({release, m_order++, std::move(bytes), ruleIndex});
    return true;
}

bool LossyForwarder::takeDue(LossyClock::time_point now, std::vector<uint8_t>& out) {
    if (m_queue.empty() || m_queue.top().release > now) return false;
    // priority_queue::top is const; the entry is moved out just before pop.
    Entry& top = const_cast<Entry&>(m_queue.top());
    // The buffer the caller held from the last packet goes to the spare pool before receiving the
    // new one.
    if (!out.empty()) m_spare.push_back(std::move(out));
    out = std::move(top.packet);
    // Unmatched entries carry the index m_rules.size(), which has no counters.
    if (top.rule < m_rules.size()) ++m_rules[top.rule].counters.forwarded;
    m_queue.pop();
    return true;
}

std::optional<LossyClock::time_point> LossyForwarder::nextRelease() const {
    if (m_queue.empty()) return std::nullopt;
    return m_queue.top().release;
}

nlohmann::json LossyForwarder::counters() const {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& s : m_rules) {
        rules.push_back({{"rule", s.rule.text},
                         {"matched", s.counters.matched},
                         {"forwarded", s.counters.forwarded},
                         {"lost", s.counters.lost},
                         {"too_big", s.counters.tooBig},
                         {"overflow", s.counters.overflow},
                         {"reordered", s.counters.reordered}});
    }
    return {{"event", "counters"}, {"rules", rules}, {"unmatched", m_unmatched}, {"queued", m_queue.size()}};
}

void LossyForwarder::run(int tunFd, volatile int& stop, volatile int& dump) {
    std::vector<uint8_t> in(65536), out;
    auto writeCounters = [&] {
        const std::string line = counters().dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    while (!stop) {
        if (dump) {
            dump = 0;
            writeCounters();
        }
        int timeoutMs = 200;
        if (auto next = nextRelease()) {
            // The wait runs until the next release, rounded up so the loop does not wake early,
            // and is clamped to 0..200 ms, which keeps stop and dump checked at least every 200
            // ms.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - LossyClock::now()).count();
            timeoutMs = int(std::clamp<int64_t>(wait, 0, 200));
        }
        pollfd p{tunFd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        // An interrupted poll goes round again, so the flags are checked before the next wait.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (p.revents & POLLIN)) {
            // Drain what is there, bounded so writes are not starved.
            for (int i = 0; i < 256; ++i) {
                const ssize_t n = read(tunFd, in.data(), in.size());
                if (n <= 0) break;
                admit(in.data(), size_t(n), LossyClock::now());
            }
        }
        const auto now = LossyClock::now();
        while (takeDue(now, out)) {
            // Write failures are ignored and the remaining due packets are still written.
            if (write(tunFd, out.data(), out.size()) < 0 && errno != EINVAL) {
                // A full device queue loses the packet, as a link would.
            }
        }
    }
    // A final counters line is printed when the loop ends, whether by stop or by a poll error.
    writeCounters();
}

}  // namespace hxtest
