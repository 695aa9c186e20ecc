// The probe figures every detector keeps (running minimum, maximum and
// average, a window of recent delays, sent and lost counts), the figures of
// its result document, and the failure budget of the detectors that report
// an unreachable target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace hxproxy {

struct PingStatistics;

// The eight statistics of a result document.
struct DelayFigures {
    uint32_t count = 0;
    int32_t min = -1;
    int32_t max = -1;
    int32_t avg = -1;
    int32_t middle = -1;
    double stdev = 0;
    double mdev = 0;
    double loss = 0;
};

class DelayStatistics {
public:
    static constexpr size_t kWindow = 1200;

    void countSent() { ++m_sentCount; }
    // A probe counted sent that can never be answered nor counted lost.
    void withdrawSent() {
        if (m_sentCount > 0) --m_sentCount;
    }
    void countLost() { ++m_lostCount; }
    // Books one reply's delay.
    void record(int32_t delay);
    // Replies booked by every detector of the process so far: the place of
    // the next one on the order of answers.
    static uint64_t answerOrder();
    // This detector's latest reply on that order; 0 before any.
    uint64_t lastAnswer() const { return m_lastAnswer; }

    uint32_t sent() const { return m_sentCount; }
    uint32_t lost() const { return m_lostCount; }
    // Replies booked so far (never capped, unlike the window).
    uint64_t replies() const { return m_replies; }
    int32_t minDelay() const { return m_minDelay; }
    int32_t maxDelay() const { return m_maxDelay; }
    int32_t avgDelay() const { return m_avgDelay; }
    uint64_t delaySum() const { return m_delaySum; }
    const std::deque<int32_t>& samples() const { return m_samples; }

    DelayFigures figures() const;

    // Window statistics over `samples`, which are left as they are.
    static DelayFigures figuresOf(const std::deque<int32_t>& samples, uint32_t sent, uint32_t lost,
                                  int32_t minDelay, int32_t maxDelay, int32_t avgDelay);
    static DelayFigures figuresOf(const PingStatistics& statistics, const std::deque<int32_t>& samples);
    // A fraction as the documents carry it: printed with two decimals and read back.
    static double twoDecimals(double value);

private:
    uint64_t m_delaySum = 0;
    uint64_t m_replies = 0;
    uint64_t m_lastAnswer = 0;
    std::deque<int32_t> m_samples;
    uint32_t m_sentCount = 0;
    uint32_t m_lostCount = 0;
    int32_t m_minDelay = -1;
    int32_t m_maxDelay = -1;
    int32_t m_avgDelay = -1;
};

// Unanswered probes allowed before the first answer: the tenth loss without
// any answer, and every further one, reports the target unreachable.
class FailureBudget {
public:
    static constexpr int32_t kBudget = 10;

    void reset() {
        m_connected = false;
        m_failureBudget = kBudget;
    }
    // One probe outcome (-1 unanswered); true when the failure event is due.
    bool onOutcome(int delay);
    bool connected() const { return m_connected; }

private:
    bool m_connected = false;
    int32_t m_failureBudget = kBudget;
};

}  // namespace hxproxy
