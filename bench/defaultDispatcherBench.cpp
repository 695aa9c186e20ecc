// Flows per second through a game dispatcher's Dispatch (both passes and the
// tag adjustments) with a 300-rule document, for a flow that only the default
// address rule takes, against a dispatcher holding only the default rules as
// the baseline. The "allocs" counter shows what each flow costs the heap.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "bench/support/ruleDocument.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"

namespace {

using namespace dispatcher;

// A JSON fragment without braces; dispatcherWith splices it into the top-level object next to
// "dispatcher".
const char* kDefaults = R"("defaultRoutingHandler":"tunnel","defaultDnsHandler":"local",
                           "defaultDomainHandler":"local")";
// The "dc" outbound carries its own nested routing and outbounds. The generated rules are produced
// with that tag passed to ruleList.
const char* kOutbounds =
    R"("outbounds":[{"tag":"direct","handler":"local"},{"tag":"proxy","handler":"tunnel"},
    {"tag":"drop","handler":"block"},{"tag":"dc","handler":"deepCheck","setting":{
      "routing":{"rules":[{"outboundTag":"pass","packetContent":"0:ff"}]},
      "outbounds":[{"tag":"pass","handler":"pass"}]}}])";

// Builds the document as {defaults,"dispatcher":{outbounds[,"routing":{"rules":[...]}]}}. With
// rules 0 the routing section is left out, so only the default rules remain; with 300 the list
// comes from ruleList.
std::shared_ptr<DefaultDispatcher> dispatcherWith(int rules) {
    std::string text = std::string("{") + kDefaults + R"(,"dispatcher":{)" + kOutbounds;
    if (rules > 0) {
        text += R"(,"routing":{"rules":[)";
        text += hxbench::ruleList(rules, "dc");
        text += "]}";
    }
    text += "}}";
    rapidjson::Document divert;
    divert.Parse(text.c_str());
    return std::make_shared<DefaultDispatcher>(divert, "", "", false, "hk");
}

void dispatchFlows(benchmark::State& state, DefaultDispatcher& d) {
    auto destination = std::make_shared<hxproxy::EndPointAdapter>(
        boost::asio::ip::make_address_v4("11.1.2.3"), 3074, 17, "tunnel", false, false);
    auto source = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4("192.168.1.9"),
                                                             40001, 17, "tunnel", false, false);
    auto routing = CreateRoutingContext(source, destination, nullptr, "");
    auto outbound = std::make_shared<OutboundContext>();
    outbound->endpoint = destination;
    // Untimed warm-up dispatch, which also checks the outcome. The flow must be forwarded, and the
    // destination's endpoint type must become "hk", the last argument given to the dispatcher;
    // otherwise the benchmark is skipped with an error.
    d.Dispatch(routing, outbound);
    if (outbound->nextStep != OutboundContext::kForward || destination->getEndPointType() != "hk")
        state.SkipWithError("the default rule did not decide");
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        // Reset each pass so every Dispatch decides anew, not on top of the previous result.
        outbound->nextStep = 0;
        d.Dispatch(routing, outbound);
        benchmark::DoNotOptimize(outbound->nextStep);
    }
    // Reports heap allocations made since the count taken before the loop, covering only the timed
    // passes.
    hxbench::countAllocations(state, before);
    // kIsRate divides the iteration count by the elapsed time, giving flows per second.
    state.counters["flows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Dispatch_300Rules(benchmark::State& state) {
    // Built once per process, outside the timed loop, and reused by every repetition.
    static const auto d = dispatcherWith(300);
    dispatchFlows(state, *d);
}
BENCHMARK(BM_Dispatch_300Rules);

void BM_Baseline_DefaultRulesOnly(benchmark::State& state) {
    static const auto d = dispatcherWith(0);
    dispatchFlows(state, *d);
}
BENCHMARK(BM_Baseline_DefaultRulesOnly);

}  // namespace

// runWithRatios runs the benchmarks first, then the callback prints the 300-rule time against the
// default-only time.
int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf(
            "\nns per flow through Dispatch and ratio to the default rules alone (lower is better):\n");
        reporter.ratio("BM_Dispatch_300Rules", "BM_Baseline_DefaultRulesOnly");
    });
}
