#pragma once

// The ping-traffic matcher of a game: its rule section, and the private event
// loop it may run, which stop tears down.

#include <memory>
#include <mutex>
#include <thread>

#include <rapidjson/fwd.h>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace hxproxy {

class PingTrafficMatcherManagerVO {
public:
    PingTrafficMatcherManagerVO();
    ~PingTrafficMatcherManagerVO();
    PingTrafficMatcherManagerVO(const PingTrafficMatcherManagerVO&) = delete;
    PingTrafficMatcherManagerVO& operator=(const PingTrafficMatcherManagerVO&) = delete;

    // True when the "pingTrafficMatcher" section is enabled and well formed.
    bool parse(const rapidjson::Value& root);
    // Stops the private event loop and joins its thread when they exist.
    void stop();

    bool isParsed() const { return m_parsed; }
    bool isRunning() const;
    // Starts the private event loop (used by the delay uploads of matched flows).
    void startLoop();

private:
    static bool parseRules(const rapidjson::Value& section);

    bool m_parsed = false;
    std::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<std::thread> m_thread;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
