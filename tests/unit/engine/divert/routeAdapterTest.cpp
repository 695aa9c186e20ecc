/*
 * Tests RouteAdapter, which parses route texts and hands them to an optional RouteBackend, logging
 * rather than throwing when parsing or the backend fails. It also tests IPv6 parsing in
 * route_from_string_prefix. LogLines captures log output so that lines can be counted. The second
 * test changes the table index in the global ClientConfigure and restores it at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/netconf/routeAdapter.h"
#include "engine/tun/exception.h"
#include "engine/tun/route.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

TEST(RouteAdapter, WithoutBackendOnlyBlackRoutesAreLogged) {
    hxtest::LogLines log;
    hxproxy::RouteAdapter adapter;
    // With no backend, addRoute logs nothing at all, while each addBlackRoute logs the missing
    // backend whatever its text.
    for (int i = 0; i < 3; ++i) adapter.addRoute(1, "10.0.0.0/8");
    EXPECT_EQ(log.count(""), 0u);
    adapter.addBlackRoute("10.1.2.3");
    adapter.addBlackRoute("not an address");
    EXPECT_EQ(log.count("m_route is nullptr"), 2u);
}

// Records each call as a string so that exact sequences can be compared; a black route of "fail"
// throws to drive the adapter's error logging.
struct RecordingBackend : hxproxy::RouteBackend {
    void addRoute(uint8_t type, const hxproxy::IP::Route& route, int32_t tableIndex) override {
        added.push_back(std::to_string(type) + " " + route.to_string() + " " + std::to_string(tableIndex));
    }
    void addBlackRoute(const std::string& address) override {
        if (address == "fail") throw std::runtime_error("backend refused");
        black.push_back(address);
    }
    std::vector<std::string> added, black;
};

TEST(RouteAdapter, BackendReceivesParsedRoutesOfEitherFamilyAndFailuresAreLogged) {
    hxtest::LogLines log;
    auto& settings = *hxproxy::ClientConfigure::instance();
    const int32_t previous = settings.m_tableIndex;
    auto backend = std::make_shared<RecordingBackend>();
    // While the index is -1, the adapter built in the next block forwards nothing to the backend.
    settings.m_tableIndex = -1;
    {
        hxproxy::RouteAdapter noTable(backend);
        noTable.addRoute(1, "10.0.0.0/8");
        EXPECT_TRUE(backend->added.empty());
    }
    settings.m_tableIndex = 7;
    hxproxy::RouteAdapter adapter(backend);
    adapter.addRoute(1, "10.0.0.0/8");
    adapter.addRoute(1, "192.168.1.9");
    adapter.addRoute(1, "2001:db8::/32");
    adapter.addRoute(1, "10.0.0.0/33");
    adapter.addRoute(1, "example.com");
    // A bare IPv4 address becomes a /32 route; the /33 and the domain name are logged as failures
    // and never reach the backend.
    EXPECT_EQ(backend->added,
              (std::vector<std::string>{"1 10.0.0.0/8 7", "1 192.168.1.9/32 7", "1 2001:db8::/32 7"}));
    EXPECT_EQ(log.count("add route failed, reason:"), 2u);
    EXPECT_EQ(log.count("route_error: route : bad prefix length : 10.0.0.0/33"), 1u);
    adapter.addBlackRoute("10.1.2.3");
    adapter.addBlackRoute("fail");
    EXPECT_EQ(backend->black, std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(log.count("add black route failed, reason:backend refused"), 1u);
    EXPECT_EQ(log.count("m_route is nullptr"), 0u);
    // Restores the shared singleton so that later tests see the original table index.
    settings.m_tableIndex = previous;
}

TEST(RouteText, Ipv6RoutesWithAndWithoutLength) {
    using hxproxy::IP::route_from_string_prefix;
    // An IPv6 address without a length is a 128-bit host route; the optional second argument names
    // the source in the error text.
    EXPECT_EQ(route_from_string_prefix("fe80::1").prefix_length, 128u);
    const auto route = route_from_string_prefix("2001:db8::/32");
    EXPECT_EQ(route.prefix_length, 32u);
    EXPECT_EQ(route.addr.to_string(), "2001:db8::");
    try {
        route_from_string_prefix("fe80::1/129", "rule");
        FAIL();
    } catch (const hxproxy::Exception& e) {
        EXPECT_STREQ(e.what(), "route_error: rule : bad prefix length : fe80::1/129");
    }
    EXPECT_THROW(route_from_string_prefix("fe80::1/x"), hxproxy::Exception);
    EXPECT_THROW(route_from_string_prefix("fe80::1/"), hxproxy::Exception);
    EXPECT_THROW(route_from_string_prefix("10.0.0.1/8"), hxproxy::Exception);
}

}  // namespace
