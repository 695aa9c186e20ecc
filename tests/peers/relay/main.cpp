// hx-relay: a reference relay node for tests and the demo. Flags or a TOML
// file (--config) name its listeners, users and answers; SIGTERM ends it.
#include <cstdio>
#include <exception>

#include "platform/cli/helpFlag.h"
#include "tests/peers/relay/relayServer.h"

namespace {

// Flags may be written as two arguments or joined by an equals sign, and a --config file uses the
// same names as its keys, so this one text covers both.
const char* const kUsage =
    "usage: hx-relay [--config FILE.toml] [--FLAG VALUE | --FLAG=VALUE]...\n"
    "  listeners:   --tcp ADDR:PORT --tls ADDR:PORT --udp ADDR:PORT --kcp-tunnel ADDR:PORT\n"
    "               --kcp-echo ADDR:PORT --echo ADDR --echo-ports LIST --udp-echo LIST\n"
    "  TLS:         --cert FILE --key FILE\n"
    "  logins:      --user NAME:PASSWORD --auth none|pap|chap|pap6 --token HEX --tunnel-token HEX\n"
    "               --token-length N --success-version N --failure-version N --failure-code N\n"
    "  answers:     --ack-data-ports --ack-connections --ack-heartbeat --ack-dns --ack-dns-masq-port\n"
    "               --ack-tcp-ports --ack-udp-ports --ack-faketcp-ports --heartbeat-replies\n"
    "               --out-of-service --max-connections --exit-delay --late-echo ADDR=MS\n"
    "  hop chains:  --hop-control-key --hop-control-iv --hop-data-ticket --hop-auth-token\n"
    "               --hop-service-ability --hop-refuse --hop-connect-id-prefix --hop-notices-first\n"
    "               --hop-notices-with-answer --hop-notices-after MS\n"
    "  resolver:    --dns-port --dns-resolver ADDR:PORT --dns-record NAME=ADDR\n"
    "  TLS tunnels: --tls-datagram-byte-records --tls-datagram-answer\n"
    "  tests:       --event-log FILE --command-socket PATH\n"
    "SIGTERM ends it.\n";

}  // namespace

int main(int argc, char** argv) {
    // Help is checked before the configuration is parsed, so a help request next to otherwise
    // invalid flags still prints the usage.
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    try {
        // A bad flag or value throws std::invalid_argument from fromArgs, which ends here with
        // exit status 1 like any failure while the server is built or running; a run that returns
        // exits with 0.
        hxrelay::RelayServer server(hxrelay::RelayConfig::fromArgs(argc, argv));
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
