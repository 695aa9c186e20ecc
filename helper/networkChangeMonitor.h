// Calls back when the kernel reports a change of links, IPv4 addresses or
// IPv4 routes (an rtnetlink multicast listener on an event loop).
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace helper {

class NetworkChangeMonitor : public std::enable_shared_from_this<NetworkChangeMonitor> {
public:
    NetworkChangeMonitor(boost::asio::io_context& io, std::function<void()> onChange);
    ~NetworkChangeMonitor();

    bool start();
    void stop();
    bool isRunning() const;

    struct Impl;

private:
    void readNext();

    std::unique_ptr<Impl> m_impl;
    std::function<void()> m_onChange;
};

}  // namespace helper
