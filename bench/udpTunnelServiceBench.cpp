// Datagrams per second and round-trip latency through a UDP tunnel client of
// the engine's tunnel service, against a plain connected UDP socket, both to
// the same echo port of hx-relay. Two namespaces (client, relay) joined by a
// veth pair; each run keeps a fixed window of datagrams in flight for a fixed
// time. Needs root; the namespaces are our own and removed at the end.
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/udptunnel/pbOptionInfo.h"
#include "engine/udptunnel/udpTunnel.h"
#include "engine/udptunnel/udpTunnelClient.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Length of each drive loop. Replies arriving in the 100 ms afterwards still count toward that
// run.
constexpr auto kRunTime = std::chrono::seconds(2);
// Passed to hx-relay's --udp, to startNegotiation and to UdpTunnelClient, so all three agree on
// the relay's port.
constexpr uint16_t kRelayPort = 7101;
constexpr uint16_t kEchoPort = 7201;
// Largest number of sends without a reply that drive allows before it yields instead of sending.
constexpr uint32_t kWindow = 32;
// The first 8 bytes carry the send timestamp; the remaining 56 are zeros.
constexpr size_t kPayload = 64;
// 4 << 20 is 4,194,304 samples of 4 bytes, 16 MiB per Tally. Replies beyond that still count
// toward the rate but add no latency sample.
constexpr size_t kMaxSamples = 4 << 20;
const std::string kConnectId = "bench";

// Steady-clock nanoseconds; only differences between two readings are used, so the epoch does not
// matter.
uint64_t nowNs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Replies counted and their round trips, written by one receiver.
struct Tally {
    // Read by drive with acquire, so a sample written before the release store is visible once the
    // count covers it.
    std::atomic<uint64_t> received{0};
    std::vector<uint32_t> samplesUs = std::vector<uint32_t>(kMaxSamples);
    // Only one thread may call this, since the load and store of received are not one atomic step.
    // Truncates to microseconds: 1,234,567 ns becomes 1234.
    void record(uint64_t sentNs) {
        const uint64_t n = received.load(std::memory_order_relaxed);
        if (n < kMaxSamples) samplesUs[n] = uint32_t((nowNs() - sentNs) / 1000);
        received.store(n + 1, std::memory_order_release);
    }
};

struct Result {
    double perSecond = 0;
    double p50Us = 0, p99Us = 0;
};

// Keeps kWindow datagrams in flight for kRunTime; `send` stamps and sends one.
template <typename Send>
Result drive(Tally& tally, Send&& send) {
    // sent minus received is the number of datagrams still outstanding.
    uint64_t sent = 0;
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    auto lastProgress = start;
    uint64_t lastReceived = 0;
    while (Clock::now() < end) {
        const uint64_t received = tally.received.load(std::memory_order_acquire);
        if (received != lastReceived) {
            lastReceived = received;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > std::chrono::milliseconds(50)) {
            // Setting sent to received reopens the whole window. Without this, kWindow losses
            // would stop sending for the rest of the run.
            sent = received;  // lost ones: open the window again
            lastProgress = Clock::now();
        }
        if (sent - received < kWindow) {
            send();
            ++sent;
        } else {
            // Yields instead of spinning while the window is full, leaving the CPU to the
            // receiving side.
            std::this_thread::yield();
        }
    }
    // The rate divides by the loop's own duration, which excludes the 100 ms wait below.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t n = std::min<uint64_t>(tally.received.load(), kMaxSamples);
    Result r;
    // Uses the full reply count, including replies past kMaxSamples and late ones from the wait.
    r.perSecond = double(tally.received.load()) / seconds;
    if (n) {
        // Sorts a copy of the first n samples only; slots beyond n were never written this run.
        std::vector<uint32_t> s(tally.samplesUs.begin(), tally.samplesUs.begin() + long(n));
        std::sort(s.begin(), s.end());
        r.p50Us = s[n / 2];
        // For n = 1000, p50 is s[500] and p99 is s[990]; the min keeps the index in range for
        // small n, e.g. n = 1 reads s[0].
        r.p99Us = s[std::min(n - 1, n * 99 / 100)];
    }
    return r;
}

Result plainSocket(const hxtest::NetNamespace& client, const std::string& relayIp) {
    // The socket is created while inside the client namespace and stays there, so the receiver
    // thread can use fd without entering.
    hxtest::NetNamespace::Enter inside(client);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, relayIp.c_str(), &to.sin_addr);
    // Connecting means recv only returns datagrams from the echo port and send needs no address.
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Tally tally;
    std::atomic<bool> stop{false};
    // The only caller of tally.record in this run, as Tally requires.
    std::thread receiver([&] {
        uint8_t buffer[2048];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout bounds how long join waits after stop is set.
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Replies too short to hold the 8-byte stamp are ignored.
            if (n >= 8) {
                uint64_t stamp;
                std::memcpy(&stamp, buffer, 8);
                tally.record(stamp);
            }
        }
    });
    // The stamp is copied in host byte order; the echo returns it unchanged, so the receiver reads
    // it back the same way.
    uint8_t payload[kPayload] = {};
    const Result r = drive(tally, [&] {
        const uint64_t stamp = nowNs();
        std::memcpy(payload, &stamp, 8);
        send(fd, payload, sizeof payload, 0);
    });
    stop = true;
    receiver.join();
    close(fd);
    return r;
}

Result tunnelClient(const std::string& relayIp) {
    Tally tally;
    // The callback is the only writer of tally in this run.
    auto client = std::make_shared<hxproxy::UdpTunnelClient>(
        kConnectId, relayIp, kRelayPort, nullptr, [&tally](hxproxy::BufferPtr packet) {
            // flags, sequence, port, address, id: 13 bytes before the payload
            if (packet->size() < 13 + 8) return;
            // A reply has two more header bytes than the 11 this side writes, so the stamp sits at
            // offset 13 rather than 11.
            uint64_t stamp;
            std::memcpy(&stamp, packet->c_data() + 13, 8);
            tally.record(stamp);
        });
    // Allocated before the first send and freed after drive returns.
    client->allocateTunnelId();
    uint32_t seq = 0;
    const Result r = drive(tally, [&] {
        // 11 header bytes plus the 64-byte payload makes 75 bytes per datagram.
        hxproxy::BufferPtr b = hxproxy::newBuffer(uint32_t(11 + kPayload));
        uint8_t* p = b->write_alloc(11 + kPayload);
        // The sequence starts at 1 and is written big-endian into bytes 1–4; it wraps after 2^32
        // sends.
        ++seq;
        p[0] = 0xC0;
        p[1] = uint8_t(seq >> 24);
        p[2] = uint8_t(seq >> 16);
        p[3] = uint8_t(seq >> 8);
        p[4] = uint8_t(seq);
        p[5] = uint8_t(kEchoPort >> 8);
        p[6] = uint8_t(kEchoPort);
        inet_pton(AF_INET, "127.0.0.1", p + 7);
        // The stamp is taken after the header is built, so latency covers zeroing the payload,
        // sendMsg and the round trip.
        const uint64_t stamp = nowNs();
        std::memset(p + 11, 0, kPayload);
        std::memcpy(p + 11, &stamp, 8);
        client->sendMsg(std::move(b));
    });
    client->freeTunnelId();
    return r;
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("bench_udpTunnelService: skipped (needs root)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-s";
    hxtest::NetNamespace client(prefix + "0");
    hxtest::NetNamespace relayNs(prefix + "1");
    const std::string clientIp = "10.234.1.1", relayIp = "10.234.1.2";
    // A single veth pair on one /24, so no routes are needed.
    hxtest::runChecked({"ip", "link", "add", "name", "vs1a", "netns", client.name(), "type", "veth", "peer",
                        "name", "vs1b", "netns", relayNs.name()});
    client.exec({"ip", "addr", "add", clientIp + "/24", "dev", "vs1a"});
    relayNs.exec({"ip", "addr", "add", relayIp + "/24", "dev", "vs1b"});
    client.exec({"ip", "link", "set", "vs1a", "up"});
    relayNs.exec({"ip", "link", "set", "vs1b", "up"});
    hxtest::RelayProcess relay(
        HX_RELAY_PATH, relayNs.name(),
        {"--udp", relayIp + ":" + std::to_string(kRelayPort), "--udp-echo", std::to_string(kEchoPort)});

    auto tunnel = hxproxy::UdpTunnel::getInstance();
    {
        hxtest::NetNamespace::Enter inside(client);
        // Runs while this thread is inside the client namespace; the scope leaves it before
        // negotiation starts.
        tunnel->init();
    }
    hxproxy::PbOptionInfo option;
    option.setUdpTunnelOn(true);
    tunnel->startNegotiation(kConnectId, 1400, 2, "bench", option, relayIp, kRelayPort);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s. The call after the loop tells success from timeout.
    while (!tunnel->sendMsgAndWait(kConnectId, relayIp) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!tunnel->sendMsgAndWait(kConnectId, relayIp)) {
        std::printf("bench_udpTunnelService: no tunnel connection came up\n");
        return 1;
    }

    std::printf("UDP echo through hx-relay, %u in flight, %zu-byte payloads, %lld s per run\n", kWindow,
                kPayload, static_cast<long long>(kRunTime.count()));
    std::printf("%-14s %14s %10s %10s\n", "path", "datagrams/s", "p50 us", "p99 us");
    const Result plain = plainSocket(client, relayIp);
    const Result tunneled = tunnelClient(relayIp);
    std::printf("%-14s %14.0f %10.0f %10.0f\n", "plain socket", plain.perSecond, plain.p50Us, plain.p99Us);
    std::printf("%-14s %14.0f %10.0f %10.0f\n", "tunnel client", tunneled.perSecond, tunneled.p50Us,
                tunneled.p99Us);
    // Each ratio prints 0 when the plain value is 0, rather than dividing by it.
    std::printf("ratio (tunnel / plain): datagrams/s %.2f, p99 %.2f\n",
                plain.perSecond > 0 ? tunneled.perSecond / plain.perSecond : 0.0,
                plain.p99Us > 0 ? tunneled.p99Us / plain.p99Us : 0.0);
    // The tunnel service is cleared and stopped before the relay process is stopped.
    tunnel->clear();
    tunnel->stop();
    relay.stop();
    return 0;
}
