// A DNS answer through a game's packet filter (check, parse, replacement,
// learning into every table) against parsing the same answer alone.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/ratioReporter.h"
#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/dns/dnsParser.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/support/dnsMessage.h"

namespace {

// The same counts as the Arg lists below; main uses them to pair each filter result with the parse
// result for the same count.
constexpr int64_t kAnswerCounts[] = {1, 4, 16};

hxtest::DnsBytes response(const std::string& name, int64_t answers) {
    std::vector<hxtest::DnsRecord> records;
    for (int64_t i = 0; i < answers; ++i) records.push_back({1, "192.0.2." + std::to_string(i + 1)});
    return hxtest::dnsResponse(name, records);
}

// Response rules for the names, one exact replacement and 100 wildcard keys
// that cover none of the names.
std::shared_ptr<hxproxy::PacketFilter> makeFilter() {
    auto filter = std::make_shared<hxproxy::PacketFilter>(7);
    rapidjson::Document node;
    // If the node fails to parse, the quintuple route manager and server addresses are not set up,
    // and the filter is returned without them.
    node.Parse(R"({"client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main"})");
    auto accNode = std::make_shared<hxproxy::AccNodeE>();
    if (accNode->parse(node)) {
        filter->createQuintupleRouteManager(accNode);
        filter->parseServerIps(accNode);
    }
    // One exact name followed by 100 wildcard keys, *.zone0.test up to *.zone99.test; none of
    // these covers example.com.
    std::string replacements = R"({"dnsResponseReplace":[{"domain":"pinned.example.com","ip":"203.0.113.5"})";
    for (int i = 0; i < 100; ++i)
        replacements += R"(,{"domain":"*.zone)" + std::to_string(i) + R"(.test","ip":"203.0.113.6"})";
    replacements += "]}";
    rapidjson::Document doc;
    doc.Parse(replacements.c_str());
    filter->parseAnswerReplacements(doc);
    // Registers example.com under "jp", so both benchmarked names end in a listed domain.
    filter->setDnsVector("jp", {"example.com"}, false);
    return filter;
}

std::shared_ptr<hxproxy::EndPointAdapter> dnsEndpoint() {
    return std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4("10.0.0.53"), 53, 17,
                                                      "", false, false);
}

void BM_Baseline_DnsParserParse(benchmark::State& state) {
    // The name is the same as in the plain filter case, so both time parsing of an equally sized
    // message.
    hxtest::DnsBytes msg = response("www.example.com", state.range(0));
    hxproxy::DnsParser parser;
    for (auto _ : state) {
        auto info = parser.parse(msg.data(), static_cast<uint32_t>(msg.size()));
        benchmark::DoNotOptimize(info);
    }
    // Counts answer records, so the reported item rate is per record and not per message.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_DnsParserParse)->Arg(1)->Arg(4)->Arg(16);

// name: no replacement (the wildcard keys are walked), or an exact one.
void filterAnswers(benchmark::State& state, const std::string& name) {
    // A new filter for each argument, built outside the timed loop; the same message is passed
    // through it on every pass.
    auto filter = makeFilter();
    auto endpoint = dnsEndpoint();
    hxtest::DnsBytes msg = response(name, state.range(0));
    for (auto _ : state) {
        auto tag = filter->filterDnsPacket(msg.data(), static_cast<uint32_t>(msg.size()), endpoint);
        benchmark::DoNotOptimize(tag);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FilterDnsPacket_Plain(benchmark::State& state) {
    filterAnswers(state, "www.example.com");
}
BENCHMARK(BM_FilterDnsPacket_Plain)->Arg(1)->Arg(4)->Arg(16);

void BM_FilterDnsPacket_Replaced(benchmark::State& state) {
    filterAnswers(state, "pinned.example.com");
}
BENCHMARK(BM_FilterDnsPacket_Replaced)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
    return hxbench::runWithRatios(argc, argv, [](const hxbench::RatioReporter& reporter) {
        std::printf("\nns per answer message and ratio to parsing it alone (lower is better):\n");
        for (int64_t n : kAnswerCounts) {
            // For n 4 this pairs, for example, BM_FilterDnsPacket_Plain/4 with
            // BM_Baseline_DnsParserParse/4.
            const std::string arg = "/" + std::to_string(n);
            for (const char* ours : {"BM_FilterDnsPacket_Plain", "BM_FilterDnsPacket_Replaced"})
                reporter.ratio(ours + arg, "BM_Baseline_DnsParserParse" + arg);
        }
    });
}
