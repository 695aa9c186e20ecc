/*
 * Keeps the two public DNS resolver addresses behind a mutex and picks one by product-line type.
 * The type comes from a function pointer installed at runtime through an atomic. Until a source is
 * installed, a lookup reports the empty slot and uses an empty type. An empty type matches no
 * overseas tag, so it yields the domestic resolver. Each chooser builds the overseas tag set once,
 * on its first call.
 */
#include "engine/common/publicDns.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "engine/log/emptySlot.h"

namespace hxproxy {

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// the installer wrote before storing it.
std::atomic<ProductLineSource> g_productLineSource{nullptr};
EmptySlotReport g_emptyProductLineSource("product-line source");

// Read from any engine thread.
std::mutex g_serversMutex;
// The built-in defaults hold until setPublicDnsServers replaces them.
std::string g_domestic = kDomesticPublicDns;
std::string g_overseas = kOverseasPublicDns;

std::string currentProductLineType() {
    ProductLineSource source = g_productLineSource.load(std::memory_order_acquire);
    if (!source) {
        g_emptyProductLineSource.report();
        return {};
    }
    return source();
}

using TagSet = std::unordered_set<std::string>;

TagSet overseasTags() {
    return {"tarvolo-android", "tarvolo-ios",     "tarvolo-mac", "tarvolo-box", "tarvolo-plugin",
            "tarvolo-pc",      "pelimar-android", "pelimar-ios", "pelimar-mac", "pelimar-pc"};
}

}  // namespace

void setPublicDnsServers(const std::string& domestic, const std::string& overseas) {
    // Both strings are assigned under the lock, and each getter returns a copy taken under it, so
    // no reader sees a string half assigned.
    std::lock_guard<std::mutex> lock(g_serversMutex);
    g_domestic = domestic;
    g_overseas = overseas;
}

std::string getDomesticPublicDns() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    return g_domestic;
}

std::string getOverseasPublicDns() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    return g_overseas;
}

void setProductLineSource(ProductLineSource source) {
    g_productLineSource.store(source, std::memory_order_release);
}

bool productLineSourceInstalled() {
    return g_productLineSource.load(std::memory_order_acquire) != nullptr;
}

bool isOverseasProductLine(const std::string& productLineType) {
    // Function-local static, initialized once even under concurrent first calls; matching is exact
    // and case-sensitive.
    static const TagSet tags = overseasTags();
    return tags.count(productLineType) != 0;
}

std::string getPublicDnsServer(const std::string& productLineType) {
    static const TagSet tags = overseasTags();
    // Example: an empty or unknown type takes the domestic branch, whose address is copied under
    // the lock.
    return tags.count(productLineType) ? getOverseasPublicDns() : getDomesticPublicDns();
}

bool isOverseasProductLine() {
    return isOverseasProductLine(currentProductLineType());
}

std::string getPublicDnsServer() {
    return getPublicDnsServer(currentProductLineType());
}

}  // namespace hxproxy
