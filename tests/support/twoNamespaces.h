// Two test namespaces joined by a veth pair: `ns`, where the code under test
// runs, with its default route through `peer` and a resolver directory of its
// own under /etc/netns; and a ping from inside a namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/icmpEcho.h"
#include "tests/support/netns.h"

namespace hxtest {

class TwoNamespaceTest : public NetnsTest {
protected:
    // Creates both namespaces, the link, the default route and the resolver
    // directory (the file at `resolv` is the test's to write). Without IPv6
    // no link-local address changes its state under a comparison.
    NetNamespace& makeNetwork(bool withoutIpv6 = true) {
        ns = &addNamespace();
        peer = &addNamespace();
        if (withoutIpv6) {
            for (auto* n : {ns, peer}) {
                n->sysctl("net.ipv6.conf.all.disable_ipv6", "1");
                n->sysctl("net.ipv6.conf.default.disable_ipv6", "1");
            }
        }
        pair = link(*ns, *peer);
        ns->exec({"ip", "route", "add", "default", "via", pair.addrB});
        netnsEtc = "/etc/netns/" + ns->name();
        std::filesystem::create_directories(netnsEtc);
        resolv = netnsEtc + "/resolv.conf";
        return *ns;
    }

    void TearDown() override {
        if (!netnsEtc.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(netnsEtc, ec);
        }
        NetnsTest::TearDown();
    }

    NetNamespace* ns = nullptr;
    NetNamespace* peer = nullptr;
    VethPair pair;
    std::string netnsEtc;  // /etc/netns/<ns>
    std::string resolv;    // its resolv.conf
};

// One echo request with `payload` from inside `from` to `dst`; true when its
// reply came back (waits up to five seconds: the machine may be loaded).
inline bool pingOnce(const NetNamespace& from, const std::string& dst, uint16_t id,
                     const std::vector<uint8_t>& payload) {
    bool answered = false;
    from.run([&] {
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        const std::vector<uint8_t> request = icmpEcho(id, payload);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            ssize_t(request.size())) {
            ADD_FAILURE() << "echo request to " << dst << " not sent";
            close(fd);
            return;
        }
        for (int tries = 0; tries < 50 && !answered; ++tries) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t in[256];
            ssize_t n = recv(fd, in, sizeof in, 0);
            if (n < 28) continue;
            const size_t ihl = (in[0] & 0x0f) * 4u;
            answered = size_t(n) >= ihl + 8 && in[ihl] == ICMP_ECHOREPLY && in[ihl + 4] == uint8_t(id >> 8) &&
                       in[ihl + 5] == uint8_t(id) && std::memcmp(in + 12, &to.sin_addr, 4) == 0;
        }
        close(fd);
    });
    return answered;
}

}  // namespace hxtest
