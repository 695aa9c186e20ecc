// The stack's host check of device packets (the classifier of the modes that
// read every packet) on a game whose dispatcher holds 300 rules, over a mix
// of UDP, TCP and ICMP flows, against the bare dispatch of the same flows
// with their contexts built beforehand as the baseline. The difference is
// what the check adds: parsing the packet, its endpoints, the payload copy,
// the learned-name look-up and the routing context.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocationCounter.h"
#include "bench/support/ratioReporter.h"
#include "bench/support/ruleDocument.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/lwip/lwipTestStack.h"

namespace {

using namespace hxtest::lwip;

// Rule count for the dispatcher, also printed in the summary line.
constexpr int kRules = 300;

// Three outbounds plus kRules rules, all pointing to "direct". The closing "]}}}" ends the rules
// array, "routing", "dispatcher" and the root object.
std::string divertText() {
    std::string text = R"({"defaultRoutingHandler":"tunnel","defaultDnsHandler":"tunnel",
        "defaultDomainHandler":"tunnel","dispatcher":{"outbounds":[{"tag":"direct","handler":"local"},
        {"tag":"proxy","handler":"tunnel"},{"tag":"drop","handler":"block"}],"routing":{"rules":[)";
    text += hxbench::ruleList(kRules, "direct");
    return text + "]}}}";
}

// `packet` feeds the host check, while `routing` and `destination` are prepared once so the
// baseline pays only for dispatch.
struct Flow {
    Bytes packet;
    std::shared_ptr<dispatcher::RoutingContext> routing;
    std::shared_ptr<hxproxy::EndPointAdapter> destination;
    bool tcp = false;
};

std::shared_ptr<hxproxy::EndPointAdapter> endpoint(const char* address, uint16_t port, uint8_t protocol) {
    return std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(address), port,
                                                      protocol, "tunnel", false, false);
}

// The destination is marked as a game endpoint, and only TCP flows get an ignoreMask; the same
// destination object is shared by the flow and its routing context.
Flow makeFlow(Bytes packet, const char* src, uint16_t sport, const char* dst, uint16_t dport,
              uint8_t protocol) {
    Flow flow;
    flow.packet = std::move(packet);
    flow.tcp = protocol == kTcp;
    flow.destination = endpoint(dst, dport, protocol);
    flow.destination->m_isGame = true;
    flow.routing = dispatcher::CreateRoutingContext(endpoint(src, sport, protocol), flow.destination, {}, "");
    if (flow.tcp) flow.routing->ignoreMask = 0x20;
    return flow;
}

struct Game {
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<hxproxy::LwipManager> manager;
    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher;
    std::vector<Flow> flows;
};

// Built on first use and never deleted, so both benchmarks share one manager and dispatcher for
// the whole process; the log level is raised to ERROR first.
Game& game() {
    static Game* built = [] {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
        auto* g = new Game;
        // TCP stays in lwIP: no tun device, so no redirect listener.
        hxtest::StartDocument document;
        document.gameConfig = R"({"enableLwip": true})";
        // Aborts because without a parsed configuration neither benchmark measures anything.
        if (!hxproxy::ConfigManagerAgg::instance()->parse(document.text())) std::abort();
        g->manager = std::make_shared<hxproxy::LwipManager>(g->io);
        g->manager->initial(hxtest::StartDocument().gameId);
        rapidjson::Document divert;
        divert.Parse(divertText().c_str());
        // The same dispatcher is given to the manager, so checkDataHost and the bare dispatch
        // route through the same 300 rules.
        g->dispatcher = std::make_shared<dispatcher::DefaultDispatcher>(divert, "", "", false, "hk");
        g->manager->setDispatcher(g->dispatcher);
        // Four flows cycled in order: UDP to two destinations, a TCP ACK and an ICMP echo; the
        // ICMP flow uses port 0 on both ends.
        const std::string payload(200, 'g');
        g->flows.push_back(makeFlow(udp("10.10.10.2", 50001, "10.7.1.2", 3074, payload), "10.10.10.2", 50001,
                                    "10.7.1.2", 3074, kUdp));
        g->flows.push_back(makeFlow(udp("10.10.10.2", 40000, "203.0.113.9", 30297, payload), "10.10.10.2",
                                    40000, "203.0.113.9", 30297, kUdp));
        g->flows.push_back(makeFlow(tcp("10.10.10.2", 40001, "198.51.100.7", 443, kAck, 1, 1), "10.10.10.2",
                                    40001, "198.51.100.7", 443, kTcp));
        g->flows.push_back(
            makeFlow(echo("10.10.10.2", "198.51.100.8", 7), "10.10.10.2", 0, "198.51.100.8", 0, kIcmp));
        return g;
    }();
    return *built;
}

// Round-robin over the four flows; the allocation counter's value before the loop lets
// countAllocations report what the checks allocated.
void BM_HostCheck(benchmark::State& state) {
    Game& g = game();
    const uint64_t before = hxbench::allocationCount();
    size_t i = 0;
    for (auto _ : state) {
        Flow& flow = g.flows[i++ % g.flows.size()];
        benchmark::DoNotOptimize(
            g.manager->checkDataHost(flow.packet.data(), static_cast<uint32_t>(flow.packet.size())));
    }
    state.SetItemsProcessed(state.iterations());
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_HostCheck);

void BM_Baseline_BareDispatch(benchmark::State& state) {
    Game& g = game();
    // One outbound context is reused, so `nextStep` is reset each iteration and every dispatch
    // starts from the first step.
    auto outbound = std::make_shared<dispatcher::OutboundContext>();
    const uint64_t before = hxbench::allocationCount();
    size_t i = 0;
    for (auto _ : state) {
        Flow& flow = g.flows[i++ % g.flows.size()];
        outbound->nextStep = 0;
        outbound->endpoint = flow.destination;
        // TCP flows use DispatchNoLocal and the others use Dispatch.
        if (flow.tcp) {
            g.dispatcher->DispatchNoLocal(flow.routing, outbound);
        } else {
            g.dispatcher->Dispatch(flow.routing, outbound);
        }
        benchmark::DoNotOptimize(outbound->nextStep);
    }
    state.SetItemsProcessed(state.iterations());
    hxbench::countAllocations(state, before);
}
BENCHMARK(BM_Baseline_BareDispatch);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf(
            "\nns per packet on a %d-rule game and ratio to the bare dispatch (lower is better);"
            " packets/s is 1e9 / ns:\n",
            kRules);
        reporter.ratio("BM_HostCheck", "BM_Baseline_BareDispatch");
    });
}
