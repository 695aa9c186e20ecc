// The VPN mode's per-packet work: the NAT both ways, splitting into data
// packages and writing the data header alone, for 100-, 1400- and 1500-byte
// packets. Each step starts from a fresh copy of the packet, so the plain copy
// of the same bytes is the baseline.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/common/buffer.h"
#include "engine/common/ipChecksum.h"
#include "engine/vpn/natService.h"
#include "engine/vpn/packageFragment.h"
#include "engine/vpn/vpnAction.h"

namespace {

// Bytes init_headroom leaves before each packet; buffers hold 512 + 4096 bytes, enough for the
// 1500-byte case.
constexpr size_t kHeadroom = 512;

// A UDP packet from an inside host (`fromInside`) or its answer to the tunnel.
std::vector<uint8_t> udpPacket(size_t size, bool fromInside) {
    // fromInside gives inside → remote with ports 5000 → 53; otherwise remote → tunnel with ports
    // 53 → 5000, the answer to that flow. UDP length is size − 20, e.g. 1380 for 1400.
    std::vector<uint8_t> p(size, 0x5a);
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    p[8] = 64;
    p[9] = 17;
    const uint8_t inside[4] = {192, 168, 1, 20}, tunnel[4] = {10, 8, 0, 2}, remote[4] = {203, 0, 113, 5};
    std::memcpy(&p[12], fromInside ? inside : remote, 4);
    std::memcpy(&p[16], fromInside ? remote : tunnel, 4);
    const uint16_t local = 5000, far = 53;
    p[20] = uint8_t((fromInside ? local : far) >> 8);
    p[21] = uint8_t(fromInside ? local : far);
    p[22] = uint8_t((fromInside ? far : local) >> 8);
    p[23] = uint8_t(fromInside ? far : local);
    p[24] = uint8_t((size - 20) >> 8);
    p[25] = uint8_t(size - 20);
    p[26] = 1;
    hxproxy::updateIpv4Checksums(p.data(), p.size());
    return p;
}

hxproxy::BufferPtr packetBuffer() {
    return hxproxy::BufferAllocated::create(kHeadroom + 4096, 0);
}

void refill(const hxproxy::BufferPtr& b, const std::vector<uint8_t>& packet) {
    b->init_headroom(kHeadroom);
    b->write(packet.data(), packet.size());
}

void BM_plainCopy(benchmark::State& state) {
    const auto packet = udpPacket(size_t(state.range(0)), true);
    // One buffer is reused; each iteration refills it, so every step below starts from unmodified
    // bytes.
    auto b = packetBuffer();
    for (auto _ : state) {
        refill(b, packet);
        benchmark::DoNotOptimize(b->data());
    }
}

void BM_natUpload(benchmark::State& state) {
    boost::asio::io_context io;
    // The NAT service only needs an io_context to be created; it is never run here.
    auto nat = hxproxy::NATService::create(io);
    nat->setSourceAddress(htonl(0x0A080002));
    const auto packet = udpPacket(size_t(state.range(0)), true);
    auto b = packetBuffer();
    // Allocations are counted from here, so countAllocations reports only those made inside the
    // timed loop.
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        refill(b, packet);
        // Every iteration rewrites the same fresh packet, so the NAT sees one flow over and over.
        benchmark::DoNotOptimize(nat->ModifyUpload(b->data(), uint32_t(b->size()), 1));
    }
    hxbench::countAllocations(state, before);
}

void BM_natDownload(benchmark::State& state) {
    boost::asio::io_context io;
    auto nat = hxproxy::NATService::create(io);
    nat->setSourceAddress(htonl(0x0A080002));
    // One 100-byte upload first creates the mapping that the answer packets below must match.
    auto out = udpPacket(100, true);
    nat->ModifyUpload(out.data(), uint32_t(out.size()), 1);
    const auto packet = udpPacket(size_t(state.range(0)), false);
    auto b = packetBuffer();
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        refill(b, packet);
        // An answer the NAT does not translate ends the benchmark with an error instead of timing
        // a miss.
        if (!nat->ModifyDownload(b->data(), uint32_t(b->size()))) state.SkipWithError("not translated");
    }
    hxbench::countAllocations(state, before);
}

// Recomputing every checksum after the rewrite, as a full pass would.
void BM_fullChecksumPass(benchmark::State& state) {
    // Compared in main against BM_natUpload at the same size.
    const auto packet = udpPacket(size_t(state.range(0)), true);
    auto b = packetBuffer();
    for (auto _ : state) {
        refill(b, packet);
        benchmark::DoNotOptimize(hxproxy::updateIpv4Checksums(b->data(), b->size()));
    }
}

void BM_split(benchmark::State& state) {
    hxproxy::PackageFragment fragment(hxproxy::vpnwire::kDefaultThreshold);
    // Key 77 is passed as it stands.
    fragment.setKey(77);
    const auto packet = udpPacket(size_t(state.range(0)), true);
    auto b = packetBuffer();
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        refill(b, packet);
        auto packages = fragment.split(b);
        // Only the package count is kept live, so the split result is not optimised away.
        benchmark::DoNotOptimize(packages.count);
    }
    hxbench::countAllocations(state, before);
}

void BM_dataHeader(benchmark::State& state) {
    const auto packet = udpPacket(size_t(state.range(0)), true);
    auto b = packetBuffer();
    // Incremented on each call, so every header gets a new group number; it wraps after 2^32.
    uint32_t group = 0;
    for (auto _ : state) {
        refill(b, packet);
        benchmark::DoNotOptimize(
            hxproxy::VpnAction::writeDataHeader(b, hxproxy::kDefaultControlKey, 77, group++, 0, false, 1));
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {100, 1400, 1500}) b->Arg(n);
}

// Each benchmark runs at 100, 1400 and 1500 bytes, and main's ratios look them up by that suffix.
BENCHMARK(BM_plainCopy)->Apply(sizes);
BENCHMARK(BM_natUpload)->Apply(sizes);
BENCHMARK(BM_natDownload)->Apply(sizes);
BENCHMARK(BM_fullChecksumPass)->Apply(sizes);
BENCHMARK(BM_split)->Apply(sizes);
BENCHMARK(BM_dataHeader)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per packet and ratio to a plain copy of it (lower is better):\n");
        // For each size, every step is compared to the plain copy, and NAT upload is also compared
        // to the full checksum pass.
        for (const char* n : {"100", "1400", "1500"}) {
            const std::string copy = std::string("BM_plainCopy/") + n;
            for (const char* step : {"BM_natUpload/", "BM_natDownload/", "BM_split/", "BM_dataHeader/"})
                reporter.ratio(step + std::string(n), copy);
            reporter.ratio(std::string("BM_natUpload/") + n, std::string("BM_fullChecksumPass/") + n);
        }
    });
}
