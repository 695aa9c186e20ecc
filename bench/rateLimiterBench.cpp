// The rate limiter's pass path: what a flow's limitUpload costs per packet
// when the bucket has the tokens, against the bare bucket (the baseline) and
// against a game without limits. Also counts heap allocations per call, which
// must stay at 0 on this path.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/ratelimit/rateLimiterManager.h"

namespace {

constexpr size_t kPacket = 1400;
// Limits high enough that the bucket never runs dry during a run.
constexpr uint32_t kHugeLimit = 4000000000u;

using hxbench::allocationCount;
using hxbench::countAllocations;

void BM_Baseline_BucketTryConsume(benchmark::State& state) {
    hxproxy::RateLimiterManager manager;
    manager.configure(kHugeLimit, kHugeLimit, 0);
    auto bucket = manager.getUpBucket();
    const uint64_t before = allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(bucket->tryConsume(kPacket));
    countAllocations(state, before);
}
BENCHMARK(BM_Baseline_BucketTryConsume);

void runHandler(benchmark::State& state, uint32_t limit, uint32_t protocol) {
    boost::asio::io_context io;
    auto manager = std::make_shared<hxproxy::RateLimiterManager>();
    manager->configure(limit, limit, 0);
    auto handler = std::make_shared<hxproxy::RateLimiterHandler>();
    handler->init(
        io, manager, protocol, [](hxproxy::BufferPtr) {}, [](hxproxy::BufferPtr) {});
    hxproxy::BufferPtr packet = hxproxy::BufferAllocated::create(kPacket, hxproxy::BUF_FULL_SIZE);
    const uint64_t before = allocationCount();
    for (auto _ : state) {
        if (!handler->limitUpload(packet)) state.SkipWithError("refused");
    }
    countAllocations(state, before);
    handler->stop();
}

void BM_Handler_Udp(benchmark::State& state) {
    runHandler(state, kHugeLimit, 17);
}
BENCHMARK(BM_Handler_Udp);

// A TCP flow with its retry queue, empty: the pass path looks at it first.
void BM_Handler_Tcp(benchmark::State& state) {
    runHandler(state, kHugeLimit, 6);
}
BENCHMARK(BM_Handler_Tcp);

void BM_Handler_GameWithoutLimits(benchmark::State& state) {
    runHandler(state, 0, 6);
}
BENCHMARK(BM_Handler_GameWithoutLimits);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per limitUpload and ratio to the bare bucket (lower is better):\n");
        for (const char* ours : {"BM_Handler_Udp", "BM_Handler_Tcp", "BM_Handler_GameWithoutLimits"})
            reporter.ratio(ours, "BM_Baseline_BucketTryConsume");
    });
}
