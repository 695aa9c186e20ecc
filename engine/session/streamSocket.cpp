#include "engine/session/streamSocket.h"

namespace hxproxy {

namespace {

// UPLINK BINDING: a relay connection must leave through the uplink interface,
// not re-enter the tun. Wire the platform's interface binding here (a no-op
// while no uplink is set); set `ec` when it fails.
void bindToUplink(int nativeHandle, boost::system::error_code& ec) {
    (void)nativeHandle;
    (void)ec;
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
