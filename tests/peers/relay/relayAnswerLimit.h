// Answers that any datagram of a peer can draw (a refusal, a close) go at
// most once an interval to each peer: a client that keeps sending gets one a
// second, not one a datagram, and the table of peers stays bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace hxrelay {

class RelayAnswerLimit {
public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    // Peers whose last answer is remembered.
    static constexpr size_t kMaxPeers = 4096;

    // True, and counted as this peer's answer, unless it had one within
    // kInterval or the table is full of peers that had one.
    bool allow(const std::string& peer) {
        const auto now = std::chrono::steady_clock::now();
        auto it = m_lastAnswer.find(peer);
        if (it != m_lastAnswer.end()) {
            if (now - it->second < kInterval) return false;
            it->second = now;
            return true;
        }
        if (m_lastAnswer.size() >= kMaxPeers) {
            std::erase_if(m_lastAnswer, [&](const auto& entry) { return now - entry.second >= kInterval; });
            // Every remembered peer was answered within the interval: a flood.
            if (m_lastAnswer.size() >= kMaxPeers) return false;
        }
        m_lastAnswer.emplace(peer, now);
        return true;
    }
    void clear() { m_lastAnswer.clear(); }

private:
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastAnswer;
};

}  // namespace hxrelay
