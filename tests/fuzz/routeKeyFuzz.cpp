// Arbitrary texts as route keys, lookups and learned addresses of a route
// manager, and as GeoIP record texts through the country decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/divert/mmdbAdapter.h"
#include "engine/divert/routeManager.h"
#include "engine/tun/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string country = hxproxy::MmdbAdapter::decodeCountry(text.data(), text.size());
    if (country.size() > hxproxy::MmdbAdapter::kMaxCountryLength || country.find('\0') != std::string::npos)
        __builtin_trap();

    hxproxy::RouteManager routes;
    routes.setDefaultAction("d");
    routes.addRoute("10.0.0.0/8", "a");
    routes.addRoute("2001:db8::/32", "b");
    try {
        routes.parseIpv4Key(text);
    } catch (const hxproxy::Exception&) {
    }
    try {
        routes.addRoute(text, "k");
    } catch (const hxproxy::Exception&) {
    }
    try {
        routes.addDnsRoute(text, "l");
    } catch (const hxproxy::Exception&) {
    }
    try {
        // A key that was accepted must also be a lookup that answers.
        if (routes.lookUpIpRoute(text).empty()) __builtin_trap();
    } catch (const hxproxy::Exception&) {
    }
    return 0;
}
