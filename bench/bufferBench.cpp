// Packet buffers: allocate + prepend a head + release, and RCPtr copies
// across threads. Each figure is ns per operation; the baselines (a buffer
// whose array is a second allocation, a vector that copies to prepend,
// std::shared_ptr) run in the same process and the ratios follow.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"

namespace {

constexpr size_t kPayload = 1400;
constexpr size_t kHead = 28;  // an IPv4 + UDP head
unsigned char g_payload[kPayload];
unsigned char g_head[kHead];

// The engine's path: one allocation (object and array), the head goes into
// the head room in place.
void BM_FrameBuffer_AllocPrependRelease(benchmark::State& state) {
    hxproxy::BufferManager* manager = hxproxy::Singleton<hxproxy::BufferManager>::instance();
    for (auto _ : state) {
        hxproxy::BufferPtr buf = manager->newFrameBuffer();
        buf->write(g_payload, kPayload);
        buf->prepend(g_head, kHead);
        benchmark::DoNotOptimize(buf->c_data());
    }
}
BENCHMARK(BM_FrameBuffer_AllocPrependRelease);

void BM_SizedBuffer_AllocPrependRelease(benchmark::State& state) {
    hxproxy::BufferManager* manager = hxproxy::Singleton<hxproxy::BufferManager>::instance();
    for (auto _ : state) {
        hxproxy::BufferPtr buf = manager->newBuffer(kPayload);
        buf->write(g_payload, kPayload);
        buf->prepend(g_head, kHead);
        benchmark::DoNotOptimize(buf->c_data());
    }
}
BENCHMARK(BM_SizedBuffer_AllocPrependRelease);

// Baseline: the same buffer with its array as a second allocation.
void BM_Baseline_TwoAllocations(benchmark::State& state) {
    const size_t capacity =
        hxproxy::Singleton<hxproxy::BufferManager>::instance()->frame()->operator[](4).adjustedCapacity();
    for (auto _ : state) {
        hxproxy::BufferPtr buf(new hxproxy::BufferAllocated(capacity, 0));
        buf->init_headroom(512);
        buf->write(g_payload, kPayload);
        buf->prepend(g_head, kHead);
        benchmark::DoNotOptimize(buf->c_data());
    }
}
BENCHMARK(BM_Baseline_TwoAllocations);

// Baseline: a vector without head room, the head inserted by moving the payload.
void BM_Baseline_VectorInsertFront(benchmark::State& state) {
    for (auto _ : state) {
        auto v = std::make_shared<std::vector<unsigned char>>();
        v->reserve(kPayload + kHead);
        v->insert(v->end(), g_payload, g_payload + kPayload);
        v->insert(v->begin(), g_head, g_head + kHead);
        benchmark::DoNotOptimize(v->data());
    }
}
BENCHMARK(BM_Baseline_VectorInsertFront);

hxproxy::BufferPtr g_shared;
std::shared_ptr<hxproxy::BufferAllocated> g_sharedStd;

// Every thread copies and drops the same buffer's pointer: the count's
// cache line moves between cores.
void BM_RCPtr_CopyAcrossThreads(benchmark::State& state) {
    if (state.thread_index() == 0) g_shared = hxproxy::newFrameBuffer();
    for (auto _ : state) {
        hxproxy::BufferPtr copy = g_shared;
        benchmark::DoNotOptimize(copy.get());
    }
    if (state.thread_index() == 0) g_shared.reset();
}
BENCHMARK(BM_RCPtr_CopyAcrossThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_Baseline_SharedPtr_CopyAcrossThreads(benchmark::State& state) {
    if (state.thread_index() == 0) g_sharedStd = std::make_shared<hxproxy::BufferAllocated>(8720, 0);
    for (auto _ : state) {
        std::shared_ptr<hxproxy::BufferAllocated> copy = g_sharedStd;
        benchmark::DoNotOptimize(copy.get());
    }
    if (state.thread_index() == 0) g_sharedStd.reset();
}
BENCHMARK(BM_Baseline_SharedPtr_CopyAcrossThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Hands one buffer per operation from a producer thread to a consumer that
// releases it (allocation on one thread, release on another).
void BM_RCPtr_HandOverAndRelease(benchmark::State& state) {
    static std::atomic<hxproxy::BufferAllocated*> slot{nullptr};
    if (state.thread_index() == 0) {
        for (auto _ : state) {
            hxproxy::BufferPtr buf = hxproxy::newFrameBuffer();
            hxproxy::BufferAllocated* raw = buf.release();
            hxproxy::BufferAllocated* expected = nullptr;
            while (!slot.compare_exchange_weak(expected, raw, std::memory_order_release)) expected = nullptr;
        }
    } else {
        for (auto _ : state) {
            hxproxy::BufferAllocated* raw = nullptr;
            while (!(raw = slot.exchange(nullptr, std::memory_order_acquire))) {
            }
            hxproxy::BufferPtr adopt(raw);  // count 2 now
            raw->rc_dec_();                 // drop the producer's reference
        }
    }
    if (state.thread_index() == 0) {
        // Release whatever the consumer did not take.
        if (auto* left = slot.exchange(nullptr)) {
            hxproxy::BufferPtr adopt(left);
            left->rc_dec_();
        }
    }
}
BENCHMARK(BM_RCPtr_HandOverAndRelease)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::memset(g_payload, 0x5a, sizeof(g_payload));
    std::memset(g_head, 0x45, sizeof(g_head));
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per operation and ratio to the baseline (lower is better):\n");
        reporter.ratio("BM_FrameBuffer_AllocPrependRelease", "BM_Baseline_TwoAllocations");
        reporter.ratio("BM_FrameBuffer_AllocPrependRelease", "BM_Baseline_VectorInsertFront");
        reporter.ratio("BM_SizedBuffer_AllocPrependRelease", "BM_Baseline_VectorInsertFront");
        for (const char* threads : {"1", "2", "4"}) {
            reporter.ratio(
                std::string("BM_RCPtr_CopyAcrossThreads/real_time/threads:") + threads,
                std::string("BM_Baseline_SharedPtr_CopyAcrossThreads/real_time/threads:") + threads);
        }
        reporter.time("BM_RCPtr_HandOverAndRelease/real_time/threads:2");
    });
}
