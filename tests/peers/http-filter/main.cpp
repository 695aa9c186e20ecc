// hx-http-filter: a stand-in for the local HTTP-filter service, for tests.
//
//   hx-http-filter --config FILE [--wait-ms N] [--action HOST=ACTION]... [--default ACTION]
//
// Waits (up to --wait-ms, default 30000) for the service configuration the
// engine writes, takes the listen address of the layer-4 server and the dial
// address of its fallback route from it, and listens there. For every
// accepted flow it reads the request head, picks the action by its Host
// (--action table, else --default, else empty), connects to the dial
// address, sends the 52-byte header (action, 127.0.0.1 IPv4-mapped, the
// accepted peer's port) followed by the bytes read, then relays both ways
// unchanged. Logs JSON lines to stdout; SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli/helpFlag.h"

namespace {

using nlohmann::json;

// Header layout: bytes 0-31 hold the action text, NUL-padded. Bytes 32-47 hold the 16-byte
// IPv4-mapped address, bytes 48-49 are zero, and bytes 50-51 hold the peer port, big-endian.
constexpr size_t kHeaderSize = 52;
constexpr size_t kActionSize = 32;
// readHead's limits, so a head that never ends is still forwarded after 16 KiB or 10 s. The size
// check runs before each read, so the head can exceed the limit by up to one 4096-byte chunk.
constexpr size_t kMaxHead = 16 * 1024;
constexpr int kHeadTimeoutMs = 10000;

// Flows run on detached threads, so every stdout line goes through this mutex to keep each JSON
// line whole.
std::mutex g_outMutex;

void logLine(const json& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << line.dump() << std::endl;
}

struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

std::optional<Endpoint> parseEndpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Endpoint endpoint;
    endpoint.host = text.substr(0, colon);
    if (endpoint.host.empty()) endpoint.host = "127.0.0.1";
    try {
        const unsigned long port = std::stoul(text.substr(colon + 1));
        if (port == 0 || port > 65535) return std::nullopt;
        endpoint.port = static_cast<uint16_t>(port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return endpoint;
}

// Only dotted IPv4 text is accepted; a hostname or an IPv6 literal makes inet_pton fail, and main
// then exits.
std::optional<sockaddr_in> toAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

// Loops over partial sends. MSG_NOSIGNAL makes a send to a closed peer return an error instead of
// raising SIGPIPE; that error, or a zero-byte send, returns false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The Host header of an HTTP request head, without a port; empty when none.
std::string hostOf(const std::string& head) {
    // Skips the request line, then scans header lines up to the blank line and compares names
    // case-insensitively; the first Host header wins. Example: "Host: Example.com:8443" gives
    // "example.com".
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);  // request line
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name != "host") continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (const size_t port = value.rfind(':'); port != std::string::npos) value.erase(port);
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return value;
    }
    return {};
}

// Reads until the end of the request head, the size limit, EOF or the time
// limit; everything read is returned (and later sent on).
std::string readHead(int fd) {
    // Each poll waits only for the time left until the shared deadline, so all reads together stay
    // within kHeadTimeoutMs. Bytes past the blank line that arrive in the same read stay in head
    // and are forwarded too.
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
    char chunk[4096];
    while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
    }
    return head;
}

std::array<uint8_t, kHeaderSize> buildHeader(const std::string& action, uint16_t peerPort) {
    std::array<uint8_t, kHeaderSize> header{};
    // At most 31 bytes are copied, so byte 31 stays zero and the action is always NUL-terminated;
    // a longer action is cut.
    std::memcpy(header.data(), action.data(), std::min(action.size(), kActionSize - 1));
    header[42] = 0xFF;
    header[43] = 0xFF;
    header[44] = 127;
    header[47] = 1;
    // Example: port 50000 (0xC350) gives byte 50 = 0xC3 and byte 51 = 0x50.
    header[50] = static_cast<uint8_t>(peerPort >> 8);
    header[51] = static_cast<uint8_t>(peerPort & 0xFF);
    return header;
}

// Copies `from` to `to` until EOF or an error, then ends `to`'s sending side.
uint64_t pump(int from, int to) {
    // Ending with shutdown(SHUT_WR) passes the EOF to the other side but leaves the reverse
    // direction open, so each direction of the relay finishes on its own.
    uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!writeAll(to, buffer.data(), static_cast<size_t>(n))) break;
        total += static_cast<uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
    return total;
}

struct Options {
    std::string config;
    int waitMs = 30000;
    std::map<std::string, std::string> actions;
    std::string defaultAction;
};

// Runs once per flow on its own detached thread and closes client on every path. The head is read
// before connecting upstream so the action can depend on Host. A missing or unlisted Host gets
// defaultAction, which may be empty.
void serve(int client, uint16_t peerPort, const Options& options, const sockaddr_in& dial) {
    const std::string head = readHead(client);
    const std::string host = hostOf(head);
    auto it = options.actions.find(host);
    const std::string action = it != options.actions.end() ? it->second : options.defaultAction;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&dial), sizeof dial) != 0) {
        logLine({{"event", "upstream_failed"}, {"host", host}, {"error", std::strerror(errno)}});
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        return;
    }
    const auto header = buildHeader(action, peerPort);
    std::string first(reinterpret_cast<const char*>(header.data()), header.size());
    first += head;
    logLine({{"event", "flow"}, {"host", host}, {"action", action}, {"peer_port", peerPort}});
    // The uplink runs on a second thread while this thread pumps the downlink. The lambda captures
    // up by reference, and join completes before up is read.
    uint64_t up = 0, down = 0;
    if (writeAll(upstream, first.data(), first.size())) {
        std::thread uplink([&] { up = pump(client, upstream); });
        down = pump(upstream, client);
        uplink.join();
    }
    // up adds the head's size, because the head went out with the header rather than through pump;
    // the 52 header bytes are not counted.
    logLine(
        {{"event", "closed"}, {"host", host}, {"action", action}, {"up", up + head.size()}, {"down", down}});
    ::close(upstream);
    ::close(client);
}

// An unknown flag, or a flag with no value, fails parsing, and --config is required. atoi turns
// non-numeric --wait-ms text into 0, which allows a single read of the configuration. A repeated
// --action for the same host keeps the last value.
bool parseArgs(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--config" && hasValue) {
            options.config = argv[++i];
        } else if (arg == "--wait-ms" && hasValue) {
            options.waitMs = std::atoi(argv[++i]);
        } else if (arg == "--default" && hasValue) {
            options.defaultAction = argv[++i];
        } else if (arg == "--action" && hasValue) {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
            if (equals == std::string::npos) return false;
            options.actions[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else {
            return false;
        }
    }
    return !options.config.empty();
}

// The listen and dial addresses of the engine's configuration text.
bool readConfig(const std::string& text, Endpoint& listen, Endpoint& dial, std::string& error) {
    // Invalid JSON parses to a discarded value because exceptions are off. at() then throws on it,
    // so every structural problem ends in the catch with the library's message.
    const json config = json::parse(text, nullptr, false);
    try {
        const json& server = config.at("apps").at("layer4").at("servers").at("httpProxyServer");
        // Listen is the first listen entry of httpProxyServer. Dial is the first upstream of the
        // first handler of the third route (index 2), which is taken as the fallback route.
        const auto parsedListen = parseEndpoint(server.at("listen").at(0).get<std::string>());
        const auto parsedDial = parseEndpoint(
            server.at("routes").at(2).at("handle").at(0).at("upstreams").at(0).at("dial").get<std::string>());
        if (!parsedListen || !parsedDial) {
            error = "listen or dial is not ADDRESS:PORT";
            return false;
        }
        listen = *parsedListen;
        dial = *parsedDial;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const char* const kUsage =
        "usage: hx-http-filter --config FILE [--wait-ms N] [--action HOST=ACTION]... [--default ACTION]\n";
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(kUsage);
    Options options;
    if (!parseArgs(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The engine writes the file when its divert starts.
    std::string text;
    // Retries every 50 ms; an existing but empty file counts as not yet written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
    for (;;) {
        std::ifstream in(options.config);
        if (in) {
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
            if (!text.empty()) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            logLine({{"event", "error"}, {"error", "no configuration at " + options.config}});
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Endpoint listen, dial;
    std::string error;
    if (!readConfig(text, listen, dial, error)) {
        logLine({{"event", "error"}, {"error", "configuration: " + error}});
        return 1;
    }
    const auto listenAddress = toAddress(listen);
    const auto dialAddress = toAddress(dial);
    if (!listenAddress || !dialAddress) {
        logLine({{"event", "error"}, {"error", "listen or dial is not an IPv4 address"}});
        return 1;
    }

    // SO_REUSEADDR lets a new run bind a port whose earlier connections are still in TIME_WAIT.
    const int acceptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(acceptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (acceptor < 0 ||
        ::bind(acceptor, reinterpret_cast<const sockaddr*>(&*listenAddress), sizeof(sockaddr_in)) != 0 ||
        ::listen(acceptor, 64) != 0) {
        logLine({{"event", "error"}, {"error", std::string("listen: ") + std::strerror(errno)}});
        return 1;
    }
    logLine({{"event", "listening"},
             {"listen", listen.host + ":" + std::to_string(listen.port)},
             {"dial", dial.host + ":" + std::to_string(dial.port)}});

    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client = ::accept4(acceptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            // Interrupted or aborted accepts retry at once. Other errors are logged and retried
            // after 100 ms, so a lasting failure does not spin.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            logLine({{"event", "error"}, {"error", std::string("accept: ") + std::strerror(errno)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // options lives in main, which never leaves this loop, so each thread reads it by
        // reference; the dial address is copied into each thread.
        std::thread(serve, client, ntohs(peer.sin_port), std::cref(options), *dialAddress).detach();
    }
}
