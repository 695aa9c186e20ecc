// hx-rendezvous: the reference rendezvous server of the P2P tunnel, for tests,
// the demo and the bench. SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "tests/peers/rendezvous/rendezvousServer.h"

int main(int argc, char** argv) {
    try {
        hxrendezvous::RendezvousServer server(hxrendezvous::RendezvousConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-rendezvous: %s\n", e.what());
        return 1;
    }
    return 0;
}
