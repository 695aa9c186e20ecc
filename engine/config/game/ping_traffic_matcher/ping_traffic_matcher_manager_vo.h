#pragma once

// The ping-traffic matching of a game: its rules, the matcher handed to each
// candidate flow, and the private event loop it may run, which stop tears down.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <rapidjson/fwd.h>

#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace hxproxy {

class EndPointAdapter;
class PingTrafficRuleVO;

class PingTrafficMatcherManagerVO {
public:
    PingTrafficMatcherManagerVO();
    ~PingTrafficMatcherManagerVO();
    PingTrafficMatcherManagerVO(const PingTrafficMatcherManagerVO&) = delete;
    PingTrafficMatcherManagerVO& operator=(const PingTrafficMatcherManagerVO&) = delete;

    // True when the "pingTrafficMatcher" section is enabled and well formed.
    bool parse(const rapidjson::Value& root);
    // A matcher for a new flow the rules make a candidate, else empty.
    std::shared_ptr<PingTrafficMatcherVO> match(const std::shared_ptr<EndPointAdapter>& destination,
                                                const std::shared_ptr<EndPointAdapter>& source) const;
    // Drops the rules and stops the private event loop when it exists.
    void stop();

    bool isParsed() const;
    std::shared_ptr<const PingTrafficRuleVO> getRules() const;
    bool isRunning() const;
    // Starts the private event loop.
    void startLoop();
    // The matchers' rate clock (tests run it in virtual seconds).
    void setClock(PingTrafficMatcherVO::Clock clock) { m_clock = clock; }

private:
    std::shared_ptr<const PingTrafficRuleVO> m_ruleVO;
    PingTrafficMatcherVO::Clock m_clock = &PingTrafficMatcherVO::steadySeconds;
    std::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<std::thread> m_thread;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
