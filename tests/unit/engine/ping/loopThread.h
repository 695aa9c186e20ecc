// An engine loop on a thread of its own, optionally inside a test namespace:
// what the probes' owners run on. Sockets made on it belong to the namespace.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <future>
#include <optional>
#include <thread>

#include "tests/support/netns.h"

namespace hxtest {

class LoopThread {
public:
    explicit LoopThread(const NetNamespace* ns = nullptr)
        : io(boost::make_shared<boost::asio::io_context>()), m_work(io->get_executor()) {
        m_thread = std::thread([this, ns] {
            std::optional<NetNamespace::Enter> inside;
            if (ns) inside.emplace(*ns);
            m_id = std::this_thread::get_id();
            m_ready.set_value();
            io->run();
        });
        m_ready.get_future().wait();
    }
    ~LoopThread() {
        m_work.reset();
        io->stop();
        m_thread.join();
    }

    // Runs fn on the loop and returns its result.
    template <typename F>
    auto call(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(*io, [&task] { task(); });
        return result.get();
    }

    bool onLoop() const { return std::this_thread::get_id() == m_id; }
    std::thread::id id() const { return m_id; }

    boost::shared_ptr<boost::asio::io_context> io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::promise<void> m_ready;
    std::thread::id m_id;
    std::thread m_thread;
};

}  // namespace hxtest
