// hx-udp-pingpong: a UDP echo (--echo ADDR:PORT) and a ping-pong client
// (--client ADDR:PORT [--count N] [--size BYTES]) that sends one datagram at
// a time, waits for its echo and prints the round trip's p50 and p99 in
// microseconds as "p50_us=... p99_us=... lost=... from=ADDR:PORT", the last
// being the address the kernel chose for the client's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cli/helpFlag.h"

namespace {

bool parseEndpoint(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    // A port of 0, which includes text atoi cannot read, makes the check below fail.
    out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1 && out.sin_port != 0;
}

// Returns only when the socket or bind fails; after that it echoes until the process is ended.
int echo(const sockaddr_in& at) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("hx-udp-pingpong: bind");
        return 1;
    }
    char buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A failed receive is skipped, so one bad datagram does not end the echo.
        if (n < 0) continue;
        // Each datagram goes back unchanged to the address it came from.
        sendto(fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

int client(const sockaddr_in& to, int count, int size) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("hx-udp-pingpong: connect");
        return 1;
    }
    // Which way the kernel routed the flow shows in the source it picked.
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    // Stays "?" when getsockname or inet_ntop fails. The extra 8 bytes hold ":" and a port of up
    // to five digits after the longest dotted address.
    char from[INET_ADDRSTRLEN + 8] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, from, INET_ADDRSTRLEN))
        std::snprintf(from + std::strlen(from), 8, ":%u", unsigned(ntohs(local.sin_port)));
    std::vector<char> out(size_t(std::max(size, 8))), in(65536);
    std::vector<double> rtts;
    rtts.reserve(size_t(count));
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        // The exchange number goes in host byte order. The echo returns it byte for byte, so it
        // reads back unchanged on the same host.
        std::memcpy(out.data(), &i, sizeof i);
        const auto sent = std::chrono::steady_clock::now();
        // A short or failed send counts as lost at once, with no wait for an answer.
        if (send(fd, out.data(), size_t(size), 0) != size) {
            ++lost;
            continue;
        }
        // One second per exchange at most; a late echo of an earlier one is skipped.
        bool answered = false;
        while (!answered) {
            pollfd p{fd, POLLIN, 0};
            const auto waited = std::chrono::steady_clock::now() - sent;
            const int left =
                1000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            const ssize_t n = recv(fd, in.data(), in.size(), 0);
            int id = -1;
            // A datagram shorter than an int keeps id at -1, which never equals an exchange
            // number.
            if (n >= ssize_t(sizeof id)) std::memcpy(&id, in.data(), sizeof id);
            answered = id == i;
        }
        if (!answered) {
            ++lost;
            continue;
        }
        rtts.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    // Status 2 when nothing was answered, with the summary line still printed.
    if (rtts.empty()) {
        std::printf("p50_us=0 p99_us=0 lost=%d from=%s\n", lost, from);
        return 2;
    }
    std::sort(rtts.begin(), rtts.end());
    // Nearest rank without interpolation, at index floor(q·n) capped at n−1. With 10000 round
    // trips, p50 is index 5000 and p99 is index 9900; with one, both are index 0.
    auto at = [&](double q) { return rtts[std::min(rtts.size() - 1, size_t(q * double(rtts.size())))]; };
    std::printf("p50_us=%.1f p99_us=%.1f lost=%d from=%s\n", at(0.50), at(0.99), lost, from);
    return 0;
}

}  // namespace

const char* const kUsage =
    "usage: hx-udp-pingpong --echo ADDR:PORT | --client ADDR:PORT [--count N] [--size B]\n";

int main(int argc, char** argv) {
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    std::string mode, endpoint;
    int count = 10000, size = 64;
    // Arguments are read in name–value pairs. Unknown names are skipped, an unpaired last argument
    // is ignored, and a later --echo or --client replaces an earlier one.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--echo" || name == "--client") {
            mode = name;
            endpoint = argv[i + 1];
        } else if (name == "--count") {
            count = std::atoi(argv[i + 1]);
        } else if (name == "--size") {
            size = std::atoi(argv[i + 1]);
        }
    }
    sockaddr_in address{};
    // Exits with 64, the usage-error status of sysexits.h. The size must leave room for the 4-byte
    // exchange number and stay within one UDP datagram.
    if (mode.empty() || !parseEndpoint(endpoint, address) || count <= 0 || size < 8 || size > 65000) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    // Any mode other than --echo runs the client.
    return mode == "--echo" ? echo(address) : client(address, count, size);
}
