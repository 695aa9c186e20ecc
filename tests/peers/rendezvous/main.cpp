// hx-rendezvous: the reference rendezvous server of the P2P tunnel, for tests,
// the demo and the bench. SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "platform/cli/helpFlag.h"
#include "tests/peers/rendezvous/rendezvousServer.h"

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) {
        return hxplatform::cli::printUsage(
            "usage: hx-rendezvous --listen ADDR:PORT [--event-log FILE] [--command-socket PATH]\n"
            "       [--check-constant HEX] [--forget-seconds N]\n"
            "SIGTERM ends it.\n");
    }
    try {
        hxrendezvous::RendezvousServer server(hxrendezvous::RendezvousConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-rendezvous: %s\n", e.what());
        return 1;
    }
    return 0;
}
