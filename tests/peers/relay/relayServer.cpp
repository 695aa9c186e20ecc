/*
 * Runs one relay process on a single io_context. The constructor loads the configured session
 * tokens into the shared table and registers stream and datagram routes with the dispatcher. run()
 * then sets up the TLS context, binds the TCP/TLS acceptors, UDP data ports, echo and tunnel
 * listeners and the optional command socket, and blocks in the event loop. Each acceptor, data
 * port and the command socket re-arms its own asynchronous receive after every completion, until
 * stop() closes it. Accepted connections are tracked by id in a map of weak pointers, which their
 * close callback prunes; commands and stop() walk that map. A SIGTERM or SIGINT runs stop(), which
 * ends run().
 */
#include "tests/peers/relay/relayServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "engine/session/loginConstant.h"
#include "tests/peers/relay/relayConnectivityEcho.h"
#include "tests/peers/relay/relayHopControl.h"
#include "tests/peers/relay/relayLoginPeer.h"
#include "tests/peers/relay/relayTcpData.h"
#include "tests/peers/relay/relayTunnelCarrier.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using nlohmann::json;

// One bound UDP port. The shared_ptr to it is captured by the receive handler and the reply
// callbacks, so it stays alive while any of them is pending.
struct RelayServer::DataPort {
    explicit DataPort(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    // Overwritten by each receive, so handlers copy it before the receive is re-armed.
    udp::endpoint sender;
    std::string name;
    uint16_t number = 0;
    // Set from the config's lateEchoes entry for this port's address; when empty, echo replies go
    // out at once.
    std::optional<int64_t> echoDelayMs;  // connectivity echoes held this long
    std::array<uint8_t, 65536> buffer{};
};

// m_shared holds references to m_config and m_log, so both must stay declared, and so initialised,
// before it.
RelayServer::RelayServer(RelayConfig config)
    : m_config(std::move(config)),
      m_log(m_config.eventLog),
      m_shared{m_config, m_log, {}, 0},
      m_localServices(m_config),
      m_echo(m_io, m_shared, m_localServices),
      m_udpEcho(m_io, m_shared),
      m_udpTunnel(m_io, m_shared, m_localServices),
      m_icmpTunnel(m_io, m_shared, m_udpTunnel),
      m_udpTunnelService(m_io, m_shared),
      m_multiLink(m_io, m_shared, m_localServices),
      m_kcpTunnel(m_io, m_shared),
      m_hopTcp(m_shared),
      m_dnsTcp(m_io, m_shared, m_localServices),
      m_signals(m_io, SIGTERM, SIGINT) {
    // Loaded before any route exists, so every login or reconnect handler created later sees the
    // full table.
    for (const auto& token : m_config.tokens) {
        SessionTokenBytes bytes;
        std::copy(token.begin(), token.end(), bytes.begin());
        m_shared.tokens.add(bytes);
    }
    registerRoutes();
}

RelayServer::~RelayServer() = default;

// Routes are chosen by leading bytes, and where prefixes overlap the order of registration
// matters, as the comments below note, so keep this sequence when adding routes.
void RelayServer::registerRoutes() {
    const auto& magic = hxproxy::kLoginProtocolConstant;
    m_dispatcher.addStreamRoute("login", {magic.begin(), magic.end()},
                                [this] { return std::make_shared<RelayLoginPeer>(m_shared); });
    const auto& echo = RelayConnectivityEcho::kPrefix;
    m_dispatcher.addStreamRoute("connectivity_echo", {echo.begin(), echo.end()},
                                [this] { return std::make_shared<RelayConnectivityEcho>(m_shared); });
    const auto& hop = RelayHopControl::kPrefix;
    // All hop-control peers are given the same m_hopConnectIds, which the server owns.
    m_dispatcher.addStreamRoute("hop_control", {std::begin(hop), std::end(hop)}, [this] {
        return std::make_shared<RelayHopControl>(m_shared, m_hopConnectIds);
    });
    const auto& tunnel = RelayTcpData::kPrefix;
    // This route matches RelayTcpData's prefix but builds a RelayTunnelCarrier, which is also
    // given the dispatcher itself.
    m_dispatcher.addStreamRoute("tunnel_session", {tunnel.begin(), tunnel.end()}, [this] {
        return std::make_shared<RelayTunnelCarrier>(m_shared, m_dispatcher);
    });
    // Datagram echoes are answered from the payload alone, and the origin is unused. A malformed
    // one is logged with its reason and gets no reply.
    m_dispatcher.addDatagramRoute(
        "connectivity_echo", {echo.begin(), echo.end()},
        [this](std::span<const uint8_t> datagram, const DatagramReply& reply, const DatagramOrigin&) {
            std::string reason;
            auto answer = RelayConnectivityEcho::answerDatagram(datagram, reason);
            if (!answer) {
                m_log.write("malformed", {{"transport", "datagram"}, {"reason", reason}});
                return;
            }
            m_log.write("echo", {{"transport", "datagram"},
                                 {"length", answer->size()},
                                 {"payload", RelayConnectivityEcho::descrambled(datagram)}});
            // reply is the send callback built in receiveDatagram, which may delay the send on a
            // late-echo port.
            reply(std::move(*answer));
        });
    // ICMP flows share the UDP data port: their carrier routes in front of it.
    m_icmpTunnel.registerRoutes(m_dispatcher);
    m_udpTunnelService.registerRoutes(m_dispatcher);
    // After the UDP tunnel service: it shares the type-7 connect prefix.
    m_multiLink.registerRoutes(m_dispatcher);
    // These links are made after the routes are in: multi-link takes over from the UDP tunnel
    // service, and KCP gets the multi-link carrier.
    m_multiLink.carryOver(m_udpTunnelService);
    m_kcpTunnel.setMultiLinkCarrier(m_multiLink.tunnelCarrier());
    // After the multi-link flows: KCP connects share their type-7 prefix.
    m_kcpTunnel.registerRoutes(m_dispatcher);
    // Shares the multi-link stream prefix: hop TCP flows first.
    m_hopTcp.registerRoutes(m_dispatcher);
}

// Binds and listens synchronously, so a bad address or a port already in use throws out of run().
// The port recorded is the one actually bound: a configured port 0 is logged as the port the
// kernel picked.
void RelayServer::listenStream(const ListenAddress& address, bool tls) {
    tcp::endpoint endpoint(asio::ip::make_address(address.address), address.port);
    auto acceptor = std::make_shared<tcp::acceptor>(m_io);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    const auto bound = acceptor->local_endpoint();
    const std::string name =
        std::string(tls ? "tls " : "tcp ") + bound.address().to_string() + ":" + std::to_string(bound.port());
    // The record keeps the configured address string but the bound port, and goes into the "ready"
    // event.
    m_listening.push_back(
        {{"kind", tls ? "tls" : "tcp"}, {"address", address.address}, {"port", bound.port()}});
    // Kept so stop() can close it; each pending accept handler also holds a shared_ptr to it.
    m_acceptors.push_back(acceptor);
    accept(acceptor, tls, name);
}

// After each completion the accept is re-armed, whether the socket was served, refused, or the
// accept failed. This goes on until the acceptor is closed.
void RelayServer::accept(const std::shared_ptr<tcp::acceptor>& acceptor, bool tls, std::string name) {
    acceptor->async_accept(
        [this, acceptor, tls, name](const boost::system::error_code& ec, tcp::socket socket) {
            // operation_aborted or a closed acceptor means stop() has run, so return without
            // re-arming.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) {
                // Ids are taken for refused connections too, so logged ids can have gaps. Ids
                // start at 1, and terminate/drop treat connection 0 as every connection.
                const uint64_t id = m_nextConnection++;
                // Counts map entries, which are removed only by each connection's close callback.
                // With maxConnections 0, every accept is refused.
                if (m_connections.size() >= m_config.maxConnections) {
                    m_log.write("refused",
                                {{"connection", id}, {"listener", name}, {"reason", "connection cap"}});
                    boost::system::error_code ignored;
                    socket.close(ignored);
                } else {
                    // Only TLS connections get a pointer to m_tls; run() creates it whenever any
                    // TLS listener is configured. The callback erases this id once the connection
                    // is gone.
                    auto connection = std::make_shared<RelayConnection>(
                        std::move(socket), tls ? &*m_tls : nullptr, id, name, m_shared, m_dispatcher,
                        [this](uint64_t gone) { m_connections.erase(gone); });
                    // The map holds a weak_ptr and does not extend the connection's lifetime;
                    // every lookup locks it first.
                    m_connections[id] = connection;
                    connection->start();
                }
            }
            accept(acceptor, tls, name);
        });
}

// Binds synchronously like listenStream. The bound port number is kept for per-port echo muting.
void RelayServer::listenDatagram(const ListenAddress& address) {
    auto port = std::make_shared<DataPort>(m_io);
    udp::endpoint endpoint(asio::ip::make_address(address.address), address.port);
    port->socket.open(endpoint.protocol());
    port->socket.set_option(udp::socket::reuse_address(true));
    port->socket.bind(endpoint);
    const auto bound = port->socket.local_endpoint();
    port->name = "udp " + bound.address().to_string() + ":" + std::to_string(bound.port());
    port->number = bound.port();
    // lateEchoes is keyed by the configured address string, so the delay applies to every UDP port
    // listed on that address.
    if (auto late = m_config.lateEchoes.find(address.address); late != m_config.lateEchoes.end())
        port->echoDelayMs = late->second;
    m_listening.push_back({{"kind", "udp"}, {"address", address.address}, {"port", bound.port()}});
    m_dataPorts.push_back(port);
    receiveDatagram(port);
}

// One receive is pending per port, reusing its buffer and sender. The span over the buffer is
// valid only until the receive is re-armed at the end.
void RelayServer::receiveDatagram(const std::shared_ptr<DataPort>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->sender,
        [this, port](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
            if (!ec) {
                std::span<const uint8_t> datagram(port->buffer.data(), n);
                // Copied so that delayed replies still have the sender after later receives
                // overwrite port->sender.
                const udp::endpoint sender = port->sender;
                const DatagramOrigin origin{port->name,
                                            sender.address().to_string() + ":" + std::to_string(sender.port())};
                // KCP segments start with their conversation's id, which no
                // prefix knows: the conversations their senders opened here do.
                if (m_kcpTunnel.claimSegment(datagram, origin) ||
                    m_udpTunnel.claimKcpSegment(datagram, origin)) {
                    // A segment claimed by a KCP conversation is fully handled there, so skip the
                    // dispatcher and wait for the next datagram.
                    receiveDatagram(port);
                    return;
                }
                // Null means no registered prefix matches the datagram's first bytes.
                const auto* route = m_dispatcher.chooseDatagram(datagram);
                const bool echo = route && route->name == "connectivity_echo";
                // Muting applies only to datagram echoes, by local port. The request is logged and
                // gets no reply.
                if (echo && m_config.echoMuted(port->number)) {
                    m_log.write("echo_muted", {{"transport", "datagram"}, {"port", port->number}});
                } else if (route) {
                    // Only echoes are delayed. For example, a port whose address has lateEchoes
                    // 250 sends its echo reply after a 250 ms timer, while other routes on that
                    // port reply at once. A delay of zero or less sends immediately.
                    const int64_t holdMs = echo ? port->echoDelayMs.value_or(0) : 0;
                    route->handler(
                        datagram,
                        [this, port, sender, holdMs](std::vector<uint8_t> reply) {
                            if (holdMs <= 0) {
                                boost::system::error_code sendError;
                                port->socket.send_to(asio::buffer(reply), sender, 0, sendError);
                                return;
                            }
                            // The timer is kept alive by its own handler's capture until it fires,
                            // and the reply bytes move into that handler.
                            auto hold =
                                std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(holdMs));
                            hold->async_wait([hold, port, sender,
                                              reply = std::move(reply)](const boost::system::error_code& ec) {
                                // No send if the wait failed or stop() closed the socket in the
                                // meantime.
                                if (ec || !port->socket.is_open()) return;
                                boost::system::error_code sendError;
                                port->socket.send_to(asio::buffer(reply), sender, 0, sendError);
                            });
                        },
                        origin);
                } else {
                    // Unmatched datagrams are only logged. port->sender is still this datagram's
                    // sender at this point.
                    m_log.write("malformed", {{"transport", "datagram"},
                                              {"listener", port->name},
                                              {"peer", port->sender.address().to_string()},
                                              {"reason", "unknown first bytes"}});
                }
            }
            // Re-armed on success and on receive errors alike; only abort or a closed socket ends
            // the loop.
            receiveDatagram(port);
        });
}

// A stale socket file is removed first, because binding to an existing path fails. During bind,
// umask 0177 makes the file's mode 0600 (0777 & ~0177). The old umask is restored before the error
// check, so a failed bind still restores it.
void RelayServer::openCommandSocket() {
    using asio::local::datagram_protocol;
    ::unlink(m_config.commandSocket.c_str());
    m_commands.emplace(m_io);
    m_commands->open();
    // Only root may command the relay: the socket is created 0600.
    const mode_t previous = ::umask(0177);
    boost::system::error_code ec;
    m_commands->bind(datagram_protocol::endpoint(m_config.commandSocket), ec);
    ::umask(previous);
    if (ec) throw boost::system::system_error(ec, "command socket " + m_config.commandSocket);
    ::chmod(m_config.commandSocket.c_str(), 0600);
    receiveCommand();
}

// Commands are handled one at a time out of the 4096-byte m_commandBuffer.
void RelayServer::receiveCommand() {
    m_commands->async_receive_from(
        asio::buffer(m_commandBuffer), m_commandSender,
        [this](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !m_commands || !m_commands->is_open()) return;
            if (!ec) {
                // Parsing runs with exceptions off, so invalid JSON yields a discarded value that
                // fails is_object() and gets the error result.
                const auto command =
                    json::parse(m_commandBuffer.begin(), m_commandBuffer.begin() + long(n), nullptr, false);
                json result = command.is_object() ? applyCommand(command)
                                                  : json{{"ok", false}, {"error", "not a JSON object"}};
                m_log.write("command",
                            {{"command", command.is_object() ? command : json(nullptr)}, {"result", result}});
                // Only a sender bound to its own path can be answered; an unbound client gets no
                // reply.
                if (!m_commandSender.path().empty()) {
                    const std::string text = result.dump();
                    boost::system::error_code ignored;
                    m_commands->send_to(asio::buffer(text), m_commandSender, 0, ignored);
                }
            }
            receiveCommand();
        });
}

// "on" defaults to true, so {"command":"out-of-service"} turns out-of-service on. Results are
// {"ok":true,...} or {"ok":false,"error":...}, and an unrecognised name reaches the final error.
json RelayServer::applyCommand(const json& command) {
    const std::string name = command.value("command", "");
    const bool on = command.value("on", true);
    if (name == "out-of-service") {
        // m_shared.config references m_config, so handlers see switches like this one live.
        m_config.outOfService = on;
        return {{"ok", true}};
    }
    if (name == "heartbeat-replies") {
        m_config.heartbeatReplies = on;
        return {{"ok", true}};
    }
    if (name == "mute-echo") {
        // A missing port reads as 0.
        const uint16_t port = command.value("port", uint16_t(0));
        if (on)
            m_config.mutedEchoPorts.insert(port);
        else
            m_config.mutedEchoPorts.erase(port);
        return {{"ok", true}};
    }
    if (name == "hold-echo") {
        // {"port": N, "on": BOOL}: while on, stream echoes on port N wait;
        // turned off, the held ones are answered. "released": the streams
        // that had some.
        const uint16_t port = command.value("port", uint16_t(0));
        if (on) {
            m_config.heldEchoPorts.insert(port);
            return {{"ok", true}};
        }
        // Turning hold-echo off releases the held echoes: each live connection on that local port
        // gets the command, and their results are summed into released. Targets are collected
        // before commanding, as a handler may unregister its connection.
        m_config.heldEchoPorts.erase(port);
        std::vector<std::shared_ptr<RelayConnection>> targets;
        for (const auto& [id, weak] : m_connections)
            if (auto c = weak.lock(); c && c->localPort() == port) targets.push_back(c);
        int released = 0;
        for (auto& c : targets) released += c->command(command);
        return {{"ok", true}, {"released", released}};
    }
    if (name == "echo-drop") {
        // {"destination": ADDR, "count": N}: the next N echo requests to it;
        // {"destination": ADDR, "on": BOOL}: every one while on.
        const std::string destination = command.value("destination", "");
        boost::system::error_code bad;
        // Only an IPv4 address is accepted; its to_string form keys the gate.
        const auto address = asio::ip::make_address_v4(destination, bad);
        if (bad) return {{"ok", false}, {"error", "destination must be an IPv4 address"}};
        // A count must be 1 to 1000, checked before get<int>(), so it fits in an int. Without a
        // count, "on" sets or clears silence, defaulting to set.
        if (command.contains("count")) {
            const json& count = command["count"];
            if (!count.is_number_integer() || count.get<int64_t>() < 1 || count.get<int64_t>() > 1000)
                return {{"ok", false}, {"error", "count must be an integer from 1 to 1000"}};
            m_shared.echoGate.dropNext(address.to_string(), count.get<int>());
        } else {
            m_shared.echoGate.silence(address.to_string(), on);
        }
        return {{"ok", true}};
    }
    if (name == "refuse-reconnect") {
        // Adds count (default 1) to the counter, without the 1..1000 check the next group applies.
        m_shared.refuseReconnects += command.value("count", 1);
        return {{"ok", true}};
    }
    if (name == "close-at-login" || name == "leave-login-unanswered" || name == "refuse-tunnel" ||
        name == "leave-reconnect-unanswered" || name == "reset-reconnect") {
        // count defaults to 1. For example, {"command":"close-at-login","count":3} adds 3 to
        // closeLogins. takeUnansweredLogin uses up one per fresh login, so the next three logins
        // are closed.
        const json count = command.contains("count") ? command["count"] : json(1);
        if (!count.is_number_integer() || count.get<int64_t>() < 1 || count.get<int64_t>() > 1000)
            return {{"ok", false}, {"error", "count must be an integer from 1 to 1000"}};
        // Selects the shared counter to raise; refuse-tunnel is the final branch.
        int& pending = name == "close-at-login"               ? m_shared.closeLogins
                       : name == "leave-login-unanswered"     ? m_shared.unansweredLogins
                       : name == "leave-reconnect-unanswered" ? m_shared.unansweredReconnects
                       : name == "reset-reconnect"            ? m_shared.resetReconnects
                                                              : m_shared.refuseTunnels;
        pending += count.get<int>();
        return {{"ok", true}};
    }
    if (name == "hop-refuse") return RelayHopControl::configure(m_shared, command);
    if (name == "terminate" || name == "drop" || name == "hop-force-offline") {
        // A connection of 0, or none given, targets every tracked connection; otherwise only that
        // id. applied sums each connection's command result.
        const uint64_t only = command.value("connection", uint64_t(0));
        // Handlers may close (and unregister) their connection while we walk.
        std::vector<std::shared_ptr<RelayConnection>> targets;
        for (const auto& [id, weak] : m_connections) {
            if (only && id != only) continue;
            if (auto c = weak.lock()) targets.push_back(c);
        }
        int applied = 0;
        for (auto& c : targets) applied += c->command(command);
        return {{"ok", true}, {"applied", applied}};
    }
    // The remaining commands go, by exact name or by prefix, to the service that owns them, and it
    // builds the result.
    if (name == "udp-session-stop") return m_udpTunnel.stopSessions(command);
    if (name == "icmp-session-stop") return m_icmpTunnel.stopSessions(command);
    if (name.starts_with("udp-tunnel-")) return m_udpTunnelService.command(command);
    if (name.starts_with("multi-link-")) return m_multiLink.command(command);
    if (name.starts_with("kcp-tunnel-")) return m_kcpTunnel.command(command);
    if (name.starts_with("hop-tcp-")) return m_hopTcp.command(command);
    return {{"ok", false}, {"error", "unknown command"}};
}

// Order matters: the TLS context comes first because listenStream hands TLS connections a pointer
// to it. "ready" is logged only after every bind has succeeded, since any failure throws before
// it.
void RelayServer::run() {
    if (!m_config.tls.empty()) {
        m_tls.emplace(asio::ssl::context::tls_server);
        // The relays speak TLS 1.2.
        SSL_CTX_set_min_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
        m_tls->use_certificate_chain_file(m_config.certFile);
        m_tls->use_private_key_file(m_config.keyFile, asio::ssl::context::pem);
    }
    m_dnsTcp.listen();
    for (const auto& a : m_config.tcp) listenStream(a, false);
    for (const auto& a : m_config.tls) listenStream(a, true);
    for (const auto& a : m_config.udp) listenDatagram(a);
    for (const auto& a : m_config.kcpTunnel)
        m_listening.push_back(
            {{"kind", "kcp_tunnel"}, {"address", a.address}, {"port", m_kcpTunnel.listen(a)}});
    for (const auto& a : m_config.kcpEcho)
        m_listening.push_back(
            {{"kind", "kcp_echo"}, {"address", a.address}, {"port", m_kcpTunnel.listenPlainEcho(a)}});
    // Echo records are built from the config, one per configured echo port on each echo address.
    for (const auto& address : m_config.echoAddresses) {
        m_echo.listen(address);
        for (uint16_t p : m_config.echoPorts)
            m_listening.push_back({{"kind", "echo"}, {"address", address}, {"port", p}});
    }
    for (const auto& port : m_udpEcho.listen(m_config.echoAddresses, m_config.udpEchoPorts))
        m_listening.push_back(port);
    if (!m_config.commandSocket.empty()) openCommandSocket();
    // A single signal wait: the first SIGTERM or SIGINT stops the server, and a wait error does
    // nothing.
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    m_log.write("ready", {{"listeners", m_listening}, {"pid", ::getpid()}});
    // Blocks until stop() calls m_io.stop().
    m_io.run();
    m_log.write("stopped");
}

// Closing the acceptors, data ports and command socket makes their pending handlers complete with
// operation_aborted, and they do not re-arm. Open connections are collected before being dropped,
// as drop may erase them from the map. m_io.stop() then makes run() return.
void RelayServer::stop() {
    boost::system::error_code ec;
    for (auto& a : m_acceptors) a->close(ec);
    for (auto& p : m_dataPorts) p->socket.close(ec);
    m_udpTunnel.stop();
    m_icmpTunnel.stop();
    m_udpTunnelService.stop();
    m_multiLink.stop();
    m_kcpTunnel.stop();
    m_dnsTcp.stop();
    m_echo.stop();
    m_udpEcho.stop();
    if (m_commands) {
        m_commands->close(ec);
        ::unlink(m_config.commandSocket.c_str());
    }
    std::vector<std::shared_ptr<RelayConnection>> open;
    for (const auto& [id, weak] : m_connections) {
        if (auto c = weak.lock()) open.push_back(c);
    }
    for (auto& c : open) c->drop();
    m_io.stop();
}

}  // namespace hxrelay
