// The VPN mode's uplink as the control manager runs it: tunReceive, the NAT,
// the split into data packages and their sends on the connected UDP socket,
// for 1400-byte packets (two packages each), against a plain UDP send of the
// same packets to the same loopback receiver.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ratioReporter.h"
#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/buffer.h"
#include "engine/common/ipChecksum.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/vpn/vpnAction.h"
#include "engine/vpn/vpnControlManager.h"

namespace {

// init_headroom leaves this many bytes before the packet in every buffer; each buffer holds 512 +
// 4096 bytes.
constexpr size_t kHeadroom = 512;
constexpr size_t kPacketSize = 1400;

// Every callback is a no-op, so delegator work adds nothing to the measured uplink.
class QuietDelegator : public hxproxy::clientSessionDelegator {
public:
    void onSessionConnected(uint32_t, uint32_t) override {}
    void onSessionClosed() override {}
    void uploadEvent(uint32_t, const std::string&, int32_t, const std::string&, const std::string&) override {
    }
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
};

// Builds an IPv4/UDP header in place. Total length goes big-endian in bytes 2–3, e.g. 1400 becomes
// 0x05 0x78, and the UDP length is size − 20, so 1380. updateIpv4Checksums fills in the checksums.
std::vector<uint8_t> udpPacket(size_t size) {
    std::vector<uint8_t> p(size, 0x5a);
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    p[8] = 64;
    p[9] = 17;
    const uint8_t inside[4] = {10, 10, 10, 2}, remote[4] = {203, 0, 113, 5};
    std::memcpy(&p[12], inside, 4);
    std::memcpy(&p[16], remote, 4);
    p[20] = 0x13;
    p[21] = 0x88;
    p[22] = 0;
    p[23] = 53;
    p[24] = uint8_t((size - 20) >> 8);
    p[25] = uint8_t(size - 20);
    hxproxy::updateIpv4Checksums(p.data(), p.size());
    return p;
}

// A loopback socket that reads and discards everything until stopped.
class Sink {
public:
    Sink() {
        // Binding port 0 lets the kernel pick a port, which getsockname reads back into m_address.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_address = local;
    }
    ~Sink() {
        stop();
        close(m_fd);
    }
    // The first datagram, with its sender, before the drain starts.
    std::vector<uint8_t> receiveOne(sockaddr_in& from) {
        // Waits up to 5 s; a timeout or failed recvfrom returns an empty vector, which the
        // benchmark treats as no login.
        std::vector<uint8_t> data(65536);
        socklen_t length = sizeof from;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return {};
        const ssize_t n =
            recvfrom(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
    // Replies from the same socket, so the answer comes from the address the manager sent to.
    void reply(const uint8_t* data, size_t size, const sockaddr_in& to) {
        sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Call only after receiveOne and reply are done; the drain thread reads the same fd and would
    // otherwise swallow the login.
    void drain() {
        m_thread = std::thread([this] {
            std::vector<uint8_t> data(65536);
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) (void)recv(m_fd, data.data(), data.size(), MSG_DONTWAIT);
            }
        });
    }
    // Safe to call twice: the destructor calls it before close, so the thread never polls a closed
    // fd.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t port() const { return ntohs(m_address.sin_port); }
    const sockaddr_in& address() const { return m_address; }

private:
    int m_fd = -1;
    sockaddr_in m_address{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Both uplink benchmarks pay this copy every iteration, so it is common to both sides of the
// printed ratio.
void refill(const hxproxy::BufferPtr& b, const std::vector<uint8_t>& packet) {
    b->init_headroom(kHeadroom);
    b->write(packet.data(), packet.size());
}

// The manager starts against the sink and the first datagram it sends is caught. It is answered
// with an auth result and the loop runs until the manager reports connected. Only then does the
// drain start and timing begin.
void BM_managerUplink(benchmark::State& state) {
    Sink sink;
    QuietDelegator delegator;
    auto io = boost::make_shared<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*io);
    auto manager = std::make_shared<hxproxy::VpnControlManager>(&delegator, io, 1, 7);
    manager->start(std::make_shared<hxproxy::AreaNodeVO>(
        std::make_shared<hxproxy::NodeVO>("127.0.0.1", hxproxy::NodeVO::PortSet{sink.port()}), "bench"));
    sockaddr_in client{};
    if (sink.receiveOne(client).empty()) return state.SkipWithError("no login");
    // These JSON values are sent to the manager as they stand.
    const std::string body = R"({"status":0,"key":77,"vip":168296450,"vgw":16779274,"vmask":16777215})";
    auto answer = hxproxy::BufferAllocated::create(kHeadroom + 4096, 0);
    answer->init_headroom(kHeadroom);
    answer->write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    hxproxy::VpnAction::writeControlHeader(answer, hxproxy::vpnwire::kAuthResult, hxproxy::kDefaultControlKey,
                                           hxproxy::VpnAction::steadySeconds());
    sink.reply(answer->c_data(), answer->size(), client);
    // Up to 1000 slices of 5 ms, about 5 s. io is run nowhere else, so inside the timed loop
    // tunReceive runs on the benchmark thread alone.
    for (int i = 0; i < 1000 && !manager->isConnected(); ++i) io->run_for(std::chrono::milliseconds(5));
    if (!manager->isConnected()) return state.SkipWithError("not connected");
    // From here on the sink empties its socket, so its receive buffer does not fill during timing.
    sink.drain();

    const auto packet = udpPacket(kPacketSize);
    for (auto _ : state) {
        // As the tun reader does: the manager takes each packet, so every
        // read gets a buffer of its own.
        auto b = hxproxy::BufferAllocated::create(kHeadroom + 4096, 0);
        refill(b, packet);
        manager->tunReceive(std::move(b));
    }
    const auto& c = manager->counters();
    // kIsRate divides the iteration count by elapsed time, giving packets per second.
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Sends the manager counted as would-block or failed.
    state.counters["dropped"] = double(c.sendWouldBlock + c.sendFailed);
    manager->stop();
}

void BM_plainUdpSend(benchmark::State& state) {
    Sink sink;
    sink.drain();
    // Non-blocking, so a full socket buffer shows up as a dropped send instead of stalling the
    // loop.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&sink.address()), sizeof sink.address());
    const auto packet = udpPacket(kPacketSize);
    // One buffer is reused here, while the uplink creates a fresh buffer per packet.
    auto b = hxproxy::BufferAllocated::create(kHeadroom + 4096, 0);
    uint64_t dropped = 0;
    for (auto _ : state) {
        refill(b, packet);
        if (send(fd, b->c_data(), b->size(), 0) < 0) ++dropped;
    }
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["dropped"] = double(dropped);
    close(fd);
}

// Both run on wall-clock time, and the ratio in main reads the real_time names this produces.
BENCHMARK(BM_managerUplink)->UseRealTime();
BENCHMARK(BM_plainUdpSend)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The ratio is printed after all benchmarks have run.
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per 1400-byte packet, the uplink against a plain UDP send (packets/s above):\n");
        reporter.ratio("BM_managerUplink/real_time", "BM_plainUdpSend/real_time");
    });
}
