// The one-shot probes' common base: a destination, a time-out timer and the
// send time, and the kinds and report types of the TCP and UDP lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hxproxy {
class AsioTimer;
}

namespace proxyPing {

enum PINGTYPE : uint32_t {
    PING_TYPE_TCP = 1,
    PING_TYPE_UDP = 2,
    PING_TYPE_TCP_CELLULAR = 3,  // TCP on a socket tied to the cellular interface
};

enum PINGCALLBACKTYPE : uint32_t {
    PING_CALLBACK_SUCCESS = 0,
    PING_CALLBACK_FAILURE = 1,
    PING_CALLBACK_PROTECT = 2,           // consent before connecting; value: the descriptor
    PING_CALLBACK_PROTECT_CELLULAR = 3,  // protect on the cellular path; value: the descriptor
};

// Line callback: (id, report type, kind, value); the answer matters only for
// PING_CALLBACK_PROTECT, where false refuses the socket.
using LineCallback = std::function<bool(int, PINGCALLBACKTYPE, PINGTYPE, int)>;

// Order: made shared and initialised by its owner (a detection or a line)
// with an event loop, then start once, stop at most once (also after the
// result). Everything runs on that loop. A probe keeps itself alive through
// the completions it has pending; its owner holds it shared and its
// callbacks refer to the owner weakly or are cleared by stop.
class PingBase {
public:
    virtual ~PingBase() = default;

    // Sends the probe and arms its time-out; the result arrives once
    // through the callback given at initialisation. False only when the
    // probe could not be sent at all (no result follows then).
    virtual bool start() = 0;
    // Closes the socket and cancels the timer; no callback runs afterwards.
    // Idempotent.
    virtual void stop() = 0;
    // The destination as given at initialisation.
    virtual std::string getDestination() { return m_destination; }
    virtual int getPort() { return static_cast<int>(m_port); }

protected:
    std::shared_ptr<hxproxy::AsioTimer> m_timer;
    int64_t m_sendTime = -1;  // steady ms; -1 until the probe left
    std::string m_destination;
    uint32_t m_port = 0;
};

// What one-shot probes report to their detection: the result text and the
// reporting probe.
using ResultCallback = std::function<void(const std::string&, std::shared_ptr<PingBase>)>;

}  // namespace proxyPing
