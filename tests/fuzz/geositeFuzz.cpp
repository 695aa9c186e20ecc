// Loads arbitrary bytes as a domain-list file, builds every code it names
// with both index matchers and looks names up, including the rule texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/geosite/geoSiteMatch.h"
#include "engine/geosite/matcherGroup.h"
#include "proto/geosite.pb.h"

namespace {

constexpr size_t kMaxCodes = 16;
constexpr size_t kMaxNames = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Invalid UTF-8 is an expected outcome here; keep the run's output readable.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Names to look up: the rule texts themselves and variants around them.
    std::vector<std::string> codes;
    std::vector<std::string> names = {"", ".", "example.com", "a.example.com", "x1.net", "ADS.example.org"};
    routercommon::GeoSiteList list;
    if (list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        for (const auto& site : list.entries()) {
            if (codes.size() < kMaxCodes) {
                codes.push_back(site.country_code());
            }
            for (const auto& domain : site.domains()) {
                if (names.size() < kMaxNames) {
                    names.push_back(domain.value());
                    names.push_back("sub." + domain.value());
                    names.push_back(domain.value() + ".");
                }
            }
        }
    }

    for (const char* type : {"mph", "linear"}) {
        Router::GeoSiteMatch geo(type);
        geo.loadGeoSiteListFromBytes(bytes);
        for (const std::string& code : codes) {
            geo.addGeoSite(code);
            for (const auto* domain : geo.getDomains(code)) {
                (void)domain->value().size();
            }
        }
        std::string code;
        for (const std::string& name : names) {
            geo.match(name, code);
            for (const std::string& c : codes) {
                if (auto index = geo.indexMatcher(c)) {
                    index->match(name);
                }
            }
        }
        geo.releaseGeoSiteList();
        geo.match("example.com");
    }
    return 0;
}
