/*
 * Keeps one detector's running reply figures and turns a window of recent delays into the eight
 * result statistics. record books each reply into the delay sum, the capped window, the minimum,
 * the maximum and the average. It also stamps the reply with a counter shared by every detector in
 * the process. figuresOf derives the middle, the two deviations and the loss from a window and its
 * counts. FailureBudget decides when a detector that was never answered reports its target
 * unreachable.
 */
#include "engine/delay/delayStatistics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/ping/pinger.h"

namespace hxproxy {

namespace {
// One counter for the whole process; relaxed ordering suffices because only its own sequence of
// values is used.
std::atomic<uint64_t> g_answers{0};
}  // namespace

uint64_t DelayStatistics::answerOrder() {
    return g_answers.load(std::memory_order_relaxed);
}

void DelayStatistics::record(int32_t delay) {
    m_delaySum += uint64_t(int64_t(delay));
    ++m_replies;
    // fetch_add returns the old value, so the process's first reply gets 1, and 0 can only mean no
    // reply yet.
    m_lastAnswer = g_answers.fetch_add(1, std::memory_order_relaxed) + 1;
    // The window holds at most kWindow (1200) delays, and the oldest leaves first.
    if (m_samples.size() >= kWindow) m_samples.pop_front();
    m_samples.push_back(delay);
    // A minimum of -1 (none yet) or 0 is replaced by any delay; otherwise only a smaller delay
    // replaces it. Example: a minimum of 0 followed by a reply of 5 gives 5.
    if (!(m_minDelay > 0 && m_minDelay < delay)) m_minDelay = delay;
    if (!(m_maxDelay > 0 && m_maxDelay > delay)) m_maxDelay = delay;
    // The first reply, or a stored average of 0, takes the delay as it is.
    if (m_avgDelay <= 0) {
        m_avgDelay = delay;
        return;
    }
    // The divisor counts probes not counted lost, those still awaiting their
    // reply included; late or repeated replies can leave none, and then the
    // replies themselves are the divisor.
    const uint64_t divisor = m_sentCount > m_lostCount ? uint64_t(m_sentCount - m_lostCount) : m_replies;
    // Example: a sum of 300 with 5 probes sent and 2 lost gives 300 / 3 = 100.
    m_avgDelay = int32_t(m_delaySum / divisor);
}

DelayFigures DelayStatistics::figures() const {
    return figuresOf(m_samples, m_sentCount, m_lostCount, m_minDelay, m_maxDelay, m_avgDelay);
}

double DelayStatistics::twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

DelayFigures DelayStatistics::figuresOf(const std::deque<int32_t>& samples, uint32_t sent, uint32_t lost,
                                        int32_t minDelay, int32_t maxDelay, int32_t avgDelay) {
    DelayFigures f;
    f.count = sent;
    f.min = minDelay;
    f.max = maxDelay;
    f.avg = avgDelay;
    const size_t n = samples.size();
    // The middle is the upper median: for 10, 20, 30, 40, index 2 picks 30.
    if (n == 1) f.middle = samples.front();
    if (n > 1) {
        // Selected on a copy: the window's order decides later evictions.
        std::vector<int32_t> sorted(samples.begin(), samples.end());
        std::nth_element(sorted.begin(), sorted.begin() + long(n / 2), sorted.end());
        f.middle = sorted[n / 2];
    }
    if (n > 0) {
        int64_t sum = 0;
        for (int32_t v : samples) sum += v;
        // The mean is truncated to an integer: samples of 1 and 2 give a mean of 1.
        const int64_t mean = sum / int64_t(n);
        float squares = 0;
        int64_t absolute = 0;
        for (int32_t v : samples) {
            const float d = float(int64_t(v) - mean);
            squares += d * d;
            absolute += std::llabs(int64_t(v) - mean);
        }
        // Both deviations divide by n (population form), are computed in float, and are then
        // rounded to two decimals.
        f.stdev = twoDecimals(std::sqrt(squares / float(n)));
        f.mdev = twoDecimals(float(absolute) / float(n));
    }
    // Loss is lost over sent: 1 lost of 3 gives 0.33. With nothing sent it stays 0.
    if (sent > 0) f.loss = twoDecimals(float(lost) / float(sent));
    return f;
}

DelayFigures DelayStatistics::figuresOf(const PingStatistics& statistics,
                                        const std::deque<int32_t>& samples) {
    return figuresOf(samples, statistics.sent, statistics.lost, statistics.minDelay, statistics.maxDelay,
                     statistics.avgDelay);
}

// Budget 10: each unanswered probe decrements it, and the tenth brings it to 0 and returns true.
// From then on the budget stays 0, so every further loss returns true. Any answer sets connected,
// after which nothing returns true until reset.
bool FailureBudget::onOutcome(int delay) {
    if (delay != -1) {
        m_connected = true;
        return false;
    }
    if (m_connected) return false;
    if (m_failureBudget > 0 && --m_failureBudget > 0) return false;
    return true;
}

}  // namespace hxproxy
