// Where a datagram's time inside the engine goes: a timestamp at each
// hand-off between the engine's parts, out from the tun read to the session's
// send and back from the stack's send to the tun write; the time between two
// hand-offs is kept per stage. Compiled in only with HX_STAGE_TIMING (the
// benchmark build); elsewhere the marks are empty. The figures go to the
// file named by HX_STAGE_TIMES when the input stops.
#pragma once

#ifdef HX_STAGE_TIMING

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace hxproxy::stages {

enum Mark : unsigned {
    // out: device -> relay
    TunRead,
    InputManagerIn,
    IntermediaryIn,
    StackUdpIn,
    SessionSent,
    // back: relay -> device
    StackUdpOut,
    NetifOut,
    IntermediaryOut,
    InputManagerOut,
    TunWritten,
    kMarks,
};

// The stage that ends at each mark; the first mark of a trip ends none.
inline const char* stageName(unsigned mark) {
    static const char* const names[kMarks] = {
        "",
        "out: tun read -> input manager",
        "out: input manager -> intermediary",
        "out: intermediary -> stack UDP flow",
        "out: stack -> session sent (tunnel send)",
        "",
        "back: stack send -> stack output",
        "back: stack output -> intermediary",
        "back: intermediary -> input manager",
        "back: input manager -> tun written",
    };
    return names[mark];
}

class StageClock {
public:
    // Opens a trip at its first mark (only when `counted`), closing any other.
    void begin(Mark mark, bool counted) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = counted ? mark + 1 : kMarks;
        m_last = now();
    }
    // A hand-off of the open trip; marks out of turn are not the trip's.
    void mark(Mark mark) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (mark != m_next) return;
        const uint64_t t = now();
        if (m_samples[mark].size() < kMaxSamples) m_samples[mark].push_back(static_cast<uint32_t>(t - m_last));
        m_last = t;
        m_next = (mark == SessionSent || mark == TunWritten) ? kMarks : mark + 1;
    }
    // Per stage: count, median and 99th percentile in microseconds.
    void dump() {
        const char* path = std::getenv("HX_STAGE_TIMES");
        if (!path) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        FILE* f = std::fopen(path, "w");
        if (!f) return;
        for (unsigned m = 0; m < kMarks; ++m) {
            std::vector<uint32_t> s = m_samples[m];
            if (s.empty()) continue;
            std::sort(s.begin(), s.end());
            std::fprintf(f, "%s\t%zu\t%.2f\t%.2f\n", stageName(m), s.size(), s[s.size() / 2] / 1000.0,
                         s[std::min(s.size() - 1, s.size() * 99 / 100)] / 1000.0);
        }
        std::fclose(f);
    }

private:
    static constexpr size_t kMaxSamples = 1 << 20;

    static uint64_t now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    }

    std::mutex m_mutex;
    unsigned m_next = kMarks;
    uint64_t m_last = 0;
    std::array<std::vector<uint32_t>, kMarks> m_samples;
};

inline StageClock& stageClock() {
    static StageClock clock;
    return clock;
}

}  // namespace hxproxy::stages

#define HX_STAGE_BEGIN(m, counted) ::hxproxy::stages::stageClock().begin(::hxproxy::stages::m, (counted))
#define HX_STAGE_MARK(m) ::hxproxy::stages::stageClock().mark(::hxproxy::stages::m)
#define HX_STAGE_DUMP() ::hxproxy::stages::stageClock().dump()

#else

#define HX_STAGE_BEGIN(m, counted) ((void)0)
#define HX_STAGE_MARK(m) ((void)0)
#define HX_STAGE_DUMP() ((void)0)

#endif
