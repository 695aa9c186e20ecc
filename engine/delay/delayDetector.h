// The latency detectors' one interface: the delay detection manager creates,
// starts, reads and stops every detector through it without knowing its kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/shared_ptr.hpp>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

// The latest measurement: when it was taken (ms since the epoch) and its delay.
struct DelaySummary {
    uint64_t ts = 0;
    int32_t delay = 0;

    static DelaySummary now(int32_t delay) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return {static_cast<uint64_t>(ms.count()), delay};
    }
};

class DelayDetector {
public:
    // The only event a detector raises: its target never answered.
    struct Event {
        int32_t code = 0;
        std::string message;
    };
    static constexpr int32_t kUnreachableCode = 0;
    static constexpr const char* kUnreachableMessage = "unable connect to destination";

    using Callback = std::function<void(std::shared_ptr<DelayDetector>, const Event&)>;
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;

    virtual ~DelayDetector() = default;

    // Binds the detector to the engine's loop with its probe interval (ms),
    // target address text, echo ports and protocol text; each detector uses
    // what it needs. Invalid combinations are logged and leave it inert.
    virtual void init(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
                      const std::string& protocol) = 0;
    virtual void start() = 0;
    // Safe to call more than once; a stopped detector still answers the getters.
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    virtual void setCallback(Callback callback) = 0;
    virtual std::string getTarget() = 0;
    virtual std::string getArea() = 0;
    virtual DelaySummary getSummary() = 0;
    // The compact JSON result document; empty when there is nothing to report.
    virtual std::string getResult() = 0;
};

}  // namespace hxproxy
