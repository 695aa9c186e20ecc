/*
 * Keeps a game's intercepted domain set, copied from the client settings, and the addresses
 * recorded for those domains behind one mutex, so callers on any thread see both sets in step;
 * `clear` empties both and lets go of the DNS manager.
 */
#include "engine/host/domainsHttpIntercept.h"

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

DomainsHttpIntercept::DomainsHttpIntercept() {
    m_domains.max_load_factor(1.0f);
    m_addresses.max_load_factor(1.0f);
}

void DomainsHttpIntercept::initial(const std::shared_ptr<DnsManager>& dnsManager) {
    // The settings set is copied before locking, so the mutex is held only for the swap.
    std::unordered_set<std::string> domains = ClientConfigure::instance()->m_httpInterceptDomains;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dnsManager = dnsManager;
        m_domains = std::move(domains);
        // Set again because the container was replaced by the copy from the settings rather than
        // kept from the constructor.
        m_domains.max_load_factor(1.0f);
    }
    HXLOG_INFO("config http intercept success!");
}

void DomainsHttpIntercept::addDomainIps(const std::string& domain,
                                        const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Addresses of domains that are not intercepted are dropped; recorded addresses only pile up,
    // duplicates collapse, and only `clear` removes them.
    if (m_domains.find(domain) == m_domains.end()) return;
    HXLOG_DEBUG("add domain ip, domain:%s", domain.c_str());
    for (const std::string& address : addresses) {
        HXLOG_DEBUG("add domain ip, ip:%s", address.c_str());
        m_addresses.insert(address);
    }
}

void DomainsHttpIntercept::clear() {
    // Declared before the lock so that it is destroyed after the lock_guard, which means the DNS
    // manager is released outside the mutex.
    std::shared_ptr<DnsManager> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_domains.clear();
    m_addresses.clear();
    released = std::move(m_dnsManager);
}

bool DomainsHttpIntercept::hasDomain(const std::string& domain) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_domains.count(domain) != 0;
}

bool DomainsHttpIntercept::hasAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.count(address) != 0;
}

size_t DomainsHttpIntercept::addressCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.size();
}

}  // namespace hxproxy
