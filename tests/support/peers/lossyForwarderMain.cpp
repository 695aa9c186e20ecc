// hx-lossy-forwarder --tun NAME --rule RULE... [--queue N]: opens the TUN
// device, prints {"event":"ready"} and forwards until SIGTERM; SIGUSR1 prints
// the counters.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cli/helpFlag.h"
#include "tests/support/peers/lossyForwarder.h"

namespace {
// Set only by the signal handlers below; the forwarder's loop reads them through the volatile
// references it is given.
volatile int g_stop = 0;
volatile int g_dump = 0;
void onStop(int) {
    g_stop = 1;
}
void onDump(int) {
    g_dump = 1;
}

int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    // IFF_NO_PI: each read returns a bare IP packet with no packet-information header in front of
    // it.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The zeroed request keeps the last name byte as its terminator, even for an overlong name.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        close(fd);
        return -1;
    }
    // Nonblocking: a read with no packet waiting returns at once instead of stalling.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}
}  // namespace

const char* const kUsage = "usage: hx-lossy-forwarder --tun NAME [--rule RULE]... [--queue N]\n";

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    std::string tun;
    std::vector<hxtest::LossyRule> rules;
    size_t queue = 8192;
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i], value = argv[i + 1];
            if (flag == "--tun") {
                tun = value;
            } else if (flag == "--rule") {
                rules.push_back(hxtest::LossyRule::parse(value));
            } else if (flag == "--queue") {
                queue = std::stoul(value);
            } else {
                throw std::invalid_argument("unknown flag " + flag);
            }
        }
        // argv[0] plus whole flag/value pairs makes argc odd, so an even argc means a flag without
        // its value: "--tun t0 --queue" gives argc 4.
        if (tun.empty() || argc % 2 == 0) throw std::invalid_argument(kUsage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hx-lossy-forwarder: %s\n", e.what());
        // Status 2 for bad arguments, including rule parse errors and stoul failures; status 1
        // when the TUN cannot be opened.
        return 2;
    }
    const int fd = openTun(tun);
    if (fd < 0) {
        std::fprintf(stderr, "hx-lossy-forwarder: cannot open tun %s: %s\n", tun.c_str(),
                     std::strerror(errno));
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = onStop;  // no SA_RESTART: poll wakes up
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction dump {};
    dump.sa_handler = onDump;
    sigaction(SIGUSR1, &dump, nullptr);
    // Printed only once the TUN exists, so a parent waiting for this line can then configure the
    // device.
    std::printf("{\"event\":\"ready\",\"tun\":\"%s\"}\n", tun.c_str());
    // Redirected standard output is fully buffered; without the flush the reader would not see the
    // line.
    std::fflush(stdout);
    hxtest::LossyForwarder forwarder(std::move(rules), queue);
    forwarder.run(fd, g_stop, g_dump);
    close(fd);
    return 0;
}
