// A sharing LAN for tests: in the client namespace (where the engine runs)
// a bridge standing for the Mac's Internet Sharing bridge, 192.168.2.1/24,
// and a veth from it into a "lan" namespace whose device is 192.168.2.20
// with its default route via the bridge. The addresses the sharing settings
// list as game or relay servers are put on the bridge as /32, so that the
// device's datagrams to them reach the engine's bridge listeners.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/netns.h"

namespace hxtest {

struct LanNetwork {
    static constexpr const char* kBridgeAddress = "192.168.2.1";
    static constexpr const char* kDeviceAddress = "192.168.2.20";

    std::string bridge;      // the bridge's name inside the client namespace
    std::string deviceLink;  // the device's interface inside the lan namespace
};

// `link` numbers the veth pair (1..250), unique among the test's links.
inline LanNetwork makeLan(const NetNamespace& client, const NetNamespace& lan,
                          const std::vector<std::string>& serverAddresses, int link = 200,
                          const std::string& bridge = "bridge100") {
    LanNetwork network;
    network.bridge = bridge;
    const std::string hostSide = "lan" + std::to_string(link) + "h";
    network.deviceLink = "lan" + std::to_string(link) + "d";
    for (const NetNamespace* ns : {&client, &lan}) {
        ns->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
        ns->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
        ns->exec({"ip", "link", "set", "lo", "up"});
    }
    client.exec({"ip", "link", "add", "name", bridge, "type", "bridge"});
    client.exec({"ip", "addr", "add", std::string(LanNetwork::kBridgeAddress) + "/24", "dev", bridge});
    client.exec({"ip", "link", "set", bridge, "up"});
    client.exec({"ip", "link", "add", "name", hostSide, "type", "veth", "peer", "name", network.deviceLink,
                 "netns", lan.name()});
    client.exec({"ip", "link", "set", hostSide, "master", bridge});
    client.exec({"ip", "link", "set", hostSide, "up"});
    lan.exec(
        {"ip", "addr", "add", std::string(LanNetwork::kDeviceAddress) + "/24", "dev", network.deviceLink});
    lan.exec({"ip", "link", "set", network.deviceLink, "up"});
    lan.exec({"ip", "route", "add", "default", "via", LanNetwork::kBridgeAddress});
    for (const std::string& address : serverAddresses)
        client.exec({"ip", "addr", "add", address + "/32", "dev", bridge});
    return network;
}

inline CommandResult inNamespace(const NetNamespace& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns.name()});
    return runCommand(argv);
}

// Whether a socket of the namespace listens on address:port (ss shows the
// device it is pinned to behind the address).
inline bool listensOn(const NetNamespace& ns, const std::string& ssOptions, const std::string& address, int port) {
    std::istringstream lines(inNamespace(ns, {"ss", ssOptions}).output);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(" " + address + "%") != std::string::npos &&
            line.find(":" + std::to_string(port) + " ") != std::string::npos)
            return true;
    return false;
}

// curl in the namespace, the body written to a file.
inline CommandResult curlIn(const NetNamespace& ns, std::vector<std::string> options, const std::string& url,
                            const std::string& out) {
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "-m", "120", "-o", out};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return inNamespace(ns, argv);
}

}  // namespace hxtest
