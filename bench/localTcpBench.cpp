// iperf3 through the local TCP output against iperf3 directly over the same
// veth pair. The client namespace runs a TCP socket input on loopback that
// hands every connection to a session whose output is a LocalTcp to the
// iperf3 server in the server namespace, bound to the client's veth address
// and device as the engine binds to the machine's address and uplink.
// Needs root; both namespaces are our own and removed at the end.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/iperf.h"
#include "engine/common/clientConfigure.h"
#include "engine/session/localTcp.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/tcpSocketInput.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sessions from loopback connections to LocalTcp outputs, on one loop.
class Relay {
public:
    Relay(const hxtest::NetNamespace& client, const std::string& server, uint16_t serverPort) {
        std::promise<uint16_t> ready;
        m_thread = std::thread([&, server, serverPort] {
            hxtest::NetNamespace::Enter inClient(client);
            m_io = boost::make_shared<asio::io_context>();
            tcp::acceptor acceptor(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
            ready.set_value(acceptor.local_endpoint().port());
            const auto remote = std::make_shared<hxproxy::EndPointAdapter>(
                asio::ip::make_address_v4(server), serverPort, 6, "local", false, false);
            std::function<void()> acceptNext = [&] {
                acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
                    if (error) return;
                    auto input = hxtest::TcpSocketInput::create(std::move(socket), "local");
                    auto output = std::make_shared<hxproxy::LocalTcp>(*remote);
                    output->connect(*m_io, *remote);
                    auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
                    input->setSession(session);
                    output->setSession(session);
                    input->start();
                    m_sessions.push_back(session);
                    acceptNext();
                });
            };
            acceptNext();
            auto work = asio::make_work_guard(*m_io);
            m_io->run();
            for (auto& session : m_sessions) session->release();
        });
        m_port = ready.get_future().get();
    }
    ~Relay() {
        asio::post(*m_io, [io = m_io] { io->stop(); });
        m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    boost::shared_ptr<asio::io_context> m_io;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
    std::thread m_thread;
    uint16_t m_port = 0;
};

}  // namespace

int main() {
    if (geteuid() != 0 || access("/usr/bin/iperf3", X_OK) != 0) {
        std::printf("bench_localTcp: skipped (needs root and iperf3)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-b";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace server(prefix + "1");
    const std::string clientAddress = "10.234.1.1", serverAddress = "10.234.1.2";
    hxtest::runChecked({"ip", "link", "add", "name", "veth1a", "netns", client.name(), "type", "veth", "peer",
                        "name", "veth1b", "netns", server.name()});
    client.exec({"ip", "addr", "add", clientAddress + "/24", "dev", "veth1a"});
    server.exec({"ip", "addr", "add", serverAddress + "/24", "dev", "veth1b"});
    client.exec({"ip", "link", "set", "veth1a", "up"});
    server.exec({"ip", "link", "set", "veth1b", "up"});

    hxtest::Background iperfServer(
        {"ip", "netns", "exec", server.name(), "iperf3", "-s", "-B", serverAddress});
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand(
                {"ip", "netns", "exec", client.name(), "iperf3", "-c", serverAddress, "-t", "1", "-n", "1K"})
                .exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    hxproxy::ClientConfigure::instance()->m_localAddress = clientAddress;
    hxplatform::netif::setUplinkInterface("veth1a");
    Relay relay(client, serverAddress, 5201);

    std::printf("iperf3 over veth, %s s per run\n", hxbench::kIperfSeconds);
    std::printf("%-10s %14s %14s %8s\n", "direction", "direct Gbit/s", "local Gbit/s", "ratio");
    for (const bool reverse : {false, true}) {
        const double direct = hxbench::runIperf(client, serverAddress, reverse, 5201);
        const double local = hxbench::runIperf(client, "127.0.0.1", reverse, relay.port());
        std::printf("%-10s %14.2f %14.2f %8.2f\n", reverse ? "download" : "upload", direct / 1e9, local / 1e9,
                    direct > 0 ? local / direct : 0.0);
    }
    return 0;
}
