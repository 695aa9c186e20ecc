// The damage meter's decoder on a test-built stream (plain hit frames and
// LZ4 frames of mixed message lists, about 1 MB), whole and in 8 KiB reads,
// against a memcpy of the same bytes. Figures are MB/s of stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/ratioReporter.h"
#include "engine/common/bufferManager.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "tests/unit/engine/config/game/star_resonance/dps/dpsStream.h"

namespace {

using hxproxy::StarResonanceDpsService;
using namespace dpsstream;

// A lower bound: generation stops after the first group that passes it, so the stream is somewhat
// longer, and main prints its real size.
constexpr size_t kStreamBytes = 1u << 20;

// Built once on the first call and shared by all benchmarks, so generation is never timed; ids run
// 1001 to 1004 through n % 4 or i % 4, matching the players service() registers.
const Bytes& stream() {
    static const Bytes s = [] {
        Bytes out = cat({pattern(), pattern()});
        uint64_t n = 0;
        while (out.size() < kStreamBytes) {
            append(out, plainFrame(hit(1001 + n % 4, 9000 + n % 7, 100 + n % 1000)));
            Bytes list;
            for (int i = 0; i < 20; ++i) {
                // Every fifth message of the twenty (i = 0, 5, 10, 15) is an identity, the other
                // sixteen are hits.
                if (i % 5 == 0) {
                    append(list, message(identityA(1001 + i % 4, "Player" + std::to_string(i % 4))));
                } else {
                    append(list, message(hit(1001 + i % 4, 9000 + n % 7, 50 + i, 4 + i % 4)));
                }
            }
            append(out, compressedFrame(list));
            append(out, plainFrame(heal(1002, 10)));
            ++n;
        }
        return out;
    }();
    return s;
}

std::shared_ptr<StarResonanceDpsService> service() {
    auto s = std::make_shared<StarResonanceDpsService>();
    // Names ids 1001 to 1004 as "Player0" to "Player3", the names the identity messages carry.
    for (uint64_t id = 1001; id <= 1004; ++id) s->addPlayerInfo(id, "Player" + std::to_string(id - 1001));
    return s;
}

void BM_DpsDecoder_WholeStream(benchmark::State& state) {
    const Bytes& data = stream();
    auto meter = service();
    // Everything after the first 6 bytes goes in one call; only those bytes count as processed,
    // and the meter keeps its state across iterations.
    const hxproxy::ByteSpan frames(data.data() + 6, data.size() - 6);
    for (auto _ : state) benchmark::DoNotOptimize(meter->processTCPBuffer(frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_DpsDecoder_WholeStream);

void BM_DpsDecoder_Reads8K(benchmark::State& state) {
    const Bytes& data = stream();
    auto meter = service();
    for (auto _ : state) {
        // Fresh per iteration, so each pass starts with empty read state.
        StarResonanceDpsService::SocketInfo info;
        // The last read is shorter: a 1,050,000-byte stream would give 128 reads of 8192 and one
        // of 1,424.
        for (size_t pos = 0; pos < data.size(); pos += 8192) {
            auto read = hxproxy::newFrameBuffer();
            read->write(data.data() + pos, std::min<size_t>(8192, data.size() - pos));
            meter->consumeRead(info, std::move(read), 0);
        }
        benchmark::DoNotOptimize(info.cache);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DpsDecoder_Reads8K);

// ClobberMemory after each copy keeps the compiler from dropping repeated identical memcpy calls.
void BM_Baseline_Memcpy(benchmark::State& state) {
    const Bytes& data = stream();
    std::vector<uint8_t> copy(data.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Baseline_Memcpy);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\ntime per %zu-byte stream and ratio to a memcpy of it (lower is better):\n",
                    stream().size());
        reporter.ratio("BM_DpsDecoder_WholeStream", "BM_Baseline_Memcpy");
        reporter.ratio("BM_DpsDecoder_Reads8K", "BM_Baseline_Memcpy");
    });
}
