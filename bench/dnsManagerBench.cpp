// DNS rule look-ups: matchDomain of a four-label name in a 10 000-entry
// table (a hit two parents up, and a miss that walks every label to the
// default) beside one std::map find of the same name in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratioReporter.h"
#include "engine/dns/dnsManager.h"

namespace {

// Rule count; the loop in data() keeps drawing names until this many distinct ones are stored.
constexpr size_t kRules = 10000;
constexpr size_t kQueries = 1024;

// Returns a random label of 5 to 12 characters. The size is 5 + rng() % 8, so 5..12, and each
// character comes from the 36 alphabet characters, with the trailing NUL excluded.
std::string label(std::mt19937& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text(5 + rng() % 8, 'a');
    for (char& c : text) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    return text;
}

// Built once and shared by every benchmark; baseline holds exactly the names in rules.
struct Data {
    std::vector<std::string> rules;        // two labels: name.tld
    std::vector<std::string> hitQueries;   // four labels, covered by a rule
    std::vector<std::string> missQueries;  // four labels, covered by none
    std::map<std::string, std::string, std::less<>> baseline;
    hxproxy::DnsManager manager;
};

// The function-local static builds the table on first use and never frees it. The fixed seed 42
// gives the same rules and queries on every run.
Data& data() {
    static Data* d = [] {
        auto* d = new Data;
        std::mt19937 rng(42);
        static const char* tlds[] = {"com", "net", "org", "cn", "io"};
        while (d->rules.size() < kRules) {
            std::string rule = label(rng) + "." + tlds[rng() % 5];
            // emplace reports false for a name already drawn, so duplicates are skipped and rules
            // stays unique.
            if (d->baseline.emplace(rule, "local").second) d->rules.push_back(rule);
        }
        for (const auto& rule : d->rules) d->manager.addDomain(rule, "local", true);
        // The default-key rule ("tunnel") is where the miss queries end up.
        d->manager.addDomain(std::string(hxproxy::DnsManager::kDefaultKey), "tunnel", true);
        for (size_t i = 0; i < kQueries; ++i) {
            const std::string& rule = d->rules[rng() % d->rules.size()];
            // Two random labels go in front of a stored rule, for example x.y.name.com, so the
            // covering rule is two parents up.
            d->hitQueries.push_back(label(rng) + "." + label(rng) + "." + rule);
            // The tld "zz" is not in the rule tlds, so no rule covers any suffix of these names.
            d->missQueries.push_back(label(rng) + "." + label(rng) + "." + label(rng) + ".zz");
        }
        return d;
    }();
    return *d;
}

void BM_MatchDomain_Hit(benchmark::State& state) {
    Data& d = data();
    size_t i = 0;
    for (auto _ : state) {
        bool usedDefault = false;
        // i++ % kQueries cycles through all 1024 queries, and usedDefault is reset for each call.
        benchmark::DoNotOptimize(d.manager.matchDomain(d.hitQueries[i++ % kQueries], true, usedDefault));
    }
}
BENCHMARK(BM_MatchDomain_Hit);

void BM_MatchDomain_MissToDefault(benchmark::State& state) {
    Data& d = data();
    size_t i = 0;
    for (auto _ : state) {
        bool usedDefault = false;
        benchmark::DoNotOptimize(d.manager.matchDomain(d.missQueries[i++ % kQueries], true, usedDefault));
    }
}
BENCHMARK(BM_MatchDomain_MissToDefault);

void BM_Baseline_MapFind(benchmark::State& state) {
    Data& d = data();
    size_t i = 0;
    // This exact find of a four-label name misses the two-label keys; it gives the one-look-up
    // cost that the other benchmarks are compared against.
    for (auto _ : state) benchmark::DoNotOptimize(d.baseline.find(d.hitQueries[i++ % kQueries]));
}
BENCHMARK(BM_Baseline_MapFind);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per look-up, four-label name, %zu rules, ratio to one std::map find:\n", kRules);
        for (const char* name : {"BM_MatchDomain_Hit", "BM_MatchDomain_MissToDefault"})
            reporter.ratio(name, "BM_Baseline_MapFind");
    });
}
