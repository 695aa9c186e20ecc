// Per-game registry lookups sit on the packet and session paths. Compares the
// registry's guarded lookup with a bare map lookup and shared-pointer copy.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_agg.h"
#include "tests/support/startDocument.h"

namespace {

hxproxy::ConfigManagerAgg& registry() {
    static hxproxy::ConfigManagerAgg* instance = [] {
        auto* r = new hxproxy::ConfigManagerAgg();
        for (uint32_t id : {7u, 12u, 30u, 41u}) {
            if (!r->parseMultiProcessConfig(hxtest::startDocument(id, "ERROR"))) std::abort();
        }
        return r;
    }();
    return *instance;
}

void BM_RegistryLookup(benchmark::State& state) {
    auto& r = registry();
    for (auto _ : state) benchmark::DoNotOptimize(r.getGameSessionConfigVO(30));
}
BENCHMARK(BM_RegistryLookup);

void BM_RegistryFallbackLookup(benchmark::State& state) {
    auto& r = registry();
    for (auto _ : state) benchmark::DoNotOptimize(r.getGameSessionConfigVO(99));
}
BENCHMARK(BM_RegistryFallbackLookup);

// Baseline: the same map shape without the registry's lock.
void BM_BareMapLookup(benchmark::State& state) {
    std::map<uint32_t, std::shared_ptr<int>> games;
    for (uint32_t id : {7u, 12u, 30u, 41u}) games.emplace(id, std::make_shared<int>(static_cast<int>(id)));
    for (auto _ : state) {
        auto it = games.find(30);
        std::shared_ptr<int> copy = it == games.end() ? nullptr : it->second;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_BareMapLookup);

}  // namespace

BENCHMARK_MAIN();
