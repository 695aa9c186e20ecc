// One port detection at a time for a control session on the engine loop: the
// ping manager's results, parsed and handed over on the loop. Results of a run
// that was stopped or replaced never reach the owner.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace proxyPing {

class PingManager;

// One result of a connectivity probe.
struct PortProbeResult {
    enum Kind { kFinish, kPort, kInvalid } kind = kInvalid;
    bool success = false;
    uint16_t port = 0;
    std::string ip;
    std::string protocol;
    std::string text;  // as received

    // A leading UTF-8 byte-order mark is skipped; anything that is not
    // {"isFinish": bool} or a port result (boolean "isSuccess", "port" up to
    // 65535) is kInvalid.
    static PortProbeResult parse(const std::string& text);
};

class PortProbe {
public:
    // Runs on the loop; holds what it needs of the owner alive.
    using Handler = std::function<void(const PortProbeResult&)>;

    PortProbe() = default;
    ~PortProbe();
    PortProbe(const PortProbe&) = delete;
    PortProbe& operator=(const PortProbe&) = delete;

    // Stops the previous run first. A run of no ports, or one that cannot
    // start, finishes at once (mode only names the session in the log).
    void start(const boost::shared_ptr<boost::asio::io_context>& io, const std::string& request,
               bool hasPorts, Handler handler, uint32_t mode);
    void stop();
    // A run was started and its manager has finished / is still probing.
    bool isFinished() const;
    bool isRunning() const;

private:
    // Shared with the posted results, which may outlive a run.
    std::shared_ptr<uint64_t> m_generation = std::make_shared<uint64_t>(0);
    std::shared_ptr<PingManager> m_pingManager;
};

}  // namespace proxyPing
