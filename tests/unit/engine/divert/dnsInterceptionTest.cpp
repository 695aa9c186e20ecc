// DNS packets through a game's packet filter: the header check, query tags,
// what answers teach the game's tables, answer replacement with exact and
// wildcard keys, the cn2 line, and replacements changed while answers pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/common/clientConfigure.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/dns/dnsParser.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/routeManager.h"
#include "tests/support/dnsMessage.h"
#include "tests/unit/engine/divert/logLines.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

using hxtest::DnsBytes;
using hxtest::dnsQuery;
using hxtest::dnsResponse;
using hxtest::endpoint;

// Game id whose client config setLine changes and which appears in the expected log lines.
constexpr uint32_t kInterceptionGame = 7;
// DNS record type codes: A is 1, AAAA is 28, TXT is 16.
constexpr uint16_t kA = 1, kAaaa = 28, kTxt = 16;

// Request rules send example.com to "local" and query.test to "jp"; response
// rules route example.com's and game.test's addresses to "us" and line.test's
// to "cn2"; game.test has a five-tuple template for TCP 443.
const char* kInterceptionDocument =
    R"({)"
    R"("client":{"mode":2},"server":{"address":"192.0.2.10","port":443},)"
    R"("gl_game_area":"main",)"
    R"("divert":{"apiVersion":"2",)"
    R"(  "tuple":[{"outTag":"hk","protocol":6,"destPort":443,"destDomain":"game.test"}],)"
    R"(  "dns":{"servers":[{"outTag":"local","domains":["example.com"]},)"
    R"(                    {"outTag":"jp","domains":["query.test"]}],)"
    R"(         "defaultOutTag":"tunnel",)"
    R"(         "hosts":[{"domain":"example.org","ip":"203.0.113.9"},)"
    R"(                  {"domain":"both.test","ip":"203.0.113.20","ipv6":"2001:db8::20"}]},)"
    R"(  "routing":{"defaultOutTag":"tunnel","rules":[{"outTag":"us","domain":["example.com","game.test","example.org"]},)"
    R"(                      {"outTag":"cn2","domain":["line.test"]}]}},)"
    R"("dnsResponseReplace":[{"domain":"example.org","ip":"203.0.113.5"},)"
    R"(  {"domain":"*.wild.test","ip":"203.0.113.7"},)"
    R"(  {"domain":"*.a.wild.test","ip":"203.0.113.8"},)"
    R"(  {"domain":"game.test","ip":"203.0.113.50"}]})";

// Each test builds a fresh filter from the document, with the game in mode 2 and the cn2 line down
// until setLine changes that.
class DnsInterceptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hxtest::stubHostOverrides(); }
    static void TearDownTestSuite() { PacketFilter::setDomainsModifyFactory(nullptr); }

    void SetUp() override {
        DnsResIpToDomain::instance()->clear();
        setLine(2, false);
        m_divert = std::make_unique<DivertVO>();
        rapidjson::Document doc = hxtest::json(kInterceptionDocument);
        ASSERT_TRUE(m_divert->parse(doc, kInterceptionGame, hxtest::accNode(hxtest::kPlainNodeMembers)));
        m_built = buildDivertComponents(*m_divert);
        m_filter = m_built.packetFilter;
        ASSERT_TRUE(m_filter);
    }
    void TearDown() override { setLine(0, false); }

    // Writes the game's mode and cn2 flag in the shared client config. The filter reads these when
    // it resolves the cn2 tag, and TearDown resets the mode to 0.
    static void setLine(uint32_t mode, bool cn2Up) {
        ClientConfig& config = ClientConfigure::instance()->getClientConfig(kInterceptionGame);
        config.m_mode = mode;
        config.m_cn2Connected = cn2Up;
    }

    // Passes the whole message so the filter may rewrite it in place. ep may be null when only the
    // tag or the message matters.
    std::string filter(DnsBytes& msg, std::shared_ptr<EndPointAdapter> ep = nullptr) {
        return m_filter->filterDnsPacket(msg.data(), static_cast<uint32_t>(msg.size()), ep);
    }

    // The answer records as text, after any rewrite, in message order.
    static std::vector<std::string> answersOf(const DnsBytes& msg) {
        return DnsParser().parse(msg.data(), static_cast<uint32_t>(msg.size())).answers;
    }

    std::string routeOf(const std::string& address) {
        return m_filter->getRouteManager()->lookUpIpRoute(address);
    }

    std::unique_ptr<DivertVO> m_divert;
    DivertComponents m_built;
    std::shared_ptr<PacketFilter> m_filter;
};

TEST_F(DnsInterceptionTest, MessagesFailingTheHeaderCheckAreLocal) {
    hxtest::LogLines logs;
    // One more record than the 50 that still parse below.
    std::vector<hxtest::DnsRecord> fiftyOne(51, {kA, "192.0.2.1"});
    const DnsBytes query = dnsQuery("query.test");
    // 11 bytes is one short of the 12-byte DNS header; 5 questions and 51 answers are one past the
    // limits that the checks after the loop still accept.
    struct Case {
        const char* what;
        DnsBytes msg;
    } cases[] = {
        {"11 bytes", DnsBytes(query.begin(), query.begin() + 11)},
        {"5 questions", dnsQuery("query.test", 5)},
        {"51 answers", dnsResponse("example.com", fiftyOne)},
    };
    for (Case& c : cases) {
        auto ep = endpoint("10.0.0.53", 53, 17);
        // A rejected message takes "local" and leaves the endpoint's address and empty domain as
        // they were.
        EXPECT_EQ(filter(c.msg, ep), "local") << c.what;
        EXPECT_EQ(ep->getEndPointType(), "local") << c.what;
        EXPECT_EQ(ep->getAddressString(), "10.0.0.53") << c.what;
        EXPECT_EQ(ep->getDomain(), "") << c.what;
    }
    // Each rejected case logs once, so exactly three lines are expected.
    EXPECT_EQ(logs.count("illegal DNS packet."), 3u);
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("192.0.2.1"), "") << "nothing learned";

    // Just inside the limits the messages are parsed.
    DnsBytes four = dnsQuery("query.test", 4);
    EXPECT_EQ(filter(four), "jp");
    DnsBytes fifty = dnsResponse("example.com", std::vector<hxtest::DnsRecord>(50, {kA, "192.0.2.1"}));
    EXPECT_EQ(filter(fifty), "us");
}

TEST_F(DnsInterceptionTest, QueriesTakeTheRequestTableTag) {
    hxtest::LogLines logs;
    struct Case {
        std::string name;
        uint16_t questions;
        const char* tag;
    } cases[] = {
        {"a.b.example.com", 1, "local"},  // a parent domain's rule
        {"query.test", 1, "jp"},
        {"unknown.test", 1, "main"},  // the default "tunnel" is the server area
        {"", 0, "main"},              // no question: nothing looked up
    };
    // An empty name with zero questions still yields "main": with no question the default tag is
    // used and resolves to the server area.
    for (const Case& c : cases) {
        DnsBytes msg = dnsQuery(c.name, c.questions);
        auto ep = endpoint("10.0.0.53", 53, 17);
        EXPECT_EQ(filter(msg, ep), c.tag) << c.name;
        EXPECT_EQ(ep->getEndPointType(), c.tag) << c.name;
        EXPECT_EQ(ep->getDomain(), c.name);
        // Queries set the endpoint's type and domain but never its address.
        EXPECT_EQ(ep->getAddressString(), "10.0.0.53") << "a query leaves the address";
    }
    EXPECT_TRUE(logs.has("a.b.example.com request to local, gameid:7"));

    // A filter built without the document has no server area, so the default tag of a
    // question-less query resolves to an empty string.
    PacketFilter bare(kInterceptionGame);  // no server area yet
    DnsBytes empty = dnsQuery("", 0);
    EXPECT_EQ(bare.filterDnsPacket(empty.data(), static_cast<uint32_t>(empty.size()), nullptr), "");
}

TEST_F(DnsInterceptionTest, AnswersTeachNamesRoutesAndTheEndpoint) {
    hxtest::LogLines logs;
    DnsBytes msg = dnsResponse("example.com", {{kTxt, "text"}, {kA, "192.0.2.1"}, {kA, "192.0.2.2"}});
    // A byte copy to show that an answer with no replacement is left as it was.
    const DnsBytes sent = msg;
    auto ep = endpoint("10.0.0.53", 53, 17);
    // The TXT record is skipped; only the two A records are learned and routed.
    EXPECT_EQ(filter(msg, ep), "us");
    EXPECT_EQ(msg, sent) << "no replacement: the message is untouched";
    for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
        EXPECT_EQ(DnsResIpToDomain::instance()->getDomain(address), "example.com");
        EXPECT_EQ(routeOf(address), "us");
    }
    // One respond tick per learned A address.
    EXPECT_EQ(DnsResIpToDomain::instance()->getRespondTicks("example.com").size(), 2u);
    // The endpoint ends up holding the last A answer's address.
    EXPECT_EQ(ep->getAddressString(), "192.0.2.2") << "the last answer";
    EXPECT_EQ(ep->getDomain(), "example.com");
    EXPECT_EQ(ep->getEndPointType(), "us");
    EXPECT_TRUE(logs.has("example.com response 192.0.2.2 to us, gameId:7"));

    // No answers: the response table's tag, the address unchanged.
    DnsBytes none = dnsResponse("example.com", {});
    auto other = endpoint("10.0.0.53", 53, 17);
    EXPECT_EQ(filter(none, other), "us");
    EXPECT_EQ(other->getAddressString(), "10.0.0.53");

    // A template of the five-tuple table becomes a rule for the address.
    DnsBytes game = dnsResponse("game.test", {{kA, "192.0.2.60"}});
    filter(game);
    auto src = endpoint("10.0.0.2", 50000, 6);
    EXPECT_EQ(m_filter->lookUpRoute(src, endpoint("203.0.113.50", 443, 6)), "hk");
    EXPECT_EQ(m_filter->lookUpRoute(src, endpoint("203.0.113.50", 80, 6)), "us");
}

// The DNS default sends every name no rule covers "local", the routing
// default is the tunnel: an answer whose tag is only the DNS default must not
// outrank a route configured for its address, while a response rule that
// names the domain still decides, and an address no route covers still takes
// the learned default.
TEST(DnsAnswersAgainstAddressRules, OnlyARuleNamingTheDomainOutranksAnAddressRule) {
    // The learned map is a singleton and this test has no fixture to clear it.
    DnsResIpToDomain::instance()->clear();
    const char* document =
        R"({"client":{"mode":8},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main",)"
        R"("divert":{"apiVersion":"2",)"
        R"(  "dns":{"servers":[{"outTag":"tunnel","domains":["game.test"]}],"defaultOutTag":"local"},)"
        R"(  "routing":{"defaultOutTag":"tunnel","rules":[)"
        R"(    {"outTag":"tunnel","ip":["10.91.3.0/24"]},{"outTag":"jp","ip":["10.91.4.7"]},)"
        R"(    {"outTag":"us","domain":["named.game.test"]}]}}})";
    DivertVO divert;
    rapidjson::Document doc = hxtest::json(document);
    ASSERT_TRUE(divert.parse(doc, kInterceptionGame, hxtest::accNode(hxtest::kPlainNodeMembers)));
    DivertComponents built = buildDivertComponents(divert);
    auto filter = built.packetFilter;
    ASSERT_TRUE(filter);

    // The tag returned for each answer is the DNS default "local", except named.game.test, which a
    // response rule names. Later flows to each address follow the address rules, and the "tunnel"
    // tag resolves to the server area "main".
    struct Case {
        const char* name;
        const char* answer;
        const char* flows;  // the tag of every later flow to the answer
    } cases[] = {
        {"x.game.test", "10.91.3.2", "main"},    // the prefix rule's tunnel
        {"h.other.test", "10.91.4.7", "jp"},     // the host rule
        {"named.game.test", "10.91.3.9", "us"},  // the domain rule wins over the prefix
        {"free.test", "192.0.2.44", "local"},    // no route: the learned default
    };
    for (const Case& c : cases) {
        DnsBytes answer = dnsResponse(c.name, {{kA, c.answer}});
        const std::string tag =
            filter->filterDnsPacket(answer.data(), static_cast<uint32_t>(answer.size()), nullptr);
        EXPECT_EQ(tag, std::string(c.name) == "named.game.test" ? "us" : "local") << c.name;
        EXPECT_EQ(DnsResIpToDomain::instance()->getDomain(c.answer), c.name);
        // TCP, UDP and protocol 1 all take the same tag, so what the answer teaches applies per
        // address whatever the port.
        for (auto [protocol, port] : {std::pair<uint8_t, uint16_t>{6, 5201}, {17, 9000}, {6, 80}, {1, 0}}) {
            EXPECT_EQ(filter->lookUpRoute(endpoint("10.10.10.2", 40000, protocol),
                                          endpoint(c.answer, port, protocol)),
                      c.flows)
                << c.name << " protocol " << int(protocol) << " port " << port;
        }
    }
}

TEST_F(DnsInterceptionTest, ReplacementsRewriteTheAnswersThatAreLearned) {
    // The first entry for example.org wins over the hosts list; AAAA records
    // stay without an IPv6 text.
    DnsBytes msg = dnsResponse("example.org", {{kA, "192.0.2.5"}, {kAaaa, "2001:db8::5"}, {kA, "192.0.2.6"}});
    // Rewriting an A record keeps its 4-byte length, so the message size must not change.
    const size_t size = msg.size();
    auto ep = endpoint("10.0.0.53", 53, 17);
    EXPECT_EQ(filter(msg, ep), "us");
    EXPECT_EQ(msg.size(), size);
    // The 2001:db8::5 record survives because the example.org replacement has no IPv6 text. Both A
    // records become the same replacement.
    EXPECT_EQ(answersOf(msg), (std::vector<std::string>{"203.0.113.5", "2001:db8::5", "203.0.113.5"}));
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("203.0.113.5"), "example.org");
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("192.0.2.5"), "")
        << "the server's address is not learned";
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("2001:db8::5"), "") << "only the written texts";
    EXPECT_EQ(routeOf("203.0.113.5"), "us");
    EXPECT_EQ(ep->getAddressString(), "203.0.113.5");

    // both.test's hosts entry carries an IPv6 text, so its AAAA answer is rewritten as well and
    // record order is kept.
    DnsBytes both = dnsResponse("both.test", {{kAaaa, "2001:db8::1"}, {kA, "192.0.2.1"}});
    filter(both);
    EXPECT_EQ(answersOf(both), (std::vector<std::string>{"2001:db8::20", "203.0.113.20"}));

    struct Case {
        const char* name;
        const char* answer;
    } wildcards[] = {
        {"x.a.wild.test", "203.0.113.8"},  // *.a.wild.test sorts first
        {"b.wild.test", "203.0.113.7"},        {"wild.test", "203.0.113.7"},
        {"badwild.test", "203.0.113.7"},        // text suffix, no label boundary
        {"wild.test.wild.test", "192.0.2.99"},  // the suffix occurs earlier: not covered
        {"other.test", "192.0.2.99"},
    };
    // x.a.wild.test matches both *.wild.test and *.a.wild.test and gets the latter. badwild.test
    // matches on plain text suffix. In wild.test.wild.test the suffix first occurs too early, so
    // the answer stays 192.0.2.99.
    for (const Case& c : wildcards) {
        DnsBytes w = dnsResponse(c.name, {{kA, "192.0.2.99"}});
        filter(w);
        EXPECT_EQ(answersOf(w), std::vector<std::string>{c.answer}) << c.name;
    }
}

TEST_F(DnsInterceptionTest, TheBareWildcardCoversEveryNameWithoutAnExactKey) {
    // Adds the bare "*." wildcard at run time.
    rapidjson::Document value = hxtest::json(R"({"hosts":[{"domain":"*.","ip":"203.0.113.1"}]})");
    m_filter->changeHosts(value);
    DnsBytes any = dnsResponse("x.a.wild.test", {{kA, "192.0.2.99"}});
    filter(any);
    EXPECT_EQ(answersOf(any), std::vector<std::string>{"203.0.113.1"}) << "\"*.\" sorts before \"*.a.\"";
    DnsBytes exact = dnsResponse("example.org", {{kA, "192.0.2.99"}});
    filter(exact);
    // The exact key still outranks the bare wildcard, and the document's example.org entry remains
    // after changeHosts.
    EXPECT_EQ(answersOf(exact), std::vector<std::string>{"203.0.113.5"});
}

TEST_F(DnsInterceptionTest, TheCn2LineDownIsTheServerAreaInModeTwoOnly) {
    struct Case {
        uint32_t mode;
        bool up;
        const char* tag;
    } cases[] = {{2, false, "main"}, {2, true, "cn2"}, {0, false, "cn2"}, {1, false, "cn2"}};
    for (const Case& c : cases) {
        setLine(c.mode, c.up);
        DnsBytes msg = dnsResponse("line.test", {{kA, "192.0.2.70"}});
        EXPECT_EQ(filter(msg), c.tag) << "mode " << c.mode << " up " << c.up;
    }
}

TEST_F(DnsInterceptionTest, ReplacementsChangeWhileAnswersPass) {
    std::atomic<bool> done{false};
    // Changes replacements 500 times while the main thread filters answers.
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) {
            const std::string ip = "203.0.113." + std::to_string(i % 200 + 1);
            m_filter->changeHosts(hxtest::json(R"({"hosts":[{"domain":"race.test","ip":")" + ip +
                                               R"("},{"domain":"*.race)" + std::to_string(i) +
                                               R"(.test","ip":")" + ip + R"("}]})"));
            // The second change gives this round's wildcard an empty address.
            m_filter->changeHosts(
                hxtest::json(R"({"hosts":[{"domain":"*.race)" + std::to_string(i) + R"(.test","ip":""}]})"));
        }
        done = true;
    });
    size_t rewritten = 0;
    // Runs until the writer is done and at least 501 answers have passed, capped at 100000. Odd
    // rounds ask race.test and even rounds x.race3.test.
    for (int i = 0; i < 100000 && !(done && i > 500); ++i) {
        DnsBytes msg = dnsResponse(i % 2 ? "race.test" : "x.race3.test", {{kA, "192.0.2.1"}});
        filter(msg);
        if (answersOf(msg).front() != "192.0.2.1") ++rewritten;
    }
    writer.join();
    // At least one answer must show a replacement written while the changes were in progress.
    EXPECT_GT(rewritten, 0u);
}

}  // namespace
}  // namespace hxproxy
