// A typical address rule (rule type, destination ports, transport, then 1000
// networks of mixed lengths) applied to a flow context: an address inside a
// network, one outside every network, and the port test alone, against one
// std::unordered_set find of the address as the baseline. The "allocs"
// counter shows that deciding allocates nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/dispatcher/router/conditionChan.h"
#include "engine/dispatcher/router/multiIPMatcher.h"
#include "engine/common/portList.h"
#include "engine/dispatcher/router/portMatcher.h"
#include "engine/dispatcher/router/ruleTypeMatcher.h"
#include "engine/dispatcher/router/stringListMatcher.h"
#include "engine/dispatcher/routingContext.h"

namespace {

using namespace dispatcher;

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

// Adds four matchers in order: rule type, destination ports, transport, then the 1000 destination
// networks. These are /16, /20 and /24 in turn, starting 4096 addresses apart.
std::shared_ptr<ConditionChan> addressRule() {
    std::vector<std::string> networks;
    for (uint32_t i = 0; i < 1000; ++i) {
        const unsigned length = i % 3 == 0 ? 16 : i % 3 == 1 ? 20 : 24;
        networks.push_back(dotted(0x0A000000u + (i << 12)) + "/" + std::to_string(length));
    }
    auto chain = std::make_shared<ConditionChan>();
    chain->Add(std::make_shared<RuleTypeMatcher>(static_cast<uint32_t>(RuleType::Ip)));
    // The list includes 3074, the destination port that flow() uses.
    chain->Add(std::make_shared<PortMatcher>(PortList("27015-27050,3074,!8080"), Direction::Destination));
    chain->Add(std::make_shared<StringListMatcher>(std::vector<std::string>{"udp"},
                                                   StringListMatcher::Kind::Transport));
    chain->Add(std::make_shared<MultiIPMatcher>(networks, Direction::Destination));
    return chain;
}

// Every context has destination port 3074 and protocol 17, the IP protocol number for UDP, which
// matches the "udp" transport test.
RoutingContext flow(const std::string& address) {
    RoutingContext context;
    context.dstAddr = address;
    context.dstPort = 3074;
    context.protocol = 17;
    return context;
}

// The first Apply runs before the allocation count is taken, so anything allocated once on first
// use is not charged to the loop.
void run(benchmark::State& state, const Condition& condition, const RoutingContext& context) {
    benchmark::DoNotOptimize(condition.Apply(context));
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(condition.Apply(context));
    hxbench::countAllocations(state, before);
}

void BM_Rule_AddressInNetwork(benchmark::State& state) {
    run(state, *addressRule(), flow("10.1.2.3"));
}
BENCHMARK(BM_Rule_AddressInNetwork);

void BM_Rule_AddressOutsideEveryNetwork(benchmark::State& state) {
    run(state, *addressRule(), flow("11.1.2.3"));
}
BENCHMARK(BM_Rule_AddressOutsideEveryNetwork);

void BM_PortMatcher_Alone(benchmark::State& state) {
    // The temporary PortMatcher bound to the const reference lives until run returns.
    run(state, PortMatcher(PortList("27015-27050,3074,!8080"), Direction::Destination), flow("10.1.2.3"));
}
BENCHMARK(BM_PortMatcher_Alone);

void BM_Baseline_UnorderedSetFind(benchmark::State& state) {
    std::unordered_set<uint32_t> addresses;
    for (uint32_t i = 0; i < 1000; ++i) addresses.insert(0x0A000000u + (i << 12));
    // 0x0A001000 is the entry for i = 1, so every find hits.
    const uint32_t key = 0x0A001000u;
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(addresses.find(key) != addresses.end());
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_Baseline_UnorderedSetFind);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per decision and ratio to one unordered_set find (lower is better):\n");
        for (const char* ours :
             {"BM_Rule_AddressInNetwork", "BM_Rule_AddressOutsideEveryNetwork", "BM_PortMatcher_Alone"})
            reporter.ratio(ours, "BM_Baseline_UnorderedSetFind");
    });
}
