// The two KCP engines over an in-process simulated link in virtual time:
// messages of 100, 300 and 1300 bytes, 0 to 20 % loss each way, 10/50/150 ms
// round trip with jitter of a tenth of it. The extended engine (one stream,
// duplicate sending off, and on under its adaptation) runs against the plain
// engine with the same windows and timers (one copy, and a fixed two copies)
// in the same run. Per row: goodput, message latency p50/p99 (virtual ms from
// the send call to the receive), wire bytes per payload byte (both
// directions), and real ns per input and per flush (an update every interval).
// The "vs plain" column is the extended goodput over the plain one-copy
// goodput of the same scenario.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kcpSimLink.h"

namespace {

using hxtest::SimEngine;

struct Row {
    double goodputKBs = 0;
    uint32_t p50 = 0, p99 = 0;
    double wirePerPayload = 0;
    double nsInput = 0, nsUpdate = 0;
    uint32_t delivered = 0, messages = 0;
    bool intact = true;
};

uint32_t percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

Row run(SimEngine e, std::size_t size, double loss, uint32_t rtt, uint64_t seed) {
    hxproxy::ManualKcpClock clock(10000);
    hxtest::SimLink link(hxtest::SimLinkConfig{loss, rtt, rtt / 10, seed});
    auto a = hxtest::makeSimEndpoint(e, link, 0, clock, 4242);
    auto b = hxtest::makeSimEndpoint(e, link, 1, clock, 4242);
    hxtest::TransferPlan plan;
    plan.messages = 5000;
    plan.size = size;
    plan.sendEveryMs = 2;  // 500 messages/s offered, below a 128 window over 150 ms
    plan.backlog = 256;
    plan.maxMs = 120000;
    plan.updateEveryMs = 10;  // the interval: every update is a flush
    const hxtest::TransferResult r = hxtest::runTransfer(*a, *b, link, clock, plan);

    Row row;
    row.messages = plan.messages;
    row.delivered = r.delivered;
    row.intact = r.inOrderIntact;
    row.goodputKBs =
        r.elapsedMs ? static_cast<double>(r.payloadBytes) / static_cast<double>(r.elapsedMs) : 0.0;
    row.p50 = percentile(r.latencies, 0.50);
    row.p99 = percentile(r.latencies, 0.99);
    row.wirePerPayload =
        r.payloadBytes ? static_cast<double>(r.wireBytes) / static_cast<double>(r.payloadBytes) : 0.0;
    const hxtest::EngineCost& ca = a->cost();
    const hxtest::EngineCost& cb = b->cost();
    const uint64_t inputs = ca.inputCalls + cb.inputCalls;
    const uint64_t updates = ca.updateCalls + cb.updateCalls;
    row.nsInput = inputs ? static_cast<double>(ca.inputNs + cb.inputNs) / static_cast<double>(inputs) : 0.0;
    row.nsUpdate =
        updates ? static_cast<double>(ca.updateNs + cb.updateNs) / static_cast<double>(updates) : 0.0;
    return row;
}

}  // namespace

int main() {
    const std::size_t sizes[] = {100, 300, 1300};
    const double losses[] = {0.0, 0.01, 0.05, 0.10, 0.20};
    const uint32_t rtts[] = {10, 50, 150};
    const SimEngine engines[] = {SimEngine::ExtendedDupOff, SimEngine::ExtendedAdaptive, SimEngine::Plain,
                                 SimEngine::PlainDup2};

    const auto t0 = std::chrono::steady_clock::now();
    std::printf(
        "KCP engines over a simulated link: 5000 messages per row, 500 messages/s offered, windows 128/128,\n"
        "nodelay 1, interval 10 ms, fast resend 2, no congestion window; virtual time, seeded loss.\n\n");
    std::printf("%5s %5s %4s  %-16s %10s %8s %7s %7s %9s %9s %9s %s\n", "size", "loss", "rtt", "engine",
                "KB/s", "vs plain", "p50 ms", "p99 ms", "wire/pay", "ns/input", "ns/flush", "delivered");
    bool allIntact = true;
    uint64_t seed = 1;
    for (std::size_t size : sizes) {
        for (double loss : losses) {
            for (uint32_t rtt : rtts) {
                ++seed;
                Row rows[4];
                for (int i = 0; i < 4; ++i) rows[i] = run(engines[i], size, loss, rtt, seed);
                const double plain = rows[2].goodputKBs;
                for (int i = 0; i < 4; ++i) {
                    const Row& r = rows[i];
                    allIntact &= r.intact && r.delivered == r.messages;
                    char ratio[16] = "";
                    if (i < 2 && plain > 0) std::snprintf(ratio, sizeof(ratio), "%.2f", r.goodputKBs / plain);
                    std::printf("%5zu %4.0f%% %4u  %-16s %10.1f %8s %7u %7u %9.2f %9.0f %9.0f %u/%u%s\n",
                                size, loss * 100, rtt, hxtest::simEngineName(engines[i]), r.goodputKBs, ratio,
                                r.p50, r.p99, r.wirePerPayload, r.nsInput, r.nsUpdate, r.delivered,
                                r.messages, r.intact ? "" : " CORRUPT");
                }
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "\n%s; wall time %.1f s\n",
        allIntact ? "all rows delivered every message in order" : "SOME ROWS LOST OR CORRUPTED MESSAGES",
        secs);
    return allIntact ? 0 : 1;
}
