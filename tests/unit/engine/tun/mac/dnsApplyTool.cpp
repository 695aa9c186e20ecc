// Test tool: applies DNS settings through the store, reports it by creating a
// marker file, then waits to be killed (the crash half of a restore test).
// Usage: dnsApplyTool STATE_DIR RESOLV_CONF MARKER full|split SERVER [DOMAIN...]
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "engine/tun/mac/macDns.h"
#include "platform/sysconfig/dynamicStore.h"

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    hxplatform::sysconfig::configure({argv[1], argv[2]});
    hxproxy::MacDNS::Config config;
    config.redirect_dns = std::string(argv[4]) == "full";
    config.dns_servers.emplace_back(argv[5]);
    for (int i = 6; i < argc; ++i) config.search_domains.emplace_back(argv[i]);
    hxproxy::MacDNS dns;
    if (!dns.setdns(config)) return 1;
    std::ofstream(argv[3]) << "applied\n";
    for (int i = 0; i < 600; ++i) sleep(1);  // bounded: the test kills us long before
    return 0;
}
