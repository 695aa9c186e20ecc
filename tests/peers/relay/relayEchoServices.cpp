/*
 * Runs the UDP echo services, with one socket bound per configured echo port on the given address.
 * Each socket receives in a loop. Unless its port is muted, the datagram is passed to the
 * local-service table under that port number, and any reply is sent synchronously back to the
 * sender and logged. A Port is shared between m_ports and its pending receive handler, so its
 * socket, buffer and sender endpoint stay valid until that handler has run. stop closes every
 * socket, which ends the loops.
 */
#include "tests/peers/relay/relayEchoServices.h"

#include <nlohmann/json.hpp>

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::udp;

// sender is overwritten by each receive and read in the same handler before the next receive is
// started.
struct RelayEchoServices::Port {
    explicit Port(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint sender;
    uint16_t number = 0;
    // 65536 bytes holds any UDP payload, so no datagram is cut short.
    std::array<uint8_t, 65536> buffer{};
};

RelayEchoServices::RelayEchoServices(asio::io_context& io, RelayShared& shared,
                                     const RelayLocalServices& services)
    : m_io(io), m_shared(shared), m_services(services) {}

RelayEchoServices::~RelayEchoServices() {
    stop();
}

// The throwing overloads make a bad address or a failed bind propagate. Ports bound before the
// failure stay open and receiving.
void RelayEchoServices::listen(const std::string& address) {
    for (uint16_t number : m_shared.config.echoPorts) {
        auto port = std::make_shared<Port>(m_io);
        udp::endpoint endpoint(asio::ip::make_address(address), number);
        port->socket.open(endpoint.protocol());
        // reuse_address is set before bind, as the option must be.
        port->socket.set_option(udp::socket::reuse_address(true));
        port->socket.bind(endpoint);
        port->number = number;
        m_ports.push_back(port);
        receive(port);
    }
}

void RelayEchoServices::receive(const std::shared_ptr<Port>& port) {
    port->socket.async_receive_from(
        asio::buffer(port->buffer), port->sender,
        [this, port](const boost::system::error_code& ec, size_t n) {
            // Closing the socket in stop() ends the loop here; any other error still re-arms the
            // receive.
            if (ec == asio::error::operation_aborted || !port->socket.is_open()) return;
            if (!ec) {
                std::span<const uint8_t> payload(port->buffer.data(), n);
                // A muted port drops the datagram and logs only the port.
                if (m_shared.config.echoMuted(port->number)) {
                    m_shared.log.write("echo_muted", {{"port", port->number}});
                } else if (auto reply = m_services.answer(port->number, payload)) {
                    boost::system::error_code sendError;
                    // A send error is ignored, and the event is logged either way.
                    port->socket.send_to(asio::buffer(*reply), port->sender, 0, sendError);
                    m_shared.log.write("echo_service", {{"port", port->number},
                                                        {"peer", port->sender.address().to_string()},
                                                        {"length", n},
                                                        {"reply_length", reply->size()}});
                }
            }
            receive(port);
        });
}

// Closing aborts each pending receive. Those handlers still hold their Port until they run.
void RelayEchoServices::stop() {
    for (auto& port : m_ports) {
        boost::system::error_code ec;
        port->socket.close(ec);
    }
    m_ports.clear();
}

}  // namespace hxrelay
