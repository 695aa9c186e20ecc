/*
 * Answers network questions without keeping state. It lists interfaces and classifies them by
 * ioctl, reads the primary interface and per-service DNS from the dynamic store, falls back to
 * resolv.conf nameservers, and reads addresses and routes through netlink. Several answers start
 * from getCurrentBsdName(), so an unknown primary interface becomes "en0" or an empty result.
 */
#include "helper/objTools.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/netlink/netlink.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"

namespace helper {

namespace {

constexpr unsigned kArpEther = 1;
// SIOCGIWNAME: answered only by wireless interfaces.
constexpr unsigned long kSiocGiwName = 0x8B01;

std::string primaryInterfaceOf(hxplatform::sysconfig::DynamicStore& store, const char* key) {
    auto v = store.copyValue(key);
    if (!v || !v->isDict()) return {};
    auto it = v->dict().find("PrimaryInterface");
    return it != v->dict().end() && it->second.isString() ? it->second.str() : std::string();
}

std::vector<std::string> resolvConfServers(const std::string& path) {
    std::vector<std::string> servers;
    std::string content;
    if (!hxplatform::sysconfig::readFile(path, content)) return servers;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    return servers;
}

}  // namespace

// Lists interfaces in if_nameindex order, skipping lo. An interface that answers the wireless
// ioctl becomes Wi-Fi/IEEE80211 even if its hardware type is Ethernet. Otherwise hardware type
// kArpEther gives Ethernet. Anything else, including an interface whose socket could not be
// opened, keeps its own name with type Other.
std::vector<ServiceEntry> ObjTools::getNetworkServiceorder() {
    std::vector<ServiceEntry> services;
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return services;
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
        std::string bsd = i->if_name;
        if (bsd == "lo") continue;
        // Asked through a socket, so the calling thread's namespace answers.
        unsigned type = 0;
        bool wireless = false;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ifreq req{};
            std::strncpy(req.ifr_name, bsd.c_str(), IFNAMSIZ - 1);
            if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0) type = req.ifr_hwaddr.sa_family;
            char wireless_req[IFNAMSIZ + 32] = {};
            std::strncpy(wireless_req, bsd.c_str(), IFNAMSIZ - 1);
            wireless = ::ioctl(fd, kSiocGiwName, wireless_req) == 0;
            ::close(fd);
        }
        ServiceEntry e;
        e.bsd = bsd;
        if (wireless) {
            e.name = "Wi-Fi";
            e.ninterface = "IEEE80211";
        } else if (type == kArpEther) {
            e.name = "Ethernet";
            e.ninterface = "Ethernet";
        } else {
            e.name = bsd;
            e.ninterface = "Other";
        }
        services.push_back(std::move(e));
    }
    ::if_freenameindex(list);
    return services;
}

// Prefers the IPv6 primary interface and falls back to the IPv4 one. Empty when neither key holds
// a PrimaryInterface string.
std::string ObjTools::getCurrentBsdName() {
    hxplatform::sysconfig::DynamicStore store("myApplication");
    std::string v6 = primaryInterfaceOf(store, "State:/Network/Global/IPv6");
    return v6.empty() ? primaryInterfaceOf(store, "State:/Network/Global/IPv4") : v6;
}

// Collects the ServerAddresses strings of each service in interface order, without removing
// duplicates. Only the primary service adds the resolver file's nameservers, and only when it has
// no ServerAddresses array. Other services without one add nothing.
std::vector<std::string> ObjTools::getAllSystemDns() {
    std::vector<std::string> servers;
    hxplatform::sysconfig::DynamicStore store("DNSSETTING");
    std::string primary = getCurrentBsdName();
    for (const auto& service : getNetworkServiceorder()) {
        auto v = store.copyValue("State:/Network/Service/" + service.bsd + "/DNS");
        bool found = false;
        if (v && v->isDict()) {
            auto it = v->dict().find("ServerAddresses");
            if (it != v->dict().end() && it->second.isArray()) {
                found = true;
                for (const auto& a : it->second.arr())
                    if (a.isString()) servers.push_back(a.str());
            }
        }
        // The system resolver's servers belong to the primary service.
        if (!found && service.bsd == primary) {
            auto resolv = resolvConfServers(hxplatform::sysconfig::currentSettings().resolvConf);
            servers.insert(servers.end(), resolv.begin(), resolv.end());
        }
    }
    return servers;
}

// The last service with that name wins. Example: "wlan0" classified as Wi-Fi/IEEE80211 gives 2,
// and "eth0" of type Ethernet gives 1. A name absent from services, or an Other interface such as
// "tun0", gives 0.
int ObjTools::netTypeOf(const std::string& bsdName, const std::vector<ServiceEntry>& services) {
    const ServiceEntry* match = nullptr;
    for (const auto& s : services)
        if (s.bsd == bsdName) match = &s;
    if (!match) return 0;
    if (match->ninterface == "Ethernet") return 1;
    if (match->name.find("Ethernet") != std::string::npos ||
        match->name.find("USB 10/100 LAN") != std::string::npos)
        return 1;
    if (match->name.find("Wi-Fi") != std::string::npos) return 2;
    return 0;
}

int ObjTools::getNetType() {
    return netTypeOf(getCurrentBsdName(), getNetworkServiceorder());
}

std::string ObjTools::getNetTypeString() {
    return getNetType() == 1 ? "Wired" : "Wi-Fi";
}

std::string ObjTools::getLocalIp() {
    return getIPAddress(true);
}

std::string ObjTools::getIPAddress(bool) {
    std::string bsd = getCurrentBsdName();
    if (bsd.empty()) bsd = "en0";
    auto map = getIPAddresses();
    if (!map) return "0.0.0.0";
    auto it = map->find(bsd + "/ipv4");
    return it == map->end() ? "0.0.0.0" : it->second;
}

// Keys are "<name>/ipv4" or "<name>/ipv6" for interfaces that are up. A later address of the same
// family on one interface overwrites an earlier one. Gives nullopt when listing fails or nothing
// qualifies.
std::optional<std::map<std::string, std::string>> ObjTools::getIPAddresses() {
    std::vector<hxplatform::netlink::InterfaceEntry> entries;
    if (!hxplatform::netlink::listInterfaces(entries)) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& e : entries) {
        if (!(e.flags & IFF_UP) || (e.family != AF_INET && e.family != AF_INET6)) continue;
        std::string text = hxplatform::netlink::addressText(e);
        if (text.empty()) continue;
        map[e.name + (e.family == AF_INET ? "/ipv4" : "/ipv6")] = text;
    }
    if (map.empty()) return std::nullopt;
    return map;
}

// Scans routes in table 254 with prefix length 0, in dump order, for the first one leaving through
// the primary interface (en0 when unknown). That route decides even when it has no gateway, which
// gives an empty answer.
std::string ObjTools::getRouterGatewayIp() {
    std::string bsd = getCurrentBsdName();
    if (bsd.empty()) bsd = "en0";
    std::vector<hxplatform::netlink::Ipv4Route> routes;
    if (!hxplatform::netlink::dumpIpv4Routes(routes)) return {};
    for (const auto& r : routes) {
        if (r.table != 254 || r.dstPrefixLength != 0 || r.outputInterface == 0) continue;
        char name[IF_NAMESIZE] = {};
        if (!::if_indextoname(static_cast<unsigned>(r.outputInterface), name) || bsd != name) continue;
        // The first default route of the interface decides, as the first
        // matching line of the routing table would.
        if (!r.hasGateway) return {};
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &r.gateway, text, sizeof(text)) ? text : std::string();
    }
    return {};
}

std::optional<std::string> ObjTools::extractIPAddress(const std::string& text) {
    // \b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b: a digit run can only be followed by
    // a dot or a boundary, so the greedy run decides without backtracking.
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t start = 0; start < text.size(); ++start) {
        if (!isDigit(text[start]) || (start > 0 && isWord(text[start - 1]))) continue;
        size_t i = start;
        bool ok = true;
        for (int group = 0; group < 4 && ok; ++group) {
            size_t run = 0;
            while (i < text.size() && isDigit(text[i]) && run < 3) ++i, ++run;
            if (run == 0)
                ok = false;
            else if (group < 3)
                ok = i < text.size() && text[i++] == '.';
            else
                ok = i == text.size() || !isWord(text[i]);
        }
        if (ok) return text.substr(start, i - start);
    }
    return std::nullopt;
}

}  // namespace helper
