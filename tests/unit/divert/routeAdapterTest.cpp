/*
 * Checks that a route adapter with no backend logs nothing when adding routes but logs each
 * black-route request, and that IPv6 route text parses with or without a prefix length and rejects
 * bad lengths or forms.
 */
#include <gtest/gtest.h>

#include "engine/netconf/routeAdapter.h"
#include "engine/tun/exception.h"
#include "engine/tun/route.h"
#include "tests/unit/divert/logLines.h"

namespace {

TEST(RouteAdapter, WithoutBackendOnlyBlackRoutesAreLogged) {
    hxtest::LogLines log;
    hxproxy::RouteAdapter adapter;
    for (int i = 0; i < 3; ++i) adapter.addRoute(1, "10.0.0.0/8");
    EXPECT_EQ(log.count(""), 0u);
    adapter.addBlackRoute("10.1.2.3");
    adapter.addBlackRoute("not an address");
    // Both calls log the missing-backend message, the unparsable text included, so that text is
    // not rejected before the backend check is reached.
    EXPECT_EQ(log.count("m_route is nullptr"), 2u);
}

TEST(RouteText, Ipv6RoutesWithAndWithoutLength) {
    using hxproxy::IP::route_from_string_prefix;
    // Without a length the route covers a single host, all 128 bits.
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
