/*
 * Keeps the parsed ping-traffic rules as an immutable snapshot behind a mutex, and gives each
 * candidate flow a fresh matcher that shares that snapshot. A successful parse replaces the
 * snapshot as a whole, so a matcher created earlier keeps the rules it was given. startLoop and
 * stop own an optional io_context thread. stop also drops the rules, and after that match returns
 * empty until the next successful parse. The destructor calls stop, so the loop thread is joined
 * or detached before the object goes away.
 */
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_manager_vo.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/config/game/game_json.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_rule_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

using rapidjson::Value;

PingTrafficMatcherManagerVO::PingTrafficMatcherManagerVO() = default;

PingTrafficMatcherManagerVO::~PingTrafficMatcherManagerVO() {
    stop();
}

bool PingTrafficMatcherManagerVO::parse(const Value& root) {
    const Value* config = gamejson::gameProfile(root);
    // A missing game profile returns false and leaves any rules already held in place.
    if (!config) return false;
    const Value* section = gamejson::object(*config, "pingTrafficMatcher");
    if (!section) {
        HXLOG_DEBUG("PingTrafficMatcherManagerVO::parse no pingTrafficMatch");
        // A missing section also keeps the previous rules, while a section that fails to parse
        // clears them below.
        return false;
    }
    // The new rules are parsed without holding the lock, so readers keep using the old snapshot
    // until the swap at the end.
    auto rules = std::make_shared<PingTrafficRuleVO>();
    if (!rules->parse(*section)) {
        HXLOG_ERROR("PingTrafficMatcherManagerVO::parse init ruleVo failed");
        std::lock_guard<std::mutex> lock(m_mutex);
        // After a failed parse, isParsed reports false and match hands out no matchers.
        m_ruleVO.reset();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ruleVO = std::move(rules);
    return true;
}

bool PingTrafficMatcherManagerVO::isParsed() const {
    return getRules() != nullptr;
}

std::shared_ptr<const PingTrafficRuleVO> PingTrafficMatcherManagerVO::getRules() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ruleVO;
}

std::shared_ptr<PingTrafficMatcherVO> PingTrafficMatcherManagerVO::match(
    const std::shared_ptr<EndPointAdapter>& destination,
    const std::shared_ptr<EndPointAdapter>& source) const {
    // The snapshot is taken once, so the candidacy test, the interval and the matcher all use the
    // same rules even if a parse runs at the same moment.
    auto rules = getRules();
    // source may be null. The rules then fail any match that has a source filter.
    if (!rules || !destination || !rules->isTargetProcess(*destination, source.get())) return nullptr;
    HXLOG_DEBUG(
        "PingTrafficMatcherManagerVO::match create matcher for destEp:%s, port:%u, protocol:%u, "
        "processName:%s",
        destination->getAddressString().c_str(), destination->getPort(), destination->getProtocol(),
        destination->m_processName.c_str());
    auto matcher = std::make_shared<PingTrafficMatcherVO>();
    // This can be 0 when the first accepting rule has an interval of 0. In that case init replaces
    // it with the matcher's default of 10 seconds.
    const uint32_t interval = rules->getFrequencyInterval(*destination, source.get());
    // The matcher gets its own copy of the source endpoint and does not hold on to the caller's
    // object.
    matcher->init(std::move(rules), interval, source ? std::make_shared<EndPointAdapter>(*source) : nullptr,
                  m_clock);
    return matcher;
}

void PingTrafficMatcherManagerVO::startLoop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call while the loop exists does nothing, so there is never more than one loop
    // thread.
    if (m_ioContext) return;
    m_ioContext = std::make_shared<boost::asio::io_context>();
    m_thread = std::make_shared<std::thread>([io = m_ioContext] {
        // The work guard stops run() from returning when the queue is empty, so only io->stop()
        // ends the thread.
        auto work = boost::asio::make_work_guard(*io);
        io->run();
    });
}

void PingTrafficMatcherManagerVO::stop() {
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The loop and the thread are taken out under the lock, so a concurrent stop finds nothing
        // to stop, and the join below happens with the lock released.
        io = std::move(m_ioContext);
        thread = std::move(m_thread);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ruleVO.reset();
    }
    // Stopping the context makes run() return, which lets the thread finish before the join.
    if (io) io->stop();
    if (thread && thread->joinable()) {
        // Dropped from a handler on its own loop: it cannot join itself.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

bool PingTrafficMatcherManagerVO::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // This becomes false as soon as stop takes the thread, even before that thread has been
    // joined.
    return m_thread != nullptr;
}

}  // namespace hxproxy
