// hx-vpn-server: a reference VPN server for tests. Flags name its users, the
// addresses it hands out and its TUN; SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "platform/cli/helpFlag.h"
#include "tests/peers/vpn/vpnServer.h"

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) {
        return hxplatform::cli::printUsage(
            "usage: hx-vpn-server --listen ADDR:PORT [--tun NAME] [--user NAME:PASSWORD]... [--vip ADDR]\n"
            "       [--vgw ADDR] [--vmask MASK] [--key N] [--threshold N] [--keepalive SECONDS]\n"
            "       [--control-key HEX32] [--auth-iv-constant HEX] [--event-log FILE] [--command-socket PATH]\n"
            "SIGTERM ends it.\n");
    }
    try {
        hxvpn::VpnServer server(hxvpn::VpnServerConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-vpn-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
