/*
 * Builds a four-namespace test network of client, router, relay and server, with IPv6 off, the
 * router forwarding and sending the tunnel and domain prefixes to the server, and the server's
 * extra addresses on its loopback. The constructor also installs nftables packet counters in the
 * server namespace and a resolv.conf for the client, and may start the servers: an HTTP file
 * server, dnsmasq, iperf3 and a UDP echo bound to each of three addresses, and a banner service,
 * then waits until ss lists them all. Checks run traffic in the client with inClient and compare
 * the server's counters taken before and after (ServerPackets) to tell from which source each flow
 * arrived. Teardown stops the children before the namespaces go, then removes the directories.
 */
#include "tests/support/e2e/e2eTopology.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/command.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/support/wait.h"

namespace hxtest {

namespace {

using Addr = E2eAddresses;

// A missing file reads as an empty string rather than an error, so a log that does not exist yet
// just holds no match.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates; a failed write throws and stops the setup.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The last line of `text` that holds every one of `needles`.
std::string lastLineWith(const std::string& text, const std::vector<std::string>& needles) {
    // Each matching line replaces the last, so the last one wins; no match gives an empty string,
    // and no needles match every line.
    std::istringstream in(text);
    std::string line, found;
    while (std::getline(in, line)) {
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) found = line;
    }
    return found;
}

// Polls every 50 ms until `ready` holds or `limit` runs out.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return waitFor(ready, limit, std::chrono::milliseconds(50));
}


void forward(const NetNamespace& ns) {
    ns.sysctl("net.ipv4.ip_forward", "1");
}

void withoutIpv6(const NetNamespace& ns) {
    ns.sysctl("net.ipv6.conf.all.disable_ipv6", "1");
    ns.sysctl("net.ipv6.conf.default.disable_ipv6", "1");
}

}  // namespace

E2eTopology::E2eTopology(bool servers) {
    // Old namespaces go first, before new ones are made.
    removeStaleNamespaces();
    char pattern[] = "/tmp/hx-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0755);

    m_client = uniqueNamespace();
    m_router = uniqueNamespace();
    m_relay = uniqueNamespace();
    m_server = uniqueNamespace();
    // IPv6 is off in every namespace before any link is made.
    for (auto* ns : {m_client.get(), m_router.get(), m_relay.get(), m_server.get()}) withoutIpv6(*ns);
    linkNamespaces(*m_client, *m_router, 1);
    linkNamespaces(*m_router, *m_relay, 2);
    linkNamespaces(*m_router, *m_server, 3);
    // The router carries traffic between its three links.
    forward(*m_router);
    m_client->exec({"ip", "route", "add", "default", "via", Addr::routerClientSide});
    m_relay->exec({"ip", "route", "add", "default", "via", Addr::routerRelaySide});
    m_server->exec({"ip", "route", "add", "default", "via", Addr::routerServerSide});
    // Extra server addresses live on its loopback; they are reachable from outside because the
    // router sends their prefixes via the server's link address.
    m_server->exec({"ip", "addr", "add", std::string(Addr::tunnelServer) + "/32", "dev", "lo"});
    m_server->exec({"ip", "addr", "add", std::string(Addr::webServer) + "/32", "dev", "lo"});
    m_server->exec({"ip", "addr", "add", std::string(Addr::domainServer) + "/32", "dev", "lo"});
    m_router->exec({"ip", "route", "add", Addr::tunnelPrefix, "via", Addr::server});
    m_router->exec({"ip", "route", "add", Addr::domainPrefix, "via", Addr::server});
    // Counters go in before any server starts, so every packet reaching the server is counted.
    countServerPackets();

    // `ip netns exec` bind-mounts files from /etc/netns/<name> over /etc, so this resolv.conf is
    // the one programs in the client see.
    m_netnsEtc = "/etc/netns/" + m_client->name();
    std::filesystem::create_directories(m_netnsEtc);
    m_resolvConf = m_netnsEtc + "/resolv.conf";
    writeFile(m_resolvConf, initialResolvConf());

    // With `servers` false only the network and counters are set up.
    if (servers) startServers();
}

E2eTopology::~E2eTopology() {
    // Programs first, while their namespaces still exist.
    m_children.clear();
    m_client.reset();
    m_router.reset();
    m_relay.reset();
    m_server.reset();
    std::error_code ec;
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    if (!m_netnsEtc.empty()) std::filesystem::remove_all(m_netnsEtc, ec);
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> E2eTopology::helperResolverArguments() {
    // Both resolvers point at the same server address, where dnsmasq listens.
    return {std::string("--domestic-dns=") + Addr::server, std::string("--overseas-dns=") + Addr::server};
}

std::string E2eTopology::initialResolvConf() {
    return std::string("# the client's own resolver\nnameserver ") + Addr::server + "\n";
}

std::vector<std::string> E2eTopology::fileNames() {
    return {"tunnel.txt", "local.txt", "large.bin"};
}

std::string E2eTopology::fileText(const std::string& name) {
    // Any other name gives an empty text.
    if (name == "tunnel.txt") return "served to the tunnel\n";
    if (name == "local.txt") return "served to the local path\n";
    if (name == "large.bin") {
        // 1 MiB with a pattern, so a lost or reordered segment shows.
        std::string text(1 << 20, '\0');
        // For example byte 0 is 'a', byte 1 is 'h', and byte 4096 is (28672 + 1) % 26 = 21, so
        // 'v'.
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + i / 4096) % 26);
        return text;
    }
    return {};
}

void E2eTopology::startServers() {
    const std::string www = m_dir + "/www";
    std::filesystem::create_directories(www);
    for (const auto& name : fileNames()) writeFile(www + "/" + name, fileText(name));

    // Its log is http.log, which httpClientOf reads.
    m_children.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{python3(), "-u", writeWebServerScript(), www,
                                                                std::to_string(Addr::httpPort)},
                                       m_server->name(), m_dir + "/http.log"));
    // With no config, no resolv.conf and no hosts file, dnsmasq answers only from the --address
    // entries and treats the zone as local only; queries are logged to dns.log for dnsQueriesOf
    // and dnsClientOf. unruledName resolves to the same address as tunnelName.
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--user=root", "--pid-file=", "--log-queries",
                                 "--log-facility=" + m_dir + "/dns.log", "--bind-interfaces",
                                 std::string("--listen-address=") + Addr::server,
                                 std::string("--address=/") + Addr::webName + "/" + Addr::webServer,
                                 std::string("--address=/") + Addr::tunnelName + "/" + Addr::tunnelServer,
                                 std::string("--address=/") + Addr::unruledName + "/" + Addr::tunnelServer,
                                 std::string("--address=/") + Addr::domainName + "/" + Addr::domainServer,
                                 std::string("--address=/") + Addr::localName + "/" + Addr::server,
                                 std::string("--local=/") + Addr::zone + "/"},
        m_server->name(), m_dir + "/dnsmasq.out"));
    // Bound to each address, so that UDP replies leave from the one asked.
    for (const char* address : {Addr::tunnelServer, Addr::domainServer, Addr::server}) {
        const std::string name = address;
        m_children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"iperf3", "-s", "-B", name, "-p", std::to_string(Addr::iperfPort)},
            m_server->name(), m_dir + "/iperf3-" + name + ".log"));
        m_children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{HX_UDP_PINGPONG_PATH, "--echo",
                                     name + ":" + std::to_string(Addr::udpEchoPort)},
            m_server->name(), m_dir + "/udpecho-" + name + ".log"));
    }
    // Binds to all addresses on bannerPort, so waitForServers checks it by port alone.
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{python3(), "-u", writeBannerScript(), std::to_string(Addr::bannerPort)},
        m_server->name(), m_dir + "/banner.log"));
    // Throws, with every log, if not all servers listen within 20 s.
    waitForServers();
}

// A service that speaks first: on each connection it sends one line naming
// the address it saw, then closes.
std::string E2eTopology::writeBannerScript() const {
    const std::string path = m_dir + "/banner.py";
    writeFile(path, R"(import socket, sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", int(sys.argv[1])))
listener.listen(64)
while True:
    connection, peer = listener.accept()
    try:
        connection.sendall(("banner " + peer[0] + "\n").encode())
    except OSError:
        pass
    connection.close()
)");
    return path;
}

// http.server, but a request target in absolute form (as a proxy forwards
// it) names the same file as its path, and optionally over TLS.
std::string E2eTopology::writeWebServerScript() const {
    const std::string path = m_dir + "/webServer.py";
    writeFile(path, R"(import functools, http.server, ssl, sys, urllib.parse

class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        parts = urllib.parse.urlsplit(path)
        return super().translate_path(parts.path or "/" if parts.scheme else path)

directory, port = sys.argv[1], int(sys.argv[2])
server = http.server.ThreadingHTTPServer(("0.0.0.0", port), functools.partial(Handler, directory=directory))
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
server.serve_forever()
)");
    return path;
}

void E2eTopology::startHttpsServer() {
    // A certificate for the web server's address and name from the run's test certificates; the
    // server shares the plain HTTP server's www directory.
    const ServerCertificate& certificate = TestCertificates::perRun().server(Addr::webServer, Addr::webName);
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{python3(), "-u", writeWebServerScript(), m_dir + "/www",
                                 std::to_string(Addr::httpsPort), certificate.certFile, certificate.keyFile},
        m_server->name(), m_dir + "/https.log"));
    // The leading colon and trailing space make the port match whole: ":8443 " does not match
    // ":84430 ".
    const std::string port = ":" + std::to_string(Addr::httpsPort) + " ";
    if (!waitUntil(
            [&] {
                return runCommand({"ip", "netns", "exec", m_server->name(), "ss", "-Hlnt"})
                           .output.find(port) != std::string::npos;
            },
            std::chrono::seconds(20)))
        throw std::runtime_error("the HTTPS server did not come up: " + readFile(m_dir + "/https.log"));
}

void E2eTopology::waitForServers() {
    // ss with -H drops the header, -l lists listening sockets, -n keeps numbers; `what` picks TCP
    // or UDP.
    auto listening = [&](const std::string& what) {
        const auto r = runCommand({"ip", "netns", "exec", m_server->name(), "ss", "-Hln", what});
        return r.output;
    };
    const bool ready = waitUntil(
        [&] {
            const std::string tcp = listening("-t"), udp = listening("-u");
            // HTTP and the banner listen on every address, so only their ports are checked; DNS
            // must be on the server address, port 53.
            bool all = tcp.find(":" + std::to_string(Addr::httpPort) + " ") != std::string::npos &&
                       tcp.find(":" + std::to_string(Addr::bannerPort) + " ") != std::string::npos &&
                       udp.find(std::string(Addr::server) + ":53 ") != std::string::npos;
            // Each address is taken as a std::string so it can be joined with "+".
            for (const std::string address : {Addr::tunnelServer, Addr::domainServer, Addr::server}) {
                all = all &&
                      tcp.find(address + ":" + std::to_string(Addr::iperfPort) + " ") != std::string::npos &&
                      udp.find(address + ":" + std::to_string(Addr::udpEchoPort) + " ") != std::string::npos;
            }
            return all;
        },
        std::chrono::seconds(20));
    if (!ready) {
        // On timeout every .log and .out file in the directory goes into the exception text, each
        // under its file name.
        std::string logs;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            if (entry.path().extension() == ".log" || entry.path().extension() == ".out")
                logs += "[ " + entry.path().filename().string() + " ]\n" + readFile(entry.path().string());
        throw std::runtime_error("the servers did not come up: " + logs);
    }
}

// Every packet the server namespace receives is counted in a dynamic set
// keyed by source, destination, protocol and port (ICMP echo requests in a
// set of their own); nothing is dropped.
void E2eTopology::countServerPackets() {
    // The table only counts, with policy accept; nft refusing the rules throws.
    const std::string rules = m_dir + "/count.nft";
    writeFile(rules, R"(table ip hxpath {
  set flows { type ipv4_addr . ipv4_addr . inet_proto . inet_service; flags dynamic; size 65535; counter; }
  set echoes { type ipv4_addr . ipv4_addr; flags dynamic; size 65535; counter; }
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto { tcp, udp } update @flows { ip saddr . ip daddr . meta l4proto . th dport }
    icmp type echo-request update @echoes { ip saddr . ip daddr }
  }
}
)");
    const auto r = runCommand({"ip", "netns", "exec", m_server->name(), "nft", "-f", rules});
    if (r.exitCode != 0) throw std::runtime_error("nft refused the counters: " + r.output);
}

ServerPackets E2eTopology::serverPackets() const {
    ServerPackets packets;
    // nft's JSON may give the protocol as a name or a number; names other than tcp, udp and icmp
    // become -1.
    auto protocolNumber = [](const nlohmann::json& value) {
        if (value.is_number()) return value.get<int>();
        const std::string name = value.is_string() ? value.get<std::string>() : std::string();
        return name == "tcp" ? 6 : name == "udp" ? 17 : name == "icmp" ? 1 : -1;
    };
    for (const char* set : {"flows", "echoes"}) {
        const auto r = runCommand(
            {"ip", "netns", "exec", m_server->name(), "nft", "-j", "list", "set", "ip", "hxpath", set});
        // Parsed without exceptions, so bad output fails is_object and throws with nft's text.
        const auto document = nlohmann::json::parse(r.output, nullptr, false);
        if (r.exitCode != 0 || !document.is_object())
            throw std::runtime_error(std::string("nft cannot list the counters: ") + r.output);
        for (const auto& item : document.value("nftables", nlohmann::json::array())) {
            // Entries that are not a set, such as nft's metadata item, are skipped.
            if (!item.contains("set")) continue;
            for (const auto& element : item["set"].value("elem", nlohmann::json::array())) {
                const auto& entry = element["elem"];
                const auto& parts = entry["val"]["concat"];
                ServerPackets::Key key;
                key.source = parts.at(0).get<std::string>();
                key.destination = parts.at(1).get<std::string>();
                // Four-part keys come from the flows set; two-part keys come from echoes and count
                // as ICMP.
                if (parts.size() == 4) {
                    key.protocol = protocolNumber(parts.at(2));
                    key.port = parts.at(3).get<int>();
                } else {
                    key.protocol = 1;
                }
                // An element without a packet count records 0.
                packets.counts[key] = entry["counter"].value("packets", uint64_t{0});
            }
        }
    }
    return packets;
}

uint64_t ServerPackets::from(const std::string& source, const std::string& destination, int protocol,
                             int port) const {
    // A key never seen counts 0 packets.
    const auto it = counts.find(Key{source, destination, protocol, port});
    return it == counts.end() ? 0 : it->second;
}

std::set<std::string> ServerPackets::sourcesOf(const std::string& destination, int protocol, int port) const {
    std::set<std::string> sources;
    for (const auto& [key, packets] : counts)
        if (packets > 0 && key.destination == destination && key.protocol == protocol && key.port == port)
            sources.insert(key.source);
    return sources;
}

ServerPackets ServerPackets::since(const ServerPackets& before) const {
    ServerPackets delta;
    for (const auto& [key, packets] : counts) {
        const auto it = before.counts.find(key);
        const uint64_t earlier = it == before.counts.end() ? 0 : it->second;
        // Only keys whose count grew are kept: 10 before and 15 now gives 5; a key new since
        // `before` keeps its whole count.
        if (packets > earlier) delta.counts[key] = packets - earlier;
    }
    return delta;
}

std::vector<std::string> ServerPackets::wrongPaths(const FlowCheck& check) const {
    std::vector<std::string> wrong;
    // For each flow kind the good source must show at least one packet and the bad source none, or
    // a line describing both counts is added.
    for (const FlowKind& kind : E2eTopology::flowKinds()) {
        const bool echo = kind.protocol == 1;
        // ICMP is only judged when the check asks for it.
        if (echo && !check.icmp) continue;
        const std::string& good = echo && !check.icmpFrom.empty() ? check.icmpFrom : check.expected;
        // When the ICMP source equals the unexpected one, the bad source becomes the expected one
        // instead, so good and bad never coincide.
        const std::string& bad = good == check.unexpected ? check.expected : check.unexpected;
        const uint64_t goodPackets = from(good, check.address, kind.protocol, kind.port);
        const uint64_t badPackets = from(bad, check.address, kind.protocol, kind.port);
        if (goodPackets == 0 || badPackets != 0)
            wrong.push_back(std::string(kind.what) + " to " + check.address + ": " +
                            std::to_string(goodPackets) + " packets from " + good + ", " +
                            std::to_string(badPackets) + " from " + bad);
    }
    return wrong;
}

std::string ServerPackets::describe() const {
    std::string text;
    for (const auto& [key, packets] : counts) {
        // Every protocol other than 6 and 17 prints as icmp.
        const char* name = key.protocol == 6 ? "tcp" : key.protocol == 17 ? "udp" : "icmp";
        text += std::string(name) + " " + key.destination + ":" + std::to_string(key.port) + " from " +
                key.source + ": " + std::to_string(packets) + " packets\n";
    }
    return text;
}

std::string E2eTopology::httpClientOf(const std::string& path) const {
    // http.server starts each log line with the client address, so the first field of the last GET
    // for `path` is the client; the trailing space keeps "/a" from matching "/ab". No such request
    // gives an empty string.
    const std::string line = lastLineWith(readFile(m_dir + "/http.log"), {"\"GET " + path + " "});
    return line.substr(0, line.find(' '));
}

std::string E2eTopology::httpsClientOf(const std::string& path) const {
    const std::string line = lastLineWith(readFile(m_dir + "/https.log"), {"\"GET " + path + " "});
    return line.substr(0, line.find(' '));
}

size_t E2eTopology::dnsQueriesOf(const std::string& name) const {
    std::istringstream in(readFile(m_dir + "/dns.log"));
    std::string line;
    size_t count = 0;
    // A line counts only if it is a query and names exactly `name` before " from ".
    while (std::getline(in, line))
        count += line.find("query[") != std::string::npos &&
                 line.find("] " + name + " from ") != std::string::npos;
    return count;
}

std::string E2eTopology::dnsClientOf(const std::string& name) const {
    const std::string line = lastLineWith(readFile(m_dir + "/dns.log"), {"] " + name + " from ", "query["});
    // The source is what follows the last " from " on the last query line; no query gives an empty
    // string.
    const auto at = line.rfind(" from ");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
}

CommandResult E2eTopology::inClient(std::vector<std::string> argv) const {
    // Prefixes the command so it runs inside the client namespace.
    argv.insert(argv.begin(), {"ip", "netns", "exec", m_client->name()});
    return runCommand(argv);
}

std::string E2eTopology::banner(const std::string& address) const {
    // bash opens a TCP connection through /dev/tcp and prints what the service sends; timeout ends
    // it after 15 s.
    const auto r =
        inClient({"timeout", "15", "bash", "-c",
                  "exec 3<>/dev/tcp/" + address + "/" + std::to_string(Addr::bannerPort) + " && cat <&3"});
    // A failed command counts as no banner; trailing CR and LF are stripped.
    std::string line = r.exitCode == 0 ? r.output : std::string();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Only a reply starting with "banner " is kept, otherwise empty.
    return line.rfind("banner ", 0) == 0 ? line : std::string();
}

std::vector<std::string> E2eTopology::flowProblems(const FlowCheck& check) const {
    // Counters taken before and after the flows, so only this check's packets are judged.
    const ServerPackets before = serverPackets();
    std::string echoOutput;
    std::vector<std::string> problems = runFlows(check.address, check.host, check.icmp, &echoOutput);
    const ServerPackets seen = serverPackets().since(before);
    const std::vector<std::string> wrong = seen.wrongPaths(check);
    if (wrong.empty()) return problems;
    // Path problems get the server's packet counts, the echo client's output and the client
    // namespace's addresses, routes, links and resolver appended.
    const std::string context = "\n[ the server saw ]\n" + seen.describe() + "[ the UDP echo client ]\n" +
                                echoOutput + "[ the client namespace now ]\n" + clientState();
    for (const std::string& line : wrong) problems.push_back(line + context);
    return problems;
}

CommandResult E2eTopology::udpEcho(const std::string& address, int count) const {
    return inClient({HX_UDP_PINGPONG_PATH, "--client", address + ":" + std::to_string(Addr::udpEchoPort),
                     "--count", std::to_string(count)});
}

const std::vector<FlowKind>& E2eTopology::flowKinds() {
    static const std::vector<FlowKind> kinds = {
        {"HTTP", 6, Addr::httpPort},           {"the banner service", 6, Addr::bannerPort},
        {"iperf3 TCP", 6, Addr::iperfPort},    {"iperf3 UDP", 17, Addr::iperfPort},
        {"binary UDP", 17, Addr::udpEchoPort}, {"ICMP echo", 1, 0},
    };
    return kinds;
}

std::vector<std::string> E2eTopology::runFlows(const std::string& address, const std::string& host, bool icmp,
                                               std::string* echoOutput) const {
    std::vector<std::string> failed;
    auto check = [&](const char* what, const CommandResult& r, bool ok) {
        // A step fails on a nonzero exit or a failed check; at most 2000 characters of its output
        // are kept.
        if (r.exitCode != 0 || !ok) failed.push_back(std::string(what) + ": " + r.output.substr(0, 2000));
    };
    const auto curl = inClient(
        {"curl", "-sS", "--fail", "-m", "15", "http://" + (host.empty() ? address : host) + "/tunnel.txt"});
    check("HTTP", curl, curl.output == fileText("tunnel.txt"));
    if (banner(address).empty()) failed.push_back("the banner service: no banner");
    // Short runs: the path is the point, not the rate.
    for (const bool udp : {false, true}) {
        std::vector<std::string> argv = {
            "iperf3", "-c", address, "-p", std::to_string(Addr::iperfPort), "-t", "1", "--connect-timeout",
            "10000"};
        // The UDP run sends 2 Mbit/s in 1200-byte datagrams.
        if (udp) argv.insert(argv.end(), {"-u", "-b", "2M", "-l", "1200"});
        check(udp ? "iperf3 UDP" : "iperf3 TCP", inClient(argv), true);
    }
    const auto echo = udpEcho(address, 10);
    // All ten echoes must come back: the output must report lost=0.
    check("binary UDP", echo, echo.output.find("lost=0") != std::string::npos);
    if (echoOutput) *echoOutput = echo.output;
    // Two pings 0.2 s apart, each waiting up to 5 s.
    if (icmp) check("ICMP echo", inClient({"ping", "-c", "2", "-i", "0.2", "-W", "5", address}), true);
    return failed;
}

std::vector<std::string> E2eTopology::relayArguments(const std::string& user, const std::string& password) {
    // The relay listens on its address over TCP and UDP, authenticates `user` with chap and
    // resolves names through the server's dnsmasq; the standard control listeners are added after.
    std::vector<std::string> args = {"--tcp",           std::string(Addr::relay) + ":9443",
                                     "--user",          user + ":" + password,
                                     "--auth",          "chap",
                                     "--dns-resolver",  std::string(Addr::server) + ":53",
                                     "--udp",           std::string(Addr::relay) + ":7001",
                                     "--ack-udp-ports", "7001",
                                     "--ack-tcp-ports", "9443"};
    const auto standard = standardControlListeners();
    args.insert(args.end(), standard.begin(), standard.end());
    return args;
}

std::vector<std::string> E2eTopology::standardControlListeners() {
    // A relay node serves its control channel on the standard ports too, and
    // the engine probes them before it signs in: a port nobody listens on
    // costs that probe its retries, 1.5 s at every start.
    std::vector<std::string> args;
    // One more TCP listener on the relay address for each of these ports.
    for (const char* port : {"2080", "2099", "7025", "9999"})
        args.insert(args.end(), {"--tcp", std::string(Addr::relay) + ":" + port});
    return args;
}

std::string E2eTopology::relayReport(const RelayProcess& relay, size_t limit) {
    std::string report = "[ relay ]\n" + relay.output();
    for (const auto& entry : std::filesystem::directory_iterator(relay.directory())) {
        const std::string text = readFile(entry.path().string());
        // Each file in the relay's directory is cut to its last `limit` characters: 5000
        // characters with a limit of 2000 keep the last 2000.
        report += "[ " + entry.path().string() + " ]\n" +
                  text.substr(text.size() > limit ? text.size() - limit : 0);
    }
    return report;
}

std::string E2eTopology::patterned(size_t size) {
    std::string text(size, '\0');
    // Byte 0 is 'a' and byte 1 is 'a' + 11, so 'l'.
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 11 + i / 65519) % 26);
    return text;
}

std::string E2eTopology::readWhole(const std::string& path) {
    return readFile(path);
}

std::string E2eTopology::clientState() const {
    // IPv4 addresses, IPv4 routes and links of the client namespace, followed by its resolv.conf.
    return m_client->exec({"ip", "-4", "-o", "addr", "show"}) + m_client->exec({"ip", "-4", "route", "show"}) +
           m_client->exec({"ip", "-o", "link", "show"}) + readFile(m_resolvConf);
}

}  // namespace hxtest
