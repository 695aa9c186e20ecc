// Console reporter that remembers each benchmark's time per iteration (and its
// "allocs" counter, when set) so a program can print its ratios to a baseline
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hxbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            m_ns[run.benchmark_name()] = run.GetAdjustedRealTime();
            auto allocs = run.counters.find("allocs");
            if (allocs != run.counters.end()) m_allocs[run.benchmark_name()] = allocs->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // One line each for `ours` and `baseline` and their ratio; nothing when
    // either did not run.
    void ratio(const std::string& ours, const std::string& baseline) const {
        auto a = m_ns.find(ours);
        auto b = m_ns.find(baseline);
        if (a == m_ns.end() || b == m_ns.end() || b->second <= 0) return;
        std::printf("  %-62s %9.1f ns%s\n  %-62s %9.1f ns%s   ratio %.2f\n", a->first.c_str(), a->second,
                    allocsText(ours).c_str(), b->first.c_str(), b->second, allocsText(baseline).c_str(),
                    a->second / b->second);
    }

    // The time of one benchmark alone; nothing when it did not run.
    void time(const std::string& name) const {
        auto it = m_ns.find(name);
        if (it != m_ns.end())
            std::printf("  %-62s %9.1f ns%s\n", it->first.c_str(), it->second, allocsText(name).c_str());
    }

private:
    std::string allocsText(const std::string& name) const {
        auto it = m_allocs.find(name);
        if (it == m_allocs.end()) return {};
        char text[32];
        std::snprintf(text, sizeof text, " %6.2f allocs", it->second);
        return text;
    }

    std::map<std::string, double> m_ns;
    std::map<std::string, double> m_allocs;
};

// Runs every benchmark named on the command line through `reporter`, then
// calls `printRatios(reporter)`.
template <typename PrintRatios>
int runWithRatios(int argc, char** argv, PrintRatios printRatios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace hxbench
