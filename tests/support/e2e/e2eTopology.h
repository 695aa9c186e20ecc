// The end-to-end topology shared by the e2e tests, the demo and the
// end-to-end benchmark: a client namespace (where the helper runs, default
// route through the router, a resolv.conf of its own), a router namespace, a
// relay namespace and a server namespace with real programs from Debian (an
// HTTP server with an access log, dnsmasq answering a test zone, iperf3 -s)
// and a UDP echo. Everything it made is removed in its destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

    // What the client namespace looks like: addresses, routes, resolv.conf.
    std::string clientState() const;

    // A scratch directory removed with the topology.
    const std::string& directory() const { return m_dir; }

    // hx-relay's flags in the relay namespace: a TCP and a UDP listener, CHAP
    // for one user, and the server's dnsmasq as its resolver.
    static std::vector<std::string> relayArguments(const std::string& user, const std::string& password);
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
    std::string writeWebServerScript() const;

    std::unique_ptr<NetNamespace> m_client, m_router, m_relay, m_server;
    std::string m_dir, m_netnsEtc, m_resolvConf;
    std::vector<std::unique_ptr<ChildProcess>> m_children;
};

}  // namespace hxtest
