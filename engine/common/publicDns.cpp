#include "engine/common/publicDns.h"

#include <atomic>
#include <unordered_set>

namespace hxproxy {

namespace {

std::atomic<ProductLineSource> g_productLineSource{nullptr};

std::string currentProductLineType() {
    ProductLineSource source = g_productLineSource.load(std::memory_order_acquire);
    return source ? source() : std::string();
}

using TagSet = std::unordered_set<std::string>;

TagSet overseasTags() {
    return {"tarvolo-android", "tarvolo-ios",     "tarvolo-mac", "tarvolo-box", "tarvolo-plugin",
            "tarvolo-pc",      "pelimar-android", "pelimar-ios", "pelimar-mac", "pelimar-pc"};
}

}  // namespace

void setProductLineSource(ProductLineSource source) {
    g_productLineSource.store(source, std::memory_order_release);
}

bool isOverseasProductLine(const std::string& productLineType) {
    static const TagSet tags = overseasTags();
    return tags.count(productLineType) != 0;
}

std::string getPublicDnsServer(const std::string& productLineType) {
    static const TagSet tags = overseasTags();
    std::string server = kDomesticPublicDns;
    if (tags.count(productLineType)) server = kOverseasPublicDns;
    return server;
}

bool isOverseasProductLine() {
    return isOverseasProductLine(currentProductLineType());
}

std::string getPublicDnsServer() {
    return getPublicDnsServer(currentProductLineType());
}

}  // namespace hxproxy
