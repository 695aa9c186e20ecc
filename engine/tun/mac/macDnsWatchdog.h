// Applies and resets the DNS settings as actions of the set-up lists; in its
// watchdog mode a thread re-applies them one second after a watched key of
// the store changes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/tun/mac/action.h"
#include "engine/tun/mac/macDns.h"

namespace boost::asio {
class io_context;
}
namespace hxplatform::sysconfig {
class DynamicStore;
}

namespace hxproxy {

class MacDNSWatchdog : public RC<thread_unsafe_refcount> {
public:
    HX_EXCEPTION(macdns_watchdog_error);
    using Ptr = RCPtr<MacDNSWatchdog>;

    enum : unsigned int { ENABLE_WATCHDOG = 1, SYNCHRONOUS = 2, FLUSH_RECONFIG = 4 };

    class DNSAction : public Action {
    public:
        DNSAction(const Ptr& parent, const MacDNS::Config::Ptr& config, unsigned int flags)
            : parent(parent), config(config), flags(flags) {}
        void execute(std::ostream& os) override;
        std::string to_string() const override;

        Ptr parent;
        MacDNS::Config::Ptr config;
        unsigned int flags;
    };

    static void add_actions(const MacDNS::Config::Ptr& config, unsigned int flags, ActionList& create,
                            ActionList& destroy);

    MacDNSWatchdog();
    ~MacDNSWatchdog() override;

    bool setdns(const MacDNS::Config::Ptr& config, unsigned int flags);

    MacDNS& dns() { return *m_macdns; }
    // Delay between a change of a watched key and the re-application.
    void setPushDelay(std::chrono::milliseconds delay) { m_pushDelay = delay; }
    bool watchdogRunning() const { return m_thread != nullptr; }

private:
    void watch(boost::asio::io_context& loop);
    void thread_func(boost::asio::io_context* loop);
    void schedule_push_timer(std::chrono::milliseconds delay);
    void push_timer_callback();
    void stop_thread();

    MacDNS::Config::Ptr m_config;  // guarded by m_mutex once the thread runs
    std::unique_ptr<MacDNS> m_macdns;
    std::unique_ptr<std::thread> m_thread;
    std::unique_ptr<boost::asio::io_context> m_runloop;
    std::shared_ptr<hxplatform::sysconfig::DynamicStore> m_watchStore;
    struct Timer;
    std::unique_ptr<Timer> m_pushTimer;
    std::mutex m_mutex;
    std::chrono::milliseconds m_pushDelay{1000};
};

}  // namespace hxproxy
