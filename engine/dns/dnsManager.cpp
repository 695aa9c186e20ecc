/*
 * Maps a domain name to a divert tag from two rule sets, request and response, each made of a
 * domain table and a GeoSite-code table under its own recursive mutex. matchDomain first walks the
 * chosen domain table from the full name through each parent suffix, then asks the shared GeoSite
 * matcher for the name's code and looks that code up, and finally falls back to the default tag
 * stored in the request domain table. loadGeoSite builds the matcher from whatever codes both
 * GeoSite tables hold at that moment, so those tables are filled first. The matcher is swapped as
 * an atomic shared pointer, so clear can run while lookups still use the old one.
 */
#include "engine/dns/dnsManager.h"

#include <optional>
#include <vector>

#include "engine/geosite/geoSiteMatch.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// The text after the first '.', empty when there is none.
std::string_view parentDomain(std::string_view name) {
    // Example: "a.b.com" gives "b.com", then "com", then empty, which ends the walk.
    const size_t dot = name.find('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Length for "%.*s", since a string_view need not end in NUL.
int printable(std::string_view text) {
    return static_cast<int>(text.size());
}

}  // namespace

// Returns a copy taken under the lock; nullopt tells an absent key from one whose tag is empty.
std::optional<std::string> DnsManager::lookUp(std::recursive_mutex& mutex, const Table& table,
                                              std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

DnsManager::DnsManager() = default;
DnsManager::~DnsManager() = default;

// isRequest picks both the table and the mutex guarding it.
void DnsManager::addDomain(const std::string& domain, const std::string& tag, bool isRequest) {
    std::recursive_mutex& mutex = isRequest ? m_requestMutex : m_responseMutex;
    Table& table = isRequest ? m_requestDomains : m_responseDomains;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    table.insert_or_assign(domain, tag);
}

void DnsManager::setRequestGeoSite(const std::string& code, const std::string& tag) {
    std::lock_guard<std::recursive_mutex> lock(m_requestMutex);
    m_requestGeoSites.insert_or_assign(code, tag);
}

void DnsManager::setResponseGeoSite(const std::string& code, const std::string& tag) {
    std::lock_guard<std::recursive_mutex> lock(m_responseMutex);
    m_responseGeoSites.insert_or_assign(code, tag);
}

// The matcher gets a no-op log callback. Codes are gathered under each mutex in turn, never both
// together, and a code present in both tables is listed twice; without build, nothing is added or
// released.
void DnsManager::loadGeoSite(const std::string& path, bool build) {
    auto matcher = std::make_shared<Router::GeoSiteMatch>("mph", path);
    matcher->setCallback(&DnsManager::onGeoSiteLog);
    if (build) {
        std::vector<std::string> codes;
        {
            std::lock_guard<std::recursive_mutex> lock(m_requestMutex);
            for (const auto& entry : m_requestGeoSites) codes.push_back(entry.first);
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_responseMutex);
            for (const auto& entry : m_responseGeoSites) codes.push_back(entry.first);
        }
        if (!codes.empty()) matcher->addGeoSites(codes);
        matcher->releaseGeoSiteList();
    }
    // Published only once built, so no lookup sees a matcher half made.
    m_geoSiteMatch.store(std::move(matcher));
}

// An empty tag counts as not found here, so an empty entry both stops the parent walk and sends
// the name on to GeoSite.
std::string DnsManager::matchDomain(std::string_view domain, bool isRequest, bool& usedDefault) {
    std::string tag = isRequest ? findRequestDomain(domain) : findResponseDomain(domain);
    if (!tag.empty()) return tag;
    return matchGeoSite(domain, isRequest, usedDefault);
}

std::string DnsManager::findRequestDomain(std::string_view name) {
    return findDomain(m_requestMutex, m_requestDomains, name);
}

std::string DnsManager::findResponseDomain(std::string_view name) {
    return findDomain(m_responseMutex, m_responseDomains, name);
}

// The first entry on the way from the name to its last label ends the walk,
// even one with an empty tag.
std::string DnsManager::findDomain(std::recursive_mutex& mutex, const Table& table, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Example: "x.y.com" tries "x.y.com", "y.com", "com" in that order.
    for (std::string_view current = name; !current.empty(); current = parentDomain(current)) {
        auto it = table.find(current);
        if (it != table.end()) return it->second;
    }
    return {};
}

// Without a matcher the default is returned without logging.
std::string DnsManager::matchGeoSite(std::string_view name, bool isRequest, bool& usedDefault) {
    const std::shared_ptr<Router::GeoSiteMatch> matcher = m_geoSiteMatch.load();
    if (!matcher) {
        usedDefault = true;
        return getDefaultAction();
    }
    HXLOG_DEBUG("not found domain:%.*s from divert table, need to match from geosite.", printable(name),
                name.data());

    std::string code;
    std::optional<std::string> found;
    // Example: a request lookup whose code is "cn", with "cn" only in the response table, returns
    // "" and leaves usedDefault alone; a code in neither table, or no match, takes the default.
    if (matcher->match(name, code)) {
        std::recursive_mutex& ownMutex = isRequest ? m_requestMutex : m_responseMutex;
        std::recursive_mutex& otherMutex = isRequest ? m_responseMutex : m_requestMutex;
        const Table& own = isRequest ? m_requestGeoSites : m_responseGeoSites;
        const Table& other = isRequest ? m_responseGeoSites : m_requestGeoSites;
        found = lookUp(ownMutex, own, code);
        // A code only the other kind names answers empty, not the default.
        if (!found && lookUp(otherMutex, other, code)) found.emplace();
    }

    std::string tag;
    if (found) {
        tag = std::move(*found);
    } else {
        tag = getDefaultAction();
        usedDefault = true;
        HXLOG_DEBUG("not found domain:%.*s from geosite, to use default:%s, geosite result:%s.",
                    printable(name), name.data(), tag.c_str(), code.c_str());
    }
    HXLOG_DEBUG("geosite match, domain:%.*s, finnally action:%s.", printable(name), name.data(), tag.c_str());
    return tag;
}

// Response lookups also take their default from the request table; an absent default is empty.
std::string DnsManager::getDefaultAction() {
    return lookUp(m_requestMutex, m_requestDomains, kDefaultKey).value_or(std::string{});
}

void DnsManager::clear() {
    clearRequestTables();
    clearResponseTables();
    // The list and groups go with the last reference; a lookup still running
    // on another thread holds its own.
    m_geoSiteMatch.store(nullptr);
}

void DnsManager::clearRequestTables() {
    std::lock_guard<std::recursive_mutex> lock(m_requestMutex);
    m_requestDomains.clear();
    m_requestGeoSites.clear();
}

void DnsManager::clearResponseTables() {
    std::lock_guard<std::recursive_mutex> lock(m_responseMutex);
    m_responseDomains.clear();
    m_responseGeoSites.clear();
}

// Discards the matcher's log output.
void DnsManager::onGeoSiteLog(const char*, va_list) {}

}  // namespace hxproxy
