// The Hearthstone checks of one 1400-byte downstream buffer (start rule, game
// rule, close rule), compared in place, against rendering the buffer once as
// hexadecimal text and searching the three rules in it. Rules that do not
// occur are the common case: the whole buffer is scanned each time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/common/packetText.h"

namespace {

constexpr size_t kPayload = 1400;
const char* const kRules[] = {"170303", "0b0002a1", "cc0303ff"};

hxproxy::BufferPtr payload() {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(kPayload);
    uint32_t state = 12345;
    for (size_t i = 0; i < kPayload; ++i) {
        state = state * 1103515245u + 12345u;
        uint8_t byte = static_cast<uint8_t>(state >> 16);
        // Keep the rules' bytes from occurring by chance.
        if (byte == 0x17 || byte == 0x0b || byte == 0xcc) byte = 0x42;
        buffer->write(&byte, 1);
    }
    return buffer;
}

void BM_HearthStone_ThreeChecksInPlace(benchmark::State& state) {
    const hxproxy::BufferPtr buffer = payload();
    for (auto _ : state) {
        bool any = false;
        for (const char* rule : kRules) any |= hxproxy::hexDigitsFound(buffer, rule);
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_HearthStone_ThreeChecksInPlace);

void BM_Baseline_OneRenderingThreeFinds(benchmark::State& state) {
    const hxproxy::BufferPtr buffer = payload();
    for (auto _ : state) {
        const std::string text = hxproxy::hexText(buffer);
        bool any = false;
        for (const char* rule : kRules) any |= text.find(rule) != std::string::npos;
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_Baseline_OneRenderingThreeFinds);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per 1400-byte buffer and ratio to the baseline (lower is better):\n");
        reporter.ratio("BM_HearthStone_ThreeChecksInPlace", "BM_Baseline_OneRenderingThreeFinds");
    });
}
