// A seeded lossy link for tests between namespaces (the kernel here has no
// netem): every IPv4 packet read from a TUN device is written back to it,
// unchanged, after the rule of its destination prefix decided loss, delay,
// jitter, reordering and a size limit. Each rule draws from its own generator
// in a fixed order, so the same packets meet the same fate on every run.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace hxtest {

using LossyClock = std::chrono::steady_clock;

struct LossyRule {
    uint32_t network = 0;  // host byte order
    uint32_t mask = 0;
    double loss = 0;
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};
    double reorder = 0;  // a reordered packet waits `gap` longer and is overtaken
    std::chrono::microseconds gap{std::chrono::milliseconds(10)};
    size_t maxSize = 0;  // 0: no limit
    uint64_t seed = 1;
    std::string text;

    // "PREFIX[,loss=F][,delay=MS][,jitter=MS][,reorder=F][,gap=MS][,max=BYTES][,seed=N]";
    // throws std::invalid_argument.
    static LossyRule parse(const std::string& text);
    bool matches(uint32_t destination) const { return (destination & mask) == network; }
};

struct LossyCounters {
    uint64_t matched = 0, forwarded = 0, lost = 0, tooBig = 0, overflow = 0, reordered = 0;
};

class LossyForwarder {
public:
    LossyForwarder(std::vector<LossyRule> rules, size_t queueLimit);

    // Takes a packet in; false when it was dropped.
    bool admit(const uint8_t* packet, size_t len, LossyClock::time_point now);
    // The next packet due at `now`, if any; `out` receives its bytes.
    bool takeDue(LossyClock::time_point now, std::vector<uint8_t>& out);
    std::optional<LossyClock::time_point> nextRelease() const;
    size_t queued() const { return m_queue.size(); }

    nlohmann::json counters() const;
    // Reads and writes the TUN until `stop` is set; writes `counters()` as a
    // JSON line to standard output whenever `dump` is set, and at the end.
    void run(int tunFd, volatile int& stop, volatile int& dump);

private:
    struct RuleState {
        LossyRule rule;
        std::mt19937_64 rng;
        LossyCounters counters;
        LossyClock::time_point lastRelease{};
    };
    struct Entry {
        LossyClock::time_point release;
        uint64_t order;
        std::vector<uint8_t> packet;
        size_t rule;
        bool operator>(const Entry& o) const {
            return release != o.release ? release > o.release : order > o.order;
        }
    };

    double draw(RuleState& state);

    std::vector<RuleState> m_rules;
    size_t m_queueLimit;
    uint64_t m_order = 0;
    uint64_t m_unmatched = 0;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;
    std::vector<std::vector<uint8_t>> m_spare;
};

}  // namespace hxtest
