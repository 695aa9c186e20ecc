/*
 * Tracks one connectivity probe across its attempts: the attempt budget, the stamp and length of
 * each echo request sent since begin, whether any reply has been judged a success, and the
 * callback that takes the result. begin resets that state, request records and frames a new
 * request, and judge checks a reply against the newest request and then against earlier ones. arm
 * and finish guard the response timer with a generation counter. A counter shared by the whole
 * process tracks waiting probes, and each probe adds at most one to it through awaitAnswer and
 * stopAwaiting.
 */
#include "engine/ping/connectivityProbe.h"

#include <atomic>

#include "engine/common/asioTimer.h"
#include "engine/ping/connectivityEcho.h"
#include "engine/ping/probeClock.h"

namespace proxyPing {

namespace {
// Process-wide count of probes whose m_awaiting is set; it is atomic so awaitedAnswers can read it
// from any thread.
std::atomic<uint32_t> g_awaitedAnswers{0};
}  // namespace

void ConnectivityProbe::awaitAnswer() {
    // m_awaiting makes repeated calls a no-op, so one probe never adds more than one to the shared
    // counter, and stopAwaiting never takes away more than it added.
    if (m_awaiting) return;
    m_awaiting = true;
    ++g_awaitedAnswers;
}

void ConnectivityProbe::stopAwaiting() {
    if (!m_awaiting) return;
    m_awaiting = false;
    --g_awaitedAnswers;
}

uint32_t ConnectivityProbe::awaitedAnswers() {
    return g_awaitedAnswers.load();
}

void ConnectivityProbe::begin(ResultCallback callback, uint32_t attempts) {
    m_callback = std::move(callback);
    m_success = false;
    m_remainingAttempts = attempts;
    m_sent.clear();
    // A probe begun again while still marked as waiting gives back its count here, so the counter
    // does not drift across runs.
    stopAwaiting();
}

hxproxy::BufferPtr ConnectivityProbe::request(const std::string& destination) {
    // The steady clock in milliseconds, cut to 32 bits; the same stamp goes into the text and into
    // m_sent so judge can match the echo.
    const auto time = uint32_t(steadyMs());
    const std::string text = connectivityEcho::requestText(time, destination);
    m_sent.push_back({time, uint32_t(text.size())});
    return connectivityEcho::buildFrame(text);
}

std::string ConnectivityProbe::judge(std::span<const uint8_t> reply) {
    // With no request sent, no reply can match, so the verdict is otherTime.
    if (m_sent.empty()) return connectivityEcho::messageOf(connectivityEcho::Verdict::otherTime);
    auto verdict = connectivityEcho::check(reply, m_sent.back().time, m_sent.back().length);
    // A failed check of the newest request is retried against the earlier ones. This lets a slow
    // echo of the first attempt, arriving after a retry went out, still count as success.
    if (verdict != connectivityEcho::Verdict::success && answersEarlier(reply))
        verdict = connectivityEcho::Verdict::success;
    if (verdict == connectivityEcho::Verdict::success) m_success = true;
    return connectivityEcho::messageOf(verdict);
}

// The loop starts at size()-1 and decrements before use, so it skips the newest entry and walks
// back to the oldest. With three requests it checks index 1 and then index 0; with one request it
// checks nothing.
bool ConnectivityProbe::answersEarlier(std::span<const uint8_t> reply) const {
    // An earlier echo is as long as its own request: what follows it is the
    // start of a later one.
    for (size_t i = m_sent.size() - 1; i-- > 0;)
        if (reply.size() >= m_sent[i].length &&
            connectivityEcho::check(reply.first(m_sent[i].length), m_sent[i].time, m_sent[i].length) ==
                connectivityEcho::Verdict::success)
            return true;
    return false;
}

void ConnectivityProbe::arm(hxproxy::AsioTimer* timer, int64_t ms,
                            std::function<void(const boost::system::error_code&)> action) {
    if (!timer) return;
    timer->cancel();
    // Cancelling may still deliver the old handler. The new generation makes that handler, or one
    // that had already expired and was queued, return without acting.
    const uint64_t generation = ++m_timerGeneration;
    timer->async_wait(ticksOfMs(ms),
                      [this, generation, action = std::move(action)](const boost::system::error_code& ec) {
                          if (generation != m_timerGeneration) return;
                          // Only a real expiry ends the wait here; an error such as a cancel
                          // leaves m_awaiting to whoever cancelled.
                          if (!ec) stopAwaiting();
                          action(ec);
                      });
}

ResultCallback ConnectivityProbe::finish(hxproxy::AsioTimer* timer) {
    if (timer) {
        // The generation is raised before cancel so a handler already queued sees a mismatch and
        // does nothing.
        ++m_timerGeneration;
        timer->cancel();
    }
    stopAwaiting();
    // Moving the callback out leaves m_callback empty, so settled() turns true and a second finish
    // returns an empty callback; the result goes out at most once.
    auto callback = std::move(m_callback);
    m_callback = nullptr;
    return callback;
}

std::string ConnectivityProbe::resultText(const std::string& destination, uint32_t port,
                                          const std::string& errorMessage) const {
    const std::string portField = "\"port\":" + std::to_string(port);
    const std::string protocolField = "\"protocol\":\"" + std::string(m_protocol) + "\"";
    // The field order follows m_portFirst. With protocol "udp", port 53 and portFirst true, the
    // text reads {"ip":"…","port":53,"protocol":"udp","isSuccess":false}.
    std::string text = "{\"ip\":\"" + connectivityEcho::escapeJson(destination) + "\"," +
                       (m_portFirst ? portField + "," + protocolField : protocolField + "," + portField) +
                       ",\"isSuccess\":" + (m_success ? "true" : "false");
    // errorMessage is added only when it is non-empty, escaped like the destination.
    if (!errorMessage.empty())
        text += ",\"errorMessage\":\"" + connectivityEcho::escapeJson(errorMessage) + "\"";
    text += "}";
    return text;
}

}  // namespace proxyPing
