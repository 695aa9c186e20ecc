// A game's HTTP-intercept set: the domains whose traffic the local HTTP-filter
// service takes over, and the addresses DNS answers gave for them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace hxproxy {

class DnsManager;

class DomainsHttpIntercept {
public:
    DomainsHttpIntercept();

    // Keeps the DNS manager until `clear` and takes the domain set from the
    // client settings.
    void initial(const std::shared_ptr<DnsManager>& dnsManager);
    // Records the addresses when the domain (exact text) is intercepted.
    void addDomainIps(const std::string& domain, const std::vector<std::string>& addresses);
    void clear();

    bool hasDomain(const std::string& domain);
    bool hasAddress(const std::string& address);
    size_t addressCount();

private:
    // DNS interception feeds the set from more than one event loop.
    std::mutex m_mutex;
    std::unordered_set<std::string> m_domains;
    std::unordered_set<std::string> m_addresses;
    std::shared_ptr<DnsManager> m_dnsManager;
};

}  // namespace hxproxy
