// A game's DNS rules: the divert tag for a domain name, from the request
// rules (which server resolves a query) or the response rules (how traffic
// to the answered addresses leaves), with GeoSite codes and one default.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Router {
class GeoSiteMatch;
}

namespace hxproxy {

class DnsManager {
public:
    // Key of the request table's entry that holds the default tag.
    static constexpr std::string_view kDefaultKey = "new_default_dns_match_string";

    DnsManager();
    ~DnsManager();
    DnsManager(const DnsManager&) = delete;
    DnsManager& operator=(const DnsManager&) = delete;

    // Replaces an existing entry for the domain.
    void addDomain(const std::string& domain, const std::string& tag, bool isRequest);
    void setRequestGeoSite(const std::string& code, const std::string& tag);
    void setResponseGeoSite(const std::string& code, const std::string& tag);

    // Reads the list file at `path` into a new matcher (never writes or
    // removes it); with `build`, builds the groups of every configured code
    // and releases the parsed list. The GeoSite tables must be complete.
    void loadGeoSite(const std::string& path, bool build);

    // The tag for `domain`: its own entry or its nearest parent's, then its
    // GeoSite code, then the default. `usedDefault` is only ever set to true.
    std::string matchDomain(std::string_view domain, bool isRequest, bool& usedDefault);
    std::string getDefaultAction();

    void clear();
    void clearRequestTables();
    void clearResponseTables();

private:
    using Table = std::map<std::string, std::string, std::less<>>;

    std::string findRequestDomain(std::string_view name);
    std::string findResponseDomain(std::string_view name);
    std::string matchGeoSite(std::string_view name, bool isRequest, bool& usedDefault);
    static std::optional<std::string> lookUp(std::recursive_mutex& mutex, const Table& table,
                                             std::string_view key);
    static std::string findDomain(std::recursive_mutex& mutex, const Table& table, std::string_view name);
    static void onGeoSiteLog(const char* fmt, va_list args);

    std::recursive_mutex m_requestMutex;
    Table m_requestDomains;
    std::recursive_mutex m_responseMutex;
    Table m_responseDomains;
    // Replaced whole and read through atomic copies, so a lookup on another
    // thread keeps the matcher it started with alive while `clear` drops it.
    std::atomic<std::shared_ptr<Router::GeoSiteMatch>> m_geoSiteMatch;
    Table m_responseGeoSites;
    Table m_requestGeoSites;
};

}  // namespace hxproxy
