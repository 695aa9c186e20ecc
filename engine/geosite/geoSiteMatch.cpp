/*
 * Loads a geosite protobuf list once, from a file or from bytes, and on request builds one index
 * matcher per code from that list's entries. addGeoSite turns each domain of a code's entry into a
 * matcher according to its type and builds the index. match then asks every built code in turn.
 * Releasing the parsed list leaves built matchers usable, but addGeoSite fails until a list is
 * loaded again.
 */
#include "engine/geosite/geoSiteMatch.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "engine/geosite/linearIndexMatcher.h"
#include "engine/geosite/matcherFactory.h"
#include "engine/geosite/mphIndexMatcher.h"
#include "engine/log/nuvixLog.h"
#include "proto/geosite.pb.h"

namespace dispatcher {

std::shared_ptr<Router::GeoSiteMatch> g_geoSiteMatch;

}  // namespace dispatcher

namespace Router {

namespace {

// Whole file into bytes; false when it cannot be opened or read (a
// directory included), without throwing.
bool readFile(const std::string& path, std::string& bytes) {
    // fclose runs when the handle leaves scope, on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return false;
    }
    char buffer[64 * 1024];
    size_t got = 0;
    // Appends to `bytes` in 64 KiB chunks until fread returns 0; ferror then tells a read error
    // apart from end of file.
    while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        bytes.append(buffer, got);
    }
    return std::ferror(file.get()) == 0;
}

}  // namespace

class GeoSiteMatch::Impl {
public:
    explicit Impl(const std::string& type) : matcherType(type) {
        // A domain type absent from this map makes createMatcher return null, and that domain is
        // skipped.
        typeMap = {
            {routercommon::Domain_Type_Plain, MatcherType::Substr},
            {routercommon::Domain_Type_Regex, MatcherType::Regex},
            {routercommon::Domain_Type_RootDomain, MatcherType::Domain},
            {routercommon::Domain_Type_Full, MatcherType::Full},
        };
    }

    MatcherPtr createMatcher(int32_t type, const std::string& text) const;
    MatcherPtr createMatcher(const routercommon::Domain& domain) const {
        return createMatcher(domain.type(), domain.value());
    }
    std::shared_ptr<IIndexMatcher> newIndexMatcher() const;
    bool hasSites() const { return siteList && siteList->entries_size() > 0; }

    std::map<int32_t, MatcherType> typeMap;
    std::unordered_map<std::string, std::shared_ptr<IIndexMatcher>> codeMatchers;
    std::shared_ptr<routercommon::GeoSiteList> siteList;
    std::string matcherType;
    LogCallback logCallback;
};

MatcherPtr GeoSiteMatch::Impl::createMatcher(int32_t type, const std::string& text) const {
    auto it = typeMap.find(type);
    return it == typeMap.end() ? nullptr : makeMatcher(it->second, text);
}

std::shared_ptr<IIndexMatcher> GeoSiteMatch::Impl::newIndexMatcher() const {
    // Any other type name, including an empty one, gets the linear matcher.
    if (matcherType == "mph" || matcherType == "hybrid") {
        return std::make_shared<MphIndexMatcher>();
    }
    return std::make_shared<LinearIndexMatcher>();
}

GeoSiteMatch::GeoSiteMatch(const std::string& matcherType) : m_impl(std::make_unique<Impl>(matcherType)) {}

GeoSiteMatch::GeoSiteMatch(const std::string& matcherType, const std::string& listPath)
    : GeoSiteMatch(matcherType) {
    loadGeoSiteList(listPath);
}

GeoSiteMatch::~GeoSiteMatch() = default;

void GeoSiteMatch::loadGeoSiteList(const std::string& path) {
    // A list that already has entries is kept, and the new path is ignored.
    if (m_impl->hasSites()) {
        return;
    }
    // Set before reading, so after a failed read siteList is an empty list rather than null.
    m_impl->siteList = std::make_shared<routercommon::GeoSiteList>();
    std::string bytes;
    if (!readFile(path, bytes)) {
        HXLOG_WARN("geosite list %s cannot be read", path.c_str());
        return;
    }
    if (!loadGeoSiteListFromBytes(bytes)) {
        HXLOG_WARN("geosite list %s is damaged (%zu bytes), no site loaded", path.c_str(), bytes.size());
    }
}

bool GeoSiteMatch::loadGeoSiteListFromBytes(std::string_view bytes) {
    if (m_impl->hasSites()) {
        return true;
    }
    auto list = std::make_shared<routercommon::GeoSiteList>();
    // A truncated or damaged file is refused whole rather than used in part.
    if (bytes.size() > INT32_MAX || !list->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        // Left empty, so hasSites stays false and a later load may try again.
        m_impl->siteList = std::make_shared<routercommon::GeoSiteList>();
        return false;
    }
    m_impl->siteList = std::move(list);
    return true;
}

bool GeoSiteMatch::addGeoSite(const std::string& code) {
    if (code.empty() || !m_impl->hasSites()) {
        return false;
    }
    // A code that is already built is not rebuilt.
    if (m_impl->codeMatchers.count(code) != 0) {
        return true;
    }
    for (const routercommon::GeoSite& site : m_impl->siteList->entries()) {
        // Entries without domains are passed over, so a later entry with the same code can still
        // be used.
        if (site.country_code() != code || site.domains_size() == 0) {
            continue;
        }
        std::shared_ptr<IIndexMatcher> indexMatcher = m_impl->newIndexMatcher();
        for (const routercommon::Domain& domain : site.domains()) {
            if (MatcherPtr matcher = m_impl->createMatcher(domain)) {
                indexMatcher->add(matcher);
            }
        }
        // Built once, after all of the entry's matchers are added and before the index is stored.
        indexMatcher->build();
        m_impl->codeMatchers.emplace(code, std::move(indexMatcher));
        return true;
    }
    // When no entry has the code, the result is still true and nothing is stored, so a later call
    // searches the list again.
    return true;
}

void GeoSiteMatch::addGeoSites(const std::vector<std::string>& codes) {
    for (const std::string& code : codes) {
        addGeoSite(code);
    }
}

size_t GeoSiteMatch::removeGeoSite(const std::string& code) {
    return m_impl->codeMatchers.erase(code);
}

// Pointers into the parsed list; they stay valid only until the list is released or replaced.
std::vector<const routercommon::Domain*> GeoSiteMatch::getDomains(const std::string& code) const {
    std::vector<const routercommon::Domain*> result;
    if (code.empty() || !m_impl->siteList) {
        return result;
    }
    for (const routercommon::GeoSite& site : m_impl->siteList->entries()) {
        if (site.country_code() == code) {
            for (const routercommon::Domain& domain : site.domains()) {
                result.push_back(&domain);
            }
        }
    }
    return result;
}

bool GeoSiteMatch::match(std::string_view name) const {
    // Codes are tried in the hash map's order, not in the order they were added.
    for (const auto& [code, matcher] : m_impl->codeMatchers) {
        if (matcher->matchAny(name)) {
            return true;
        }
    }
    return false;
}

// When several codes match, the one written to `code` depends on that order; when none matches,
// `code` is left empty.
bool GeoSiteMatch::match(std::string_view name, std::string& code) const {
    code.clear();
    for (const auto& [entryCode, matcher] : m_impl->codeMatchers) {
        if (matcher->matchAny(name)) {
            code = entryCode;
            return true;
        }
    }
    return false;
}

// codeMatchers is untouched, so matching continues while addGeoSite returns false.
void GeoSiteMatch::releaseGeoSiteList() {
    if (m_impl->siteList) {
        m_impl->siteList->Clear();
        m_impl->siteList.reset();
    }
}

// Drops the built matchers but keeps the list, so codes can be added again.
void GeoSiteMatch::clear() {
    m_impl->codeMatchers.clear();
}

void GeoSiteMatch::setCallback(LogCallback callback) {
    m_impl->logCallback = std::move(callback);
}

// Null when the code was never built or has been removed.
std::shared_ptr<IIndexMatcher> GeoSiteMatch::indexMatcher(const std::string& code) const {
    auto it = m_impl->codeMatchers.find(code);
    return it == m_impl->codeMatchers.end() ? nullptr : it->second;
}

}  // namespace Router
