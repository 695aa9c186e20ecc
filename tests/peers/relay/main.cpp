// hx-relay: a reference relay node for tests and the demo. Flags or a TOML
// file (--config) name its listeners, users and answers; SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "tests/peers/relay/relayServer.h"

int main(int argc, char** argv) {
    try {
        hxrelay::RelayServer server(hxrelay::RelayConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
