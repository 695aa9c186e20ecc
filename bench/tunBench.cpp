// UDP echo traffic through a TUN device in a namespace: the kernel sends into
// utunN, the engine's packet I/O reads it (prefix added by the platform
// layer, stripped by the I/O), an echoing owner swaps the addresses and
// writes it back. The baseline is the same traffic over a plain veth pair to
// an echo socket in a second namespace. Needs root; every namespace is our
// own and removed at the end; each run is bounded in time. Heap allocations
// per echoed datagram are counted for an owner that only copies the packet
// it is lent (as the engine's stack does) and for one that takes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/tun/client/frameInit.h"
#include "engine/tun/client/tunIO.h"
#include "engine/tun/client/tunWrapAsioStream.h"
#include "engine/tun/mac/utun.h"
#include "bench/support/allocationCounter.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindow = 64;
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr uint16_t kEchoPort = 7;

struct Figures {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t allocations = 0;
    double seconds = 0;
    double pps() const { return seconds > 0 ? packets / seconds : 0; }
    double mbps() const { return seconds > 0 ? bytes * 8.0 / seconds / 1e6 : 0; }
    double allocsPerPacket() const { return packets > 0 ? double(allocations) / double(packets) : 0; }
};

// The owner: turns each UDP datagram around (checksums stay valid when
// addresses and ports swap) and writes it back into the device. A lent
// packet is copied into the owner's own buffer first, as the stack copies
// into a pbuf; a taken one is turned around in place.
struct Echo {
    using IO = hxproxy::TunIO<Echo*, hxproxy::TunPacketFrom, hxproxy::TunWrapAsioStream>;
    IO* io = nullptr;
    bool take = false;
    hxproxy::BufferPtr copy = hxproxy::BufferAllocated::create(2048, 0);
    std::atomic<uint64_t> errors{0};

    bool tun_read_copies() const { return !take; }
    void tun_read_borrow(const hxproxy::BufferPtr& buf) {
        copy->init_headroom(IO::kPrefixSize);
        copy->write(buf->c_data(), buf->size());
        forward(*copy);
    }
    void tun_read_handler(hxproxy::BufferPtr buf) { forward(*buf); }
    void forward(hxproxy::BufferAllocated& buf) {
        uint8_t* p = buf.data();
        const size_t ihl = (p[0] & 0x0f) * 4u;
        if ((p[0] >> 4) != 4 || p[9] != IPPROTO_UDP || buf.size() < ihl + 8) return;
        uint8_t t[4];
        std::memcpy(t, p + 12, 4);
        std::memmove(p + 12, p + 16, 4);
        std::memcpy(p + 16, t, 4);
        std::memcpy(t, p + ihl, 2);
        std::memmove(p + ihl, p + ihl + 2, 2);
        std::memcpy(p + ihl + 2, t, 2);
        io->write(buf);
    }
    void tun_error_handler(uint32_t, const std::string&) { ++errors; }
};

// Sends with a window of datagrams in flight and counts the echoes.
Figures pump(const char* src, const char* dst, size_t payload) {
    Figures f;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return f;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, dst, &b.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        close(fd);
        return f;
    }
    std::vector<uint8_t> out(payload, 0x5a), in(65536);
    int inflight = 0;
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    while (Clock::now() < end) {
        while (inflight < kWindow && send(fd, out.data(), out.size(), 0) == ssize_t(payload)) ++inflight;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            inflight = 0;  // lost; start a fresh window
            continue;
        }
        ssize_t n;
        while ((n = recv(fd, in.data(), in.size(), 0)) > 0) {
            ++f.packets;
            f.bytes += size_t(n);
            if (inflight > 0) --inflight;
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return f;
}

Figures runTun(const hxtest::NetNamespace& ns, size_t payload, bool take) {
    boost::asio::io_context io;
    Echo echo;
    echo.take = take;
    Echo::IO::Ptr tunIO;
    std::string name;
    hxproxy::TunPersist::Ptr persist(new hxproxy::TunPersist(false, false, nullptr));
    ns.run([&] {
        int fd = hxproxy::TunMac::UTun::open_any(name);
        persist->save_state(std::make_unique<hxproxy::ScopedAsioStream>(io, fd),
                            hxproxy::TunProp::State::Ptr());
    });
    ns.exec({"ip", "addr", "add", "10.20.0.1/24", "dev", name});
    ns.exec({"ip", "link", "set", name, "up"});
    tunIO.reset(new Echo::IO(name, std::make_unique<hxproxy::TunWrapAsioStream>(persist), true, true, &echo,
                             hxproxy::frame_init(true, 1500, 65535, true), 6, hxproxy::SessionStats::Ptr()));
    echo.io = tunIO.get();
    for (int i = 0; i < 8; ++i) tunIO->queue_read(nullptr);
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    Figures f;
    ns.run([&] {
        const uint64_t before = hxbench::allocationCount();
        f = pump("10.20.0.1", "10.20.0.9", payload);
        f.allocations = hxbench::allocationCount() - before;
    });
    boost::asio::post(io, [&] { tunIO->stop(); });
    work.reset();
    loop.join();
    tunIO.reset();
    persist.reset();
    return f;
}

Figures runVeth(const hxtest::NetNamespace& a, const hxtest::NetNamespace& b, const std::string& addrA,
                const std::string& addrB, size_t payload) {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::thread echo([&] {
        hxtest::NetNamespace::Enter inside(b);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, addrB.c_str(), &s.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        ready = true;
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            for (;;) {  // drain what is there, as the tun side does with its reads
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) break;
                sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        close(fd);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Figures f;
    a.run([&] { f = pump(addrA.c_str(), addrB.c_str(), payload); });
    stop = true;
    echo.join();
    return f;
}

}  // namespace

int main() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("bench_tun: skipped (needs root and /dev/net/tun)\n");
        return 0;
    }
    hxtest::removeStaleNamespaces();
    const std::string prefix = "hxt-" + std::to_string(getpid()) + "-";
    hxtest::NetNamespace tunNs(prefix + "0"), left(prefix + "1"), right(prefix + "2");
    hxtest::runChecked({"ip", "link", "add", "name", "vb0", "netns", left.name(), "type", "veth", "peer",
                        "name", "vb1", "netns", right.name()});
    left.exec({"ip", "addr", "add", "10.21.0.1/24", "dev", "vb0"});
    right.exec({"ip", "addr", "add", "10.21.0.2/24", "dev", "vb1"});
    left.exec({"ip", "link", "set", "vb0", "up"});
    right.exec({"ip", "link", "set", "vb1", "up"});

    std::printf("UDP echo, window %d, %.1f s per run\n", kWindow,
                std::chrono::duration<double>(kRunTime).count());
    std::printf("%-8s %-6s %12s %10s %12s %10s %8s %12s %12s\n", "payload", "", "tun pkt/s", "tun Mbit/s",
                "veth pkt/s", "veth Mbit/s", "ratio", "lent: a/pkt", "taken: a/pkt");
    for (size_t payload : {64, 512, 1400}) {
        Figures tun = runTun(tunNs, payload, false);
        Figures taken = runTun(tunNs, payload, true);
        Figures veth = runVeth(left, right, "10.21.0.1", "10.21.0.2", payload);
        const double ratio = veth.pps() > 0 ? tun.pps() / veth.pps() : 0;
        std::printf("%-8zu %-6s %12.0f %10.1f %12.0f %10.1f %8.2f %12.3f %12.3f\n", payload, "", tun.pps(),
                    tun.mbps(), veth.pps(), veth.mbps(), ratio, tun.allocsPerPacket(), taken.allocsPerPacket());
    }
    std::printf(
        "a/pkt: heap allocations per echoed datagram (one read, one write); lent: the owner\n"
        "only copies the packet, as the engine's stack does; taken: the owner takes the reader's buffer.\n");
    return 0;
}
