#include "engine/divert/rpcDivertManager.h"

#include <boost/asio/io_context.hpp>

namespace hxproxy {

void RpcDivertManager::setIoContext(boost::shared_ptr<boost::asio::io_context> io) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_io) m_io = std::move(io);
}

void RpcDivertManager::stop() { m_running = false; }

}  // namespace hxproxy
