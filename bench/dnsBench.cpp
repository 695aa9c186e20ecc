// DNS codec and five-tuple lookups: ns per message / per lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/divert/dnsParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A response for www.example.com: one CNAME, then answers A/AAAA records,
// every record name compressed against the question or the CNAME.
Bytes makeResponse(int answers) {
    Bytes b = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(answers + 1), 0, 0, 0, 0};
    for (const char* label : {"www", "example", "com"}) {
        b.push_back(static_cast<uint8_t>(strlen(label)));
        b.insert(b.end(), label, label + strlen(label));
    }
    b.push_back(0);
    b.insert(b.end(), {0, 1, 0, 1});
    // CNAME www.example.com -> edge.example.com
    b.insert(b.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'e', 'd', 'g', 'e', 0xC0, 0x10});
    const uint16_t cnameTarget = 12 + 17 + 4 + 12;
    for (int i = 0; i < answers; ++i) {
        bool v6 = i % 3 == 2;
        b.insert(b.end(), {static_cast<uint8_t>(0xC0 | (cnameTarget >> 8)), static_cast<uint8_t>(cnameTarget & 0xff),
                           0, static_cast<uint8_t>(v6 ? 28 : 1), 0, 1, 0, 0, 0, 60, 0,
                           static_cast<uint8_t>(v6 ? 16 : 4)});
        for (int k = 0; k < (v6 ? 16 : 4); ++k) b.push_back(static_cast<uint8_t>(i + k + 1));
    }
    return b;
}

void BM_CheckAndParse(benchmark::State& state) {
    Bytes msg = makeResponse(static_cast<int>(state.range(0)));
    hxproxy::DnsParser parser;
    for (auto _ : state) {
        bool ok = hxproxy::DnsParser::checkHeader(msg.data(), msg.size());
        auto info = parser.parse(msg.data(), msg.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(info);
    }
    state.counters["answers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckAndParse)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BM_ReplaceAnswers(benchmark::State& state) {
    Bytes msg = makeResponse(static_cast<int>(state.range(0)));
    hxproxy::DnsParser parser;
    const std::pair<std::string, std::string> ips{"10.0.0.1", "2001:db8::1"};
    for (auto _ : state) {
        auto written = parser.replaceAnswers(msg.data(), msg.size(), ips);
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_ReplaceAnswers)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
