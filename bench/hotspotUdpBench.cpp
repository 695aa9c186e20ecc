// Datagrams per second of a LAN echo flow of the sharing mode on loopback
// ("lo" standing for the bridge): device -> bridge listener -> session ->
// LocalUdp -> echo server, and the echo back through the flow's per-peer
// bridge socket; against a plain UDP relay of the same path (one socket
// towards the device, one towards the echo, one thread). Each run keeps a
// window of datagrams in flight and is bounded in count and time. Needs root
// (sockets are tied to the interface).
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/flow/endPointAdapter.h"
#include "engine/hotspot/hotspotUdp.h"
#include "engine/hotspot/hotspotUdpListener.h"
#include "engine/session/localUdp.h"
#include "engine/session/session.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Total datagrams per run, the number kept in flight, and the payload size in bytes.
constexpr int kDatagrams = 100000;
constexpr int kWindow = 32;
constexpr size_t kPayload = 200;

// Binds loopback port 0 so the kernel picks a free port, which is read back into `port`. The 1 s
// receive timeout makes a blocking receive fail after an idle second, which ends both the echo
// thread and drive's loop.
int boundSocket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Echoes until it has been idle for a second.
class Echo {
public:
    // The thread starts in the constructor and replies to each sender's own address; any recvfrom
    // failure, including the timeout, ends it.
    Echo() : m_fd(boundSocket(m_port)) {
        m_thread = std::thread([this] {
            char data[2048];
            sockaddr_in from{};
            for (;;) {
                socklen_t length = sizeof(from);
                const ssize_t n =
                    ::recvfrom(m_fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                ::sendto(m_fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    // Blocks until the echo has been idle for a second after the last datagram.
    ~Echo() {
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    // Declared before m_fd, so its default 0 is set before boundSocket writes the real port; the
    // reverse order would overwrite the port with 0.
    uint16_t m_port = 0;
    int m_fd;
    std::thread m_thread;
};

// Sends kDatagrams to `target` with kWindow in flight; datagrams per second
// of the answers that came back (a lost one frees its slot after 1 s).
double drive(uint16_t target, int& received) {
    uint16_t port = 0;
    const int fd = boundSocket(port);
    const sockaddr_in to = loopback(target);
    char payload[kPayload] = {};
    char data[2048];
    received = 0;
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(60);
    // Primes the window with 32 datagrams; after that each answer releases exactly one more.
    while (sent < kWindow && sent < kDatagrams) {
        ::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++sent;
    }
    // Ends when every sent datagram is answered, after 60 s, or as soon as a receive fails; with
    // the 1 s timeout, one lost datagram ends the run.
    while (received < sent && std::chrono::steady_clock::now() < limit) {
        const ssize_t n = ::recv(fd, data, sizeof(data), 0);
        if (n < 0) break;
        ++received;
        if (sent < kDatagrams) {
            ::sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ++sent;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    // The rate includes every second of the run; for example, 100,000 answers in 2 s gives 50,000
    // datagrams per second.
    return received / seconds;
}

// The plain relay: one thread, two sockets, until idle for a second.
double plainRelay(uint16_t echoPort, int& received) {
    uint16_t relayPort = 0, outPort = 0;
    const int lanSide = boundSocket(relayPort);
    const int farSide = boundSocket(outPort);
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        const sockaddr_in echo = loopback(echoPort);
        sockaddr_in device{};
        // Stays 0 until the first datagram from the device arrives, so echoes received before then
        // are dropped.
        socklen_t deviceLength = 0;
        char data[2048];
        pollfd fds[2] = {{lanSide, POLLIN, 0}, {farSide, POLLIN, 0}};
        while (!stop) {
            // The 100 ms poll timeout lets the thread notice `stop` even when no traffic arrives.
            if (::poll(fds, 2, 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                deviceLength = sizeof(device);
                const ssize_t n = ::recvfrom(lanSide, data, sizeof(data), 0,
                                             reinterpret_cast<sockaddr*>(&device), &deviceLength);
                if (n > 0)
                    ::sendto(farSide, data, static_cast<size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&echo), sizeof(echo));
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::recv(farSide, data, sizeof(data), 0);
                if (n > 0 && deviceLength)
                    ::sendto(lanSide, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&device),
                             deviceLength);
            }
        }
    });
    // The driver runs on the calling thread while the relay thread forwards.
    const double rate = drive(relayPort, received);
    stop = true;
    relay.join();
    ::close(lanSide);
    ::close(farSide);
    return rate;
}

// The engine's path on its own loop thread.
double throughFlow(uint16_t echoPort, int& received) {
    auto io = boost::make_shared<asio::io_context>();
    // The work guard keeps run() from returning while the context is idle before the listener
    // exists.
    auto work = asio::make_work_guard(*io);
    std::thread loop([io] { io->run(); });
    const auto echo = std::make_shared<hxproxy::EndPointAdapter>(asio::ip::address_v4::loopback(), echoPort,
                                                                 17, "local", false, false);
    std::shared_ptr<hxproxy::Session> session;
    std::shared_ptr<hxproxy::HotspotUdpListener> listener;
    std::promise<uint16_t> ready;
    // The listener is created on the loop thread, and the promise hands its bound port back to the
    // caller.
    asio::post(*io, [&] {
        hxproxy::HotspotUdpListenerCallbacks callbacks;
        callbacks.readCallback = [&](const std::shared_ptr<hxproxy::HotspotUdpListener>& from,
                                     hxproxy::BufferPtr buffer, const hxproxy::UdpEndpointPtr& source,
                                     const hxproxy::UdpEndpointPtr&) {
            // The session is created once, from the first datagram's source; later datagrams reuse
            // it, and each is sent to the echo endpoint.
            if (!session) {
                auto input = std::make_shared<hxproxy::HotspotUdp>(source, from);
                auto output = std::make_shared<hxproxy::LocalUdp>(*echo);
                output->init(*io, *echo, std::string());
                session = std::make_shared<hxproxy::Session>(io, input, output);
                input->setSession(session);
                output->setSession(session);
                input->setOutTag("local");
            }
            echo->setEndPointType("local");
            session->sendUdpToOutput(buffer, echo);
        };
        listener = std::make_shared<hxproxy::HotspotUdpListener>(
            io, std::make_shared<udp::endpoint>(asio::ip::address_v4::loopback(), 0), callbacks, "lo");
        listener->startListen();
        ready.set_value(listener->localEndpoint().port());
    });
    const uint16_t port = ready.get_future().get();
    const double rate = drive(port, received);
    std::promise<void> stopped;
    // Teardown runs on the loop thread, and the caller waits for it before releasing the guard and
    // stopping the loop.
    asio::post(*io, [&] {
        if (session) session->close();
        session.reset();
        listener->stopListen();
        listener.reset();
        stopped.set_value();
    });
    stopped.get_future().wait();
    work.reset();
    io->stop();
    loop.join();
    return rate;
}

}  // namespace

// One echo server serves both runs, the plain relay first; its destructor at return waits for one
// more idle second.
int main() {
    Echo echo;
    int plainReceived = 0, flowReceived = 0;
    const double plain = plainRelay(echo.port(), plainReceived);
    const double flow = throughFlow(echo.port(), flowReceived);
    std::printf("LAN UDP echo, %d datagrams of %zu bytes, %d in flight\n", kDatagrams, kPayload, kWindow);
    std::printf("  plain UDP relay:                       %10.0f datagrams/s (%d answered)\n", plain,
                plainReceived);
    std::printf("  bridge listener + session + LocalUdp:  %10.0f datagrams/s (%d answered)\n", flow,
                flowReceived);
    std::printf("  ratio flow/plain: %.2f\n", plain > 0 ? flow / plain : 0.0);
    return 0;
}
