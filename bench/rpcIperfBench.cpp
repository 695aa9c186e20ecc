// iperf3 both ways through RPC mode (hx-rpc-client with the header, the RPC
// manager, a LocalTcp output per flow) against hx-rpc-client --direct on the
// same veth pair, in the same run; the ratio shows what the engine's leg
// costs. Needs root and iperf3; the namespaces are our own and removed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/iperf.h"
#include "bench/support/rpcLegs.h"
#include "bench/support/vethPair.h"
#include "engine/session/localTcp.h"
#include "tests/support/background.h"

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_rpcIperf: skipped (needs root and iperf3)\n");
        return 0;
    }
    using hxbench::RpcLegs;
    hxbench::VethNamespaces net("p");
    hxtest::Background iperfServer({"ip", "netns", "exec", net.server.name(), "iperf3", "-s"});
    hxbench::waitForIperf(net.client, net.serverAddress());

    hxbench::NamespaceLoop loop(net.client, std::chrono::seconds(2));
    // Every flow leaves through a direct TCP output.
    RpcLegs legs(loop, net.client,
                 [](boost::asio::io_context& io, const hxproxy::EndPointAdapter& destination) {
                     auto local = std::make_shared<hxproxy::LocalTcp>(destination);
                     local->connect(io, destination);
                     return local;
                 },
                 net.serverAddress() + ":5201", {});
    hxbench::waitForIperf(net.client, "127.0.0.1", RpcLegs::kThroughEngine);

    if (legs.up()) {
        std::printf(
            "iperf3, %s s per run: hx-rpc-client --direct against hx-rpc-client through RPC mode "
            "with a LocalTcp output\n",
            hxbench::kIperfSeconds);
        hxbench::compareIperf(net.client, {"direct Gbit/s", "127.0.0.1", RpcLegs::kDirect},
                              {"rpc Gbit/s", "127.0.0.1", RpcLegs::kThroughEngine});
    } else {
        std::printf("bench_rpcIperf: the RPC listener did not come up\n");
    }
    return 0;
}
