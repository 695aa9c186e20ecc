// Receiver of the RPC-divert datagrams. So far only the engine client's
// start and stop calls are here.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "engine/log/singleton.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class RpcDivertManager : public Singleton<RpcDivertManager> {
public:
    virtual ~RpcDivertManager() = default;
    // Keeps the first event loop it is given; later calls are ignored.
    void setIoContext(boost::shared_ptr<boost::asio::io_context> io);
    void stop();
    bool isRunning() const { return m_running; }

private:
    std::mutex m_mutex;
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::atomic<bool> m_running{false};
};

}  // namespace hxproxy
