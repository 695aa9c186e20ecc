// DNS codec and five-tuple lookups: ns per message / per lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <memory>

#include "engine/dns/dnsParser.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/flow/endPointAdapter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A response for www.example.com: one CNAME, then answers A/AAAA records,
// every record name compressed against the question or the CNAME.
Bytes makeResponse(int answers) {
    // The answer count is answers + 1 to include the CNAME; the uint8_t cast keeps this exact only
    // up to 254, and the arguments used stop at 8.
    Bytes b = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(answers + 1), 0, 0, 0, 0};
    // The question name is written as length-prefixed labels, 3 "www", 7 "example", 3 "com", then
    // 0: 17 bytes from offset 12.
    for (const char* label : {"www", "example", "com"}) {
        b.push_back(static_cast<uint8_t>(strlen(label)));
        b.insert(b.end(), label, label + strlen(label));
    }
    b.push_back(0);
    b.insert(b.end(), {0, 1, 0, 1});
    // CNAME www.example.com -> edge.example.com
    b.insert(b.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 4, 'e', 'd', 'g', 'e', 0xC0, 0x10});
    // Offset of "edge" in the CNAME data: header 12, question name 17, question type and class 4,
    // then the CNAME's fixed fields 12 (pointer, type, class, TTL, length), giving 45.
    const uint16_t cnameTarget = 12 + 17 + 4 + 12;
    for (int i = 0; i < answers; ++i) {
        // With answers 4, index 2 becomes a 16-byte record of type 28 and indexes 0, 1 and 3
        // become 4-byte records of type 1.
        bool v6 = i % 3 == 2;
        // The pointer's first byte is 0xC0 with the offset's high bits, here 0xC0 | 0, and the
        // second byte is 45.
        b.insert(b.end(), {static_cast<uint8_t>(0xC0 | (cnameTarget >> 8)),
                           static_cast<uint8_t>(cnameTarget & 0xff), 0, static_cast<uint8_t>(v6 ? 28 : 1), 0,
                           1, 0, 0, 0, 60, 0, static_cast<uint8_t>(v6 ? 16 : 4)});
        // Data bytes vary with the index, for example index 1 gives 2, 3, 4, 5, so no two records
        // are identical.
        for (int k = 0; k < (v6 ? 16 : 4); ++k) b.push_back(static_cast<uint8_t>(i + k + 1));
    }
    return b;
}

void BM_CheckAndParse(benchmark::State& state) {
    Bytes msg = makeResponse(static_cast<int>(state.range(0)));
    hxproxy::DnsParser parser;
    for (auto _ : state) {
        // Each pass does both the header check and the full parse of the same message.
        bool ok = hxproxy::DnsParser::checkHeader(msg.data(), msg.size());
        auto info = parser.parse(msg.data(), msg.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(info);
    }
    // Shows the answer count next to each result, so times can be compared per record.
    state.counters["answers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckAndParse)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BM_ReplaceAnswers(benchmark::State& state) {
    Bytes msg = makeResponse(static_cast<int>(state.range(0)));
    hxproxy::DnsParser parser;
    // One IPv4 and one IPv6 address, so both the A and the AAAA records of the response have a
    // replacement.
    const std::pair<std::string, std::string> ips{"10.0.0.1", "2001:db8::1"};
    for (auto _ : state) {
        auto written = parser.replaceAnswers(msg.data(), msg.size(), ips);
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_ReplaceAnswers)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

std::unique_ptr<hxproxy::QuintupleRouteManager> makeTable(int rules) {
    auto table = std::make_unique<hxproxy::QuintupleRouteManager>(0);
    for (int i = 0; i < rules; ++i) {
        hxproxy::QuintupleRoute r;
        r.destIp = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        r.destPort = static_cast<uint16_t>(3000 + i);
        r.protocol = 17;
        r.exclusiveAction = 1;
        r.outTag = "tunnel";
        // The priority is computed before the route is added, for each route.
        r.computePriority();
        table->addRoute(r);
    }
    return table;
}

std::shared_ptr<hxproxy::EndPointAdapter> udpEndpoint(const char* ip, uint16_t port) {
    // Protocol 17 is UDP, matching the protocol the table's rules carry.
    return std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(ip), port, 17, "",
                                                      false, false);
}

// Repeated flow: answered from the flow cache.
void BM_FiveTupleCached(benchmark::State& state) {
    auto table = makeTable(static_cast<int>(state.range(0)));
    auto src = udpEndpoint("10.0.0.2", 5000);
    auto dst = udpEndpoint("198.51.0.1", 3000);
    for (auto _ : state) benchmark::DoNotOptimize(table->lookUpRoute(src, dst));
}
BENCHMARK(BM_FiveTupleCached)->Arg(100)->Arg(1000);

// A flow no rule matches walks every rule each time (misses are not cached).
void BM_FiveTupleUncachedMiss(benchmark::State& state) {
    auto table = makeTable(static_cast<int>(state.range(0)));
    auto src = udpEndpoint("10.0.0.2", 5000);
    auto dst = udpEndpoint("203.0.113.1", 80);
    for (auto _ : state) benchmark::DoNotOptimize(table->lookUpRoute(src, dst));
}
BENCHMARK(BM_FiveTupleUncachedMiss)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
