// Counts the program's heap allocations (global operator new is replaced by a
// counting one when a benchmark links this library), so a benchmark can show
// whether a path allocates per packet.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace hxbench {

uint64_t allocationCount();

// Sets the "allocs" counter to the allocations per iteration since `before`.
inline void countAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before) /
                                                  static_cast<double>(state.iterations()));
}

}  // namespace hxbench
