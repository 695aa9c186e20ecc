/*
 * Serves UDP echo ports. listen binds one socket for each pairing of address and port, and each
 * socket runs its own receive loop that sends every datagram straight back to its sender, unless
 * the shared config mutes that port. Each Port keeps its socket, the sender of the latest datagram
 * and one buffer that every receive reuses. stop closes and drops the sockets, which ends each
 * loop through operation_aborted.
 */
#include "tests/peers/relay/relayUdpEcho.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;

struct RelayUdpEcho::Port {
    explicit Port(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint sender;
    uint16_t number = 0;
    // 65536 bytes holds any UDP datagram, so a datagram is never cut short before it is echoed.
    std::array<uint8_t, 65536> buffer{};
};

RelayUdpEcho::RelayUdpEcho(asio::io_context& io, RelayShared& shared) : m_io(io), m_shared(shared) {}

RelayUdpEcho::~RelayUdpEcho() {
    stop();
}

nlohmann::json RelayUdpEcho::listen(const std::vector<std::string>& addresses,
                                    const std::vector<uint16_t>& ports) {
    nlohmann::json listeners = nlohmann::json::array();
    const std::vector<std::string> any = {"0.0.0.0"};
    for (const auto& address : addresses.empty() ? any : addresses) {
        for (uint16_t number : ports) {
            auto port = std::make_shared<Port>(m_io);
            const udp::endpoint endpoint(asio::ip::make_address(address), number);
            port->socket.open(endpoint.protocol());
            port->socket.set_option(udp::socket::reuse_address(true));
            port->socket.bind(endpoint);
            // Read back from the socket, so a port of 0 in the list reports and logs the number
            // the system chose.
            port->number = port->socket.local_endpoint().port();
            listeners.push_back({{"kind", "udp-echo"}, {"address", address}, {"port", port->number}});
            m_ports.push_back(port);
            receive(port);
        }
    }
    return listeners;
}

void RelayUdpEcho::receive(const std::shared_ptr<Port>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->sender,
        [this, port](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
            if (!ec) {
                if (m_shared.config.echoMuted(port->number)) {
                    m_shared.log.write("echo_muted", {{"port", port->number}});
                } else {
                    boost::system::error_code sendError;
                    port->socket.send_to(asio::buffer(port->buffer.data(), n), port->sender, 0, sendError);
                    m_shared.log.write("udp_echo", {{"port", port->number},
                                                    {"peer", port->sender.address().to_string()},
                                                    {"length", n}});
                }
            }
            // Re-armed after any other error too, so a failed receive does not end the loop.
            receive(port);
        });
}

void RelayUdpEcho::stop() {
    for (auto& port : m_ports) {
        boost::system::error_code ec;
        port->socket.close(ec);
    }
    m_ports.clear();
}

}  // namespace hxrelay
