/*
 * Matches a new flow's endpoints against five-tuple rules and returns the outTag of the first
 * matching rule. Rules sit in m_routes sorted by priority (the number of specific addresses and
 * ports), most specific first. Every change to the rules re-sorts them and empties the flow cache.
 * lookUpRoute builds a key with makeKey, answers repeated flows from m_flowCache, and otherwise
 * scans the rules with matches, caching only hits. Domain rules wait in m_domainRoutes until
 * updateDomainIp gives them an address and adds them as ordinary rules; one recursive mutex guards
 * all three containers.
 */
#include "engine/divert/quintupleRouteManager.h"

#include <algorithm>

#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

void QuintupleRoute::computePriority() {
    // Each specific field adds one, so priority runs from 0 to 4; a rule with destination address
    // and port and a wildcard source scores 2.
    priority =
        static_cast<uint8_t>(!isWildcardIp(srcIp) + !isWildcardIp(destIp) + (srcPort != 0) + (destPort != 0));
}

QuintupleRouteManager::QuintupleRouteManager(uint8_t isExclusiveNode) : m_isExclusiveNode(isExclusiveNode) {}

QuintupleRoute QuintupleRouteManager::makeKey(const EndPointAdapter& src, const EndPointAdapter& dst) {
    QuintupleRoute key;
    key.srcIp = src.getAddressString();
    key.srcPort = src.getPort();
    key.destIp = dst.getAddressString();
    key.destPort = dst.getPort();
    key.protocol = dst.getProtocol();
    key.isGame = dst.m_isGame ? 1 : 0;
    // matches reads only the rule's exclusiveAction, so this value on the key does not affect
    // matching.
    key.exclusiveAction = 2;
    key.computePriority();
    return key;
}

bool QuintupleRouteManager::matches(const QuintupleRoute& rule, const QuintupleRoute& key) const {
    if (rule.exclusiveAction == 2 && m_isExclusiveNode == 1) return false;
    if (rule.exclusiveAction == 3 && m_isExclusiveNode == 0) return false;
    // key.isGame is 0 or 1: a game flow (1) is refused by a rule of 2, another flow (0) by a rule
    // of 1, and a rule of 0 takes both.
    if (rule.isGame == key.isGame + 1) return false;
    if (rule.protocol != key.protocol) return false;
    if (!QuintupleRoute::isWildcardIp(rule.srcIp) && rule.srcIp != key.srcIp) return false;
    if (rule.srcPort != 0 && rule.srcPort != key.srcPort) return false;
    if (!QuintupleRoute::isWildcardIp(rule.destIp) && rule.destIp != key.destIp) return false;
    if (rule.destPort != 0 && rule.destPort != key.destPort) return false;
    return true;
}

std::string QuintupleRouteManager::lookUpRoute(const std::shared_ptr<EndPointAdapter>& src,
                                               const std::shared_ptr<EndPointAdapter>& dst) {
    if (!src || !dst) return {};
    QuintupleRoute key = makeKey(*src, *dst);
    FlowKey flow{key.priority, key.destIp, key.destPort, key.srcPort, key.protocol, key.isGame};
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto cached = m_flowCache.find(flow);
    if (cached != m_flowCache.end()) return cached->second;
    // The first match is the most specific rule. A flow that no rule matches is not cached and
    // scans every rule on each lookup.
    for (const auto& rule : m_routes) {
        if (!matches(rule, key)) continue;
        if (m_flowCache.size() >= kMaxCachedFlows) m_flowCache.clear();
        m_flowCache.emplace(std::move(flow), rule.outTag);
        return rule.outTag;
    }
    return {};
}

void QuintupleRouteManager::sortRoutes() {
    // stable_sort keeps equally specific rules in the order they were added, so the earlier one
    // wins.
    std::stable_sort(m_routes.begin(), m_routes.end(), [](const QuintupleRoute& a, const QuintupleRoute& b) {
        return a.priority > b.priority;
    });
}

void QuintupleRouteManager::addRoute(const QuintupleRoute& route) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_routes.push_back(route);
    sortRoutes();
    // Cached answers may come from the old rule order, so they are dropped.
    m_flowCache.clear();
}

void QuintupleRouteManager::deleteRoute(const QuintupleRoute& route) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Removes every rule equal in protocol, addresses and ports, whatever its outTag, isGame or
    // exclusiveAction.
    m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(),
                                  [&route](const QuintupleRoute& r) {
                                      return r.protocol == route.protocol && r.srcIp == route.srcIp &&
                                             r.srcPort == route.srcPort && r.destIp == route.destIp &&
                                             r.destPort == route.destPort;
                                  }),
                   m_routes.end());
    sortRoutes();
    m_flowCache.clear();
}

void QuintupleRouteManager::addDomainRoute(const std::string& domain, const QuintupleRoute& route) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_domainRoutes.emplace(domain, route);
}

void QuintupleRouteManager::updateDomainIp(const std::string& address, const std::string& domain) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto range = m_domainRoutes.equal_range(domain);
    for (auto it = range.first; it != range.second; ++it) {
        // The stored rule keeps the new address, so the next answer for this domain is compared
        // with it. An unknown domain changes nothing.
        it->second.destIp = address;
        // An answer repeated for the same address adds nothing new.
        const QuintupleRoute& t = it->second;
        bool exists = std::any_of(m_routes.begin(), m_routes.end(), [&t](const QuintupleRoute& r) {
            return r.protocol == t.protocol && r.srcIp == t.srcIp && r.srcPort == t.srcPort &&
                   r.destIp == t.destIp && r.destPort == t.destPort && r.outTag == t.outTag &&
                   r.priority == t.priority && r.exclusiveAction == t.exclusiveAction && r.isGame == t.isGame;
        });
        // addRoute takes m_mutex again while it is held here, which the recursive mutex allows.
        if (!exists) addRoute(t);
    }
}

void QuintupleRouteManager::clear() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_routes.clear();
    m_flowCache.clear();
    m_domainRoutes.clear();
}

size_t QuintupleRouteManager::routeCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_routes.size();
}

size_t QuintupleRouteManager::cachedFlowCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_flowCache.size();
}

}  // namespace hxproxy
