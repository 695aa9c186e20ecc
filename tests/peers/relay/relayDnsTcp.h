// The relay's resolver for TCP flows: a flow a tunnel would connect to the
// relay's own 127.0.0.1 (or ::1) port 53 or masquerade port is connected to
// this service instead, a listener on 127.0.0.1 at a port the system picks.
// It reads DNS messages framed by their 2-byte length, one at a time, and
// answers each the way the datagram side does: through the configured
// resolver (over TCP, so that a long answer comes whole), else from the
// static zone. A length outside a query's bounds, a query the zone cannot
// read or a stream ending inside a message closes the flow as "malformed".
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayShared.h"

namespace hxrelay {

class RelayDnsTcp {
public:
    static constexpr size_t kHeader = 12;
    // A question, an OPT record and its options fit many times over.
    static constexpr size_t kMaxQuery = 4096;
    static constexpr size_t kMaxConnections = 64;

    RelayDnsTcp(boost::asio::io_context& io, RelayShared& shared, const RelayLocalServices& services);
    ~RelayDnsTcp();

    // Binds and starts accepting; throws when it cannot bind. Records its
    // port in the shared state, where the splices look for it.
    void listen();
    uint16_t port() const { return m_port; }
    void stop();

    // Whether a flow to `destination` asks for the relay's own resolver.
    static bool isOwnResolver(const RelayConfig& config, const boost::asio::ip::tcp::endpoint& destination);

private:
    class Connection;
    void accept();

    RelayShared& m_shared;
    const RelayLocalServices& m_services;
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    uint64_t m_nextId = 1;
    std::map<uint64_t, std::weak_ptr<Connection>> m_connections;
};

}  // namespace hxrelay
