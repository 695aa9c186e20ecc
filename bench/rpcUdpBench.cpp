// Round trips of 64-byte datagrams (10 000 exchanges, p50 and p99) through
// RPC mode (hx-rpc-client --udp with the header, the RPC manager, a LocalUdp
// output) against hx-rpc-client --udp --direct to a UDP echo on the same
// veth pair, in the same run; the ratios show what the engine's leg costs.
// Needs root; the namespaces are our own and removed.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/localUdp.h"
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
constexpr int kExchanges = 10000;

struct Figures {
    double p50 = 0, p99 = 0;
    int lost = -1;
};

// Every flow leaves through a direct UDP output.
class DirectHub : public hxproxy::IntermediaryBase {
public:
    explicit DirectHub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr&, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter destination,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        auto local = std::make_shared<hxproxy::LocalUdp>(destination);
        local->init(*m_io, destination, {});
        return local;
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::printf("bench_rpcUdp: skipped (needs root)\n");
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

    std::optional<hxtest::Background> echoServer;
    echoServer.emplace(std::vector<std::string>{"ip", "netns", "exec", server.name(), HX_UDP_PINGPONG_PATH,
                                                "--echo", serverAddress + ":7007"});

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

    const std::string to = serverAddress + ":7007";
    std::optional<hxtest::Background> throughEngine, direct;
    throughEngine.emplace(std::vector<std::string>{"ip", "netns", "exec", client.name(), HX_RPC_CLIENT_PATH,
                                                   "--udp", "--listen",
                                                   "127.0.0.1:" + std::to_string(kThroughEngine), "--to", to,
                                                   "--rpc", "127.0.0.1:" + std::to_string(kRpcPort)});
    direct.emplace(std::vector<std::string>{"ip", "netns", "exec", client.name(), HX_RPC_CLIENT_PATH, "--udp",
                                            "--listen", "127.0.0.1:" + std::to_string(kDirect), "--to", to,
                                            "--direct"});
    auto pingPong = [&](int port, int count) {
        const auto result = hxtest::runCommand({"ip", "netns", "exec", client.name(), HX_UDP_PINGPONG_PATH,
                                                "--client", "127.0.0.1:" + std::to_string(port), "--count",
                                                std::to_string(count), "--size", "64"});
        Figures figures;
        std::sscanf(result.output.c_str() + std::min(result.output.find("p50_us="), result.output.size()),
                    "p50_us=%lf p99_us=%lf lost=%d", &figures.p50, &figures.p99, &figures.lost);
        return figures;
    };
    // Both legs answer before measuring.
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        answered = pingPong(kThroughEngine, 1).lost == 0 && pingPong(kDirect, 1).lost == 0;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) {
        std::printf("bench_rpcUdp: an echo leg did not answer (rpc %d lost, direct %d lost)\n",
                    pingPong(kThroughEngine, 1).lost, pingPong(kDirect, 1).lost);
        up = false;
    }

    if (up) {
        std::printf(
            "64-byte UDP round trips, %d exchanges: hx-rpc-client --udp --direct against hx-rpc-client "
            "--udp through RPC mode with a LocalUdp output\n",
            kExchanges);
        const Figures plain = pingPong(kDirect, kExchanges);
        const Figures rpc = pingPong(kThroughEngine, kExchanges);
        std::printf("%-6s %12s %12s %8s\n", "", "direct us", "rpc us", "ratio");
        std::printf("%-6s %12.1f %12.1f %8.2f\n", "p50", plain.p50, rpc.p50,
                    plain.p50 > 0 ? rpc.p50 / plain.p50 : 0.0);
        std::printf("%-6s %12.1f %12.1f %8.2f\n", "p99", plain.p99, rpc.p99,
                    plain.p99 > 0 ? rpc.p99 / plain.p99 : 0.0);
        std::printf("lost: direct %d, rpc %d\n", plain.lost, rpc.lost);
    } else if (answered) {
        std::printf("bench_rpcUdp: the RPC socket did not come up\n");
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
    echoServer.reset();
    return 0;
}
