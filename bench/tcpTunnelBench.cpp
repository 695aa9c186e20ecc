// iperf3 through the TCP tunnels (plain, scrambled with the session tag, and
// TLS) against iperf3 over the same namespaces with the kernel forwarding
// through the relay's namespace. Client — relay — server in a line; hx-relay
// splices the tunnels in the middle namespace, the engine's loop runs the TCP
// socket inputs and tunnels on one thread in the client namespace.
// Needs root; every namespace is our own and removed at the end.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "bench/support/iperf.h"
#include "engine/common/clientConfigure.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/unit/engine/session/tcpTunnelSupport.h"

namespace {

namespace asio = boost::asio;

// The port iperf3 listens on in the server namespace, and the port every tunnel variant is aimed
// at through hxtest::tunnelDestination.
constexpr uint16_t kIperfPort = 5201;

// Creates the veth pair with each end already placed in its namespace, then gives each end its /24
// address before bringing the links up.
void linkPair(const hxtest::NetNamespace& a, const hxtest::NetNamespace& b, const hxtest::VethPair& pair) {
    hxtest::runChecked({"ip", "link", "add", "name", pair.nameA, "netns", a.name(), "type", "veth", "peer",
                        "name", pair.nameB, "netns", b.name()});
    a.exec({"ip", "addr", "add", pair.addrA + "/24", "dev", pair.nameA});
    b.exec({"ip", "addr", "add", pair.addrB + "/24", "dev", pair.nameB});
    a.exec({"ip", "link", "set", pair.nameA, "up"});
    b.exec({"ip", "link", "set", pair.nameB, "up"});
}

// The engine's loop on its own thread in the client namespace, with one
// loopback acceptor per tunnel variant.
class Engine {
public:
    // Blocks until the loop thread has built one acceptor per variant and handed back their ports,
    // in the order of `variants`, so port(i) belongs to variants[i].
    Engine(const hxtest::TunnelNetwork& net, const std::vector<hxtest::TunnelVariant>& variants,
           const std::string& server) {
        std::promise<std::vector<uint16_t>> ready;
        // `variants` and `server` are copied into the thread, while `net` and `ready` are captured
        // by reference; that holds because the constructor waits on the future and the thread
        // reads neither after set_value.
        m_thread = std::thread([&, variants, server] {
            // Entered first, so every socket this thread opens, the acceptors' and the tunnels' to
            // the relay, belongs to the client namespace.
            hxtest::NetNamespace::Enter inClient(*net.client);
            // Created before set_value, so m_io is set by the time the constructor's get() returns
            // and the destructor can post to it.
            m_io = boost::make_shared<asio::io_context>();
            std::vector<std::unique_ptr<hxtest::TunnelAcceptor>> acceptors;
            std::vector<uint16_t> ports;
            for (const auto& variant : variants) {
                acceptors.push_back(std::make_unique<hxtest::TunnelAcceptor>(
                    m_io, variant, hxtest::tunnelDestination(server, kIperfPort),
                    net.relayEndpoint(variant.tls)));
                ports.push_back(acceptors.back()->port());
            }
            ready.set_value(ports);
            // The work guard keeps run() from returning while idle; only the stop posted by the
            // destructor ends it.
            auto work = asio::make_work_guard(*m_io);
            m_io->run();
            // The acceptors are destroyed on the loop thread after run() returns, and restart plus
            // poll runs the handlers their tear-down queued, without blocking.
            acceptors.clear();
            m_io->restart();
            m_io->poll();
        });
        m_ports = ready.get_future().get();
    }
    ~Engine() {
        // Posted, so stop() runs on the loop thread; the lambda holds its own reference to the
        // context.
        asio::post(*m_io, [io = m_io] { io->stop(); });
        m_thread.join();
    }
    // No bounds check: `variant` must be below the number of variants given to the constructor.
    uint16_t port(size_t variant) const { return m_ports[variant]; }

private:
    boost::shared_ptr<asio::io_context> m_io;
    std::vector<uint16_t> m_ports;
    std::thread m_thread;
};

}  // namespace

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_tcpTunnel: skipped (needs root and iperf3)\n");
        return 0;
    }
    // Clears what a crashed earlier run left before creating namespaces named after this process
    // id.
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-b";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace relayNs(prefix + "1");
    hxtest::NetNamespace server(prefix + "2");
    hxtest::TunnelNetwork net;
    net.client = &client;
    net.relayNs = &relayNs;
    net.server = &server;
    net.toRelay = {"veth1a", "veth1b", "10.234.1.1", "10.234.1.2"};
    net.toServer = {"veth2a", "veth2b", "10.234.2.1", "10.234.2.2"};
    linkPair(client, relayNs, net.toRelay);
    linkPair(relayNs, server, net.toServer);
    // The baseline: the kernel forwards through the relay's namespace.
    relayNs.sysctl("net.ipv4.ip_forward", "1");
    client.exec({"ip", "route", "add", "10.234.2.0/24", "via", net.toRelay.addrB});
    server.exec({"ip", "route", "add", "10.234.1.0/24", "via", net.toServer.addrA});

    // The tunnels' TLS is checked against this run's CA. The engine gets no local address and no
    // uplink interface.
    hxproxy::ClientConfigure::instance()->m_tlsCaFile = hxtest::TestCertificates::perRun().caFile();
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    hxplatform::netif::setUplinkInterface("");
    net.startRelay(HX_RELAY_PATH);

    const std::string serverAddress = net.toServer.addrB;
    hxtest::Background iperfServer(
        {"ip", "netns", "exec", server.name(), "iperf3", "-s", "-B", serverAddress});
    // Waits up to about 10 s (100 tries, 100 ms apart) for the iperf3 server, probing with a 1K
    // transfer over the kernel route. If no probe succeeds, the loop just ends and the runs go on.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand(
                {"ip", "netns", "exec", client.name(), "iperf3", "-c", serverAddress, "-t", "1", "-n", "1K"})
                .exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The second field is read as variant.tls, so only "tls" goes to the relay's TLS endpoint.
    const std::vector<hxtest::TunnelVariant> variants = {
        {"plain", false, false}, {"scrambled", false, true}, {"tls", true, false}};
    Engine engine(net, variants, serverAddress);

    std::printf("iperf3 client -> relay namespace -> server, %s s per run\n", hxbench::kIperfSeconds);
    std::printf("%-10s %-10s %14s %14s %8s\n", "direction", "tunnel", "kernel Gbit/s", "tunnel Gbit/s",
                "ratio");
    // For each direction the kernel path is measured once, then every tunnel in turn. The ratio is
    // tunnel over kernel, and 0 when the kernel run gave nothing.
    for (const bool reverse : {false, true}) {
        const double kernel = hxbench::runIperf(client, serverAddress, reverse, kIperfPort);
        for (size_t i = 0; i < variants.size(); ++i) {
            // The engine's acceptors listen on loopback in the client namespace, at the port of
            // variant i.
            const double tunnel = hxbench::runIperf(client, "127.0.0.1", reverse, engine.port(i));
            std::printf("%-10s %-10s %14.2f %14.2f %8.2f\n", reverse ? "download" : "upload",
                        variants[i].name, kernel / 1e9, tunnel / 1e9, kernel > 0 ? tunnel / kernel : 0.0);
        }
    }
    // Locals are destroyed in reverse order: the engine first, then the iperf3 server, then the
    // namespaces.
    return 0;
}
