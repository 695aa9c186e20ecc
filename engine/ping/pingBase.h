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

class PingBase {
public:
    virtual ~PingBase() = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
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
