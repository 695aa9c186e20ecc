// The network of the namespace benchmarks: a client and a server namespace
// of this process joined by veth1a/veth1b (10.234.1.1 and 10.234.1.2),
// and an engine loop on its own thread inside the client namespace. Both
// are removed with their objects.
#pragma once

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/runOnLoop.h"

namespace hxbench {

struct VethNamespaces {
    // `tag` tells this benchmark's namespaces from another's. What a
    // crashed earlier run left goes first.
    explicit VethNamespaces(const std::string& tag)
        : VethNamespaces((hxtest::removeStaleNamespaces(), "hxt-" + std::to_string(getpid()) + "-" + tag),
                         0) {}

    hxtest::NetNamespace client;
    hxtest::NetNamespace server;
    hxtest::VethPair pair;
    const std::string& clientAddress() const { return pair.addrA; }
    const std::string& serverAddress() const { return pair.addrB; }

private:
    VethNamespaces(const std::string& prefix, int)
        : client(prefix + "0"), server(prefix + "1"), pair(hxtest::linkNamespaces(client, server, 1)) {}
};

class NamespaceLoop {
public:
    // `drain`: how long the loop may still run after stop, for the
    // completions the engine's tear-down left behind.
    NamespaceLoop(const hxtest::NetNamespace& ns, std::chrono::seconds drain)
        : io(boost::make_shared<boost::asio::io_context>()),
          m_work(boost::asio::make_work_guard(*io)),
          m_drain(drain),
          m_thread([this, &ns] {
              hxtest::NetNamespace::Enter inside(ns);
              io->run();
          }) {}
    ~NamespaceLoop() {
        m_work.reset();
        m_thread.join();
        io->restart();
        io->run_for(m_drain);
    }
    NamespaceLoop(const NamespaceLoop&) = delete;
    NamespaceLoop& operator=(const NamespaceLoop&) = delete;

    void run(const std::function<void()>& fn) { hxtest::runOnLoop(*io, fn); }

    const boost::shared_ptr<boost::asio::io_context> io;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::chrono::seconds m_drain;
    std::thread m_thread;
};

}  // namespace hxbench
