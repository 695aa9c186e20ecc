/*
 * Wraps one MacDNS in set-up actions and, in watchdog mode, in a thread that re-applies the last
 * config. setdns applies or resets on the caller's thread, then registers store notifications on a
 * fresh io_context and starts thread_func to run it. Each notification re-arms a push timer, whose
 * callback calls MacDNS::setdns with the config held under m_mutex. stop_thread stops the loop and
 * joins the thread before any apply or reset that runs on the caller's thread.
 */
#include "engine/tun/mac/macDnsWatchdog.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ostream>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

// Holds the steady_timer, so the header can keep m_pushTimer as a pointer to an incomplete type.
struct MacDNSWatchdog::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// Both actions share one watchdog. The destroy action carries a null config, which makes setdns
// stop the thread and reset DNS.
void MacDNSWatchdog::add_actions(const MacDNS::Config::Ptr& config, unsigned int flags, ActionList& create,
                                 ActionList& destroy) {
    Ptr watchdog(new MacDNSWatchdog());
    create.add(RCPtr<Action>(new DNSAction(watchdog, config, flags)));
    destroy.add(RCPtr<Action>(new DNSAction(watchdog, MacDNS::Config::Ptr(), flags)));
}

MacDNSWatchdog::MacDNSWatchdog() : m_macdns(new MacDNS()) {}

MacDNSWatchdog::~MacDNSWatchdog() {
    stop_thread();
}

void MacDNSWatchdog::stop_thread() {
    if (!m_thread) return;
    // The loop exists before the thread starts, so a stop can never miss it:
    // a loop stopped before it runs returns at once.
    m_runloop->stop();
    m_thread->join();
    m_thread.reset();
    // The store and the loop are dropped only after the join, because handlers tied to both run on
    // the thread.
    m_watchStore.reset();
    m_runloop.reset();
}

bool MacDNSWatchdog::setdns(const MacDNS::Config::Ptr& config, unsigned int flags) {
    bool changed = false;
    if (config) {
        // True only for ENABLE_WATCHDOG without SYNCHRONOUS, e.g. flags 1 or 5. With flags 3, any
        // running thread is stopped and the config is applied on this thread.
        const bool watchdogOnly = (flags & (ENABLE_WATCHDOG | SYNCHRONOUS)) == ENABLE_WATCHDOG;
        if (!watchdogOnly) stop_thread();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_config = config;
        }
        if (flags & ENABLE_WATCHDOG) {
            // With the thread already running, the new config is picked up by a zero-delay push on
            // that thread. False is returned because nothing has changed yet, which also skips the
            // flush.
            if (m_thread) {
                if (m_runloop)
                    boost::asio::post(*m_runloop,
                                      [this] { schedule_push_timer(std::chrono::milliseconds(0)); });
                else
                    HXLOG_INFO("MacDNSWatchdog::setdns: runloop undefined");
                return false;
            }
            // Applied once here, before the loop exists; the watch set up next reacts only to
            // later changes.
            changed = m_macdns->setdns(*config);
            m_runloop = std::make_unique<boost::asio::io_context>();
            watch(*m_runloop);
            m_thread = std::make_unique<std::thread>(&MacDNSWatchdog::thread_func, this, m_runloop.get());
        } else {
            changed = m_macdns->setdns(*config);
        }
    } else {
        // The thread is stopped first, so no push can re-apply the config while it is being
        // cleared.
        stop_thread();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_config.reset();
        }
        changed = m_macdns->resetdns();
    }
    if ((flags & FLUSH_RECONFIG) && changed) {
        m_macdns->flush_cache();
        DSDict::signal_network_reconfiguration(m_macdns->sname);
        return true;
    }
    return changed;
}

// The watch is registered before the thread starts, so that a change made
// right after setdns returns cannot slip past it.
void MacDNSWatchdog::watch(boost::asio::io_context& loop) {
    try {
        auto store = std::make_shared<hxplatform::sysconfig::DynamicStore>("ZezeZAV_MacDNSWatchdog");
        auto keys = m_macdns->get_watched_keys();
        if (keys.empty()) throw macdns_watchdog_error("watched_keys is undefined");
        if (!store->setNotificationKeys(
                keys, loop, [this](const std::vector<std::string>&) { schedule_push_timer(m_pushDelay); }))
            throw macdns_watchdog_error("SCDynamicStoreSetNotificationKeys failed");
        // On any failure m_watchStore stays empty, and thread_func then returns without running
        // the loop.
        m_watchStore = std::move(store);
    } catch (const std::exception& e) {
        HXLOG_INFO("MacDNSWatchdog::thread_func exception:%s", e.what());
    }
}

// The work guard keeps run from returning while no timer is pending, so the loop ends only through
// stop_thread. The timer is dropped under the lock as the thread exits.
void MacDNSWatchdog::thread_func(boost::asio::io_context* loop) {
    if (m_watchStore) {
        auto work = boost::asio::make_work_guard(*loop);
        loop->run();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pushTimer.reset();
}

// Runs on the watchdog thread: a burst of changes gives one re-application,
// one interval after the last of them.
void MacDNSWatchdog::schedule_push_timer(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // After stop_thread the loop pointer is null, and nothing is scheduled.
    if (!m_runloop) return;
    // Replacing the timer destroys the previous one, which cancels its wait; that handler then
    // gets an error and is skipped. Example: with the 1000 ms delay, changes at 0, 300 and 700 ms
    // give a single push at 1700 ms.
    m_pushTimer = std::make_unique<Timer>(*m_runloop);
    m_pushTimer->timer.expires_after(delay);
    m_pushTimer->timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) push_timer_callback();
    });
}

void MacDNSWatchdog::push_timer_callback() {
    MacDNS::Config::Ptr config;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The config is copied under the lock and applied outside it, so setdns on the caller's
        // thread can swap m_config in the meantime.
        config = m_config;
    }
    if (!config) return;
    // Errors are caught here so that they do not escape the loop's run.
    try {
        if (m_macdns->setdns(*config)) HXLOG_INFO("MacDNSWatchdog: updated DNS settings");
    } catch (const std::exception& e) {
        HXLOG_ERROR("MacDNSWatchdog::push_timer_callback exception:%s", e.what());
    }
}

void MacDNSWatchdog::DNSAction::execute(std::ostream& os) {
    os << to_string() << std::endl;
    if (parent) parent->setdns(config, flags);
}

// Flags print as letters in the order E, S, F, e.g. flags 5 give "FLAGS=EF", followed by the
// config when there is one.
std::string MacDNSWatchdog::DNSAction::to_string() const {
    std::string text = "MacDNSAction: FLAGS=";
    if (flags & ENABLE_WATCHDOG) text += 'E';
    if (flags & SYNCHRONOUS) text += 'S';
    if (flags & FLUSH_RECONFIG) text += 'F';
    if (config) {
        text += ' ';
        text += config->to_string();
    }
    return text;
}

}  // namespace hxproxy
