// The helper as a user meets it all day: acceleration switched on and off
// many times without the helper restarting. One helper, one hx-relay on the
// e2e topology, start/stop cycles driven over the helper's socket; after the
// first cycle and then every `--every` cycles it prints the helper's resident
// memory and open descriptors, so that whatever a cycle leaves behind shows
// as growth per 100 cycles.
//
// Flags: --cycles N (500), --every N (100), --fetch (one curl through the
// relay per cycle, so the run's flows are part of what is measured).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

constexpr const char* kPassword = "pw-bench-soak";
constexpr const char* kUser = "alice&3&7&SN-0001";

struct Settings {
    int cycles = 500;
    int every = 100;
    bool fetch = false;
};

struct Sample {
    int cycle = 0;
    double residentKiB = 0;
    size_t descriptors = 0;
    double secondsPerCycle = 0;
};

class Soak {
public:
    explicit Soak(Settings settings) : m_settings(settings) {}

    int run() {
        hxtest::E2eTopology topology;
        hxtest::RelayProcess relay(HX_RELAY_PATH, topology.relay().name(),
                                   hxtest::E2eTopology::relayArguments(kUser, kPassword));
        hxtest::HelperProcess helper(HX_HELPER_PATH, topology.client().name(), topology.directory() + "/helper",
                                     topology.clientResolvConf());
        std::string error;
        if (!helper.start(error)) {
            std::fprintf(stderr, "the helper did not start: %s\n", error.c_str());
            return 1;
        }
        const json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                             {{"PASSWORD", kPassword}, {"LOG_LEVEL", "WARN"}});
        const json cn2 = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json");

        std::vector<Sample> samples;
        auto since = std::chrono::steady_clock::now();
        for (int cycle = 1; cycle <= m_settings.cycles; ++cycle) {
            if (!this->cycle(helper, topology, acc, cn2, cycle)) {
                std::fprintf(stderr, "cycle %d failed; the helper's log ends:\n%s", cycle,
                             hxtest::logTail(helper.log(), 40).c_str());
                break;
            }
            if (cycle != 1 && cycle % m_settings.every != 0 && cycle != m_settings.cycles) continue;
            const auto now = std::chrono::steady_clock::now();
            const int done = samples.empty() ? 1 : cycle - samples.back().cycle;
            Sample s;
            s.cycle = cycle;
            s.descriptors = helper.settledDescriptors().size();
            s.residentKiB = double(helper.residentBytes()) / 1024;
            s.secondsPerCycle = std::chrono::duration<double>(now - since).count() / done;
            samples.push_back(s);
            since = std::chrono::steady_clock::now();
            print(samples);
        }
        helper.closeAndWait(60s);
        return samples.size() > 1 ? 0 : 1;
    }

private:
    bool cycle(hxtest::HelperProcess& helper, const hxtest::E2eTopology& topology, const json& acc,
               const json& cn2, int number) {
        std::string error;
        size_t seen = helper.statuses().size();
        if (!helper.startConfig(acc, cn2, error) ||
            helper.waitForEvent({"CONNECTED", "IDLE"}, 60s, seen) != "CONNECTED")
            return false;
        if (m_settings.fetch) {
            const std::string path = "/tunnel.txt?cycle=" + std::to_string(number);
            hxtest::runCommand({"ip", "netns", "exec", topology.client().name(), "curl", "-sS", "--fail", "-m",
                                "10", std::string("http://") + Addr::tunnelServer + path});
            if (topology.httpClientOf(path) != Addr::relay) return false;
        }
        seen = helper.statuses().size();
        return helper.disconnect(error) && helper.waitForEvent({"IDLE"}, 60s, seen) == "IDLE";
    }

    // The whole table so far, so an interrupted run still shows its figures.
    void print(const std::vector<Sample>& samples) const {
        const Sample& first = samples.front();
        std::printf("\n%8s %12s %12s %12s %12s %10s\n", "cycles", "RSS KiB", "growth KiB", "descriptors",
                    "growth", "s/cycle");
        for (const auto& s : samples)
            std::printf("%8d %12.0f %+12.0f %12zu %+12d %10.2f\n", s.cycle, s.residentKiB,
                        s.residentKiB - first.residentKiB, s.descriptors,
                        int(s.descriptors) - int(first.descriptors), s.secondsPerCycle);
        // The first samples include the warm-up of the allocator and the
        // stack; the rate is taken from the second sample on when there is one.
        const Sample& from = samples.size() >= 3 ? samples[1] : first;
        const Sample& last = samples.back();
        if (last.cycle > from.cycle) {
            const double per100 = 100.0 / double(last.cycle - from.cycle);
            std::printf("per 100 cycles (cycles %d to %d): RSS %+.0f KiB, descriptors %+.1f%s\n", from.cycle,
                        last.cycle, (last.residentKiB - from.residentKiB) * per100,
                        double(int(last.descriptors) - int(from.descriptors)) * per100,
                        m_settings.fetch ? ", a fetch per cycle" : "");
        }
        std::fflush(stdout);
    }

    Settings m_settings;
};

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("soak benchmark skipped: needs root for network namespaces\n");
        return 0;
    }
    // Flags of the other benchmarks (scripts/bench passes its arguments to all) are ignored.
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--fetch") settings.fetch = true;
        if (i + 1 >= argc) continue;
        if (flag == "--cycles") settings.cycles = std::max(2, std::atoi(argv[i + 1]));
        if (flag == "--every") settings.every = std::max(1, std::atoi(argv[i + 1]));
    }
    try {
        return Soak(settings).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak benchmark failed: %s\n", e.what());
        return 1;
    }
}
