// The end-to-end benchmark on the e2e topology: iperf3 TCP client->server and
// server->client (median of several runs) and the UDP round trip of 64-byte
// datagrams (p50/p99 of a ping-pong), measured in one run for kernel routing
// through the router and relay namespaces (the limit here), the engine (the
// helper driven as the application does: with the one-node document TCP over
// the TCP tunnel and UDP over the relay's data port; with hop documents UDP
// over the UDP tunnel, the KCP tunnel and two multi-link paths) and OpenVPN
// point to point without crypto between the client and the relay namespace. Prints a table with each path's
// ratio to kernel routing and the CPU share of the helper and of the relay.
//
// Flags: --seconds N (iperf3 run length, 10), --runs N (3), --count N
// (ping-pong exchanges, 10000), --only TEXT (kernel routing and the rows
// whose name holds TEXT).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/e2e/e2eTopology.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/childProcess.h"
#include "tests/support/peers/relayProcess.h"

using nlohmann::json;
using namespace std::chrono_literals;
using Addr = hxtest::E2eAddresses;

namespace {

struct Settings {
    int seconds = 10;
    int runs = 3;
    int count = 10000;
    std::string only;  // runs kernel routing and the rows whose name holds this
};

struct Row {
    std::string path;
    double up = -1, down = -1;             // bits per second
    double p50 = -1, p99 = -1;             // microseconds
    double helperCpu = -1, relayCpu = -1;  // share of one core
    std::string via{};                     // what carried the datagrams, when it matters
    std::string stages{};                  // the engine's per-stage times, when built with them
};

// The hop rows' relay: its control (TCP) and data (UDP) ports on both entry
// addresses.
constexpr uint16_t kControlPort = 9443;
constexpr uint16_t kDataPort = 7001;
constexpr const char* kSecondRelayAddress = "10.234.2.3";

// The fields of /proc/PID/stat from the state on (field 3); empty when gone.
std::string statFields(pid_t pid) {
    if (pid <= 0) return {};
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? std::string() : text.substr(close + 2);
}

// CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::istringstream fields(statFields(pid));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        if (i == 15) break;
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Share of one core two processes used while `work` ran.
void measureCpu(pid_t helper, pid_t relay, Row& row, const std::function<void()>& work) {
    const double h0 = cpuSeconds(helper), r0 = cpuSeconds(relay);
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (helper > 0) row.helperCpu = (cpuSeconds(helper) - h0) / wall;
    if (relay > 0) row.relayCpu = (cpuSeconds(relay) - r0) / wall;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Bench {
public:
    explicit Bench(Settings s)
        : m_settings(std::move(s)), m_topology(std::make_unique<hxtest::E2eTopology>()) {}

    hxtest::CommandResult inClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_topology->client().name()});
        return hxtest::runCommand(argv);
    }

    double iperfOnce(bool reverse) const {
        std::vector<std::string> argv = {
            "iperf3", "-c", Addr::tunnelServer, "-t", std::to_string(m_settings.seconds), "-J"};
        if (reverse) argv.push_back("-R");
        auto r = inClient(argv);
        auto report = json::parse(r.output, nullptr, false);
        if (r.exitCode != 0 || !report.is_object() || !report["end"].contains("sum_received")) {
            std::fprintf(stderr, "iperf3 failed: %s\n", r.output.substr(0, 400).c_str());
            return 0;
        }
        return report["end"]["sum_received"].value("bits_per_second", 0.0);
    }

    void tcp(Row& row) const {
        std::vector<double> up, down;
        for (int i = 0; i < m_settings.runs; ++i) {
            up.push_back(iperfOnce(false));
            down.push_back(iperfOnce(true));
        }
        row.up = median(up);
        row.down = median(down);
    }

    void udp(Row& row) const {
        auto r = inClient({HX_UDP_PINGPONG_PATH, "--client",
                           std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort),
                           "--count", std::to_string(m_settings.count), "--size", "64"});
        double p50 = 0, p99 = 0;
        if (std::sscanf(r.output.c_str(), "p50_us=%lf p99_us=%lf", &p50, &p99) == 2 && r.exitCode == 0) {
            row.p50 = p50;
            row.p99 = p99;
        } else {
            std::fprintf(stderr, "ping-pong failed: %s\n", r.output.c_str());
        }
    }

    // Client -> router -> relay -> router -> server, all kernel forwarding.
    Row kernel() {
        const auto& router = m_topology->router();
        m_topology->relay().sysctl("net.ipv4.ip_forward", "1");
        router.exec({"ip", "route", "replace", Addr::tunnelPrefix, "via", Addr::relay});
        router.exec({"ip", "route", "add", Addr::tunnelPrefix, "via", Addr::server, "table", "100"});
        router.exec({"ip", "rule", "add", "iif", "veth2a", "lookup", "100", "pref", "100"});
        Row row{"kernel routing (router, relay)"};
        tcp(row);
        udp(row);
        router.exec({"ip", "rule", "del", "pref", "100"});
        router.exec({"ip", "route", "flush", "table", "100"});
        router.exec({"ip", "route", "replace", Addr::tunnelPrefix, "via", Addr::server});
        m_topology->relay().sysctl("net.ipv4.ip_forward", "0");
        return row;
    }

    // The helper connected to hx-relay with the one-node document: TCP over
    // the TCP tunnel, UDP over the relay's UDP data port, one flow a socket.
    std::vector<Row> engine() {
        const std::string password = "pw-bench";
        hxtest::RelayProcess relay(
            HX_RELAY_PATH, m_topology->relay().name(),
            {"--tcp", std::string(Addr::relay) + ":9443", "--udp", std::string(Addr::relay) + ":7001",
             "--ack-tcp-ports", "9443", "--ack-udp-ports", "7001", "--user", "alice&3&7&SN-0001:" + password,
             "--dns-resolver", std::string(Addr::server) + ":53"});
        hxtest::HelperProcess helper(HX_HELPER_PATH, m_topology->client().name(), helperDirectory(),
                                     m_topology->clientResolvConf());
        Row tcpRow{"engine, TCP tunnel"}, udpRow{"engine, UDP data port"};
        if (!connect(helper, startDocument(password, {}, json::object()))) return {tcpRow, udpRow};
        measureCpu(helper.pid(), relay.pid(), tcpRow, [&] { tcp(tcpRow); });
        measureCpu(helper.pid(), relay.pid(), udpRow, [&] { udp(udpRow); });
        checkConnected(helper, tcpRow);
        checkConnected(helper, udpRow);
        checkUdpPassed(udpRow, udpRow);
        disconnect(helper);
        udpRow.stages = stagesOf(helper);
        return {tcpRow, udpRow};
    }

    enum class Carrier { udpTunnel, kcpTunnel, links };
    struct HopCase {
        std::string name;
        // The paths' entry addresses in the relay namespace; each path's one
        // node has the relay's control and data ports.
        std::vector<std::string> paths;
        json gameConfig;  // the game's settings that select the carrier
        Carrier carrier;
        bool measureTcp = false;
    };

    // The UDP tunnel (one negotiated tunnel socket for every flow), the KCP
    // tunnel (flows on KCP conversations) and two multi-link paths (each
    // datagram on both), all on the hop session against one hx-relay.
    std::vector<HopCase> hopCases() const {
        const std::string second = kSecondRelayAddress;
        return {
            {"engine, UDP tunnel (hop)",
             {Addr::relay},
             {{"enableUdpTunnel", true}, {"tunnelCount", 2}, {"turnOffKcpTunnel", true}},
             Carrier::udpTunnel,
             true},
            {"engine, KCP tunnel (hop)",
             {Addr::relay},
             {{"enableUdpTunnel", true},
              {"tunnelCount", 2},
              {"enableKcp", true},
              {"turnOnKcpTunnelForce", true}},
             Carrier::kcpTunnel},
            {"engine, multi-link, 2 paths", {Addr::relay, second}, json::object(), Carrier::links},
        };
    }

    Row hop(const HopCase& c) {
        Row row{c.name};
        const std::string password = "pw-bench";
        m_topology->relay().exec(
            {"ip", "addr", "replace", std::string(kSecondRelayAddress) + "/32", "dev", "lo"});
        std::vector<std::string> args = {"--user",
                                         "alice&3&7&SN-0001:" + password,
                                         "--dns-resolver",
                                         std::string(Addr::server) + ":53",
                                         "--ack-tcp-ports",
                                         std::to_string(kControlPort),
                                         "--ack-udp-ports",
                                         std::to_string(kDataPort),
                                         "--hop-service-ability",
                                         "2"};
        for (const char* address : {Addr::relay, kSecondRelayAddress}) {
            args.insert(args.end(), {"--tcp", std::string(address) + ":" + std::to_string(kControlPort),
                                     "--udp", std::string(address) + ":" + std::to_string(kDataPort)});
        }
        hxtest::RelayProcess relay(HX_RELAY_PATH, m_topology->relay().name(), args);
        hxtest::HelperProcess helper(HX_HELPER_PATH, m_topology->client().name(), helperDirectory(),
                                     m_topology->clientResolvConf());
        json links = json::array();
        int delay = 20;
        for (const auto& address : c.paths) {
            const json node = {{"ip", address},
                               {"tcp_port", json::array({kControlPort})},
                               {"udp_port", json::array({kDataPort})}};
            links.push_back({{"server", address}, {"delay", delay++}, {"path", json::array({node})}});
        }
        if (!connect(helper, startDocument(password, links, c.gameConfig))) return row;
        // The tunnels are set up after the first path MTU result; a flow
        // opened before rides its own socket for good.
        const char* ready = c.carrier == Carrier::udpTunnel   ? "udp_tunnel_connect"
                            : c.carrier == Carrier::kcpTunnel ? "kcp_tunnel_connect"
                                                              : "hop_connect";
        const size_t wanted = c.carrier == Carrier::links ? c.paths.size() : 1;
        for (int i = 0; i < 100 && relay.log().events(ready).size() < wanted; ++i)
            std::this_thread::sleep_for(100ms);
        if (relay.log().events(ready).size() < wanted) {
            // Measuring now would time whatever the engine fell back to.
            row.via = "not reached: the relay saw " + std::to_string(relay.log().events(ready).size()) +
                      " of " + std::to_string(wanted) + " " + ready;
            disconnect(helper);
            return row;
        }
        // The CPU share is the TCP runs' where there are any.
        Row udpCpu;
        if (c.measureTcp) measureCpu(helper.pid(), relay.pid(), row, [&] { tcp(row); });
        measureCpu(helper.pid(), relay.pid(), udpCpu, [&] { udp(row); });
        if (!c.measureTcp) {
            row.helperCpu = udpCpu.helperCpu;
            row.relayCpu = udpCpu.relayCpu;
        }
        row.via = carried(relay);
        checkConnected(helper, row);
        checkUdpPassed(udpCpu, row);
        if (logLevel() != "WARN")
            std::fprintf(stderr, "%s: the helper's log:\n%s\n", c.name.c_str(), helper.log().c_str());
        disconnect(helper);
        row.stages = stagesOf(helper);
        return row;
    }

    // What the relay says carried the ping-pong's datagrams: the links of its
    // busiest multi-link flow, by transport.
    static std::string carried(hxtest::RelayProcess& relay) {
        json busiest;
        for (const auto& flow :
             relay.command({{"command", "multi-link-stats"}}).value("flows", json::array()))
            if (busiest.is_null() || flow.value("datagrams_in", 0u) > busiest.value("datagrams_in", 0u))
                busiest = flow;
        if (busiest.is_null()) return "relay: no multi-link flow";
        std::map<std::string, int> links;
        for (const auto& link : busiest.value("links", json::array())) {
            if (link.value("datagrams", 0u) == 0) continue;
            const std::string name = link.value("name", "");
            ++links[name.substr(0, name.find(' '))];
        }
        std::string text = "relay: the ping-pong's flow (" +
                           std::to_string(busiest.value("datagrams_in", 0u)) + " datagrams in) rode";
        for (const auto& [transport, count] : links) text += " " + std::to_string(count) + " " + transport;
        return text + (links.empty() ? " nothing" : " link(s)");
    }

    // The scenario's documents; `links` a hop document's paths (none: the
    // one-node document), `gameConfig` the game's settings.
    static std::pair<json, json> startDocument(const std::string& password, const json& links,
                                               const json& gameConfig) {
        json acc = hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioAcc.json",
                                       {{"PASSWORD", password}, {"LOG_LEVEL", logLevel()}});
        acc["multiLink"] = links.is_array() ? links : json::array();
        acc["customProfile"]["hxproxy_game_config"].update(gameConfig);
        return {acc, hxtest::loadFixture(HX_E2E_FIXTURES "/scenarioCn2.json")};
    }

    // A directory of its own for each helper run; a helper built with stage
    // timing leaves its figures there when its run stops.
    std::string helperDirectory() {
        const std::string dir = m_topology->directory() + "/helper-" + std::to_string(++m_helperRuns);
        ::setenv("HX_STAGE_TIMES", (dir + "/stages.txt").c_str(), 1);
        return dir;
    }

    static std::string stagesOf(const hxtest::HelperProcess& helper) {
        std::ifstream in(helper.directory() + "/stages.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // HX_BENCH_LOG_LEVEL=DEBUG shows what the engine did; WARN keeps logging
    // out of the figures.
    static std::string logLevel() {
        const char* level = std::getenv("HX_BENCH_LOG_LEVEL");
        return level && *level ? level : "WARN";
    }

    static bool connect(hxtest::HelperProcess& helper, const std::pair<json, json>& documents) {
        std::string error;
        if (!helper.start(error) || !helper.startConfig(documents.first, documents.second, error) ||
            helper.waitForEvent({"CONNECTED", "IDLE"}, 60s) != "CONNECTED") {
            std::fprintf(stderr, "the engine did not connect: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // Figures taken after the engine dropped out went by the kernel's routes:
    // they are thrown away.
    static void checkConnected(const hxtest::HelperProcess& helper, Row& row) {
        const std::string stat = statFields(helper.pid());
        const bool alive = helper.running() && !stat.empty() && stat[0] != 'Z';
        const auto events = helper.events();
        auto connected = std::find(events.begin(), events.end(), "CONNECTED");
        const bool stayed =
            connected != events.end() && std::none_of(connected, events.end(), [](const std::string& e) {
                return e == "DISCONNECTED" || e == "IDLE" || e == "CONFIG_VPN_FAILED";
            });
        if (alive && stayed) return;
        std::string seen;
        for (const auto& e : events) seen += " " + e;
        std::fprintf(stderr, "%s: the engine dropped out (%s; events:%s); its log ends:\n%s\n",
                     row.path.c_str(), alive ? "running" : "exited", seen.c_str(),
                     tail(helper.log(), 30).c_str());
        row = Row{row.path};
        row.via = "the engine dropped out during the run: no figures";
    }

    // A ping-pong that left the helper idle went round it.
    static void checkUdpPassed(const Row& cpu, Row& row) {
        if (row.p50 < 0 || cpu.helperCpu >= 0.005) return;
        row.p50 = row.p99 = -1;
        row.via = "the datagrams went round the engine: no UDP figures";
    }

    static std::string tail(const std::string& text, size_t lines) {
        size_t at = text.size();
        while (lines-- > 0 && at > 0) at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at);
    }

    static void disconnect(hxtest::HelperProcess& helper) {
        std::string error;
        helper.disconnect(error);
        helper.waitForEvent({"IDLE"}, 30s);
        helper.closeAndWait();
    }

    // OpenVPN 2.6 point to point without crypto, client namespace <-> relay namespace.
    Row openvpn() {
        Row row{"OpenVPN p2p, no crypto"};
        if (hxtest::runCommand({"sh", "-c", "command -v openvpn"}).exitCode != 0) {
            std::fprintf(stderr, "openvpn is not installed: row skipped (scripts/setup installs it)\n");
            return row;
        }
        auto server = std::make_unique<hxtest::ChildProcess>(
            std::vector<std::string>{"openvpn",  "--dev",  "tun",        "--proto",   "udp",
                                     "--cipher", "none",   "--auth",     "none",      "--data-ciphers",
                                     "none",     "--verb", "1",          "--local",   Addr::relay,
                                     "--lport",  "1194",   "--ifconfig", "10.77.0.2", "10.77.0.1"},
            m_topology->relay().name(), m_topology->directory() + "/openvpn-relay.log");
        auto client = std::make_unique<hxtest::ChildProcess>(
            std::vector<std::string>{
                "openvpn",   "--dev",     "tun",      "--proto",        "udp",           "--cipher",
                "none",      "--auth",    "none",     "--data-ciphers", "none",          "--verb",
                "1",         "--nobind",  "--remote", Addr::relay,      "1194",          "--ifconfig",
                "10.77.0.1", "10.77.0.2", "--route",  "10.99.0.0",      "255.255.255.0", "10.77.0.2"},
            m_topology->client().name(), m_topology->directory() + "/openvpn-client.log");
        m_topology->relay().sysctl("net.ipv4.ip_forward", "1");
        m_topology->router().exec({"ip", "route", "replace", "10.77.0.0/24", "via", Addr::relay});
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = inClient({"ping", "-c", "1", "-W", "1", Addr::tunnelServer}).output.find("1 received") !=
                     std::string::npos &&
                 inClient({"ip", "route", "get", Addr::tunnelServer}).output.find("tun") != std::string::npos;
            if (!up) std::this_thread::sleep_for(200ms);
        }
        if (!up) {
            std::fprintf(stderr, "openvpn did not come up\n");
            return row;
        }
        measureCpu(client->pid(), server->pid(), row, [&] {
            tcp(row);
            udp(row);
        });
        client.reset();
        server.reset();
        m_topology->router().exec({"ip", "route", "del", "10.77.0.0/24"});
        m_topology->relay().sysctl("net.ipv4.ip_forward", "0");
        return row;
    }

private:
    Settings m_settings;
    std::unique_ptr<hxtest::E2eTopology> m_topology;
    int m_helperRuns = 0;
};

std::string cell(double value, double scale, const char* format) {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value / scale);
    return text;
}

// Where a UDP datagram's time inside the engine went, per hand-off (helpers
// built with HX_STAGE_TIMING only; the back trip starts where the session
// gives the reply to the stack).
void printStages(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        if (r.stages.empty()) continue;
        std::printf("\n%s: stages of a UDP datagram\n%-44s %9s %9s %9s\n", r.path.c_str(), "stage", "count",
                    "p50 us", "p99 us");
        std::istringstream lines(r.stages);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string name, count, p50, p99;
            if (!std::getline(fields, name, '\t') || !(fields >> count >> p50 >> p99)) continue;
            std::printf("%-44s %9s %9s %9s\n", name.c_str(), count.c_str(), p50.c_str(), p99.c_str());
        }
    }
}

void print(const std::vector<Row>& rows) {
    const Row& base = rows.front();
    std::printf("\n%-32s %10s %6s %10s %6s %9s %9s %9s %9s %7s %7s\n", "path", "TCP up", "ratio", "TCP down",
                "ratio", "UDP p50", "+p50", "UDP p99", "+p99", "helper", "relay");
    std::printf("%-32s %10s %6s %10s %6s %9s %9s %9s %9s %7s %7s\n", "", "Mbit/s", "", "Mbit/s", "", "us",
                "us", "us", "us", "CPU", "CPU");
    for (const Row& r : rows) {
        auto ratio = [](double ours, double limit) {
            return ours < 0 || limit <= 0 ? std::string("-") : cell(ours / limit, 1, "%.3f");
        };
        auto added = [](double ours, double limit) {
            return ours < 0 || limit < 0 ? std::string("-") : cell(ours - limit, 1, "%+.1f");
        };
        std::printf(
            "%-32s %10s %6s %10s %6s %9s %9s %9s %9s %7s %7s\n", r.path.c_str(),
            cell(r.up, 1e6, "%.1f").c_str(), ratio(r.up, base.up).c_str(), cell(r.down, 1e6, "%.1f").c_str(),
            ratio(r.down, base.down).c_str(), cell(r.p50, 1, "%.1f").c_str(), added(r.p50, base.p50).c_str(),
            cell(r.p99, 1, "%.1f").c_str(), added(r.p99, base.p99).c_str(),
            cell(r.helperCpu * 100, 1, "%.0f%%").c_str(), cell(r.relayCpu * 100, 1, "%.0f%%").c_str());
    }
    std::printf(
        "\ntargets (goals, not asserted): engine TCP >= 0.10 of kernel routing both ways; UDP round trip "
        "added by\n"
        "the engine <= 40 us at p50 and <= 150 us at p99. CPU: share of one core during the TCP runs\n"
        "(rows without TCP: during the ping-pong; OpenVPN: client and relay end).\n");
    for (const Row& r : rows) {
        if (r.path.rfind("engine", 0) != 0) continue;
        if (r.up >= 0 && r.down >= 0 && base.up > 0 && base.down > 0)
            std::printf(
                "%s, TCP: up %.3f, down %.3f of kernel routing: %s\n", r.path.c_str(), r.up / base.up,
                r.down / base.down,
                r.up / base.up >= 0.10 && r.down / base.down >= 0.10 ? "target met" : "target missed");
        if (r.p50 >= 0 && base.p50 >= 0)
            std::printf("%s, UDP: +%.1f us p50, +%.1f us p99: %s\n", r.path.c_str(), r.p50 - base.p50,
                        r.p99 - base.p99,
                        r.p50 - base.p50 <= 40 && r.p99 - base.p99 <= 150 ? "target met" : "target missed");
        if (!r.via.empty()) std::printf("%s: %s\n", r.path.c_str(), r.via.c_str());
    }
    printStages(rows);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--seconds" && value > 0) settings.seconds = value;
        if (name == "--runs" && value > 0) settings.runs = value;
        if (name == "--count" && value > 0) settings.count = value;
        if (name == "--only") settings.only = argv[i + 1];
    }
    const auto chosen = [&](const std::string& row) {
        return settings.only.empty() || row.find(settings.only) != std::string::npos;
    };
    if (::geteuid() != 0) {
        std::printf("e2e benchmark skipped: needs root for network namespaces\n");
        return 0;
    }
    try {
        Bench bench(settings);
        std::vector<Row> rows;
        std::printf("kernel routing...\n");
        std::fflush(stdout);
        rows.push_back(bench.kernel());
        if (chosen("engine, TCP tunnel") || chosen("engine, UDP data port")) {
            std::printf("engine...\n");
            std::fflush(stdout);
            for (auto& r : bench.engine()) rows.push_back(r);
        }
        for (const auto& c : bench.hopCases()) {
            if (!chosen(c.name)) continue;
            std::printf("%s...\n", c.name.c_str());
            std::fflush(stdout);
            rows.push_back(bench.hop(c));
        }
        if (chosen("OpenVPN p2p, no crypto")) {
            std::printf("openvpn...\n");
            std::fflush(stdout);
            rows.push_back(bench.openvpn());
        }
        print(rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}
