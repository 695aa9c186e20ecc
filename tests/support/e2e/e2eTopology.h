// The end-to-end topology shared by the e2e tests, the demo and the
// end-to-end benchmark: a client namespace (where the helper runs, default
// route through the router, a resolv.conf of its own), a router namespace, a
// relay namespace and a server namespace with real programs from Debian (an
// HTTP server with an access log, dnsmasq answering a test zone, iperf3 -s),
// UDP echoes and a banner service that speaks first. The server namespace
// counts what it receives by source address (nftables), so a test sees the
// path each flow took. Everything it made is removed in its destructor.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/support/peers/childProcess.h"

namespace hxtest {

class RelayProcess;

// Fixed addresses: each namespace is private to the topology, so runs side by
// side do not meet.
struct E2eAddresses {
    static constexpr const char* client = "10.234.1.1";
    static constexpr const char* routerClientSide = "10.234.1.2";
    static constexpr const char* routerRelaySide = "10.234.2.1";
    static constexpr const char* relay = "10.234.2.2";
    static constexpr const char* routerServerSide = "10.234.3.1";
    static constexpr const char* server = "10.234.3.2";  // reached "local"
    // A second server address in the prefix the rules send to "tunnel"; the
    // UDP servers (iperf3, the echo) are bound to it so that their replies
    // leave from the address the client asked.
    static constexpr const char* tunnelServer = "10.99.0.10";
    static constexpr const char* tunnelPrefix = "10.99.0.0/24";
    static constexpr const char* zone = "e2e.test";
    static constexpr const char* tunnelName = "www.e2e.test";   // -> tunnelServer
    static constexpr const char* localName = "plain.e2e.test";  // -> server
    static constexpr int httpPort = 80;
    static constexpr int udpEchoPort = 7007;
    // A web site by name, in the tunnel prefix: HTTP on httpPort and, once
    // startHttpsServer() ran, HTTPS on httpsPort with the run's CA.
    static constexpr const char* webName = "server.test";
    static constexpr const char* webServer = "10.99.0.11";
    static constexpr int httpsPort = 443;
    // A name in the tunnelled prefix that no routing rule names (only the
    // DNS rule of the zone sends its query to the tunnel).
    static constexpr const char* unruledName = "game.e2e.test";  // -> tunnelServer
    // A server outside every address rule, whose name a routing domain rule
    // sends to the tunnel.
    static constexpr const char* domainServer = "10.98.0.10";
    static constexpr const char* domainPrefix = "10.98.0.0/24";
    static constexpr const char* domainName = "named.e2e.test";  // -> domainServer
    // Every server address runs iperf3 -s, a UDP echo and the banner service,
    // which sends "banner <the address it saw>" on accepting and closes.
    static constexpr int iperfPort = 5201;
    static constexpr int bannerPort = 2323;
};

struct FlowCheck;

// Packets the server namespace received, by source, destination, IP protocol
// (1, 6, 17) and destination port (0 for ICMP echo requests).
class ServerPackets {
public:
    struct Key {
        std::string source, destination;
        int protocol = 0;
        int port = 0;
        auto operator<=>(const Key&) const = default;
    };
    uint64_t from(const std::string& source, const std::string& destination, int protocol, int port) const;
    // The sources that sent anything to destination:port over the protocol.
    std::set<std::string> sourcesOf(const std::string& destination, int protocol, int port) const;
    // What arrived after `before` was taken.
    ServerPackets since(const ServerPackets& before) const;
    // "tcp 10.99.0.10:5201 from 10.234.2.2: 12 packets" lines, for a report.
    std::string describe() const;
    // For each kind of flow of `check` (E2eTopology::runFlows): a line when
    // nothing of it reached check.address from the source it must come
    // from, or some of it came from check.unexpected. Empty when every flow
    // took its path.
    std::vector<std::string> wrongPaths(const FlowCheck& check) const;

    std::map<Key, uint64_t> counts;
};

// One kind of flow the path checks look for at the server.
struct FlowKind {
    const char* what;
    int protocol;
    int port;
};

// The flows E2eTopology::runFlows makes to one address, and the path the
// server must see them take.
struct FlowCheck {
    std::string address = {};
    std::string expected = {};    // the source every flow must come from
    std::string unexpected = {};  // the source none may come from
    std::string host = {};        // HTTP by this name when set
    // ICMP echo requests come from this source when set (ICMP never leaves
    // directly); `icmp` false leaves them out.
    std::string icmpFrom = {};
    bool icmp = true;
};

class E2eTopology {
public:
    // `servers` false: only the namespaces and links (the servers are started
    // by startServers()).
    explicit E2eTopology(bool servers = true);
    ~E2eTopology();
    E2eTopology(const E2eTopology&) = delete;
    E2eTopology& operator=(const E2eTopology&) = delete;

    const NetNamespace& client() const { return *m_client; }
    const NetNamespace& router() const { return *m_router; }
    const NetNamespace& relay() const { return *m_relay; }
    const NetNamespace& server() const { return *m_server; }

    // The client namespace's resolver file (/etc/netns/<client>/resolv.conf)
    // and the text it holds before anything runs.
    const std::string& clientResolvConf() const { return m_resolvConf; }
    static std::string initialResolvConf();

    // Starts the HTTP server, dnsmasq, iperf3 -s and the UDP echo in the
    // server namespace and waits until each answers.
    void startServers();
    // The HTTP server's files over TLS on httpsPort, with a certificate of
    // the run's CA (hxtest::TestCertificates) for webName and webServer.
    void startHttpsServer();
    // The HTTP server's files, by name: their contents.
    static std::string fileText(const std::string& name);
    static std::vector<std::string> fileNames();

    // The address the HTTP server logged for the last request of `path`
    // ("/tunnel.txt"); empty when none came.
    std::string httpClientOf(const std::string& path) const;
    std::string httpsClientOf(const std::string& path) const;
    // How many queries for `name` dnsmasq logged.
    size_t dnsQueriesOf(const std::string& name) const;
    // The address dnsmasq logged for the last query of `name`.
    std::string dnsClientOf(const std::string& name) const;
    // The server namespace's packet counts so far.
    ServerPackets serverPackets() const;

    // Runs `argv` in the client namespace.
    CommandResult inClient(std::vector<std::string> argv) const;
    // The banner service's line as the client namespace gets it from
    // `address` ("banner <the address it saw>"); empty on failure.
    std::string banner(const std::string& address) const;
    // `count` 64-byte datagrams (a counter, then zeros) to the UDP echo at
    // `address`, each awaited before the next; the output ends "lost=N
    // from=ADDR:PORT", the client socket's own address.
    CommandResult udpEcho(const std::string& address, int count) const;
    // From the client namespace to the servers at `address` (fetched by
    // `host` when given): HTTP, the banner, iperf3 over TCP and UDP, binary
    // UDP datagrams to the echo and, with `icmp`, ICMP echo requests. What
    // failed, one line each; empty when everything worked. `echoOutput`,
    // when given, receives the echo client's report.
    std::vector<std::string> runFlows(const std::string& address, const std::string& host = "",
                                      bool icmp = true, std::string* echoOutput = nullptr) const;
    // The kinds of flow runFlows makes, as the server sees them.
    static const std::vector<FlowKind>& flowKinds();
    // runFlows for `check`, then the path each kind took: what failed and
    // every wrong path, with what the server saw and the client's own view
    // (the echo client's source address, its routes). Empty when all is well.
    std::vector<std::string> flowProblems(const FlowCheck& check) const;

    // What the client namespace looks like: addresses, routes, resolv.conf.
    std::string clientState() const;

    // A scratch directory removed with the topology.
    const std::string& directory() const { return m_dir; }

    // hx-relay's flags in the relay namespace: the document's TCP port (the
    // first TCP listener) and the standard control ports, a UDP listener,
    // CHAP for one user, and the server's dnsmasq as its resolver.
    static std::vector<std::string> relayArguments(const std::string& user, const std::string& password);
    // hx-relay's TCP listeners on the standard control ports of the relay's
    // address, which the engine probes before it signs in.
    static std::vector<std::string> standardControlListeners();
    // The helper's flags that name the server's dnsmasq as the engine's
    // public resolvers, which the namespaces cannot reach.
    static std::vector<std::string> helperResolverArguments();
    // What a relay said (its output, then the end of each file it wrote), for
    // a failed test's report.
    static std::string relayReport(const RelayProcess& relay, size_t limit = 20000);
    // `size` bytes with a pattern, so a lost or reordered segment shows.
    static std::string patterned(size_t size);
    static std::string readWhole(const std::string& path);

private:
    void waitForServers();
    void countServerPackets();
    std::string writeWebServerScript() const;
    std::string writeBannerScript() const;

    std::unique_ptr<NetNamespace> m_client, m_router, m_relay, m_server;
    std::string m_dir, m_netnsEtc, m_resolvConf;
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};

}  // namespace hxtest
