// Runtime divert operations on a game's packet filter: every option applied
// in order, and malformed documents and operations that change nothing.
#include <gtest/gtest.h>

#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "tests/support/dnsMessage.h"
#include "tests/unit/engine/divert/logLines.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

using hxtest::endpoint;

// The game id passed to DivertVO::parse and to the bare PacketFilter; every test uses it.
constexpr uint32_t kOperationsGame = 7;

// Base config: DNS requests for req.test go local and other DNS goes to tunnel, a routing rule
// ties resp.test to jp, flows default to tunnel, and answers for pinned.test are replaced by a
// fixed address. The leading byte-order mark on the operations document in
// EveryOptionAppliesInOrder is accepted too.
const char* kOperationsDocument =
    R"({"divert":{"apiVersion":"2",)"
    R"("dns":{"servers":[{"outTag":"local","domains":["req.test"]}],"defaultOutTag":"tunnel"},)"
    R"("routing":{"defaultOutTag":"tunnel","rules":[{"outTag":"jp","domain":["resp.test"]}]}},)"
    R"("dnsResponseReplace":[{"domain":"pinned.test","ip":"203.0.113.5"}]})";

// Puts comma-joined operation objects into the operations array that processOperations reads.
std::string wrap(const std::string& operations) {
    return R"({"operations":[)" + operations + "]}";
}

// One operation of type divert, carrying the given value object.
std::string divert(const std::string& value) {
    return R"({"type":"divert","value":)" + value + "}";
}

class DivertOperationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hxtest::stubHostOverrides(); }
    // Sets PacketFilter's domains-modify factory back to null once the whole suite has run.
    static void TearDownTestSuite() { PacketFilter::setDomainsModifyFactory(nullptr); }

    void SetUp() override {
        // Clears the process-wide IP-to-domain table so that answers remembered by an earlier test
        // do not decide this test's routes.
        DnsResIpToDomain::instance()->clear();
        m_divert = std::make_unique<DivertVO>();
        rapidjson::Document doc = hxtest::json(kOperationsDocument);
        ASSERT_TRUE(m_divert->parse(doc, kOperationsGame, hxtest::accNode(hxtest::kPlainNodeMembers)));
        // The packet filter comes out of the components built from the parsed config, and the
        // tests act only on it.
        m_built = buildDivertComponents(*m_divert);
        m_filter = m_built.packetFilter;
        ASSERT_TRUE(m_filter);
    }

    // The route for a flow from a fixed local source to dst:port. The protocol is 17 (UDP) unless
    // given, and 6 means TCP.
    std::string flow(const char* dst, uint16_t port, uint8_t protocol = 17) {
        return m_filter->lookUpRoute(endpoint("10.0.0.2", 50000, protocol), endpoint(dst, port, protocol));
    }
    // The out-tag that the DNS table gives a name on the request or response side; whether the
    // default was used is read and discarded.
    std::string dns(const char* name, bool isRequest) {
        bool usedDefault = false;
        return m_filter->matchDnsDomain(name, isRequest, usedDefault);
    }
    // Runs a one-answer A response for the name through the filter, which may rewrite the answer
    // in place, then parses the bytes again and returns the first answer's address.
    std::string answerFor(const char* name) {
        hxtest::DnsBytes msg = hxtest::dnsResponse(name, {{1, "192.0.2.1"}});
        m_filter->filterDnsPacket(msg.data(), static_cast<uint32_t>(msg.size()), nullptr);
        return DnsParser().parse(msg.data(), static_cast<uint32_t>(msg.size())).answers.at(0);
    }

    // Everything the operations below can change.
    std::vector<std::string> snapshot() {
        // One value from each table that an operation can change: flows by port, by address and by
        // prefix, both DNS tables, and the answer replacements.
        return {flow("198.51.100.1", 3074), flow("198.51.100.2", 80, 6), flow("198.51.100.3", 1),
                flow("10.9.1.1", 1),        dns("new.test", true),       dns("req.test", true),
                dns("new.test", false),     dns("resp.test", false),     answerFor("pinned.test"),
                answerFor("other.test")};
    }

    std::unique_ptr<DivertVO> m_divert;
    DivertComponents m_built;
    std::shared_ptr<PacketFilter> m_filter;
};

TEST_F(DivertOperationsTest, EveryOptionAppliesInOrder) {
    hxtest::LogLines logs;
    // The first three bytes are a UTF-8 byte-order mark, and the operations after it still apply.
    m_filter->processOperations(
        "\xEF\xBB\xBF" +
        wrap(divert(R"({"option":"add","outTag":"jp","protocol":17,"destPort":3074})") + "," +
             divert(R"({"option":"add","outTag":"x","mOutTag":"hk","protocol":6,"destIp":"198.51.100.2"})") +
             "," + divert(R"({"option":"add","outTag":"us","protocol":17,"destIp":"198.51.100.3"})") + "," +
             // Removes the rule above whatever the tag.
             divert(R"({"option":"delete","outTag":"other","protocol":17,"destIp":"198.51.100.3"})") + "," +
             divert(R"({"option":"ip","ip":["10.9.0.0/16","",7,"198.51.100.1x"],"outTag":"block"})") + "," +
             divert(R"({"option":"ip","ip":["198.51.100.4"]})") + "," +
             divert(R"({"option":"changeDNSRequest","domains":["new.test","new.test"],"outTag":"hk"})") +
             "," + divert(R"({"option":"changeDNSResponse","domains":["resp.test"],"outTag":"us"})") + "," +
             divert(R"({"option":"host","hosts":[{"domain":"pinned.test","ip":"","ipv6":""},)"
                    R"({"domain":"*.test","ip":"203.0.113.9"}]})")));

    EXPECT_EQ(flow("198.51.100.1", 3074), "jp");
    // mOutTag overrides outTag, so the flow goes to hk rather than x.
    EXPECT_EQ(flow("198.51.100.2", 80, 6), "hk") << "mOutTag";
    // The delete matched on protocol and address even though its tag was other, so the us rule is
    // gone and the lookup gives main.
    EXPECT_EQ(flow("198.51.100.3", 1), "main") << "deleted";
    EXPECT_EQ(flow("10.9.1.1", 1), "block");
    // An ip operation with no outTag routes its addresses to local.
    EXPECT_EQ(flow("198.51.100.4", 1), "local") << "ip without outTag";
    EXPECT_EQ(dns("new.test", true), "hk");
    // changeDNSRequest touches only the request table, and the repeated name in its list does no
    // harm.
    EXPECT_EQ(dns("new.test", false), "tunnel") << "response table unchanged: the default";
    EXPECT_EQ(dns("resp.test", false), "us") << "replaced";
    EXPECT_EQ(dns("req.test", true), "local") << "request table unchanged";
    // The entry with empty ip and ipv6 erases the exact pinned.test replacement, so the *.test
    // wildcard added in the same operation now answers for it.
    EXPECT_EQ(answerFor("pinned.test"), "203.0.113.9") << "exact entry erased, the wildcard covers it";
    EXPECT_EQ(answerFor("other.test"), "203.0.113.9");
    EXPECT_TRUE(logs.has("add port:3074 outtag:jp"));
    // port:0 because this delete named an address and no port.
    EXPECT_TRUE(logs.has("delete port:0 outtag:other"));
    EXPECT_TRUE(logs.has("change domain:new.test to hk, is isRequest:1"));
    EXPECT_TRUE(logs.has("erase domain:pinned.test"));
    EXPECT_TRUE(
        logs.has("change domain:*.test to host ipv4=203.0.113.9, ipv6=, dnsResponseReplaceMap.size():1"));
    EXPECT_TRUE(logs.has("198.51.100.1x to block refused"));
}

TEST_F(DivertOperationsTest, AHostElementReplacesItsEntryAndAnInvalidOneIsRefused) {
    hxtest::LogLines logs;
    m_filter->processOperations(
        wrap(divert(R"({"option":"host","hosts":[{"domain":"pinned.test","ip":"203.0.113.6"}]})")));
    EXPECT_EQ(answerFor("pinned.test"), "203.0.113.6");
    m_filter->processOperations(wrap(
        divert(R"({"option":"host","hosts":[{"domain":"pinned.test","ip":"203.0.113.300"},)"
               R"({"domain":"six.test","ipv6":"2001:db8::zz"},{"domain":"ok.test","ip":"203.0.113.7"}]})")));
    EXPECT_EQ(answerFor("pinned.test"), "203.0.113.6") << "an invalid text changes nothing";
    EXPECT_EQ(answerFor("ok.test"), "203.0.113.7") << "later elements still apply";
    EXPECT_EQ(m_filter->getAnswerReplacements().count("six.test"), 0u);
    EXPECT_TRUE(logs.has("dns replacement for pinned.test skipped, invalid address"));
}

TEST_F(DivertOperationsTest, MalformedOperationsChangeNothing) {
    // Taken before any document runs so that each malformed one is compared with the same state.
    const std::vector<std::string> before = snapshot();
    hxtest::LogLines logs;
    const std::string missingOption = wrap(divert(R"({"outTag":"jp","protocol":17,"destPort":3074})"));
    // Each document fails at a different step. Some are not JSON or not an object, or have
    // operations that are not an array. Others have an element without type divert or without an
    // object value, or an option that is missing, not a string or unknown. Then come an add
    // without outTag or with a string or negative protocol, a delete of a rule that does not
    // exist, an ip that is not an array, a DNS change without outTag or with non-array domains,
    // host lists that are empty, not an array, incomplete or badly addressed, and a document with
    // its first character cut.
    const std::vector<std::string> documents = {
        "",
        "not json",
        "[1,2]",
        R"({"operations":{"type":"divert"}})",
        wrap(""),
        wrap(R"({"type":"route","value":{"option":"add","outTag":"jp","protocol":17,"destPort":3074}})"),
        wrap(R"({"value":{"option":"add","outTag":"jp","protocol":17,"destPort":3074}})"),
        wrap(R"({"type":"divert"})"),
        wrap(R"({"type":"divert","value":"add"})"),
        missingOption,
        wrap(divert(R"({"option":5,"outTag":"jp","protocol":17})")),
        wrap(divert(R"({"option":"unknown","outTag":"jp","protocol":17,"destPort":3074})")),
        wrap(divert(R"({"option":"add","protocol":17,"destPort":3074})")),
        wrap(divert(R"({"option":"add","outTag":"jp","protocol":"17","destPort":3074})")),
        wrap(divert(R"({"option":"add","outTag":"jp","protocol":-17,"destPort":3074})")),
        wrap(divert(R"({"option":"delete","outTag":"jp","protocol":17,"destPort":9})")),
        wrap(divert(R"({"option":"ip","ip":"10.9.1.1","outTag":"block"})")),
        wrap(divert(R"({"option":"changeDNSRequest","domains":["new.test"]})")),
        wrap(divert(R"({"option":"changeDNSResponse","domains":"new.test","outTag":"hk"})")),
        wrap(divert(R"({"option":"host","hosts":[]})")),
        wrap(divert(R"({"option":"host","hosts":{"domain":"pinned.test","ip":""}})")),
        wrap(divert(R"({"option":"host","hosts":[{"domain":"pinned.test"},{"ip":""},5]})")),
        wrap(divert(R"({"option":"host","hosts":[{"domain":"pinned.test","ip":"bad"}]})")),
        wrap(divert(R"({"option":"ip","ip":["10.9.1.1"],"outTag":"block"})")).substr(1),
    };
    for (const std::string& text : documents) {
        m_filter->processOperations(text);
        EXPECT_EQ(snapshot(), before) << text;
    }
    // Exactly three of these documents log the missing-option line, and one of them is
    // missingOption itself.
    EXPECT_EQ(logs.count("divert option do not have option:"), 3u);
    EXPECT_TRUE(logs.has("divert option do not have option:" + missingOption));
    EXPECT_FALSE(logs.has("add port:")) << "an add that stops logs nothing";
    // The delete of port 9 logs even though nothing matched, so the log alone does not show that a
    // rule was removed.
    EXPECT_TRUE(logs.has("delete port:9 outtag:jp")) << "a delete that matches nothing still logs";
}

// A game's servers pushed to a tag while it runs: an address that already
// had its answer (the default route, remembered) takes the new tag at once,
// and a narrower push retags it again.
TEST_F(DivertOperationsTest, AnIpPrefixPushedLaterRetagsAnAddressAlreadyAnswered) {
    // Pushes one prefix with one tag through an ip operation.
    const auto push = [&](const std::string& prefix, const std::string& tag) {
        m_filter->processOperations(
            wrap(divert(R"({"option":"ip","ip":[")" + prefix + R"("],"outTag":")" + tag + R"("})")));
    };
    // The first lookup's answer is remembered, and the next line checks that the repeat gives the
    // same tag.
    const std::string before = flow("198.51.100.9", 3074);
    ASSERT_NE(before, "block");
    EXPECT_EQ(flow("198.51.100.9", 3074), before) << "answered again from memory";
    push("198.51.100.0/24", "block");
    EXPECT_EQ(flow("198.51.100.9", 3074), "block");
    push("198.51.100.8/29", "jp");
    EXPECT_EQ(flow("198.51.100.9", 3074), "jp") << "the longer prefix";
    EXPECT_EQ(flow("198.51.100.1", 3074), "block");
}

// A game's server reached by name: its answer carried only the DNS
// default's tag, so an address rule pushed while the game runs decides its
// flows, at once and after the name is answered again. A name a response
// rule covers keeps that rule's tag, and an address no rule covers keeps the
// DNS default.
TEST(DivertOperationsOnAnsweredNames, AnIpRulePushedLaterOutranksTheDnsDefaultOfAnAnsweredAddress) {
    // Cleared here as the fixture does, since this test builds its own filter outside it.
    DnsResIpToDomain::instance()->clear();
    const char* document =
        R"({"divert":{"apiVersion":"2",)"
        R"("dns":{"servers":[{"outTag":"local","domains":["req.test"]}],"defaultOutTag":"local"},)"
        R"("routing":{"defaultOutTag":"tunnel","rules":[{"outTag":"jp","domain":["named.test"]}]}}})";
    DivertVO config;
    rapidjson::Document doc = hxtest::json(document);
    ASSERT_TRUE(config.parse(doc, kOperationsGame, hxtest::accNode(hxtest::kNodeMembers)));
    const DivertComponents built = buildDivertComponents(config);
    const std::shared_ptr<PacketFilter> filter = built.packetFilter;
    ASSERT_TRUE(filter);

    // DNS record types A (1) and AAAA (28).
    constexpr uint16_t kA = 1, kAaaa = 28;
    struct Case {
        const char* name;
        uint16_t type;
        const char* address;
        const char* before;
        const char* after;  // once the rule is pushed
    } cases[] = {
        {"game.test", kA, "198.51.100.9", "local", "block"},       // the pushed prefix
        {"game6.test", kAaaa, "2001:db8:64::9", "local", "block"},  // the pushed IPv6 prefix
        {"host.test", kA, "198.51.102.9", "local", "block"},       // the pushed address
        {"host6.test", kAaaa, "2001:db8:66::9", "local", "block"},
        {"named.test", kA, "198.51.100.20", "jp", "jp"},  // the response rule outranks the prefix
        {"named.test", kAaaa, "2001:db8:64::20", "jp", "jp"},
        {"free.test", kA, "198.51.101.9", "local", "local"},  // no rule covers it
        {"free6.test", kAaaa, "2001:db8:65::9", "local", "local"},
    };
    // Runs each name's response through the filter so that the answered address is tied to that
    // name's DNS tag.
    const auto answerAll = [&] {
        for (const Case& c : cases) {
            hxtest::DnsBytes msg = hxtest::dnsResponse(c.name, {{c.type, c.address}});
            filter->filterDnsPacket(msg.data(), static_cast<uint32_t>(msg.size()), nullptr);
        }
    };
    const auto flowsTo = [&](const Case& c) {
        return filter->lookUpRoute(endpoint("10.0.0.2", 50000, 17), endpoint(c.address, 3074, 17));
    };

    answerAll();
    for (const Case& c : cases) EXPECT_EQ(flowsTo(c), c.before) << c.address << " before the push";
    // The pushed list holds an IPv4 /24, an IPv6 /48, and one IPv4 and one IPv6 host address.
    filter->processOperations(
        wrap(divert(R"({"option":"ip","ip":["198.51.100.0/24","2001:db8:64::/48","198.51.102.9",)"
                    R"("2001:db8:66::9"],"outTag":"block"})")));
    for (const Case& c : cases) EXPECT_EQ(flowsTo(c), c.after) << c.address << " at once";
    // Answering every name again must not bring back the DNS default for the pushed addresses.
    answerAll();
    for (const Case& c : cases) EXPECT_EQ(flowsTo(c), c.after) << c.address << " answered again";
}

TEST_F(DivertOperationsTest, WithoutAFiveTupleTableRulesAreIgnored) {
    // A PacketFilter built from the game id alone, with none of the components that
    // buildDivertComponents adds.
    PacketFilter bare(kOperationsGame);
    bare.processOperations(wrap(divert(R"({"option":"add","outTag":"jp","protocol":17,"destPort":3074})") +
                                "," + divert(R"({"option":"ip","ip":["198.51.100.1"],"outTag":"hk"})")));
    // The port rule has no five-tuple table to go into and is ignored, so only the ip operation
    // decides the flow, giving hk.
    EXPECT_EQ(bare.lookUpRoute(endpoint("10.0.0.2", 5, 17), endpoint("198.51.100.1", 3074, 17)), "hk")
        << "the address operation after it still applies";
}

}  // namespace
}  // namespace hxproxy
