#include "engine/ping/pingProxy.h"

#include <boost/asio/io_context.hpp>

#include "engine/ping/tcpPing.h"
#include "engine/ping/udpPing.h"

namespace proxyPing {

PingProxy::PingProxy(boost::shared_ptr<boost::asio::io_context> io, LineCallback callback)
    : m_ioContext(std::move(io)) {
    // The owner may stop a line from inside that line's report, which drops
    // the line's copy of this callback: the call runs on a copy of its own.
    auto shared = std::make_shared<LineCallback>(std::move(callback));
    m_callback = [shared](int id, PINGCALLBACKTYPE type, PINGTYPE kind, int value) {
        auto keep = shared;
        return *keep ? (*keep)(id, type, kind, value) : true;
    };
}

PingProxy::~PingProxy() {
    for (auto& [id, line] : m_tcpLines) line->stop();
    for (auto& [id, line] : m_udpLines) line->stop();
    m_tcpLines.clear();
    m_udpLines.clear();
    m_callback = nullptr;
    m_ioContext.reset();
}

int PingProxy::ping(int id, const std::string& destination, const std::string&, PINGTYPE kind,
                    uint16_t port) {
    switch (kind) {
        case PING_TYPE_TCP:
        case PING_TYPE_TCP_CELLULAR: {
            auto line = std::make_shared<TcpPing>();
            line->init(m_ioContext, destination, port, uint32_t(id), kind, m_callback);
            // Registered only now: a report raised inside init finds no line yet.
            m_tcpLines[id] = line;
            line->start();
            break;
        }
        case PING_TYPE_UDP: {
            auto line = std::make_shared<UdpPing>();
            line->init(m_ioContext, destination, port, uint32_t(id), kind, m_callback);
            m_udpLines[id] = line;
            line->start();
            break;
        }
        default:
            break;
    }
    return -1;
}

void PingProxy::stopTcp(int id) {
    auto it = m_tcpLines.find(id);
    if (it == m_tcpLines.end()) return;
    auto line = std::move(it->second);
    m_tcpLines.erase(it);
    line->stop();
}

void PingProxy::stopUdp(int id) {
    auto it = m_udpLines.find(id);
    if (it == m_udpLines.end()) return;
    auto line = std::move(it->second);
    m_udpLines.erase(it);
    line->stop();
}

}  // namespace proxyPing
