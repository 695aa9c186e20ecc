// The rate limiter's pass path: what a flow's limitUpload costs per packet
// when the bucket has the tokens, against the bare bucket (the baseline) and
// against a game without limits. Also counts heap allocations per call, which
// must stay at 0 on this path.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "engine/ratelimit/rateLimiterHandler.h"
#include "engine/ratelimit/rateLimiterManager.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

constexpr size_t kPacket = 1400;
// Limits high enough that the bucket never runs dry during a run.
constexpr uint32_t kHugeLimit = 4000000000u;

void countAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) / state.iterations());
}

void BM_Baseline_BucketTryConsume(benchmark::State& state) {
    hxproxy::RateLimiterManager manager;
    manager.configure(kHugeLimit, kHugeLimit, 0);
    auto bucket = manager.getUpBucket();
    const uint64_t before = g_allocations.load();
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
    const uint64_t before = g_allocations.load();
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

// Collects ns per operation to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            m_ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\nns per limitUpload and ratio to the bare bucket (lower is better):\n");
        for (const char* ours : {"BM_Handler_Udp", "BM_Handler_Tcp", "BM_Handler_GameWithoutLimits"}) {
            ratio(ours, "BM_Baseline_BucketTryConsume");
        }
    }

private:
    void ratio(const std::string& ours, const std::string& baseline) const {
        auto a = m_ns.find(ours);
        auto b = m_ns.find(baseline);
        if (a == m_ns.end() || b == m_ns.end() || b->second <= 0) return;
        std::printf("  %-32s %7.1f ns   %-30s %7.1f ns   ratio %.2f\n", a->first.c_str(), a->second,
                    b->first.c_str(), b->second, a->second / b->second);
    }
    std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
