// Which datagrams count as the answer to a hook query, and what the answer
// does to the flow's destination without a packet filter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dns/dnsParser.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/hook/hookDnsReply.h"
#include "tests/support/dnsMessage.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::HookDnsReply;
using Kind = HookDnsReply::Kind;

TEST(HookDnsReplyTest, OnlyADnsResponseWithTheQuerysIdAndQuestionIsTheAnswer) {
    // The question is built in mixed case. questionName returns it unchanged, yet classify still
    // accepts replies whose question is in lower case.
    const std::vector<uint8_t> query = hxproxy::DnsParser().buildQuery("Media.Example.test");
    const uint16_t id = HookDnsReply::messageId(query.data(), query.size());
    const std::string name = HookDnsReply::questionName(query.data(), query.size());
    ASSERT_EQ(name, "Media.Example.test");
    // A reply with the query's id and name is an Answer even when it has no records. A different
    // id or name makes it Foreign. A query instead of a response, a three-byte message, and the
    // too many answers message are all NotDns.
    const struct {
        const char* what;
        DnsBytes reply;
        Kind kind;
    } cases[] = {
        {"answer", dnsResponse("media.example.test", {{1, "198.51.100.1"}}, -1, id), Kind::Answer},
        {"no records", dnsResponse("media.example.test", {}, -1, id), Kind::Answer},
        {"other id", dnsResponse("media.example.test", {{1, "198.51.100.1"}}, -1, uint16_t(id + 1)),
         Kind::Foreign},
        {"other name", dnsResponse("other.example.test", {{1, "198.51.100.1"}}, -1, id), Kind::Foreign},
        {"a query", dnsQuery("media.example.test", 1, id), Kind::NotDns},
        {"short", DnsBytes{0x12, 0x34, 0x81}, Kind::NotDns},
        {"too many answers", dnsResponse("media.example.test", {{1, "198.51.100.1"}}, 60, id), Kind::NotDns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HookDnsReply::classify(c.reply.data(), c.reply.size(), id, name), c.kind);
    }
    // A null buffer of length zero is classified NotDns.
    EXPECT_EQ(HookDnsReply::classify(nullptr, 0, id, name), Kind::NotDns);
}

TEST(HookDnsReplyTest, WithoutAFilterTheFirstIpv4RecordBecomesTheDestination) {
    // Type 28 records are skipped, and the first type 1 record replaces the address. With no such
    // record the destination keeps its original address, and in every row the port and endpoint
    // type stay as they were.
    const struct {
        std::vector<DnsRecord> records;
        const char* address;
    } cases[] = {
        {{{28, "2001:db8::1"}, {1, "198.51.100.2"}, {1, "198.51.100.3"}}, "198.51.100.2"},
        {{{28, "2001:db8::1"}}, "192.0.2.80"},
        {{}, "192.0.2.80"},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh destination because reanalyze changes it in place.
        auto destination = sharedEndpoint("192.0.2.80", 443, 6, "tunnel");
        DnsBytes reply = dnsResponse("a.test", c.records);
        HookDnsReply::reanalyze(reply.data(), reply.size(), nullptr, destination);
        EXPECT_EQ(destination->getAddressString(), c.address);
        EXPECT_EQ(destination->getPort(), 443);
        EXPECT_EQ(destination->getEndPointType(), "tunnel");
    }
}

}  // namespace
}  // namespace hxtest
