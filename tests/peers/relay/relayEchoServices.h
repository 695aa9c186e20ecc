// The echo services a relay node runs on UDP 9993, 9995, 9997 and 9950:
// time-stamp and session-ping echoes come back whole, exit-delay queries get
// the configured delays. Flows to 127.0.0.1 reach the same answers through
// the local-service table.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/relay/relayLocalServices.h"
#include "tests/peers/relay/relayShared.h"

namespace hxrelay {

class RelayEchoServices {
public:
    RelayEchoServices(boost::asio::io_context& io, RelayShared& shared, const RelayLocalServices& services);
    ~RelayEchoServices();

    // Binds every echo port on `address`; throws on failure.
    void listen(const std::string& address);
    void stop();

private:
    struct Port;
    void receive(const std::shared_ptr<Port>& port);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    const RelayLocalServices& m_services;
    std::vector<std::shared_ptr<Port>> m_ports;
};

}  // namespace hxrelay
