#include "engine/session/streamSocket.h"

#include "platform/netif/netif.h"

namespace hxproxy {

namespace {

// A relay connection must leave through the uplink interface, not re-enter
// the tun (a no-op while no uplink is set).
void bindToUplink(int nativeHandle, boost::system::error_code& ec) {
    if (int error = hxplatform::netif::bindToUplink(nativeHandle))
        ec = boost::system::error_code(error, boost::system::system_category());
}

}  // namespace

void openRelaySocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                     boost::system::error_code& ec) {
    socket.open(protocol, ec);
    if (ec) return;
    bindToUplink(socket.native_handle(), ec);
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace hxproxy
