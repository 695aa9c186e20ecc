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
#include "bench/support/vethPair.h"
#include "engine/common/clientConfigure.h"
#include "engine/session/localTcp.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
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
    hxbench::VethNamespaces net("b");
    const std::string serverAddress = net.serverAddress();
    hxtest::Background iperfServer(
        {"ip", "netns", "exec", net.server.name(), "iperf3", "-s", "-B", serverAddress});
    hxbench::waitForIperf(net.client, serverAddress);

    hxproxy::ClientConfigure::instance()->m_localAddress = net.clientAddress();
    hxplatform::netif::setUplinkInterface(net.pair.nameA);
    Relay relay(net.client, serverAddress, 5201);

    std::printf("iperf3 over veth, %s s per run\n", hxbench::kIperfSeconds);
    hxbench::compareIperf(net.client, {"direct Gbit/s", serverAddress, 5201},
                          {"local Gbit/s", "127.0.0.1", relay.port()});
    return 0;
}
