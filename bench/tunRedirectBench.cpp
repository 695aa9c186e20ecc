// The tun redirect's handleInput per packet (both directions, over a few
// hundred live flows) against a memcpy of the same packet, the least any
// in-place rewrite that touches the packet costs.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/common/ipChecksum.h"
#include "engine/redirect/tunRedirectManager.h"

namespace {

// The listener port given to manager.initial; the `back` packets come from this port.
constexpr uint16_t kListenPort = 40000;
// The number of distinct flows per direction. The timed loop cycles through them, so each packet
// meets a flow the manager already holds.
constexpr int kFlows = 256;

// Builds IPv4 with a 20-byte header and no options, with DF set, TTL 64 and protocol 6, then a
// 20-byte TCP header with data offset 5 and ACK only, then `payload` bytes of 0x5a. For example,
// payload 20 gives 60 bytes, so p[2]=0 and p[3]=60. Checksums come last, once every field is in
// place.
std::vector<uint8_t> tcpPacket(uint32_t source, uint16_t sourcePort, uint32_t destination,
                               uint16_t destinationPort, size_t payload) {
    std::vector<uint8_t> p(40 + payload, 0x5a);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = 6;
    const uint32_t s = htonl(source), d = htonl(destination);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    p[20] = uint8_t(sourcePort >> 8);
    p[21] = uint8_t(sourcePort);
    p[22] = uint8_t(destinationPort >> 8);
    p[23] = uint8_t(destinationPort);
    p[32] = 0x50;
    p[33] = 0x10;
    hxproxy::updateIpv4Checksums(p.data(), p.size());
    return p;
}

// Forward packets go from the first address given to initial, at port 50000+i, to a per-flow
// destination on 443. Back packets come from kListenPort to the second address, at that flow's
// source port.
struct Fixture {
    hxproxy::TunRedirectManager manager;
    std::vector<std::vector<uint8_t>> forward, back;

    explicit Fixture(size_t payload) {
        manager.initial(7, kListenPort, "10.10.10.2", "10.10.10.1");
        for (int i = 0; i < kFlows; ++i) {
            forward.push_back(
                tcpPacket(0x0a0a0a02, uint16_t(50000 + i), 0xc6336400 + uint32_t(i), 443, payload));
            back.push_back(tcpPacket(0x0a0a0a02, kListenPort, 0x0a0a0a01, uint16_t(50000 + i), payload));
            hxproxy::BufferPtr first = hxproxy::newFrameBuffer();
            first->write(forward.back().data(), forward.back().size());
            // Each flow's first forward packet goes in at setup, so the timed loop measures flows
            // the manager already tracks.
            manager.handleInput(first);
        }
    }
};

void runPackets(benchmark::State& state, bool redirect, bool way) {
    // Kept across all benchmark runs and never freed, one per payload size (20 to slot 0, 1460 to
    // slot 1). All three benchmarks of a size share one manager and its flows.
    static Fixture* fixtures[2] = {nullptr, nullptr};
    const size_t payload = static_cast<size_t>(state.range(0));
    Fixture*& fixture = fixtures[payload > 100];
    if (!fixture) fixture = new Fixture(payload);
    const auto& packets = way ? fixture->forward : fixture->back;
    hxproxy::BufferPtr buffer = hxproxy::newFrameBuffer();
    // The buffer is reused: each iteration resets it to the same headroom and copies the packet
    // in, so counted allocations come from handleInput itself.
    const size_t headroom = buffer->offset();
    size_t i = 0;
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        const auto& packet = packets[i++ % packets.size()];
        buffer->init_headroom(headroom);
        buffer->write(packet.data(), packet.size());
        if (redirect) {
            benchmark::DoNotOptimize(fixture->manager.handleInput(buffer));
        } else {
            // The baseline touches the packet once more, as the rewrite does.
            std::memcpy(buffer->data() + 2, packet.data() + 2, packet.size() - 2);
        }
        // Reading a header byte keeps both paths' writes to the buffer from being dropped.
        benchmark::DoNotOptimize(buffer->data()[10]);
    }
    hxbench::countAllocations(state, before);
}

void BM_HandleInput_ToListener(benchmark::State& state) {
    runPackets(state, true, true);
}
void BM_HandleInput_FromListener(benchmark::State& state) {
    runPackets(state, true, false);
}
void BM_Baseline_Memcpy(benchmark::State& state) {
    runPackets(state, false, true);
}
// The argument is the TCP payload, which gives 60- and 1500-byte packets.
BENCHMARK(BM_HandleInput_ToListener)->Arg(20)->Arg(1460);
BENCHMARK(BM_HandleInput_FromListener)->Arg(20)->Arg(1460);
BENCHMARK(BM_Baseline_Memcpy)->Arg(20)->Arg(1460);

}  // namespace

int main(int argc, char** argv) {
    // After the runs, prints each handleInput time over the memcpy baseline of the same size. The
    // names must match the registered benchmarks with their "/arg" suffix.
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per packet (copy into the buffer included) and ratio to a memcpy of it:\n");
        for (const char* size : {"20", "1460"}) {
            reporter.ratio(std::string("BM_HandleInput_ToListener/") + size,
                           std::string("BM_Baseline_Memcpy/") + size);
            reporter.ratio(std::string("BM_HandleInput_FromListener/") + size,
                           std::string("BM_Baseline_Memcpy/") + size);
        }
    });
}
