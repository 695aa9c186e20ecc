// Echo-only UDP ports (`--udp-echo PORTS`): every datagram comes back whole
// to its sender, as region echo endpoints and game servers answer probes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"

namespace hxrelay {

class RelayUdpEcho {
public:
    RelayUdpEcho(boost::asio::io_context& io, RelayShared& shared);
    ~RelayUdpEcho();

    // Binds every port on every address (0.0.0.0 when none is given); throws
    // on failure. Returns the listeners for the "ready" line.
    nlohmann::json listen(const std::vector<std::string>& addresses, const std::vector<uint16_t>& ports);
    void stop();

private:
    struct Port;
    void receive(const std::shared_ptr<Port>& port);

    boost::asio::io_context& m_io;
    RelayShared& m_shared;
    std::vector<std::shared_ptr<Port>> m_ports;
};

}  // namespace hxrelay
