// The line registry of the link probes: one TCP or UDP probe line per probe
// number, every line's reports routed to the owner's single callback, a line
// stopped and forgotten when the owner asks.
//
// Threads: the engine's loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/ping/pingBase.h"

namespace boost::asio {
class io_context;
}

namespace proxyPing {

class TcpPing;
class UdpPing;

class PingProxy {
public:
    PingProxy(boost::shared_ptr<boost::asio::io_context> io, LineCallback callback);
    ~PingProxy();
    PingProxy(const PingProxy&) = delete;
    PingProxy& operator=(const PingProxy&) = delete;

    // Creates and starts one line; kinds other than 1, 2 and 3 create
    // nothing. The extra text is unused. Always -1.
    int ping(int id, const std::string& destination, const std::string& extra, PINGTYPE kind, uint16_t port);
    void stopTcp(int id);
    void stopUdp(int id);

    size_t tcpLineCount() const { return m_tcpLines.size(); }
    size_t udpLineCount() const { return m_udpLines.size(); }

private:
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::map<int, std::shared_ptr<TcpPing>> m_tcpLines;
    std::map<int, std::shared_ptr<UdpPing>> m_udpLines;
    LineCallback m_callback;
};

}  // namespace proxyPing
