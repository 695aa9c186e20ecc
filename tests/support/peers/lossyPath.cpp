/*
 * Builds a lossy path out of three namespaces. The client and relay namespaces each get a veth
 * into a new router namespace, on a pair of /24s of their own. The router hands everything
 * arriving from either veth to the TUN of a spawned hx-lossy-forwarder. The constructor turns "@"
 * rule names into prefixes, starts the forwarder in the router and waits for its first output
 * line, and only then configures the TUN. counters() signals the forwarder and waits for a fresh
 * line; the destructor stops it before deleting the router namespace and the output directory.
 */
#include "tests/support/peers/lossyPath.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/command.h"
#include "tests/support/wait.h"

#ifndef HX_LOSSY_FORWARDER_PATH
#error "HX_LOSSY_FORWARDER_PATH must name the hx-lossy-forwarder program"
#endif

namespace hxtest {

namespace {
// Counts paths made in this process; the value picks each path's subnets, device names and router
// namespace name.
std::atomic<int> g_paths{0};

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        lines.push_back(line);
    }
    return lines;
}
}  // namespace

LossyPath::LossyPath(const NetNamespace& client, const NetNamespace& relay,
                     const std::vector<std::string>& rules) {
    // Subnets of their own, apart from the netns fixture's 10.234.0.0/16.
    const int k = g_paths++ % 100;
    const std::string clientNet = "10.235." + std::to_string(2 * k) + ".";
    const std::string relayNet = "10.235." + std::to_string(2 * k + 1) + ".";
    // The client is .1 and the router .2 on the client subnet; the router is .1 and the relay .2
    // on the relay subnet.
    m_clientAddress = clientNet + "1";
    m_relayAddress = relayNet + "2";
    m_router =
        std::make_unique<NetNamespace>("hxt-" + std::to_string(getpid()) + "-lossy" + std::to_string(k));
    const NetNamespace& r = *m_router;

    const std::string cSide = "lpc" + std::to_string(k), cRouter = "lpcr" + std::to_string(k);
    const std::string sSide = "lps" + std::to_string(k), sRouter = "lpsr" + std::to_string(k);
    runChecked({"ip", "link", "add", "name", cSide, "netns", client.name(), "type", "veth", "peer", "name",
                cRouter, "netns", r.name()});
    runChecked({"ip", "link", "add", "name", sSide, "netns", relay.name(), "type", "veth", "peer", "name",
                sRouter, "netns", r.name()});
    client.exec({"ip", "addr", "add", m_clientAddress + "/24", "dev", cSide});
    client.exec({"ip", "link", "set", cSide, "up"});
    relay.exec({"ip", "addr", "add", m_relayAddress + "/24", "dev", sSide});
    relay.exec({"ip", "link", "set", sSide, "up"});
    r.exec({"ip", "addr", "add", clientNet + "2/24", "dev", cRouter});
    r.exec({"ip", "addr", "add", relayNet + "1/24", "dev", sRouter});
    r.exec({"ip", "link", "set", cRouter, "up"});
    r.exec({"ip", "link", "set", sRouter, "up"});
    // Each end reaches the other's /24 through the router's address on its own link.
    client.exec({"ip", "route", "add", relayNet + "0/24", "via", clientNet + "2"});
    relay.exec({"ip", "route", "add", clientNet + "0/24", "via", relayNet + "1"});

    // The forwarder sees every packet with its source unchanged, arriving on
    // the TUN rather than the veth it left by: no reverse-path filter.
    r.sysctl("net.ipv4.ip_forward", "1");
    for (const char* key : {"net.ipv4.conf.all.rp_filter", "net.ipv4.conf.default.rp_filter",
                            "net.ipv4.conf.all.send_redirects", "net.ipv4.conf.default.send_redirects"})
        r.sysctl(key, "0");

    std::vector<std::string> argv = {HX_LOSSY_FORWARDER_PATH, "--tun", "lossy0"};
    for (std::string rule : rules) {
        // "@relay.N": one host of the relay's subnet (addresses a test adds).
        if (rule.rfind("@relay.", 0) == 0) {
            const size_t end = rule.find(',');
            rule = relayNet + rule.substr(7, end == std::string::npos ? end : end - 7) + "/32" +
                   (end == std::string::npos ? std::string() : rule.substr(end));
        }
        for (const auto& [name, net] : {std::pair{std::string("@relay"), relayNet + "0/24"},
                                        std::pair{std::string("@client"), clientNet + "0/24"}}) {
            if (rule.rfind(name, 0) == 0) rule = net + rule.substr(name.size());
        }
        argv.insert(argv.end(), {"--rule", rule});
    }
    char pattern[] = "/tmp/hx-lossy-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_output = std::string(pattern) + "/forwarder.jsonl";
    m_forwarder = std::make_unique<ChildProcess>(argv, r.name(), m_output);
    // Any line in the output is the ready line; the child's exit also ends the wait, so a failed
    // start does not take the full 20 seconds.
    const bool started = hxtest::waitFor([&] { return !readLines(m_output).empty() || !m_forwarder->running(); },
                                 std::chrono::seconds(20));
    // A child that exited without writing also ends the wait, so the lines are checked again here.
    if (!started || readLines(m_output).empty()) throw std::runtime_error("hx-lossy-forwarder did not start");
    // lossy0 exists only after the forwarder has opened it, so its settings come after the ready
    // line.
    r.sysctl("net.ipv4.conf.lossy0.rp_filter", "0");
    r.exec({"ip", "link", "set", "lossy0", "txqueuelen", "10000"});
    r.exec({"ip", "link", "set", "lossy0", "up"});
    // Packets entering from either veth look up table 100 and go to the TUN. The forwarder writes
    // them back, and they then arrive with iif lossy0. They match neither rule, so the main
    // table's connected routes deliver them to their /24.
    r.exec({"ip", "route", "add", "default", "dev", "lossy0", "table", "100"});
    r.exec({"ip", "rule", "add", "iif", cRouter, "lookup", "100"});
    r.exec({"ip", "rule", "add", "iif", sRouter, "lookup", "100"});
}

LossyPath::~LossyPath() {
    // The forwarder is stopped while its namespace still exists.
    if (m_forwarder) m_forwarder->stop();
    m_forwarder.reset();
    m_router.reset();  // takes the veths with it
    if (!m_output.empty()) {
        unlink(m_output.c_str());
        // The directory is the part of the output path before its last slash.
        rmdir(m_output.substr(0, m_output.rfind('/')).c_str());
    }
}

int LossyPath::stop() {
    return m_forwarder ? m_forwarder->stop() : -1;
}

nlohmann::json LossyPath::counters() {
    // Only a line added after this count is taken as the answer to this signal.
    const size_t before = readLines(m_output).size();
    m_forwarder->signal(SIGUSR1);
    std::vector<std::string> lines;
    if (!hxtest::waitFor([&] { return (lines = readLines(m_output)).size() > before; }, std::chrono::seconds(20)))
        throw std::runtime_error("hx-lossy-forwarder wrote no counters");
    // Parsed without throwing, so a malformed line gives a discarded value rather than an
    // exception.
    return nlohmann::json::parse(lines.back(), nullptr, false);

}

std::unique_ptr<LossyPath> lossyPath(const NetNamespace& client, const NetNamespace& relay,
                                     const std::vector<std::string>& rules) {
    return std::make_unique<LossyPath>(client, relay, rules);
}

}  // namespace hxtest
