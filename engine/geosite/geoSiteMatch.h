// Domain-list facade: owns a parsed GeoSite list file, builds one index
// matcher per requested code and tells which code a host name belongs to.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace routercommon {
class Domain;
}

namespace Router {

class IIndexMatcher;

class GeoSiteMatch {
public:
    using LogCallback = std::function<void(const char* fmt, va_list args)>;

    // matcherType "mph" or "hybrid" selects the minimal-perfect-hash index
    // matcher; any other name the linear one.
    explicit GeoSiteMatch(const std::string& matcherType);
    GeoSiteMatch(const std::string& matcherType, const std::string& listPath);
    ~GeoSiteMatch();
    GeoSiteMatch(const GeoSiteMatch&) = delete;
    GeoSiteMatch& operator=(const GeoSiteMatch&) = delete;

    // A file that cannot be read or does not parse whole leaves no list.
    void loadGeoSiteList(const std::string& path);
    // Same, from the file's bytes.
    bool loadGeoSiteListFromBytes(std::string_view bytes);

    bool addGeoSite(const std::string& code);
    void addGeoSites(const std::vector<std::string>& codes);
    size_t removeGeoSite(const std::string& code);

    // Entries of every site with this code; valid until the list is released.
    std::vector<const routercommon::Domain*> getDomains(const std::string& code) const;

    bool match(std::string_view name) const;
    bool match(std::string_view name, std::string& code) const;

    void releaseGeoSiteList();
    void clear();
    void setCallback(LogCallback callback);

    // Index matcher of a code, null when not built.
    std::shared_ptr<IIndexMatcher> indexMatcher(const std::string& code) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Router

namespace dispatcher {

// The shared domain-list matcher, replaced by each dispatcher that names a
// domain-list file and read by the rule parsers.
extern std::shared_ptr<Router::GeoSiteMatch> g_geoSiteMatch;

// Games may be configured on different threads: read and replace the shared
// matcher only through these.
inline std::shared_ptr<Router::GeoSiteMatch> LoadGeoSiteMatch() {
    return std::atomic_load(&g_geoSiteMatch);
}
inline void StoreGeoSiteMatch(std::shared_ptr<Router::GeoSiteMatch> matcher) {
    std::atomic_store(&g_geoSiteMatch, std::move(matcher));
}

}  // namespace dispatcher
