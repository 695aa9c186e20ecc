// Route manager lookups: a remembered address (one exact search under one
// lock) and a first lookup that walks 1000 prefixes of mixed lengths, against
// one std::unordered_map find of the same key as the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/ratioReporter.h"
#include "engine/divert/routeManager.h"

namespace {

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

// 1000 prefixes: /16, /20 and /24 networks under 10.0.0.0/8.
void addPrefixes(hxproxy::RouteManager& routes) {
    for (uint32_t i = 0; i < 1000; ++i) {
        // The length cycles by i % 3: i = 1 gives 20 and i = 2 gives 24.
        const unsigned length = i % 3 == 0 ? 16 : i % 3 == 1 ? 20 : 24;
        // Each step of i adds 4096 (i << 12). The last network, for i = 999, is 0x0A3E7000, which
        // is 10.62.112.0.
        const uint32_t network = 0x0A000000u + (i << 12);
        routes.addRoute(dotted(network) + "/" + std::to_string(length), "area" + std::to_string(i % 7));
    }
}

void BM_RouteManager_Remembered(benchmark::State& state) {
    hxproxy::RouteManager routes;
    routes.setDefaultAction("tunnel");
    addPrefixes(routes);
    const std::string address = "10.1.2.3";
    // One lookup before the loop, so the timed loop measures only the remembered path.
    routes.lookUpIpRoute(address);
    for (auto _ : state) benchmark::DoNotOptimize(routes.lookUpIpRoute(address));
}
BENCHMARK(BM_RouteManager_Remembered);

void BM_RouteManager_FirstLookup1000Prefixes(benchmark::State& state) {
    hxproxy::RouteManager routes;
    routes.setDefaultAction("tunnel");
    addPrefixes(routes);
    // Each address is new: the cycle is longer than the remembered table.
    std::vector<std::string> addresses;
    for (uint32_t i = 0; i < (1u << 18); ++i) addresses.push_back(dotted(0x0A000000u + i * 61));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(routes.lookUpIpRoute(addresses[next]));
        if (++next == addresses.size()) next = 0;
    }
}
BENCHMARK(BM_RouteManager_FirstLookup1000Prefixes);

void BM_Baseline_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<uint32_t, std::string> table;
    // Keys are spaced 7 apart, so key + 700 is the entry for i = 100 and each find hits.
    for (uint32_t i = 0; i < 1000; ++i) table.emplace(0x0A000000u + i * 7, "local");
    const uint32_t key = 0x0A000000u + 700;
    for (auto _ : state) {
        auto it = table.find(key);
        // A std::string answer is built on every iteration, empty on a miss.
        std::string answer = it != table.end() ? it->second : std::string();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_Baseline_UnorderedMapFind);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per lookup and ratio to one unordered_map find (lower is better):\n");
        for (const char* ours : {"BM_RouteManager_Remembered", "BM_RouteManager_FirstLookup1000Prefixes"})
            reporter.ratio(ours, "BM_Baseline_UnorderedMapFind");
    });
}
