// A game's two routing passes over 40 document rules and the three default
// rules, for a flow that only the default address rule takes: the deep-check
// pass (a handful of deep-check rules) and the normal pass, against the bare
// scan of the same rule chains without handler lookups as the baseline. The
// "allocs" counter shows the one route object each answer costs.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/proxy/wrapHandler.h"
#include "engine/dispatcher/router/defaultConfigParser.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRouter.h"
#include "engine/dispatcher/router/rule.h"
#include "engine/dispatcher/routingContext.h"

namespace {

using namespace dispatcher;

// Holds the handler manager and the router built from the parsed rules. One instance is shared by
// every benchmark through rules().
struct Rules {
    std::shared_ptr<OutboundManager> manager = std::make_shared<OutboundManager>();
    std::unique_ptr<RoutingRouter> router;
};

std::string ruleText(int i) {
    switch (i % 5) {
        case 0:
            return R"({"outboundTag":"dc","dport":")" + std::to_string(30000 + i) +
                   R"(","transportProtocol":"udp"})";
        case 1:
            return R"({"outboundTag":"proxy","dport":"27015-27050,3074","dip":["10.)" + std::to_string(i) +
                   R"(.0.0/16","172.16.)" + std::to_string(i) + R"(.0/24"]})";
        case 2:
            return R"({"outboundTag":"direct","domains":["domain:site)" + std::to_string(i) +
                   R"(.example","keyword:cdn)" + std::to_string(i) + R"("]})";
        case 3:
            return R"({"outboundTag":"drop","dport":")" + std::to_string(40000 + i) +
                   R"(","packetContent":"0:ffff"})";
        default:
            return R"({"outboundTag":"proxy","sport":")" + std::to_string(50000 + i) +
                   R"(","isGame":"true"})";
    }
}

const Rules& rules() {
    // A function-local static, built once on first use and initialized thread-safely under C++11.
    static const Rules built = [] {
        Rules r;
        RegisterBaseOutboundCreators();
        rapidjson::Document outbounds;
        outbounds.Parse(R"([{"tag":"direct","handler":"local"},{"tag":"proxy","handler":"tunnel"},
                            {"tag":"drop","handler":"block"}])");
        ParseOutbounds(outbounds, "", *r.manager);
        // Registers the "dc" tag that the shape-0 rules use.
        r.manager->AddHandler(std::make_shared<WrapHandler>("deepCheck", "dc", nullptr));
        std::string text = R"({"defaultRoutingHandler":"local","defaultDnsHandler":"tunnel",
                               "defaultDomainHandler":"local","routing":{"rules":[)";
        // Joins the 40 rule objects with commas, with no comma before the first.
        for (int i = 0; i < 40; ++i) text += (i ? "," : "") + ruleText(i);
        text += "]}}";
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        auto config = std::make_shared<RoutingConfig>();
        auto head = std::make_shared<RoutingConfigParser>(doc, r.manager);
        // The default parser is chained after the rule parser, so Parse runs both into the same
        // config.
        head->SetNext(std::make_shared<DefaultConfigParser>(doc, r.manager));
        head->Parse(config);
        r.router = std::make_unique<RoutingRouter>(config);
        return r;
    }();
    return built;
}

std::shared_ptr<RoutingContext> flow() {
    auto context = std::make_shared<RoutingContext>();
    context->srcAddr = "192.168.1.9";
    context->srcPort = 40001;
    context->dstAddr = "11.1.2.3";
    context->dstPort = 3074;
    context->protocol = 17;
    return context;
}

void BM_Router_BothPasses(benchmark::State& state) {
    const Rules& r = rules();
    auto context = flow();
    // Checked once before timing: the normal pass must answer "direct", the tag whose handler
    // "local" is the default routing handler. That proves the default rule decided.
    if (r.router->PickRouteByHandlerType(context, r.manager, false)->GetTag() != "direct")
        state.SkipWithError("the default rule did not decide");
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        // Both passes run per iteration, the deep-check one first, so the allocation counter
        // covers both answers.
        benchmark::DoNotOptimize(r.router->PickRouteByHandlerType(context, r.manager, true));
        benchmark::DoNotOptimize(r.router->PickRouteByHandlerType(context, r.manager, false));
    }
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_Router_BothPasses);

void BM_Router_NoLocal(benchmark::State& state) {
    const Rules& r = rules();
    auto context = flow();
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(r.router->PickRouteNoLocal(context, r.manager));
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_Router_NoLocal);

void BM_Baseline_BareConditionScan(benchmark::State& state) {
    const Rules& r = rules();
    auto context = flow();
    const uint64_t before = hxbench::allocationCount();
    for (auto _ : state) {
        const Rule* hit = nullptr;
        // Stops at the first rule whose Apply is true. Nothing is built and no handler is looked
        // up, which makes this the bare cost of walking the chains.
        for (const auto& rule : r.router->rules()) {
            if (rule->Apply(*context)) {
                hit = rule.get();
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
    }
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_Baseline_BareConditionScan);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per flow and ratio to one bare scan of the rule chains (lower is better):\n");
        for (const char* ours : {"BM_Router_BothPasses", "BM_Router_NoLocal"})
            reporter.ratio(ours, "BM_Baseline_BareConditionScan");
    });
}
