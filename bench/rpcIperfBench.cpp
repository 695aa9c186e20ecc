// iperf3 both ways through RPC mode (hx-rpc-client with the header, the RPC
// manager, a LocalTcp output per flow) against hx-rpc-client --direct on the
// same veth pair, in the same run; the ratio shows what the engine's leg
// costs. Needs root and iperf3; the namespaces are our own and removed.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/iperf.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/localTcp.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/runOnLoop.h"
#include "tests/support/startDocument.h"

namespace {

namespace asio = boost::asio;

constexpr int kRpcPort = 47001;
constexpr int kThroughEngine = 47101;
constexpr int kDirect = 47102;

// Every flow leaves through a direct TCP output.
class DirectHub : public hxproxy::IntermediaryBase {
public:
    explicit DirectHub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr&, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter destination,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        auto local = std::make_shared<hxproxy::LocalTcp>(destination);
        local->connect(*m_io, destination);
        return local;
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

}  // namespace

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_rpcIperf: skipped (needs root and iperf3)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-p";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace server(prefix + "1");
    const std::string clientAddress = "10.234.1.1", serverAddress = "10.234.1.2";
    hxtest::runChecked({"ip", "link", "add", "name", "veth1a", "netns", client.name(), "type", "veth", "peer",
                        "name", "veth1b", "netns", server.name()});
    client.exec({"ip", "addr", "add", clientAddress + "/24", "dev", "veth1a"});
    server.exec({"ip", "addr", "add", serverAddress + "/24", "dev", "veth1b"});
    client.exec({"ip", "link", "set", "veth1a", "up"});
    server.exec({"ip", "link", "set", "veth1b", "up"});

    std::optional<hxtest::Background> iperfServer;
    iperfServer.emplace(std::vector<std::string>{"ip", "netns", "exec", server.name(), "iperf3", "-s"});
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand(
                {"ip", "netns", "exec", client.name(), "iperf3", "-c", serverAddress, "-t", "1", "-n", "1K"})
                .exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    hxtest::StartDocument document;
    document.mode = 13;
    hxproxy::ConfigManagerAgg::instance()->parse(document.text());
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->m_gameId = document.gameId;
    settings->m_rpcAddress = "127.0.0.1";
    settings->m_rpcPort = kRpcPort;

    auto io = boost::make_shared<asio::io_context>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(
        asio::make_work_guard(*io));
    std::thread loop([&] {
        hxtest::NetNamespace::Enter inside(client);
        io->run();
    });
    std::shared_ptr<hxproxy::RpcManager> manager;
    bool up = false;
    hxtest::runOnLoop(*io, [&] {
        manager = std::make_shared<hxproxy::RpcManager>(io, document.gameId);
        manager->setIntermediary(std::make_shared<DirectHub>(io));
        manager->initial(document.gameId);
        up = manager->tcpPort() == kRpcPort;
    });

    const std::string to = serverAddress + ":5201";
    std::optional<hxtest::Background> throughEngine, direct;
    throughEngine.emplace(std::vector<std::string>{"ip", "netns", "exec", client.name(), HX_RPC_CLIENT_PATH,
                                                   "--listen", "127.0.0.1:" + std::to_string(kThroughEngine),
                                                   "--to", to, "--rpc",
                                                   "127.0.0.1:" + std::to_string(kRpcPort)});
    direct.emplace(std::vector<std::string>{"ip", "netns", "exec", client.name(), HX_RPC_CLIENT_PATH,
                                            "--listen", "127.0.0.1:" + std::to_string(kDirect), "--to", to,
                                            "--direct"});
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand({"ip", "netns", "exec", client.name(), "iperf3", "-c", "127.0.0.1", "-p",
                                std::to_string(kThroughEngine), "-t", "1", "-n", "1K"})
                .exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (up) {
        std::printf(
            "iperf3, %s s per run: hx-rpc-client --direct against hx-rpc-client through RPC mode "
            "with a LocalTcp output\n",
            hxbench::kIperfSeconds);
        std::printf("%-10s %14s %14s %8s\n", "direction", "direct Gbit/s", "rpc Gbit/s", "ratio");
        for (const bool reverse : {false, true}) {
            const double plain = hxbench::runIperf(client, "127.0.0.1", reverse, kDirect);
            const double rpc = hxbench::runIperf(client, "127.0.0.1", reverse, kThroughEngine);
            std::printf("%-10s %14.2f %14.2f %8.2f\n", reverse ? "download" : "upload", plain / 1e9,
                        rpc / 1e9, plain > 0 ? rpc / plain : 0.0);
        }
    } else {
        std::printf("bench_rpcIperf: the RPC listener did not come up\n");
    }

    throughEngine.reset();
    direct.reset();
    hxtest::runOnLoop(*io, [&] {
        manager->deInitial();
        manager.reset();
    });
    work.reset();
    loop.join();
    io->restart();
    io->run_for(std::chrono::seconds(2));
    iperfServer.reset();
    return 0;
}
