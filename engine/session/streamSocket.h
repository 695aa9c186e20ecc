// Opening the TCP socket of a relay stream: the one place where both stream
// classes turn a closed socket into an open one.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace hxproxy {

// Opens `socket` for `protocol` and readies it for the path to the relay;
// on failure `ec` is set and the socket is left closed.
void openRelaySocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                     boost::system::error_code& ec);

}  // namespace hxproxy
