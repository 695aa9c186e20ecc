// Domain-matching groups over generated rule sets of 10 k, 100 k and 1 M
// domains: build time, heap bytes per rule and lookups (half hits, half
// misses), beside a std::unordered_set exact-match baseline in the same run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/geosite/acAutomatonMatcherGroup.h"
#include "engine/geosite/domainMatcherGroup.h"
#include "engine/geosite/fullMatcherGroup.h"
#include "engine/geosite/mphMatcherGroup.h"
#include "engine/geosite/substrMatcherGroup.h"

namespace {

using Router::MatcherType;

// The kinds in the order that both registerAll and Finalize walk them.
enum class Kind { Baseline, Full, Domain, Substr, ACAutomaton, Mph };

// The returned string is both the registered benchmark name and the key SummaryReporter files rows
// under and looks rows up by, so one edit here renames a case consistently everywhere; "?" is
// reachable only for a value outside the enum.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Baseline:
            return "unordered_set";
        case Kind::Full:
            return "full";
        case Kind::Domain:
            return "domain-trie";
        case Kind::Substr:
            return "substring";
        case Kind::ACAutomaton:
            return "aho-corasick";
        case Kind::Mph:
            return "mph";
    }
    return "?";
}

// Must stay a power of two because lookups wraps its index with a mask: with 1 << 14 = 16384,
// index 16383 + 1 becomes 16384 & 16383 = 0.
constexpr size_t kQueryCount = 1 << 14;

// The last valid pick is sizeof(alphabet) - 2 = 35 because the array's 37 bytes include the
// terminating NUL; the label is sized first and then every character overwritten.
std::string randomLabel(std::mt19937& rng, size_t minLength, size_t maxLength) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> length(minLength, maxLength);
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string label(length(rng), 'a');
    for (char& c : label) {
        c = alphabet[pick(rng)];
    }
    return label;
}

// One label of 5 to 12 characters plus one of the ten suffixes; when rng() % 4 is 0 (about one
// call in four) a further 2 to 6 character label is put in front, giving a name such as
// "ab.xyz123.co.uk".
std::string randomDomain(std::mt19937& rng) {
    static const char* tlds[] = {"com", "net", "org", "cn", "io", "jp", "de", "co.uk", "com.cn", "tv"};
    std::string domain = randomLabel(rng, 5, 12) + "." + tlds[rng() % 10];
    if (rng() % 4 == 0) {
        domain = randomLabel(rng, 2, 6) + "." + domain;
    }
    return domain;
}

// Both query lists are parallel and kQueryCount long: entry i of each comes from the same rule or
// the same miss.
struct Data {
    std::vector<std::string> rules;
    std::vector<std::string> exactQueries;   // hits are rules themselves
    std::vector<std::string> nestedQueries;  // hits are names below a rule
};

// Keeps only the set for the last count asked for; the generator is seeded with the count, so each
// size produces the same rules and queries on every run. Built::queries points into this cache,
// which is why builtFor drops its structure before calling here with a new count.
const Data& dataFor(size_t count) {
    static std::map<size_t, Data> cache;
    auto it = cache.find(count);
    if (it != cache.end()) {
        return it->second;
    }
    // Clearing first frees the previous size's million strings before the next set is generated.
    cache.clear();
    Data& data = cache[count];
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::unordered_set<std::string> unique;
    // Duplicates are rejected through `unique`, so the loop ends only when exactly `count`
    // distinct names exist.
    while (data.rules.size() < count) {
        std::string domain = randomDomain(rng);
        if (unique.insert(domain).second) {
            data.rules.push_back(std::move(domain));
        }
    }
    // Even indexes are drawn from the rules and odd ones are fresh names, so 8192 of the 16384
    // queries are built as hits.
    for (size_t i = 0; i < kQueryCount; ++i) {
        if (i % 2 == 0) {
            const std::string& rule = data.rules[rng() % count];
            data.exactQueries.push_back(rule);
            data.nestedQueries.push_back("www." + rule);
        } else {
            // Misses share the rules' shape so every probe does real work.
            std::string miss = randomDomain(rng);
            // Redrawing until the name is absent from `unique` guarantees the exact-match misses
            // really miss.
            while (unique.count(miss) != 0) {
                miss = randomDomain(rng);
            }
            data.exactQueries.push_back(miss);
            data.nestedQueries.push_back("www." + miss);
        }
    }
    return data;
}

// Small chunks plus the large ones malloc maps on their own.
size_t heapInUse() {
    // uordblks counts bytes handed out from the arenas and hblkhd those in separately mapped
    // blocks, so together they cover both small and large allocations.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// One built structure with its measurements. `holder` type-erases the owner so the raw pointer
// captured by `lookup` stays valid, and `queries` points into the cached Data.
struct Built {
    Kind kind = Kind::Baseline;
    size_t count = 0;
    std::function<bool(const std::string&)> lookup;
    std::shared_ptr<void> holder;
    double buildMs = 0;
    double bytesPerRule = 0;
    const std::vector<std::string>* queries = nullptr;
};

// Ids are assigned in rule order starting at 1, so the first rule gets id 1 and never 0.
template <typename Group, typename Add>
std::shared_ptr<Group> fill(const std::vector<std::string>& rules, Add add) {
    auto group = std::make_shared<Group>();
    uint32_t id = 0;
    for (const std::string& rule : rules) {
        add(*group, rule, ++id);
    }
    return group;
}

Built build(Kind kind, const Data& data) {
    Built built;
    built.kind = kind;
    built.count = data.rules.size();
    // Taken after dataFor has already run, so the rule strings themselves are not charged to the
    // structure.
    const size_t heapBefore = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    switch (kind) {
        case Kind::Baseline: {
            auto set =
                std::make_shared<std::unordered_set<std::string>>(data.rules.begin(), data.rules.end());
            built.lookup = [set = set.get()](const std::string& name) { return set->count(name) != 0; };
            built.holder = set;
            built.queries = &data.exactQueries;
            break;
        }
        case Kind::Full: {
            auto group = fill<Router::FullMatcherGroup>(
                data.rules,
                [](auto& g, const std::string& r, uint32_t id) { g.add(Router::FullMatcher(r), id); });
            built.lookup = [g = group.get()](const std::string& name) { return g->matchAny(name); };
            built.holder = group;
            built.queries = &data.exactQueries;
            break;
        }
        case Kind::Domain: {
            auto group = fill<Router::DomainMatcherGroup>(
                data.rules,
                [](auto& g, const std::string& r, uint32_t id) { g.add(Router::DomainMatcher(r), id); });
            built.lookup = [g = group.get()](const std::string& name) { return g->matchAny(name); };
            built.holder = group;
            built.queries = &data.nestedQueries;
            break;
        }
        case Kind::Substr: {
            auto group = fill<Router::SubstrMatcherGroup>(
                data.rules,
                [](auto& g, const std::string& r, uint32_t id) { g.add(Router::SubstrMatcher(r), id); });
            built.lookup = [g = group.get()](const std::string& name) { return g->matchAny(name); };
            built.holder = group;
            built.queries = &data.nestedQueries;
            break;
        }
        case Kind::ACAutomaton: {
            auto group = fill<Router::ACAutomatonMatcherGroup>(
                data.rules, [](auto& g, const std::string& r, uint32_t id) {
                    g.addDomainMatcher(Router::DomainMatcher(r), id);
                });
            // Must follow every add and precede any matchAny; it lies inside the timed region, so
            // it counts toward build_ms.
            group->build();
            built.lookup = [g = group.get()](const std::string& name) { return g->matchAny(name); };
            built.holder = group;
            built.queries = &data.nestedQueries;
            break;
        }
        case Kind::Mph: {
            auto group =
                fill<Router::MphMatcherGroup>(data.rules, [](auto& g, const std::string& r, uint32_t id) {
                    g.addDomainMatcher(Router::DomainMatcher(r), id);
                });
            group->build();
            built.lookup = [g = group.get()](const std::string& name) { return g->matchAny(name); };
            built.holder = group;
            built.queries = &data.nestedQueries;
            break;
        }
    }
    // The clock is read before malloc_trim, so trimming is not charged to the build time.
    built.buildMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Returns freed memory to the system first, so build-time temporaries do not inflate the heap
    // figure.
    malloc_trim(0);
    const size_t heapAfter = heapInUse();
    // The comparison avoids unsigned underflow when the heap shrank. For example, 1,200,000 bytes
    // of growth over 10,000 rules gives 120 bytes per rule.
    built.bytesPerRule = heapAfter > heapBefore ? double(heapAfter - heapBefore) / double(built.count) : 0;
    return built;
}

// One structure alive at a time keeps the 1 M cases within memory.
const Built& builtFor(Kind kind, size_t count) {
    // Resetting before the new build frees the old structure, so it neither shares memory with the
    // new one nor distorts the new heap measurement.
    static std::unique_ptr<Built> current;
    if (!current || current->kind != kind || current->count != count) {
        current.reset();
        const Data& data = dataFor(count);
        current = std::make_unique<Built>(build(kind, data));
    }
    return *current;
}

void lookups(benchmark::State& state, Kind kind) {
    // range(0) is the rule count given through Arg in registerAll.
    const Built& built = builtFor(kind, static_cast<size_t>(state.range(0)));
    const std::vector<std::string>& queries = *built.queries;
    size_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const bool hit = built.lookup(queries[i]);
        benchmark::DoNotOptimize(hit);
        // Counted so that hit% reports the share actually observed for each kind.
        hits += hit;
        i = (i + 1) & (kQueryCount - 1);
    }
    // kIsRate divides the iteration count by the elapsed time.
    state.counters["lookups/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit%"] = state.iterations() ? 100.0 * double(hits) / double(state.iterations()) : 0;
    state.counters["build_ms"] = built.buildMs;
    state.counters["bytes/rule"] = built.bytesPerRule;
}

struct Row {
    double ns;
    double buildMs;
    double bytesPerRule;
};

// Prints the table with the ratio to the baseline once every case has run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // On a terminal the default console layout is used; when output is redirected, counters are
    // printed as table columns.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Names look like "domain-trie/100000": the text before '/' is the kind and the number after
    // it is the rule count. A later run with the same name and count replaces the earlier row.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos || run.iterations == 0) {
                continue;
            }
            const std::string group = name.substr(0, slash);
            const long count = std::stol(name.substr(slash + 1));
            auto counter = [&run](const char* key) {
                auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : double(it->second);
            };
            // The adjusted real time is per iteration in the registered unit, nanoseconds here.
            m_rows[count][group] = Row{run.GetAdjustedRealTime(), counter("build_ms"), counter("bytes/rule")};
        }
    }

    // Runs after all cases, so every row and its baseline are known; std::map yields counts in
    // ascending order.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-10s %-14s %12s %14s %12s %12s %10s\n", "rules", "group", "build ms", "lookups/s",
                    "ns/lookup", "bytes/rule", "x baseline");
        for (const auto& [count, groups] : m_rows) {
            auto base = groups.find(kindName(Kind::Baseline));
            for (Kind kind :
                 {Kind::Baseline, Kind::Full, Kind::Domain, Kind::Substr, Kind::ACAutomaton, Kind::Mph}) {
                auto it = groups.find(kindName(kind));
                if (it == groups.end()) {
                    continue;
                }
                const Row& row = it->second;
                const double ratio =
                    base != groups.end() && base->second.ns > 0 ? row.ns / base->second.ns : 0;
                // Lookups per second is 1e9 / ns; for example, 50 ns gives 20,000,000.
                std::printf("%-10ld %-14s %12.1f %14.0f %12.1f %12.1f %10.2f\n", count, kindName(kind),
                            row.buildMs, row.ns > 0 ? 1e9 / row.ns : 0, row.ns, row.bytesPerRule, ratio);
            }
        }
        std::fflush(stdout);
    }

private:
    // Rows keyed by rule count, then by kind name.
    std::map<long, std::map<std::string, Row>> m_rows;
};

void registerAll() {
    // Registers 3 counts × 6 kinds = 18 cases in count-major order, so builtFor replaces its
    // single structure between cases.
    for (long count : {10'000L, 100'000L, 1'000'000L}) {
        for (Kind kind :
             {Kind::Baseline, Kind::Full, Kind::Domain, Kind::Substr, Kind::ACAutomaton, Kind::Mph}) {
            auto* bench = benchmark::RegisterBenchmark(kindName(kind), lookups, kind);
            bench->Arg(count)->Unit(benchmark::kNanosecond);
            // Fixed iteration counts stop the substring group from running for minutes at the two
            // larger sizes.
            if (kind == Kind::Substr && count >= 100'000) {
                // Every lookup scans all keywords; a few dozen say enough.
                bench->Iterations(count >= 1'000'000 ? 64 : 512);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    // The custom reporter passed here is what prints the summary table in Finalize.
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
