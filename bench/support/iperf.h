// One iperf3 TCP client run from inside a test namespace, and the receiver's
// figure from its JSON report; the wait for a server to answer, and the
// table of two paths compared both ways.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/netns.h"

namespace hxbench {

// Seconds of each run, as iperf3 takes it.
constexpr const char* kIperfSeconds = "3";

// Bits per second the receiver counted, from iperf3's JSON; 0 on failure.
inline double receivedBitsPerSecond(const std::string& json) {
    const size_t sum = json.find("\"sum_received\"");
    if (sum == std::string::npos) return 0;
    const std::string key = "\"bits_per_second\":";
    const size_t at = json.find(key, sum);
    return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size());
}

// An iperf3 client in `client` towards `address` (port 0: iperf3's own).
inline std::vector<std::string> iperfClient(const hxtest::NetNamespace& client, const std::string& address,
                                            uint16_t port) {
    std::vector<std::string> argv = {"ip", "netns", "exec", client.name(), "iperf3", "-c", address};
    if (port != 0) {
        argv.push_back("-p");
        argv.push_back(std::to_string(port));
    }
    return argv;
}

// One run towards `address`; `reverse` measures the download.
inline double runIperf(const hxtest::NetNamespace& client, const std::string& address, bool reverse,
                       uint16_t port = 0) {
    std::vector<std::string> argv = iperfClient(client, address, port);
    for (const char* arg : {"-t", kIperfSeconds, "-J"}) argv.push_back(arg);
    if (reverse) argv.push_back("-R");
    const auto result = hxtest::runCommand(argv);
    if (result.exitCode != 0) std::fprintf(stderr, "iperf3 failed: %s\n", result.output.c_str());
    return receivedBitsPerSecond(result.output);
}

// Until a short run towards `address` succeeds (ten seconds at most).
inline void waitForIperf(const hxtest::NetNamespace& client, const std::string& address, uint16_t port = 0) {
    std::vector<std::string> argv = iperfClient(client, address, port);
    for (const char* arg : {"-t", "1", "-n", "1K"}) argv.push_back(arg);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hxtest::runCommand(argv).exitCode == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One path of a comparison: its column's title and iperf3's target.
struct IperfPath {
    std::string title;
    std::string address;
    uint16_t port = 0;
};

// Upload and download through `baseline` and `ours`, a line each with
// their ratio.
inline void compareIperf(const hxtest::NetNamespace& client, const IperfPath& baseline,
                         const IperfPath& ours) {
    const int baselineWidth = std::max<int>(14, int(baseline.title.size()) + 1);
    const int oursWidth = std::max<int>(14, int(ours.title.size()) + 1);
    std::printf("%-10s %*s %*s %8s\n", "direction", baselineWidth, baseline.title.c_str(), oursWidth,
                ours.title.c_str(), "ratio");
    for (const bool reverse : {false, true}) {
        const double base = runIperf(client, baseline.address, reverse, baseline.port);
        const double measured = runIperf(client, ours.address, reverse, ours.port);
        std::printf("%-10s %*.2f %*.2f %8.2f\n", reverse ? "download" : "upload", baselineWidth, base / 1e9,
                    oursWidth, measured / 1e9, base > 0 ? measured / base : 0.0);
    }
}

}  // namespace hxbench
