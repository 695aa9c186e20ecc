/*
 * Checks the process-wide DnsResIpToDomain table, which maps answered addresses to names and
 * keeps, for each name, the clock ticks of its answers. The fixture clears the singleton and
 * injects a clock that returns 1001, 1002 and so on, so tick values can be predicted. It clears
 * the table and the injected clock again afterwards, because the table outlives each test.
 */
#include <gtest/gtest.h>

#include "engine/dns/dnsResIpToDomain.h"

namespace hxproxy {
namespace {

class LearnedNames : public ::testing::Test {
protected:
    void SetUp() override {
        table = DnsResIpToDomain::instance();
        table->clear();
        table->setClock([this] { return ++now; });
    }
    void TearDown() override {
        table->clear();
        table->setClock(nullptr);
    }
    DnsResIpToDomain* table = nullptr;
    uint64_t now = 1000;
};

// The address keeps its first name, yet the later update still records tick 1003 under
// example.net.
TEST_F(LearnedNames, FirstNameForAnAddressStays) {
    table->update("192.0.2.1", "example.com");
    table->update("192.0.2.2", "example.com");
    table->update("192.0.2.1", "example.net");
    EXPECT_EQ(table->getDomain("192.0.2.1"), "example.com");
    EXPECT_EQ(table->getDomain("192.0.2.2"), "example.com");
    EXPECT_EQ(table->getRespondTicks("example.com"), (std::vector<uint64_t>{1001, 1002}));
    EXPECT_EQ(table->getRespondTicks("example.net"), (std::vector<uint64_t>{1003}));
    EXPECT_TRUE(table->getRespondTicks("never.example").empty());
    EXPECT_TRUE(table->getDomain("198.51.100.1").empty());
    table->clear();
    EXPECT_TRUE(table->getDomain("192.0.2.1").empty());
    EXPECT_TRUE(table->getRespondTicks("example.com").empty());
}

// A clock reading of zero stores the address-to-name mapping but adds no tick for the name.
TEST_F(LearnedNames, ZeroClockRecordsTheAddressButNoTime) {
    table->setClock([] { return uint64_t{0}; });
    table->update("192.0.2.1", "example.com");
    EXPECT_EQ(table->getDomain("192.0.2.1"), "example.com");
    EXPECT_TRUE(table->getRespondTicks("example.com").empty());
}

TEST_F(LearnedNames, TablesAreBounded) {
    for (size_t i = 0; i < DnsResIpToDomain::kMaxTicksPerName + 10; ++i)
        table->update("192.0.2.1", "busy.example");
    auto ticks = table->getRespondTicks("busy.example");
    ASSERT_EQ(ticks.size(), DnsResIpToDomain::kMaxTicksPerName);
    EXPECT_EQ(ticks.back(), now);  // the newest are kept

    for (size_t i = 0; i < DnsResIpToDomain::kMaxAddresses + 1; ++i)
        table->update("addr" + std::to_string(i), "n" + std::to_string(i));
    EXPECT_TRUE(table->getDomain("192.0.2.1").empty());  // oldest evicted
    EXPECT_EQ(table->getDomain("addr" + std::to_string(DnsResIpToDomain::kMaxAddresses)),
              "n" + std::to_string(DnsResIpToDomain::kMaxAddresses));
}

}  // namespace
}  // namespace hxproxy
