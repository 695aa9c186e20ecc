// UDP receiver through which a local program hands the engine IPv4 addresses
// to be taken off the tunnel: each request pins the address to "local" in the
// route manager that started the receiver and asks for a blackhole route.
// One per process; runs on the engine's event loop and never answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class RouteAdapter;

class RpcDivertManager : public Singleton<RpcDivertManager> {
public:
    using Callback = std::function<void(uint32_t hostOrderIpv4, const std::string& action)>;

    static constexpr size_t kMinDatagram = 8;
    static constexpr uint32_t kAddBlackRoute = 5;

    RpcDivertManager();
    virtual ~RpcDivertManager();

    // The loop on which the next initial opens the socket; every engine start
    // hands over a new one, and the latest one wins.
    void setIoContext(boost::shared_ptr<boost::asio::io_context> io);
    // Starts listening unless already running, or port or address is empty.
    // owner: who installed the callback, for stopOwnedBy.
    void initial(const std::string& address, uint16_t port, Callback callback, const void* owner = nullptr);
    void stop();
    // Stops only when `owner` installed the running callback.
    void stopOwnedBy(const void* owner);
    bool isRunning() const { return m_running; }

    // Acts on one request datagram as received from an accepted sender.
    void process(const uint8_t* data, size_t size);

private:
    struct Listener;

    void open();
    void receive(const std::shared_ptr<Listener>& listener);
    void onReceive(const std::shared_ptr<Listener>& listener, const boost::system::error_code& error,
                   size_t size);
    void release();

    std::mutex m_ioMutex;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<Listener> m_listener;
    Callback m_callback;
    const void* m_owner = nullptr;
    std::shared_ptr<RouteAdapter> m_routeAdapter;
    std::atomic<bool> m_running{false};
    std::string m_address;
    uint16_t m_port = 0;
};

}  // namespace hxproxy
