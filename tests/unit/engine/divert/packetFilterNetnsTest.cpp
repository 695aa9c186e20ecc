// The default-gateway rule as a namespace with a gateway of its own sees it.
#include <gtest/gtest.h>

#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/divert/quintupleRouteManager.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

// Runs inside network namespaces. The suite installs the stub host-override factory once and
// removes it afterwards.
class PacketFilterNetnsTest : public hxtest::NetnsTest {
protected:
    static void SetUpTestSuite() { hxtest::stubHostOverrides(); }
    static void TearDownTestSuite() { PacketFilter::setDomainsModifyFactory(nullptr); }
};

// Asks the filter for a route from a fixed IPv4 source to dst with the given port and protocol.
std::string tagOf(PacketFilter& filter, const std::string& dst, uint16_t port, uint8_t protocol) {
    return filter.lookUpRoute(hxtest::endpoint("10.0.0.2", 50000, protocol),
                              hxtest::endpoint(dst, port, protocol));
}

TEST_F(PacketFilterNetnsTest, IcmpToTheGatewayLeavesDirectly) {
    // Two namespaces joined by a veth pair, with the host's default route pointing at the router's
    // end, give getDefaultGateway a known address.
    hxtest::NetNamespace& host = addNamespace();
    hxtest::NetNamespace& router = addNamespace();
    const hxtest::VethPair link = this->link(host, router);
    host.exec({"ip", "route", "add", "default", "via", link.addrB});

    std::string divert = hxtest::kNewDivert;
    const std::string withTables = std::string("{") + hxtest::kNodeMembers + "," + divert + "}";
    // The empty dispatcher object is the only difference from withTables.
    divert.insert(divert.find("\"apiVersion\""), R"("dispatcher":{},)");
    const std::string withDispatcher = std::string("{") + hxtest::kNodeMembers + "," + divert + "}";

    // Everything below runs inside the host namespace until inside goes out of scope, so the
    // builder reads that namespace's routes.
    hxtest::NetNamespace::Enter inside(host);
    {
        DivertVO record;
        ASSERT_TRUE(record.parse(hxtest::json(withTables), 7, hxtest::accNode(hxtest::kNodeMembers)));
        DivertComponents built = buildDivertComponents(record);
        auto filter = built.packetFilter;
        EXPECT_EQ(filter->getQuintupleRouteManager()->routeCount(), 7u) << "six rules and the gateway's";
        EXPECT_EQ(tagOf(*filter, link.addrB, 0, 1), "local");
        EXPECT_EQ(tagOf(*filter, link.addrB, 443, 6), "main") << "ICMP only";
        EXPECT_EQ(tagOf(*filter, "198.51.100.99", 0, 1), "main");
    }
    {
        DivertVO record;
        ASSERT_TRUE(record.parse(hxtest::json(withDispatcher), 7, hxtest::accNode(hxtest::kNodeMembers)));
        DivertComponents built = buildDivertComponents(record);
        auto filter = built.packetFilter;
        // With a dispatcher, no five-tuple rules are loaded, the gateway's included, so ICMP to
        // the gateway falls back to the area.
        EXPECT_EQ(filter->getQuintupleRouteManager()->routeCount(), 0u);
        EXPECT_EQ(tagOf(*filter, link.addrB, 0, 1), "main");
    }
}

}  // namespace
}  // namespace hxproxy
