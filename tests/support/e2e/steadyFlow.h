// A game's flow as a relay outage meets it: one socket inside a namespace
// that keeps sending from one source port at a steady pace (UDP datagrams
// to an echo, or ICMP echo requests of one identifier), and records every
// answer: when it came, and whether it came whole and once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hxtest {

class NetNamespace;

class SteadyFlow {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { udp, icmp };

    // Starts sending at once: a datagram (or echo request) every `period` to
    // `address` (and `port` for UDP). Throws when the socket cannot be made.
    SteadyFlow(const NetNamespace& ns, Kind kind, std::string address, uint16_t port,
               std::chrono::milliseconds period);
    ~SteadyFlow();
    SteadyFlow(const SteadyFlow&) = delete;
    SteadyFlow& operator=(const SteadyFlow&) = delete;

    // When the first answer at or after `since` came; none so far.
    std::optional<Clock::time_point> firstAnswerSince(Clock::time_point since) const;
    // Waits up to `limit` for an answer at or after `since`.
    std::optional<Clock::time_point> waitAnswerSince(Clock::time_point since,
                                                     std::chrono::milliseconds limit) const;
    Kind kind() const { return m_kind; }
    const std::string& address() const { return m_address; }
    // 0 for ICMP.
    uint16_t port() const { return m_kind == Kind::udp ? m_port : 0; }
    size_t sent() const { return m_sent.load(); }
    size_t answers() const;
    // Answers to a request already answered.
    size_t duplicates() const;
    // Answers of the wrong length or content.
    size_t damaged() const;
    // "udp 10.99.0.10:7007: 120 sent, 80 answered, ..." for a report.
    std::string describe() const;

private:
    void run(const NetNamespace& ns);
    int openSocket();
    bool sendOne(int fd, uint32_t sequence);
    void receiveAll(int fd);
    void onAnswer(const uint8_t* data, size_t size);

    const Kind m_kind;
    const std::string m_address;
    const uint16_t m_port;
    const std::chrono::milliseconds m_period;
    const uint16_t m_identifier;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_sent{0};
    std::string m_error;
    mutable std::mutex m_mutex;
    std::set<uint32_t> m_answered;
    // Every answer's arrival, in order, with its sequence.
    std::vector<std::pair<Clock::time_point, uint32_t>> m_arrivals;
    size_t m_duplicates = 0;
    size_t m_damaged = 0;
    std::thread m_thread;
};

}  // namespace hxtest
