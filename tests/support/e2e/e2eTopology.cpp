#include "tests/support/e2e/e2eTopology.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"

namespace hxtest {

namespace {

using Addr = E2eAddresses;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The last line of `text` that holds every one of `needles`.
std::string lastLineWith(const std::string& text, const std::vector<std::string>& needles) {
    std::istringstream in(text);
    std::string line, found;
    while (std::getline(in, line)) {
        bool all = true;
        for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
        if (all) found = line;
    }
    return found;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

void forward(const NetNamespace& ns) {
    ns.exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
}

void withoutIpv6(const NetNamespace& ns) {
    ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
}

}  // namespace

E2eTopology::E2eTopology(bool servers) {
    removeStaleNamespaces();
    char pattern[] = "/tmp/hx-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0755);

    m_client = uniqueNamespace();
    m_router = uniqueNamespace();
    m_relay = uniqueNamespace();
    m_server = uniqueNamespace();
    for (auto* ns : {m_client.get(), m_router.get(), m_relay.get(), m_server.get()}) withoutIpv6(*ns);
    linkNamespaces(*m_client, *m_router, 1);
    linkNamespaces(*m_router, *m_relay, 2);
    linkNamespaces(*m_router, *m_server, 3);
    forward(*m_router);
    m_client->exec({"ip", "route", "add", "default", "via", Addr::routerClientSide});
    m_relay->exec({"ip", "route", "add", "default", "via", Addr::routerRelaySide});
    m_server->exec({"ip", "route", "add", "default", "via", Addr::routerServerSide});
    m_server->exec({"ip", "addr", "add", std::string(Addr::tunnelServer) + "/32", "dev", "lo"});
    m_server->exec({"ip", "addr", "add", std::string(Addr::webServer) + "/32", "dev", "lo"});
    m_router->exec({"ip", "route", "add", Addr::tunnelPrefix, "via", Addr::server});

    m_netnsEtc = "/etc/netns/" + m_client->name();
    std::filesystem::create_directories(m_netnsEtc);
    m_resolvConf = m_netnsEtc + "/resolv.conf";
    writeFile(m_resolvConf, initialResolvConf());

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
    if (!m_netnsEtc.empty()) std::filesystem::remove_all(m_netnsEtc, ec);
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> E2eTopology::helperResolverArguments() {
    return {std::string("--domestic-dns=") + Addr::server, std::string("--overseas-dns=") + Addr::server};
}

std::string E2eTopology::initialResolvConf() {
    return std::string("# the client's own resolver\nnameserver ") + Addr::server + "\n";
}

std::vector<std::string> E2eTopology::fileNames() {
    return {"tunnel.txt", "local.txt", "large.bin"};
}

std::string E2eTopology::fileText(const std::string& name) {
    if (name == "tunnel.txt") return "served to the tunnel\n";
    if (name == "local.txt") return "served to the local path\n";
    if (name == "large.bin") {
        // 1 MiB with a pattern, so a lost or reordered segment shows.
        std::string text(1 << 20, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + i / 4096) % 26);
        return text;
    }
    return {};
}

void E2eTopology::startServers() {
    const std::string www = m_dir + "/www";
    std::filesystem::create_directories(www);
    for (const auto& name : fileNames()) writeFile(www + "/" + name, fileText(name));

    m_children.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"python3", "-u", writeWebServerScript(), www,
                                                                std::to_string(Addr::httpPort)},
                                       m_server->name(), m_dir + "/http.log"));
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--user=root", "--pid-file=", "--log-queries",
                                 "--log-facility=" + m_dir + "/dns.log", "--bind-interfaces",
                                 std::string("--listen-address=") + Addr::server,
                                 std::string("--address=/") + Addr::webName + "/" + Addr::webServer,
                                 std::string("--address=/") + Addr::tunnelName + "/" + Addr::tunnelServer,
                                 std::string("--address=/") + Addr::localName + "/" + Addr::server,
                                 std::string("--local=/") + Addr::zone + "/"},
        m_server->name(), m_dir + "/dnsmasq.out"));
    m_children.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"iperf3", "-s", "-B", Addr::tunnelServer},
                                       m_server->name(), m_dir + "/iperf3.log"));
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{HX_UDP_PINGPONG_PATH, "--echo",
                                 std::string(Addr::tunnelServer) + ":" + std::to_string(Addr::udpEchoPort)},
        m_server->name(), m_dir + "/udpecho.log"));
    waitForServers();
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
    const ServerCertificate& certificate = TestCertificates::perRun().server(Addr::webServer, Addr::webName);
    m_children.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-u", writeWebServerScript(), m_dir + "/www",
                                 std::to_string(Addr::httpsPort), certificate.certFile, certificate.keyFile},
        m_server->name(), m_dir + "/https.log"));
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
    auto listening = [&](const std::string& what) {
        const auto r = runCommand({"ip", "netns", "exec", m_server->name(), "ss", "-Hln", what});
        return r.output;
    };
    const bool ready = waitUntil(
        [&] {
            const std::string tcp = listening("-t"), udp = listening("-u");
            return tcp.find(":" + std::to_string(Addr::httpPort) + " ") != std::string::npos &&
                   tcp.find(":5201 ") != std::string::npos &&
                   udp.find(std::string(Addr::server) + ":53 ") != std::string::npos &&
                   udp.find(":" + std::to_string(Addr::udpEchoPort) + " ") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!ready)
        throw std::runtime_error("the servers did not come up: " + readFile(m_dir + "/http.log") +
                                 readFile(m_dir + "/dnsmasq.out") + readFile(m_dir + "/iperf3.log"));
}

std::string E2eTopology::httpClientOf(const std::string& path) const {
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
    while (std::getline(in, line))
        count += line.find("query[") != std::string::npos &&
                 line.find("] " + name + " from ") != std::string::npos;
    return count;
}

std::string E2eTopology::dnsClientOf(const std::string& name) const {
    const std::string line = lastLineWith(readFile(m_dir + "/dns.log"), {"] " + name + " from ", "query["});
    const auto at = line.rfind(" from ");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
}

std::vector<std::string> E2eTopology::relayArguments(const std::string& user, const std::string& password) {
    return {"--tcp",           std::string(Addr::relay) + ":9443",
            "--user",          user + ":" + password,
            "--auth",          "chap",
            "--dns-resolver",  std::string(Addr::server) + ":53",
            "--udp",           std::string(Addr::relay) + ":7001",
            "--ack-udp-ports", "7001",
            "--ack-tcp-ports", "9443"};
}

std::string E2eTopology::relayReport(const RelayProcess& relay, size_t limit) {
    std::string report = "[ relay ]\n" + relay.output();
    for (const auto& entry : std::filesystem::directory_iterator(relay.directory())) {
        const std::string text = readFile(entry.path().string());
        report += "[ " + entry.path().string() + " ]\n" +
                  text.substr(text.size() > limit ? text.size() - limit : 0);
    }
    return report;
}

std::string E2eTopology::patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 11 + i / 65519) % 26);
    return text;
}

std::string E2eTopology::readWhole(const std::string& path) {
    return readFile(path);
}

std::string E2eTopology::clientState() const {
    return m_client->exec({"ip", "-4", "-o", "addr", "show"}) + m_client->exec({"ip", "-4", "route", "show"}) +
           m_client->exec({"ip", "-o", "link", "show"}) + readFile(m_resolvConf);
}

}  // namespace hxtest
