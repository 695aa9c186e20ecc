// UDP throughput through the tunnel against plain kernel forwarding through
// the relay's namespace. Three namespaces: client, relay (forwarding on) and
// server. A sender of our own in the client namespace sends datagrams for a
// fixed time, a sink in the server namespace counts what arrives (iperf3 -u
// would need a TCP control path through the tunnel). Plain: straight to the
// sink, routed by the relay's kernel. Tunnel: to a UDP socket input on
// loopback, a session and its TunnelUdp, hx-relay, the sink.
// Needs root; the namespaces are our own and removed at the end.
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/flow/optionInfo.h"
#include "engine/session/session.h"
#include "engine/session/tunnelUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/udpSocketInput.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Length of each sending run in measure. Because end is set to start plus this value, measure
// divides by exactly 2.0 s, even when the last burst of sends finishes a little after end.
constexpr auto kSendTime = std::chrono::seconds(2);
// The sink binds this port. Plain runs send straight to it, and the tunnel's remote endpoint names
// the same port.
constexpr uint16_t kSinkPort = 9000;
// Passed both to hx-relay's --udp option and to TunnelUdp::init, so the relay listens where the
// client sends.
constexpr uint16_t kRelayPort = 7001;
// main hex-encodes all 16 bytes for hx-relay's --token. TunnelClient splits the same bytes into a
// 4-byte word and a 12-byte remainder for TunnelUdp, so both sides must read this one array.
const uint8_t kToken[16] = {0xD1, 0xD2, 0xD3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Every caller passes a dotted IPv4 literal; the port is stored in network byte order by htons.
sockaddr_in addressOf(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Counts the bytes that reach `ip`:kSinkPort inside `ns` until stopped.
class Sink {
public:
    // The constructor blocks on `ready` until the socket is bound inside ns. This is why every
    // later measure run finds the sink already listening, and why capturing `ready` and the
    // constructor's locals by reference is bounded by that wait.
    Sink(const hxtest::NetNamespace& ns, const std::string& ip) {
        std::promise<void> ready;
        m_thread = std::thread([&, ip] {
            // The socket is created only after entering ns, so it belongs to the server namespace
            // rather than the caller's.
            hxtest::NetNamespace::Enter inside(ns);
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            // 8 << 20 is 8 MiB, so bursts from the sender queue up instead of overflowing while
            // this thread is between recv calls. The kernel may clamp the request to its own
            // limit.
            const int size = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            const sockaddr_in at = addressOf(ip, kSinkPort);
            bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
            // Signalled only after bind, so the constructor does not return before the port
            // exists.
            ready.set_value();
            // 65536 bytes holds any UDP datagram, so recv never truncates and n is the datagram's
            // full payload size.
            std::vector<uint8_t> buffer(65536);
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                // The 50 ms timeout bounds how long the destructor's join waits for the loop to
                // see m_stop.
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                // Only UDP payload bytes are added, never headers, so the rate measure derives
                // from this is goodput.
                if (n > 0) m_bytes += uint64_t(n);
            }
            close(fd);
        });
        ready.get_future().wait();
    }
    // The join returns within about one 50 ms poll of m_stop being set.
    ~Sink() {
        m_stop = true;
        m_thread.join();
    }
    // A running total since construction; measure only ever uses the difference between two
    // readings.
    uint64_t bytes() const { return m_bytes; }

private:
    std::atomic<bool> m_stop{false};
    // Atomic because the sink thread adds to it while measure reads it from the main thread.
    std::atomic<uint64_t> m_bytes{0};
    std::thread m_thread;
};

// Sends `size`-byte datagrams to ip:port from inside `ns` for kSendTime;
// returns the bytes the sink counted per second over that time.
double measure(const hxtest::NetNamespace& ns, const Sink& sink, const std::string& ip, uint16_t port,
               size_t size) {
    // The sink is shared by every run, so this snapshot makes each run count only bytes that
    // arrive after it starts.
    const uint64_t before = sink.bytes();
    Clock::time_point start, end;
    // start and end are written by the sender thread and read only after join, which orders those
    // accesses.
    std::thread sender([&] {
        hxtest::NetNamespace::Enter inside(ns);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = addressOf(ip, port);
        // Connecting fixes the destination, so the loop can use plain send with no address per
        // datagram.
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::vector<uint8_t> payload(size, 0x5A);
        start = Clock::now();
        end = start + kSendTime;
        while (Clock::now() < end) {
            // Bursts of 64 sends between clock reads keep the clock cost out of the loop; with
            // 1200-byte datagrams that is 76800 bytes per burst. Send results are ignored, so
            // datagrams dropped on the way simply never show up at the sink.
            for (int i = 0; i < 64; ++i) send(fd, payload.data(), payload.size(), 0);
        }
        close(fd);
    });
    sender.join();
    // Bytes still in flight count toward this run if they arrive within 300 ms. Anything arriving
    // later lands in the next run's count instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last ones in flight
    // Always kSendTime (2.0 s) by construction. For example, 50,000,000 bytes counted gives
    // 25,000,000 bytes/s.
    const double seconds = std::chrono::duration<double>(end - start).count();
    return double(sink.bytes() - before) / seconds;
}

// The engine side: a socket input on loopback, a session and its TunnelUdp
// to the relay, on one loop in the client namespace.
class TunnelClient {
public:
    // Everything lives on m_thread: the input, session and TunnelUdp are built there, the loop
    // runs until the relay accepts or 10 s pass, the input's port is reported through ready, and
    // then the loop runs until the destructor stops it.
    TunnelClient(const hxtest::NetNamespace& client, const std::string& relay, const std::string& sink) {
        std::promise<uint16_t> ready;
        // client and ready are captured by reference; the constructor waits on the future, so both
        // stay alive until set_value.
        m_thread = std::thread([&, relay, sink] {
            hxtest::NetNamespace::Enter inside(client);
            m_io = boost::make_shared<asio::io_context>();
            const hxproxy::EndPointAdapter remote(asio::ip::make_address_v4(sink), kSinkPort, 17, "tunnel",
                                                  false, false);
            // Port 0 lets the kernel choose a free loopback port; it is read back below and
            // becomes the tunnel's entry point for measure.
            udp::socket socket(*m_io, {asio::ip::make_address("127.0.0.1"), 0});
            // Same 8 MiB receive buffer as the sink, so sender bursts queue at the engine's input
            // instead of being dropped there.
            socket.set_option(asio::socket_base::receive_buffer_size(8 << 20));
            const uint16_t port = socket.local_endpoint().port();
            auto input = hxtest::UdpSocketInput::create(std::move(socket), remote, "tunnel");
            hxproxy::OptionInfo options;
            options.addEndPointType("tunnel");
            options.addUdpSessionTag(0x0102030405060708ull);
            uint32_t token;
            // The first four token bytes become one word in host byte order via memcpy; the other
            // twelve go into `rest` below.
            std::memcpy(&token, kToken, 4);
            auto rest = hxproxy::BufferAllocated::create(12, 0);
            rest->write(kToken + 4, 12);
            auto output = std::make_shared<hxproxy::TunnelUdp>(options, remote, token, rest, 0);
            m_session = std::make_shared<hxproxy::Session>(m_io, input, output);
            input->setSession(m_session);
            output->setSession(m_session);
            output->init(*m_io, udp::endpoint(asio::ip::make_address(relay), kRelayPort));
            input->start();
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            // Runs the loop in 5 ms slices so the acceptance flag and the 10 s deadline are
            // checked between them.
            while (!output->isAccepted() && Clock::now() < deadline)
                m_io->run_for(std::chrono::milliseconds(5));
            // A port of 0 means no acceptance; main checks for it and exits with 1.
            ready.set_value(output->isAccepted() ? port : 0);
            // The work guard keeps run() from returning when no handlers are pending, so the loop
            // lives until the posted stop.
            auto work = asio::make_work_guard(*m_io);
            // run_for may leave the context stopped after it runs out of work; restart clears that
            // state so run() processes handlers again.
            m_io->restart();
            m_io->run();
            // Called on the loop's own thread once run() has returned.
            m_session->release();
        });
        m_port = ready.get_future().get();
    }
    ~TunnelClient() {
        // stop is posted rather than called, so it runs on the loop thread; m_io is already set,
        // because the constructor waited for the thread to report.
        asio::post(*m_io, [io = m_io] { io->stop(); });
        m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    boost::shared_ptr<asio::io_context> m_io;
    std::shared_ptr<hxproxy::Session> m_session;
    std::thread m_thread;
    uint16_t m_port = 0;
};

// Creates one veth pair from the host, with an end in each namespace. The addressing and link-up
// steps then run inside each namespace, with a /24 on each end.
void linkPair(const hxtest::NetNamespace& a, const hxtest::NetNamespace& b, const std::string& nameA,
              const std::string& nameB, const std::string& addrA, const std::string& addrB) {
    hxtest::runChecked({"ip", "link", "add", "name", nameA, "netns", a.name(), "type", "veth", "peer", "name",
                        nameB, "netns", b.name()});
    a.exec({"ip", "addr", "add", addrA + "/24", "dev", nameA});
    b.exec({"ip", "addr", "add", addrB + "/24", "dev", nameB});
    a.exec({"ip", "link", "set", nameA, "up"});
    b.exec({"ip", "link", "set", nameB, "up"});
}

}  // namespace

int main() {
    // Namespace and veth setup need root. Without it the bench prints a skip and exits 0, so it is
    // not reported as a failure.
    if (geteuid() != 0) {
        std::printf("bench_udpTunnel: skipped (needs root)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    // The pid keeps names unique between concurrent runs; suffixes 0, 1 and 2 are client, relay
    // and server.
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-u";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace relayNs(prefix + "1");
    hxtest::NetNamespace server(prefix + "2");
    const std::string clientIp = "10.234.1.1", relayIn = "10.234.1.2", relayOut = "10.234.2.1",
                      serverIp = "10.234.2.2";
    linkPair(client, relayNs, "vu1a", "vu1b", clientIp, relayIn);
    linkPair(relayNs, server, "vu2a", "vu2b", relayOut, serverIp);
    // Forwarding in the relay namespace is what carries the plain runs from the client to the
    // server.
    relayNs.sysctl("net.ipv4.ip_forward", "1");
    // Each end reaches the far subnet only through the relay, in both directions.
    client.exec({"ip", "route", "add", "10.234.2.0/24", "via", relayIn});
    server.exec({"ip", "route", "add", "10.234.1.0/24", "via", relayOut});

    char token[33] = {};
    // Each snprintf writes two hex digits plus a NUL that the next iteration overwrites, giving 32
    // digits and a final terminator in 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(token + 2 * i, 3, "%02x", kToken[i]);
    // The relay listens on its client-facing address, the same address TunnelClient is given
    // below.
    hxtest::RelayProcess relay(HX_RELAY_PATH, relayNs.name(),
                               {"--udp", relayIn + ":" + std::to_string(kRelayPort), "--token", token});
    hxproxy::ClientConfigure::instance()->m_localAddress.clear();
    hxplatform::netif::setUplinkInterface("");
    // The sink is built first, so it is bound before the tunnel could deliver anything to it.
    Sink sink(server, serverIp);
    TunnelClient tunnel(client, relayIn, serverIp);
    if (!tunnel.port()) {
        std::printf("bench_udpTunnel: the relay did not accept the flow\n");
        return 1;
    }

    std::printf("UDP goodput at the sink, %lld s per run (tunnel: masked, MTU 1500)\n",
                static_cast<long long>(kSendTime.count()));
    std::printf("%-10s %16s %16s %8s\n", "datagram", "kernel Mbit/s", "tunnel Mbit/s", "ratio");
    // 3000 bytes is larger than the MTU 1500 named in the heading.
    for (const size_t size : {size_t(512), size_t(1200), size_t(3000)}) {
        const double plain = measure(client, sink, serverIp, kSinkPort, size);
        // This run sends to the engine's loopback input in the client namespace, which carries the
        // datagrams through the relay to the same sink.
        const double tunneled = measure(client, sink, "127.0.0.1", tunnel.port(), size);
        // Bytes/s × 8 / 1e6 gives Mbit/s, e.g. 25,000,000 B/s prints 200.0. The ratio prints 0
        // when the plain run counted nothing, rather than dividing by zero.
        std::printf("%-10zu %16.1f %16.1f %8.2f\n", size, plain * 8 / 1e6, tunneled * 8 / 1e6,
                    plain > 0 ? tunneled / plain : 0.0);
    }
    // The relay is stopped here; the tunnel, sink and namespaces are destroyed afterwards, in
    // reverse order of construction.
    relay.stop();
    return 0;
}
