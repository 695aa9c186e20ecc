// One iperf3 TCP client run from inside a test namespace, and the receiver's
// figure from its JSON report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// One run towards `address` (port 0: iperf3's own); `reverse` measures the
// download.
inline double runIperf(const hxtest::NetNamespace& client, const std::string& address, bool reverse,
                       uint16_t port = 0) {
    std::vector<std::string> argv = {"ip", "netns", "exec", client.name(), "iperf3", "-c", address};
    if (port != 0) {
        argv.push_back("-p");
        argv.push_back(std::to_string(port));
    }
    for (const char* arg : {"-t", kIperfSeconds, "-J"}) argv.push_back(arg);
    if (reverse) argv.push_back("-R");
    const auto result = hxtest::runCommand(argv);
    if (result.exitCode != 0) std::fprintf(stderr, "iperf3 failed: %s\n", result.output.c_str());
    return receivedBitsPerSecond(result.output);
}

}  // namespace hxbench
