/*
 * Reads routes, links and addresses from the kernel over rtnetlink. dump opens a fresh
 * NETLINK_ROUTE socket per request, sends one dump request and hands each answer message to a
 * callback. The public functions decode attributes into Ipv4Route and InterfaceEntry records and
 * replace the caller's vector only when the whole dump succeeded. listInterfaces runs two dumps in
 * order: links first, to map interface indices to names and flags, then addresses, which are
 * joined to that map.
 */
#include "platform/netlink/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

// The NLMSG_OK/RTA_OK macros compare the kernel's unsigned lengths with int.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace hxplatform::netlink {
namespace {

// Owns one rtnetlink socket and closes it on scope exit; fd() is -1 when socket() failed.
class Socket {
public:
    Socket() : m_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

using MessageHandler = std::function<void(const nlmsghdr*)>;

// Sends one dump request and hands every answer message to `handler`.
bool dump(uint16_t type, const void* body, size_t bodyLength, const MessageHandler& handler) {
    Socket sock;
    if (sock.fd() < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with nl_pid 0 lets the kernel assign a port id; getsockname reads it back so answers
    // can be matched against it.
    if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
    socklen_t localLength = sizeof(local);
    if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;

    struct {
        nlmsghdr header;
        char body[64];
    } request{};
    // Bodies up to 64 bytes fit; rtmsg, ifinfomsg and ifaddrmsg are all smaller.
    if (bodyLength > sizeof(request.body)) return false;
    static const uint32_t kSeq = 1;
    // NLMSG_LENGTH adds the aligned 16-byte header to the body, e.g. 16 + 12 = 28 bytes for an
    // rtmsg.
    request.header.nlmsg_len = NLMSG_LENGTH(bodyLength);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSeq;
    std::memcpy(request.body, body, bodyLength);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
        return false;
    }

    // One 64 KiB receive buffer; a message longer than that sets MSG_TRUNC and fails the dump
    // instead of being cut.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(sock.fd(), &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Zero bytes means the socket ended before NLMSG_DONE arrived.
        if (n == 0 || (msg.msg_flags & MSG_TRUNC)) return false;
        if (from.nl_pid != 0) continue;  // not from the kernel
        // NLMSG_NEXT subtracts each aligned message length from remaining; NLMSG_OK stops when the
        // rest cannot hold a whole message.
        int remaining = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            // Messages of another sequence or port are skipped, not treated as errors.
            if (h->nlmsg_seq != kSeq || h->nlmsg_pid != local.nl_pid) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            // Any NLMSG_ERROR, whatever its code, fails the dump.
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            // NLM_F_DUMP_INTR marks a dump during which the kernel's table changed; its partial
            // result is refused.
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            handler(h);
        }
    }
}

}  // namespace

bool dumpIpv4Routes(std::vector<Ipv4Route>& routes) {
    rtmsg request{};
    request.rtm_family = AF_INET;
    std::vector<Ipv4Route> found;
    bool ok = dump(RTM_GETROUTE, &request, sizeof(request), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_family != AF_INET) return;
        Ipv4Route route;
        // rtm_table has only 8 bits; an RTA_TABLE attribute, when present, overrides it with the
        // full 32-bit id.
        route.table = rt->rtm_table;
        route.dstPrefixLength = rt->rtm_dst_len;
        // RTM_PAYLOAD is the message length past the aligned rtmsg, the span of attributes to
        // walk.
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            // Attributes shorter than 4 bytes are ignored, so nothing is read past their payload.
            const size_t payload = RTA_PAYLOAD(a);
            switch (a->rta_type) {
                case RTA_TABLE:
                    if (payload >= 4) std::memcpy(&route.table, RTA_DATA(a), 4);
                    break;
                case RTA_DST:
                    // Addresses are copied as they come, in network byte order.
                    if (payload >= 4) std::memcpy(&route.destination, RTA_DATA(a), 4);
                    break;
                case RTA_GATEWAY:
                    if (payload >= 4) {
                        std::memcpy(&route.gateway, RTA_DATA(a), 4);
                        route.hasGateway = true;
                    }
                    break;
                case RTA_OIF:
                    if (payload >= 4) std::memcpy(&route.outputInterface, RTA_DATA(a), 4);
                    break;
                case RTA_PRIORITY:
                    if (payload >= 4) std::memcpy(&route.priority, RTA_DATA(a), 4);
                    break;
                default:
                    break;
            }
        }
        // Every IPv4 route of every type and table is kept; callers filter.
        found.push_back(route);
    });
    if (!ok) return false;
    // Only now is the caller's vector replaced; on failure it stays untouched.
    routes = std::move(found);
    return true;
}

bool defaultGatewaysIpv4(std::vector<in_addr>& gateways) {
    std::vector<Ipv4Route> routes;
    if (!dumpIpv4Routes(routes)) return false;
    // Cleared only after the dump succeeded, so a failure leaves the caller's list as it was.
    gateways.clear();
    for (const Ipv4Route& r : routes) {
        if (r.table == RT_TABLE_MAIN && r.dstPrefixLength == 0 && r.destination.s_addr == 0 && r.hasGateway) {
            gateways.push_back(r.gateway);
        }
    }
    return true;
}

bool listInterfaces(std::vector<InterfaceEntry>& entries) {
    struct Link {
        std::string name;
        unsigned int flags = 0;
    };
    std::map<int, Link> links;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    bool ok = dump(RTM_GETLINK, &linkRequest, sizeof(linkRequest), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        Link link;
        link.flags = ifi->ifi_flags;
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME) {
                const char* text = static_cast<const char*>(RTA_DATA(a));
                // strnlen bounds the name by the attribute payload, so a name without terminator
                // is still read in range.
                link.name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
            }
        }
        // A later message for the same index replaces the earlier one.
        links[ifi->ifi_index] = std::move(link);
    });
    if (!ok) return false;

    std::vector<InterfaceEntry> found;
    ifaddrmsg addrRequest{};
    addrRequest.ifa_family = AF_UNSPEC;
    ok = dump(RTM_GETADDR, &addrRequest, sizeof(addrRequest), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
        auto link = links.find(static_cast<int>(ifa->ifa_index));
        // Addresses of an index absent from the link dump are dropped.
        if (link == links.end()) return;
        InterfaceEntry e;
        e.name = link->second.name;
        e.index = static_cast<int>(ifa->ifa_index);
        e.flags = link->second.flags;
        e.family = ifa->ifa_family;
        e.prefixLength = ifa->ifa_prefixlen;
        const void* local = nullptr;
        const void* address = nullptr;
        int length = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            // 4 bytes for IPv4, 16 for IPv6; shorter attributes are skipped.
            const size_t need = ifa->ifa_family == AF_INET ? 4 : 16;
            if (RTA_PAYLOAD(a) < need) continue;
            if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
            if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
            if (a->rta_type == IFA_BROADCAST && ifa->ifa_family == AF_INET) {
                std::memcpy(&e.broadcast, RTA_DATA(a), 4);
                e.hasBroadcast = true;
            }
        }
        // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer on
        // point-to-point links), as getifaddrs reports it.
        const void* own = local ? local : address;
        if (!own) return;
        if (e.family == AF_INET) {
            std::memcpy(&e.address, own, 4);
            e.netmask.s_addr =
                e.prefixLength == 0 ? 0 : htonl(~uint32_t{0} << (32 - std::min<int>(e.prefixLength, 32)));
        } else {
            std::memcpy(&e.address6, own, 16);
        }
        found.push_back(std::move(e));
    });
    if (!ok) return false;
    entries = std::move(found);
    return true;
}

std::string addressText(const InterfaceEntry& entry) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = entry.family == AF_INET ? static_cast<const void*>(&entry.address)
                                              : static_cast<const void*>(&entry.address6);
    // A family other than AF_INET is read as IPv6; an unconvertible entry yields empty text.
    if (!inet_ntop(entry.family, src, text, sizeof(text))) return {};
    return text;
}

}  // namespace hxplatform::netlink
