// Round trips of 64-byte datagrams (10 000 exchanges, p50 and p99) through
// RPC mode (hx-rpc-client --udp with the header, the RPC manager, a LocalUdp
// output) against hx-rpc-client --udp --direct to a UDP echo on the same
// veth pair, in the same run; the ratios show what the engine's leg costs.
// Needs root; the namespaces are our own and removed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rpcLegs.h"
#include "bench/support/vethPair.h"
#include "engine/session/localUdp.h"
#include "tests/support/background.h"
#include "tests/support/command.h"

namespace {

constexpr int kExchanges = 10000;

struct Figures {
    double p50 = 0, p99 = 0;
    int lost = -1;
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::printf("bench_rpcUdp: skipped (needs root)\n");
        return 0;
    }
    using hxbench::RpcLegs;
    hxbench::VethNamespaces net("p");
    const std::string to = net.serverAddress() + ":7007";
    hxtest::Background echoServer(
        {"ip", "netns", "exec", net.server.name(), HX_UDP_PINGPONG_PATH, "--echo", to});

    hxbench::NamespaceLoop loop(net.client, std::chrono::seconds(2));
    // Every flow leaves through a direct UDP output.
    RpcLegs legs(loop, net.client,
                 [](boost::asio::io_context& io, const hxproxy::EndPointAdapter& destination) {
                     auto local = std::make_shared<hxproxy::LocalUdp>(destination);
                     local->init(io, destination, {});
                     return local;
                 },
                 to, {"--udp"});
    bool up = legs.up();

    auto pingPong = [&](int port, int count) {
        const auto result = hxtest::runCommand(
            {"ip", "netns", "exec", net.client.name(), HX_UDP_PINGPONG_PATH, "--client",
             "127.0.0.1:" + std::to_string(port), "--count", std::to_string(count), "--size", "64"});
        Figures figures;
        std::sscanf(result.output.c_str() + std::min(result.output.find("p50_us="), result.output.size()),
                    "p50_us=%lf p99_us=%lf lost=%d", &figures.p50, &figures.p99, &figures.lost);
        return figures;
    };
    // Both legs answer before measuring.
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        answered = pingPong(RpcLegs::kThroughEngine, 1).lost == 0 && pingPong(RpcLegs::kDirect, 1).lost == 0;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) {
        std::printf("bench_rpcUdp: an echo leg did not answer (rpc %d lost, direct %d lost)\n",
                    pingPong(RpcLegs::kThroughEngine, 1).lost, pingPong(RpcLegs::kDirect, 1).lost);
        up = false;
    }

    if (up) {
        std::printf(
            "64-byte UDP round trips, %d exchanges: hx-rpc-client --udp --direct against hx-rpc-client "
            "--udp through RPC mode with a LocalUdp output\n",
            kExchanges);
        const Figures plain = pingPong(RpcLegs::kDirect, kExchanges);
        const Figures rpc = pingPong(RpcLegs::kThroughEngine, kExchanges);
        std::printf("%-6s %12s %12s %8s\n", "", "direct us", "rpc us", "ratio");
        std::printf("%-6s %12.1f %12.1f %8.2f\n", "p50", plain.p50, rpc.p50,
                    plain.p50 > 0 ? rpc.p50 / plain.p50 : 0.0);
        std::printf("%-6s %12.1f %12.1f %8.2f\n", "p99", plain.p99, rpc.p99,
                    plain.p99 > 0 ? rpc.p99 / plain.p99 : 0.0);
        std::printf("lost: direct %d, rpc %d\n", plain.lost, rpc.lost);
    } else if (answered) {
        std::printf("bench_rpcUdp: the RPC socket did not come up\n");
    }
    return 0;
}
