// A game's five-tuple rules: protocol, optional source and destination
// address and port, and the divert tag for flows that match. The first table
// the packet filter asks for a new flow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace hxproxy {

class EndPointAdapter;

struct QuintupleRoute {
    std::string srcIp;  // "", "0.0.0.0" and "::" are wildcards
    uint16_t srcPort = 0;
    std::string destIp;
    uint16_t destPort = 0;
    uint8_t protocol = 0;
    uint8_t priority = 0;
    uint32_t exclusiveAction = 2;  // 2: only on a shared node, 3: only on an exclusive node, else always
    std::string outTag;
    uint8_t isGame = 0;  // 0 any flow, 1 game flows only, 2 other flows only

    static bool isWildcardIp(const std::string& ip) { return ip.empty() || ip == "0.0.0.0" || ip == "::"; }
    // Number of specific fields among the addresses and ports.
    void computePriority();
};

class QuintupleRouteManager {
public:
    // Repeated flows are answered from the cache; it is cleared when it
    // reaches this size so that a flood of distinct flows cannot grow it.
    static constexpr size_t kMaxCachedFlows = 65536;

    explicit QuintupleRouteManager(uint8_t isExclusiveNode);

    std::string lookUpRoute(const std::shared_ptr<EndPointAdapter>& src,
                            const std::shared_ptr<EndPointAdapter>& dst);
    void addRoute(const QuintupleRoute& route);
    void deleteRoute(const QuintupleRoute& route);
    void addDomainRoute(const std::string& domain, const QuintupleRoute& route);
    void updateDomainIp(const std::string& address, const std::string& domain);
    void clear();

    static QuintupleRoute makeKey(const EndPointAdapter& src, const EndPointAdapter& dst);

    size_t routeCount();
    size_t cachedFlowCount();

private:
    struct FlowKey {
        uint8_t priority;
        std::string destIp;
        uint16_t destPort;
        uint16_t srcPort;
        uint8_t protocol;
        uint8_t isGame;
        bool operator<(const FlowKey& o) const {
            return std::tie(priority, destIp, destPort, srcPort, protocol, isGame) <
                   std::tie(o.priority, o.destIp, o.destPort, o.srcPort, o.protocol, o.isGame);
        }
    };
    bool matches(const QuintupleRoute& rule, const QuintupleRoute& key) const;
    void sortRoutes();

    uint8_t m_isExclusiveNode;
    std::recursive_mutex m_mutex;
    std::vector<QuintupleRoute> m_routes;
    std::map<FlowKey, std::string> m_flowCache;
    std::multimap<std::string, QuintupleRoute> m_domainRoutes;
};

}  // namespace hxproxy
