/*
 * Records, under one mutex, which name each answered address belongs to and when each name was
 * answered. update fills two maps, each bounded by a deque of its keys in insertion order whose
 * front is evicted once the bound is passed. getDomain and getRespondTicks read the maps and
 * return copies.
 */
#include "engine/dns/dnsResIpToDomain.h"

#include "engine/common/common.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

DnsResIpToDomain::DnsResIpToDomain() : m_clock(getSteadyTimeMs) {}

void DnsResIpToDomain::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty clock restores steady milliseconds, so update can always call it.
    m_clock = clock ? std::move(clock) : Clock(getSteadyTimeMs);
}

void DnsResIpToDomain::update(const std::string& address, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first name seen for an address is kept, and a later answer giving that address another
    // name changes nothing. The 65537th new address evicts the oldest one.
    if (m_ipToDomain.emplace(address, name).second) {
        m_addressOrder.push_back(address);
        if (m_addressOrder.size() > kMaxAddresses) {
            m_ipToDomain.erase(m_addressOrder.front());
            m_addressOrder.pop_front();
        }
    }
    uint64_t now = m_clock();
    // A zero time is not stored: the address is mapped, but the name gets no answer time.
    if (now == 0) {
        HXLOG_WARN("update ip to dns map, domain:%s,count is %llu", name.c_str(), 0ULL);
        return;
    }
    auto [it, inserted] = m_domainTicks.try_emplace(name);
    if (inserted) {
        m_nameOrder.push_back(name);
        if (m_nameOrder.size() > kMaxNames) {
            m_domainTicks.erase(m_nameOrder.front());
            m_nameOrder.pop_front();
            it = m_domainTicks.find(name);
        }
    }
    std::vector<uint64_t>& ticks = it->second;
    // Each name keeps its 64 latest times, dropping the oldest first.
    if (ticks.size() >= kMaxTicksPerName) ticks.erase(ticks.begin());
    ticks.push_back(now);
    HXLOG_DEBUG("update ip to dns map, domain:%s,count is %llu", name.c_str(),
                static_cast<unsigned long long>(now));
}

std::string DnsResIpToDomain::getDomain(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ipToDomain.find(address);
    return it == m_ipToDomain.end() ? std::string() : it->second;
}

std::vector<uint64_t> DnsResIpToDomain::getRespondTicks(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_domainTicks.find(name);
    if (it == m_domainTicks.end()) {
        HXLOG_DEBUG("update ip to dns map,can not get respond tick count");
        return {};
    }
    return it->second;
}

void DnsResIpToDomain::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ipToDomain.clear();
    m_domainTicks.clear();
    m_addressOrder.clear();
    m_nameOrder.clear();
}

}  // namespace hxproxy
