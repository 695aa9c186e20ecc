// One relay node process: TCP and TLS listeners and UDP data ports on every
// configured entry address (one shared connection and token table, so
// multi-link paths meet here), the echo services and the command socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relayDnsTcp.h"
#include "tests/peers/relay/relayEchoServices.h"
#include "tests/peers/relay/relayHopControl.h"
#include "tests/peers/relay/relayHopTcp.h"
#include "tests/peers/relay/relayIcmpTunnel.h"
#include "tests/peers/relay/relayKcpTunnel.h"
#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayMultiLink.h"
#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"
#include "tests/peers/relay/relayUdpDataPort.h"
#include "tests/peers/relay/relayUdpEcho.h"
#include "tests/peers/relay/relayUdpTunnel.h"

namespace hxrelay {

// Owns the io_context and every relay service; construct it with a config and call run(), which
// blocks until a signal stops it.
class RelayServer {
public:
    explicit RelayServer(RelayConfig config);
    ~RelayServer();

    // Binds everything (throws on failure), logs "ready", runs until SIGTERM.
    void run();

private:
    struct DataPort;
    void registerRoutes();
    void listenStream(const ListenAddress& address, bool tls);
    void accept(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor, bool tls, std::string name);
    void listenDatagram(const ListenAddress& address);
    void receiveDatagram(const std::shared_ptr<DataPort>& port);
    void openCommandSocket();
    void receiveCommand();
    nlohmann::json applyCommand(const nlohmann::json& command);
    void stop();

    // Declared first, so the services and sockets built on it are destroyed before it.
    boost::asio::io_context m_io;
    // m_log and m_shared are initialised from this, so it must stay declared before them.
    RelayConfig m_config;
    RelayEventLog m_log;
    RelayShared m_shared;
    RelayStreamDispatcher m_dispatcher;
    RelayLocalServices m_localServices;
    RelayEchoServices m_echo;
    RelayUdpEcho m_udpEcho;
    // RelayUdpDataPort, used here as m_udpTunnel.
    RelayUdpDataPort m_udpTunnel;
    // Built from m_udpTunnel, so it must be declared after it.
    RelayIcmpTunnel m_icmpTunnel;
    // RelayUdpTunnel, used here as m_udpTunnelService.
    RelayUdpTunnel m_udpTunnelService;
    RelayMultiLink m_multiLink;
    RelayKcpTunnel m_kcpTunnel;
    RelayHopTcp m_hopTcp;
    RelayDnsTcp m_dnsTcp;
    RelayHopControl::ConnectIds m_hopConnectIds;
    // Created by run() only when TLS listeners are configured.
    std::optional<boost::asio::ssl::context> m_tls;
    boost::asio::signal_set m_signals;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> m_acceptors;
    std::vector<std::shared_ptr<DataPort>> m_dataPorts;
    // Keyed by connection id; each connection's close callback erases its own entry.
    std::map<uint64_t, std::weak_ptr<RelayConnection>> m_connections;
    // Starts at 1; commands treat connection 0 as all connections.
    uint64_t m_nextConnection = 1;
    // Listener records gathered during run() for the "ready" event.
    nlohmann::json m_listening = nlohmann::json::array();
    std::optional<boost::asio::local::datagram_protocol::socket> m_commands;
    // Filled by each command receive; an empty path means the sender cannot be answered.
    boost::asio::local::datagram_protocol::endpoint m_commandSender;
    std::array<char, 4096> m_commandBuffer{};
};

}  // namespace hxrelay
