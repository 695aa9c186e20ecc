// hx-vpn-server: a reference VPN server for tests. Flags name its users, the
// addresses it hands out and its TUN; SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "tests/peers/vpn/vpnServer.h"

int main(int argc, char** argv) {
    try {
        hxvpn::VpnServer server(hxvpn::VpnServerConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-vpn-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
