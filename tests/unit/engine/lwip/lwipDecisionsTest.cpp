// The stack's decisions on a configured game: the host check of hand-built
// device packets, DNS, domain and address routes, the diverters to local
// services, the session sweep and the NAT hand-over in tick time, and the mac
// share mode's device tracking in virtual time.
// GCC 12 at -O1 with the sanitizers warns inside libstdc++'s regex compiler
// (a false maybe-uninitialized); the host patterns below need one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/divertComponents.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/dns/dnsParser.h"
#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/lwip/lwipManager.h"
#include "engine/lwip/lwipStack.h"
#include "engine/session/session.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using namespace hxtest::lwip;
using hxproxy::LwipManager;

// The one game every test configures, starts and looks up; divertComponents::of(kGameId) finds the
// packet filter only when it matches what configure parsed.
constexpr uint32_t kGameId = 7;
constexpr uint16_t kFilterPort = 18080;
// Address the tests put on the packet filter's "local" list; packets to it route "local" unless a
// rule such as the HTTP filter exception turns them to "tunnel".
constexpr char kLocalHost[] = "198.51.100.9";

// One event the front sink received: its name and its text.
struct Message {
    std::string name, text;
};

// Records what the manager raises towards the front.
class FrontMessages {
public:
    // The sink lambda captures this, and `this` is also passed as the owner key, so the
    // destructor's clearSinksOf removes exactly this sink before the vector it appends to is gone.
    FrontMessages() {
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                messages.push_back({name, text});
            },
            nullptr, this);
    }
    ~FrontMessages() { hxproxy::EventUpLoad::instance()->clearSinksOf(this); }
    std::vector<Message> messages;
};

// A game's dispatcher whose every datagram rule answers `tag`; the no-local
// pass and DNS dispatch stay the real ones.
class DecidingDispatcher : public dispatcher::DefaultDispatcher {
public:
    // The base is built from an empty JSON value, so its own rules never decide a datagram; only
    // the Dispatch override below does.
    explicit DecidingDispatcher(std::string tag)
        : DefaultDispatcher(rapidjson::Value(), "", "", false, "hk"), m_tag(std::move(tag)) {}
    // Keeps a copy of each routing context for the test to inspect, ORs in kForward so bits set by
    // earlier steps survive, and types the endpoint only when one is attached.
    void Dispatch(const std::shared_ptr<dispatcher::RoutingContext>& routing,
                  const std::shared_ptr<dispatcher::OutboundContext>& outbound) override {
        seen.push_back(*routing);
        outbound->nextStep |= dispatcher::OutboundContext::kForward;
        if (outbound->endpoint) outbound->endpoint->setEndPointType(m_tag);
    }
    std::vector<dispatcher::RoutingContext> seen;

private:
    std::string m_tag;
};

// Header and transport checksums are checked by summing each range including its stored checksum
// and expecting the folded sum to be zero; the header length is the low nibble times four, so 0x45
// gives 20 bytes.
bool checksumsValid(const Bytes& p) {
    const size_t ihl = (p[0] & 0x0f) * 4u;
    if (fold(sum16(p.data(), ihl)) != 0) return false;
    const uint8_t proto = p[9];
    const size_t segment = p.size() - ihl;
    uint32_t pseudo = 0;
    // TCP and UDP sums start from a pseudo-header of the 8 address bytes at offset 12, the
    // protocol and the segment length; ICMP has none, so its seed stays zero.
    if (proto != kIcmp) pseudo = sum16(&p[12], 8) + proto + static_cast<uint32_t>(segment);
    return fold(sum16(&p[ihl], segment, pseudo)) == 0;
}

// Log capture from the base supplies logged, count and clear; the settings singletons are shared
// by every test, so SetUp and TearDown put back each one a test may change.
class LwipDecisionsTest : public hxtest::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        io = boost::make_shared<boost::asio::io_context>();
        // TCP stays in lwIP: the tun redirect would listen on the tun's own
        // address, which this test has no device for.
        hxproxy::ClientConfigure::instance()->m_mobileCdn = R"({"dnsResponseReplace": [], "dnsCache": []})";
        auto* settings = hxproxy::ClientConfigure::instance();
        // Port zero turns the HTTP filter exceptions off; only tests that set kFilterPort see
        // local 443 and 80 traffic turned to the tunnel.
        settings->m_httpFilterServicePort = 0;
        settings->m_httpFilterRpcAddress.clear();
        settings->m_httpInterceptDomains.clear();
        // Tick time starts at 1000, and the session tests compute deadlines from it, for example
        // 1000 + kDefaultIdleTicks + 1 as the first tick past an idle deadline.
        hxproxy::tickTockCounts = 1000;
    }
    void TearDown() override {
        // Managers are deinitialised first, then the stack's netif and the parsed games, so no
        // manager outlives the game it was started for.
        for (auto& m : managers) m->deInitial();
        hxproxy::LwipStack::instance()->netifDeinitialize();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_mobileCdn.clear();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_httpFilterServicePort = 0;
        settings->m_httpInterceptDomains.clear();
        auto cdn = settings->getCdnOptimizerCfgMgr();
        // Resetting the CDN settings to a default object drops the verified flag, hosts and
        // patterns the divert test installed.
        if (cdn) *cdn = hxproxy::CdnOptimizerDiverterCfgMgr();
        // Returns the clock to real time after MacShareTest switched it to manual.
        hxproxy::AsioClock::setManual(false);
        LogCapture::TearDown();
    }

    // The game of the start document in acceleration `mode`, its feature
    // switches from `gameConfig`; DNS answers for swap.example are rewritten.
    void configure(uint32_t mode, const std::string& gameConfig = "{}") {
        hxtest::StartDocument document;
        document.gameId = kGameId;
        document.mode = mode;
        document.gameConfig = gameConfig;
        // The extra text starts with a comma because it is appended inside the document's root
        // object.
        document.rootExtra = R"(, "dnsResponseReplace": [{"domain": "swap.example", "ip": "192.0.2.77"}])";
        // An ASSERT in a void helper returns only from configure; a failed parse lets the test go
        // on, where the filter() checks then fail.
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(document.text()));
    }
    std::shared_ptr<LwipManager> start() {
        // The manager is kept in managers so TearDown deinitialises it even when an assertion ends
        // the test early.
        auto m = std::make_shared<LwipManager>(io);
        managers.push_back(m);
        m->initial(kGameId);
        return m;
    }
    static std::shared_ptr<hxproxy::PacketFilter> filter() {
        // Null when the game has no divert components, for example when configure was never
        // called.
        auto divert = hxproxy::divertComponents::of(kGameId);
        return divert ? divert->packetFilter : nullptr;
    }
    // Lets a freshly built packet be passed directly; checkDataHost works on the caller's bytes,
    // which the DNS test reads back after the call.
    static std::string check(LwipManager& m, Bytes&& packet) { return check(m, packet); }
    static std::string check(LwipManager& m, Bytes& packet) {
        return m.checkDataHost(packet.data(), static_cast<uint32_t>(packet.size()));
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::vector<std::shared_ptr<LwipManager>> managers;
};

// Mode 8 with icmp_open off: every case below is checked against the same started manager, with
// kLocalHost on the "local" list and the HTTP filter port set, so the 443 and 80 exceptions are
// active.
TEST_F(LwipDecisionsTest, HostCheckOfDevicePackets) {
    configure(8, R"({"icmp_open": false})");
    auto m = start();
    ASSERT_TRUE(filter());
    filter()->setIpVector("local", {kLocalHost});
    hxproxy::ClientConfigure::instance()->m_httpFilterServicePort = kFilterPort;

    // Cut to 30 bytes, 20 of IP header and 10 of TCP header, with the total length set to 30, so
    // only the TCP header is short.
    Bytes truncatedTcp = tcp("10.10.10.2", 40000, kLocalHost, 443, kSyn, 1);
    truncatedTcp.resize(30);
    put16(&truncatedTcp[2], 30);
    Bytes longDataOffset = tcp("10.10.10.2", 40000, kLocalHost, 443, kSyn, 1);
    // Byte 32 holds the TCP data offset; 0xf0 claims 15 * 4 = 60 header bytes, more than the
    // segment holds.
    longDataOffset[20 + 12] = 0xf0;
    Bytes longTotal = udp("10.10.10.2", 5000, kLocalHost, 3074, "x");
    // Total length one byte past the end of the buffer.
    put16(&longTotal[2], static_cast<uint16_t>(longTotal.size() + 1));
    Bytes shortHeader = echo("10.10.10.2", "10.10.10.1", 1);
    // 0x44 keeps version 4 but gives a header length of 4 * 4 = 16 bytes, below the 20-byte
    // minimum.
    shortHeader[0] = 0x44;
    // Three payload bytes cannot hold the 8-byte UDP header.
    Bytes shortUdp = ipv4("10.10.10.2", kLocalHost, kUdp, Bytes{0, 53, 0});
    Bytes garbage(64, 0xa5);

    struct Case {
        const char* name;
        Bytes packet;
        std::string tag;
    };
    // An empty tag means the manager gives the packet no route; "19 bytes" is one byte short of a
    // minimal IPv4 header.
    const std::vector<Case> cases = {
        {"echo to the tun gateway", echo("10.10.10.2", "10.10.10.1", 1), "tunnel"},
        {"echo elsewhere with icmp_open off", echo("10.10.10.2", "203.0.113.50", 1), "local"},
        {"local route to 443 while the HTTP filter listens",
         tcp("10.10.10.2", 40000, kLocalHost, 443, kSyn, 1), "tunnel"},
        {"local route to 80 while the HTTP filter listens", tcp("10.10.10.2", 40000, kLocalHost, 80, kSyn, 1),
         "tunnel"},
        {"local route to another port", tcp("10.10.10.2", 40000, kLocalHost, 22, kSyn, 1), "local"},
        {"local route over UDP", udp("10.10.10.2", 5000, kLocalHost, 443, "x"), "local"},
        {"truncated TCP header", truncatedTcp, ""},
        {"TCP data offset past the segment", longDataOffset, ""},
        {"total length past the buffer", longTotal, ""},
        {"header length below 20", shortHeader, ""},
        {"UDP header cut short", shortUdp, ""},
        {"IPv6", ipv6Packet(), ""},
        {"garbage", garbage, ""},
        {"nothing", Bytes(), ""},
        {"19 bytes", Bytes(19, 0x45), ""},
    };
    // Each case is checked on a copy because the cases are const and the check may rewrite the
    // bytes.
    for (const auto& c : cases) EXPECT_EQ(check(*m, Bytes(c.packet)), c.tag) << c.name;

    hxproxy::ClientConfigure::instance()->m_httpFilterServicePort = 0;
    // The same SYN that the listening filter turned to "tunnel" keeps its "local" route once the
    // port is zero again.
    EXPECT_EQ(check(*m, tcp("10.10.10.2", 40000, kLocalHost, 443, kSyn, 1)), "local");
}

// In mode 2 with icmp_open on, the 443 SYN to a local address stays "local" even with the filter
// port set, unlike mode 8.
TEST_F(LwipDecisionsTest, HostCheckInModesTwoAndFourAndWithIcmpOpen) {
    configure(2, R"({"icmp_open": true})");
    auto m = start();
    filter()->setIpVector("local", {kLocalHost});
    hxproxy::ClientConfigure::instance()->m_httpFilterServicePort = kFilterPort;
    EXPECT_EQ(check(*m, tcp("10.10.10.2", 40000, kLocalHost, 443, kSyn, 1)), "local");
    // With icmp_open the echo keeps its route.
    EXPECT_EQ(check(*m, echo("10.10.10.2", kLocalHost, 1)), "local");
    EXPECT_EQ(check(*m, echo("10.10.10.2", "10.10.10.1", 1)), "tunnel");
}

TEST_F(LwipDecisionsTest, RewrittenDnsAnswerKeepsValidChecksums) {
    // The same DNS rewrite is checked once through the packet filter and once with a dispatcher
    // attached; each pass configures, starts and deinitialises its own manager.
    for (bool withDispatcher : {false, true}) {
        SCOPED_TRACE(withDispatcher ? "dispatcher" : "packet filter");
        configure(8);
        auto m = start();
        if (withDispatcher) m->setDispatcher(std::make_shared<DecidingDispatcher>("tunnel"));
        const hxtest::DnsBytes answer = hxtest::dnsResponse("swap.example", {{1, "203.0.113.1"}});
        Bytes packet = udp("192.168.1.1", 53, "10.10.10.2", 5353, std::string(answer.begin(), answer.end()));
        // The packet is shown valid before the check, so an invalid one afterwards can only come
        // from the rewrite.
        ASSERT_TRUE(checksumsValid(packet));
        ASSERT_EQ(filter()->getAnswerReplacements().size(), 1u);
        check(*m, packet);
        const uint8_t rewritten[] = {192, 0, 2, 77};
        EXPECT_NE(std::search(packet.begin(), packet.end(), rewritten, rewritten + 4), packet.end())
            << "the answer was not rewritten";
        EXPECT_TRUE(checksumsValid(packet));
        m->deInitial();
    }
}

// A manager never initialised for any game: routes fall back to defaults, "tunnel" for addresses
// and domains and "local" for DNS.
TEST_F(LwipDecisionsTest, WithoutDivertConfigurationTheFilterIsNeverAsked) {
    auto m = std::make_shared<LwipManager>(io);
    auto dst = hxtest::sharedEndpoint("198.51.100.3", 443, kTcp);
    auto src = hxtest::sharedEndpoint("10.10.10.2", 40000, kTcp);
    EXPECT_EQ(m->checkIp(src, dst, nullptr, true), "tunnel");
    const hxtest::DnsBytes query = hxtest::dnsQuery("example.com");
    EXPECT_EQ(m->handleDnsPacket(query.data(), static_cast<uint32_t>(query.size())), "local");
    EXPECT_EQ(m->dispatchDomain("example.com"), "tunnel");
    EXPECT_EQ(m->dispatchDnsRequest("example.com", nullptr), "local");
    // dispatchDnsRequest without a dispatcher leaves this line in the log.
    EXPECT_TRUE(logged("call lwip dns dispatcher,but it is null"));
    EXPECT_EQ(check(*m, tcp("10.10.10.2", 40000, kLocalHost, 22, kSyn, 1)), "tunnel");
}

TEST_F(LwipDecisionsTest, PacketFilterRoutesAddressPairsWithTheGameFlag) {
    configure(8);
    auto m = start();
    filter()->setIpVector("local", {kLocalHost});
    auto dst = hxtest::sharedEndpoint(kLocalHost, 3074);
    // A null source is accepted; the destination is both flagged as the game's and typed with the
    // route the filter chose.
    EXPECT_EQ(m->checkIp(nullptr, dst, nullptr, true), "local");
    EXPECT_TRUE(dst->m_isGame);
    EXPECT_EQ(dst->getEndPointType(), "local");
    // The session's route of a further destination asks the same filter.
    auto further = hxtest::sharedEndpoint(kLocalHost, 3075);
    // Port 3075 was never checked before, so this route comes from asking the filter again, not
    // from the previous answer.
    EXPECT_EQ(m->natSessionUpdate(nullptr, further), "local");
}

TEST_F(LwipDecisionsTest, DatagramsAndDomainsGoThroughTheGamesDispatcher) {
    configure(8);
    auto m = start();
    auto deciding = std::make_shared<DecidingDispatcher>("local");
    m->setDispatcher(deciding);
    // A datagram to an unlisted address is decided by the dispatcher, which records the context:
    // destination, source port, payload, game id and game flag.
    EXPECT_EQ(check(*m, udp("10.10.10.2", 5000, "203.0.113.9", 3074, "hello")), "local");
    ASSERT_EQ(deciding->seen.size(), 1u);
    EXPECT_EQ(deciding->seen[0].dstAddr, "203.0.113.9");
    EXPECT_EQ(deciding->seen[0].srcPort, 5000);
    ASSERT_TRUE(deciding->seen[0].packet);
    EXPECT_EQ(hxtest::textOf(deciding->seen[0].packet), "hello");
    EXPECT_EQ(deciding->seen[0].gameId, kGameId);
    EXPECT_EQ(deciding->seen[0].isGame, 1);
    // The tun gateway's echo is the tunnel's whatever the rules say.
    EXPECT_EQ(check(*m, echo("10.10.10.2", "10.10.10.1", 1)), "tunnel");

    auto dst = hxtest::sharedEndpoint("203.0.113.9", 3075);
    // The session route of a new destination also goes through the dispatcher, which types the
    // endpoint with its tag.
    EXPECT_EQ(m->natSessionUpdate(nullptr, dst), "local");
    EXPECT_EQ(dst->getEndPointType(), "local");

    // Drops the captured lines so the following checks see only what dispatchDomain logged.
    clear();
    m->dispatchDomain("play.example");
    EXPECT_TRUE(logged(" domain dispatcher match next step"));
    EXPECT_TRUE(logged("host:play.example, ip:"));
}

TEST_F(LwipDecisionsTest, DiversToTheHttpFilterAndTheCdnOptimiser) {
    configure(8);
    auto m = start();
    auto* settings = hxproxy::ClientConfigure::instance();
    settings->m_httpFilterServicePort = kFilterPort;
    // shop.example is both an HTTP intercept domain and, as "Shop.Example", a CDN host; its case
    // below goes to the HTTP filter, not the optimiser.
    settings->m_httpInterceptDomains = {"shop.example"};
    auto cdn = settings->getCdnOptimizerCfgMgr();
    ASSERT_TRUE(cdn);
    cdn->m_verified = true;
    cdn->m_cdnProxyName = "optimiser";
    cdn->m_hosts = {"Shop.Example", "files.example"};
    // "eu.cdn12.example" is diverted although the pattern covers only its tail, so the pattern
    // need not match the whole host.
    cdn->m_hostPatterns = {std::regex("cdn[0-9]+\\.example")};
    cdn->m_plainPort = 7001;
    cdn->m_tlsPort = 7002;
    hxproxy::ClientConfig& game = settings->getClientConfig(kGameId);
    game.m_cn2DownloadUp = true;
    game.m_cn2DownloadConnected = true;
    // Called after every setting is in place so the manager picks up the CDN configuration.
    m->updateCdnOptimizer();

    struct Case {
        const char* host;
        const char* protocol;
        std::string to;
        bool httpFilter, cdnOptimizer;
    };
    // Host names match regardless of case ("FILES.example"), and the protocol picks the port: tls
    // to m_tlsPort 7002, http to m_plainPort 7001.
    const std::vector<Case> cases = {
        {"shop.example", "tls", "127.0.0.1:18080", true, false},
        {"files.example", "tls", "127.0.0.12:7002", false, true},
        {"FILES.example", "http", "127.0.0.12:7001", false, true},
        {"eu.cdn12.example", "http", "127.0.0.12:7001", false, true},
        {"other.example", "tls", "", false, false},
        {"", "tls", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A fresh destination typed "hk" each case; divertHost rewrites it in place and hands the
        // original address, type and protocol back through origin.
        auto dst = hxtest::sharedEndpoint("203.0.113.80", 443, kTcp, "hk");
        std::shared_ptr<hxproxy::EndPointAdapter> origin;
        m->divertHost(kGameId, c.host, c.protocol, dst, origin);
        if (c.to.empty()) {
            EXPECT_FALSE(origin);
            EXPECT_EQ(dst->toString(), "203.0.113.80:443");
            continue;
        }
        EXPECT_EQ(dst->toString(), c.to);
        EXPECT_EQ(dst->getEndPointType(), "local");
        EXPECT_EQ(dst->m_httpFilter, c.httpFilter);
        EXPECT_EQ(dst->m_cdnOptimizer, c.cdnOptimizer);
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->toString(), "203.0.113.80:443");
        EXPECT_EQ(origin->getEndPointType(), "hk");
        EXPECT_EQ(origin->getProtocol(), kTcp);
    }

    // The cn2 download line down, or the settings not verified: no diversion.
    game.m_cn2DownloadConnected = false;
    // origin is reused for both calls below and stays null through both, as each expectation
    // needs.
    auto dst = hxtest::sharedEndpoint("203.0.113.80", 443, kTcp);
    std::shared_ptr<hxproxy::EndPointAdapter> origin;
    m->divertHost(kGameId, "files.example", "tls", dst, origin);
    EXPECT_FALSE(origin);
    EXPECT_TRUE(logged("cdn optimizer cn2 download is down"));
    clear();
    cdn->m_verified = false;
    game.m_cn2DownloadConnected = true;
    m->divertHost(kGameId, "files.example", "tls", dst, origin);
    EXPECT_FALSE(origin);
    EXPECT_FALSE(logged("cdn optimizer"));
}

// The redirect thread handles DNS and address checks while the main thread deinitialises the
// manager; started is set after the first pass, so deInitial lands in the middle of the loop.
TEST_F(LwipDecisionsTest, DnsFromTheRedirectThreadDuringTeardown) {
    configure(8);
    auto m = start();
    const hxtest::DnsBytes answer = hxtest::dnsResponse("swap.example", {{1, "203.0.113.1"}});
    std::atomic<bool> started{false};
    std::thread redirect([&] {
        auto dst = hxtest::sharedEndpoint("203.0.113.9", 443, kTcp);
        for (int i = 0; i < 2000; ++i) {
            // A fresh copy each pass, since handling the answer can rewrite its bytes.
            hxtest::DnsBytes copy = answer;
            m->handleDnsPacket(copy.data(), static_cast<uint32_t>(copy.size()));
            m->checkIp(nullptr, dst, nullptr, false);
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    m->deInitial();
    redirect.join();
    hxtest::DnsBytes copy = answer;
    // After teardown the answer is still handled, and "local" is returned.
    EXPECT_EQ(m->handleDnsPacket(copy.data(), static_cast<uint32_t>(copy.size())), "local");
}

TEST_F(LwipDecisionsTest, DnsQueryForADomain) {
    auto m = std::make_shared<LwipManager>(io);
    // The built query is checked by parsing it back with the real DNS parser.
    hxproxy::BufferPtr query = m->buildDnsQuery("play.example");
    ASSERT_TRUE(query);
    hxproxy::DnsPacketInfo info =
        hxproxy::DnsParser().parse(query->c_data(), static_cast<uint32_t>(query->size()));
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.domain, "play.example");
}

TEST_F(LwipDecisionsTest, LocalPortOrigins) {
    auto m = std::make_shared<LwipManager>(io);
    auto first = hxtest::sharedEndpoint("203.0.113.1", 443, kTcp);
    auto second = hxtest::sharedEndpoint("203.0.113.2", 443, kTcp);
    // With false, the call records the endpoint for port 50000; a second call replaces the first,
    // and both lookups then return the second.
    m->deleteLocalPort(50000, false, first);
    m->deleteLocalPort(50000, false, second);
    EXPECT_EQ(m->getLocalPortEndPoint(50000), second);
    EXPECT_EQ(m->getRemoteEndPoint(50000), second);
    // With true, the port's entry is removed and the lookup returns null.
    m->deleteLocalPort(50000, true, nullptr);
    EXPECT_FALSE(m->getLocalPortEndPoint(50000));
}

// The session table in tick time.
class LwipSessionTableTest : public LwipDecisionsTest {
protected:
    struct Flow {
        std::shared_ptr<hxtest::FakeInput> input;
        std::shared_ptr<hxtest::FakeOutput> output;
        std::shared_ptr<hxproxy::Session> session;
    };
    // Builds a session whose output carries `key` as its handle and files it under that key; the
    // NAT callback holds only a weak pointer, so a session never keeps the manager alive and
    // answers false once the manager is gone.
    Flow flow(LwipManager& m, uint32_t key, const std::string& tag = "tunnel",
              const char* to = "203.0.113.9") {
        Flow f;
        f.input = std::make_shared<hxtest::FakeInput>(tag);
        f.output = std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf(to, 3074, kUdp, tag),
                                                        static_cast<int>(key));
        f.session = std::make_shared<hxproxy::Session>(io, f.input, f.output);
        // shared_from_this needs the manager owned by a shared_ptr, which is why every test makes
        // it with make_shared.
        std::weak_ptr<LwipManager> weak = m.shared_from_this();
        f.session->setUpdateSessionCallback([weak](const auto& peer, const auto& session) {
            auto held = weak.lock();
            return held && held->multiSessionNatUpdate(peer, session);
        });
        f.input->setSession(f.session);
        f.output->setSession(f.session);
        m.addSession(key, f.session);
        return f;
    }
};

// Sweeping goes in two stages: an idle session is first stopped but kept in the table, then
// released once kStopGraceTicks more have passed; its cn2 download bytes must be counted once, not
// again at release.
TEST_F(LwipSessionTableTest, TimedOutSessionIsStoppedThenReleasedAndItsCn2BytesCountedOnce) {
    auto m = std::make_shared<LwipManager>(io);
    Flow download = flow(*m, 10, "cn2_download");
    Flow busy = flow(*m, 20);
    EXPECT_EQ(download.output->deliver("12345"), 5u);

    // One tick past the idle deadline of both sessions, made at tick 1000.
    hxproxy::tickTockCounts = 1000 + hxproxy::Session::kDefaultIdleTicks + 1;
    busy.output->deliver("keep");  // refreshes its deadline
    m->sweepSessions();
    EXPECT_TRUE(download.session->isClosed());
    EXPECT_FALSE(busy.session->isClosed());
    EXPECT_EQ(m->sessionCount(), 2u);
    EXPECT_EQ(m->getCn2DownloadRecvBytes(), 5u);  // still in the table

    m->sweepSessions();  // still within the stop's grace
    EXPECT_EQ(m->sessionCount(), 2u);

    // Past the stop's grace, so this sweep releases the stopped download session.
    hxproxy::tickTockCounts += hxproxy::Session::kStopGraceTicks + 1;
    m->sweepSessions();
    EXPECT_EQ(m->sessionCount(), 1u);
    EXPECT_EQ(m->getCn2DownloadRecvBytes(), 5u);
    EXPECT_EQ(download.output->closes, 1);
    m->sweepSessions();
    m->sweepSessions();
    EXPECT_EQ(m->getCn2DownloadRecvBytes(), 5u);
}

// With 150 idle sessions one pass stops only the first 100 (flows[99] but not flows[100]), and the
// next pass resumes at the cursor and reaches the rest.
TEST_F(LwipSessionTableTest, SweepResumesWhereItStoppedAndRestartsWhenTheCursorVanished) {
    auto m = std::make_shared<LwipManager>(io);
    std::vector<Flow> flows;
    for (uint32_t key = 1; key <= 150; ++key) flows.push_back(flow(*m, key));
    hxproxy::tickTockCounts += hxproxy::Session::kDefaultIdleTicks + 1;
    m->sweepSessions();
    EXPECT_TRUE(flows[99].session->isClosed());
    EXPECT_FALSE(flows[100].session->isClosed());
    m->sweepSessions();
    EXPECT_TRUE(flows[149].session->isClosed());

    // Past the grace the next two passes release everything; the cursor
    // then names a key that is gone.
    hxproxy::tickTockCounts += hxproxy::Session::kStopGraceTicks + 1;
    m->sweepSessions();
    m->sweepSessions();
    EXPECT_EQ(m->sessionCount(), 0u);

    // The cursor still names a released key, so the first pass after this only starts over, and
    // the second finds the idle late flow.
    Flow late = flow(*m, 500);
    hxproxy::tickTockCounts += hxproxy::Session::kDefaultIdleTicks + 1;
    m->sweepSessions();
    EXPECT_FALSE(late.session->isClosed()) << "a vanished cursor examines nothing in its pass";
    m->sweepSessions();
    EXPECT_TRUE(late.session->isClosed());
}

// Filing a second session under key 9 replaces the first, whose output is closed exactly once.
TEST_F(LwipSessionTableTest, AKeyInUseReleasesTheOlderSession) {
    auto m = std::make_shared<LwipManager>(io);
    Flow older = flow(*m, 9);
    Flow newer = flow(*m, 9);
    EXPECT_EQ(m->sessionCount(), 1u);
    EXPECT_EQ(older.output->closes, 1);
    EXPECT_EQ(newer.output->closes, 0);
}

// A flow filed under the number its output had before a mobile-link switch
// moved it: a new flow given that number leaves it running, filed under its
// new number; once its own socket is gone, a flow on that number ends it.
TEST_F(LwipSessionTableTest, ANewFlowOnTheNumberAMovedFlowLeftLeavesItRunning) {
    auto m = std::make_shared<LwipManager>(io);
    Flow moved = flow(*m, 9);
    // The output's handle moves from 9 to 12 while the table still files the session under 9.
    moved.output->setNativeHandle(12);
    // Key 9 is taken, but its session's handle no longer matches, so the older session is kept and
    // refiled under 12 instead of being closed.
    Flow newer = flow(*m, 9);
    EXPECT_EQ(m->sessionCount(), 2u);
    EXPECT_FALSE(moved.session->isClosed());
    EXPECT_EQ(moved.output->closes, 0);
    EXPECT_EQ(m->findSession(9), newer.session);
    EXPECT_EQ(m->findSession(12), moved.session);
    EXPECT_EQ(moved.output->deliver("still"), 5u);

    // Handle -1: the moved flow no longer owns a socket, so a new flow filed under 12 ends it.
    moved.output->setNativeHandle(-1);
    Flow third = flow(*m, 12);
    EXPECT_EQ(m->findSession(12), third.session);
    EXPECT_EQ(moved.output->closes, 1);
    EXPECT_EQ(m->sessionCount(), 2u);
}

TEST_F(LwipSessionTableTest, SocketlessOutputsGetKeysOfTheirOwn) {
    auto m = std::make_shared<LwipManager>(io);
    // These sessions get neither a NAT callback nor addSession; storeSession files each and
    // returns the key it chose.
    auto make = [&](int handle) {
        Flow f;
        f.input = std::make_shared<hxtest::FakeInput>("local");
        f.output = std::make_shared<hxtest::FakeOutput>(
            hxtest::endpointOf("203.0.113.9", 3074, kUdp, "local"), handle);
        f.session = std::make_shared<hxproxy::Session>(io, f.input, f.output);
        return f;
    };
    Flow first = make(-1);
    Flow second = make(-1);
    Flow socketed = make(7);
    Flow reused = make(7);
    Flow byAddress = make(static_cast<int>(0xC6336407u));  // 198.51.100.7, as an echo names its flow
    const auto a = m->storeSession(first.session, *first.output);
    const auto b = m->storeSession(second.session, *second.output);
    EXPECT_NE(a, b);
    // A handle of -1 gets a key above 32 bits, so it can collide with neither a descriptor nor an
    // address, and two such outputs get different keys.
    EXPECT_GT(a, UINT32_MAX) << "beyond every handle and address";
    EXPECT_EQ(m->storeSession(byAddress.session, *byAddress.output), 0xC6336407u);
    EXPECT_EQ(m->storeSession(socketed.session, *socketed.output), 7u);
    // Handle 7 again: the older session filed under 7 is replaced, so four sessions remain.
    EXPECT_EQ(m->storeSession(reused.session, *reused.output), 7u);
    EXPECT_EQ(m->sessionCount(), 4u);
    EXPECT_EQ(first.output->closes, 0);
    EXPECT_EQ(second.output->closes, 0);
    EXPECT_EQ(socketed.output->closes, 1) << "a reused descriptor ends the older flow";
    EXPECT_EQ(m->findSession(a), first.session);
    EXPECT_EQ(m->findSession(b), second.session);
}

// first and second both sent to the peer, silent sent nothing, and asker goes to another address;
// the update moves the first claimant's input to the asker and reports the second to the front and
// the log.
TEST_F(LwipSessionTableTest, NatUpdateMovesTheFirstClaimantsInputAndReportsTheSecond) {
    FrontMessages front;
    auto m = std::make_shared<LwipManager>(io);
    auto peer = hxtest::sharedEndpoint("198.51.100.44", 3074);
    Flow first = flow(*m, 3);
    Flow second = flow(*m, 5);
    Flow silent = flow(*m, 6);
    Flow asker = flow(*m, 8, "tunnel", "198.51.100.1");
    for (Flow* f : {&first, &second}) f->session->sendToOutput(hxtest::bytesBuffer("hi"), peer);
    auto askersInput = asker.session->getInput();

    ASSERT_TRUE(m->multiSessionNatUpdate(peer, asker.session));
    EXPECT_EQ(asker.session->getInput(), first.input);
    EXPECT_EQ(first.input->lockSession(), asker.session);
    // The first claimant is left without an input once its input belongs to the asker.
    EXPECT_FALSE(first.session->getInput());
    EXPECT_EQ(second.session->getInput(), second.input);
    ASSERT_EQ(front.messages.size(), 1u);
    EXPECT_EQ(front.messages[0].name, "MULTI_SESSION_NAT");
    EXPECT_EQ(front.messages[0].text, "198.51.100.44:3074");
    EXPECT_TRUE(logged("multi session nat, session id:5 update nat session, dest:198.51.100.44:3074"));

    // Nobody sent to this one: no claimant.
    EXPECT_FALSE(m->multiSessionNatUpdate(hxtest::sharedEndpoint("198.51.100.45", 3074), asker.session));
    (void)askersInput;
}

// The mac share mode in virtual time.
class MacShareTest : public LwipDecisionsTest {
protected:
    void SetUp() override {
        LwipDecisionsTest::SetUp();
        // With the manual clock the idle checks run only when advanceMinutes moves time on.
        hxproxy::AsioClock::setManual(true);
    }
    static uint32_t address(const char* dotted) { return addr(dotted); }
    // Moves the clock on a minute at a time, running the idle checks due.
    void advanceMinutes(int minutes) {
        for (int i = 0; i < minutes; ++i) {
            // Each step advances the manual clock once and runs at most one ready handler, waiting
            // up to ten seconds; restart is needed because a run that ran out of work leaves the
            // io_context stopped.
            hxproxy::AsioClock::advance(hxproxy::TimeType(61440));
            io->restart();
            io->run_one_for(std::chrono::seconds(10));
        }
    }
};

TEST_F(MacShareTest, DeviceIsTypedReportedAndForgottenAfterSilence) {
    FrontMessages front;
    auto m = std::make_shared<LwipManager>(io);
    m->setMacShareMode(true);
    // Only the address this source returns counts as the share device; any other address does not.
    m->setShareDeviceAddressSource([] { return std::string("192.168.2.20"); });

    EXPECT_FALSE(m->isShareDevice(address("192.168.2.30")));
    EXPECT_TRUE(m->isShareDevice(address("192.168.2.20")));
    // The first name types the device as "switch"; the second, a playstation name, neither retypes
    // it nor raises another report.
    m->recognizeShareDevice("conntest.nintendo.net.playstation.net");
    m->recognizeShareDevice("auth.np.playstation.net");
    EXPECT_EQ(m->getShareDeviceType(), "switch");
    ASSERT_EQ(front.messages.size(), 1u);
    EXPECT_EQ(front.messages[0].name, "REPORT_MAC_SHARE_DEVICE_STATE");
    EXPECT_EQ(front.messages[0].text, R"({"DeviceType":"switch","IsConnecting":true})");

    advanceMinutes(10);  // 600 s: not yet more than 600
    EXPECT_EQ(front.messages.size(), 1u);
    advanceMinutes(1);
    ASSERT_EQ(front.messages.size(), 2u);
    EXPECT_EQ(front.messages[1].text, R"({"DeviceType":"switch","IsConnecting":false})");
    // After the silence report the type is cleared, so the next recognised name may set a
    // different one.
    EXPECT_EQ(m->getShareDeviceType(), "");
    advanceMinutes(2);
    EXPECT_EQ(front.messages.size(), 2u) << "reported once per silence";

    // Seen again: a new check, and the next name reports it connecting.
    EXPECT_TRUE(m->isShareDevice(address("192.168.2.20")));
    m->recognizeShareDevice("auth.np.playstation.net");
    ASSERT_EQ(front.messages.size(), 3u);
    EXPECT_EQ(front.messages[2].text, R"({"DeviceType":"playstation","IsConnecting":true})");
}

TEST_F(MacShareTest, UnsetOrUnparsableAddressMeansNoDevice) {
    auto m = std::make_shared<LwipManager>(io);
    m->setMacShareMode(true);
    // With no address source set, no address is the share device.
    EXPECT_FALSE(m->isShareDevice(address("192.168.2.20")));
    m->setShareDeviceAddressSource([] { return std::string("192.168.2"); });
    EXPECT_FALSE(m->isShareDevice(address("192.168.2.20")));
    EXPECT_FALSE(m->isShareDevice(address("10.0.0.1")));
    // The unparsable address "192.168.2" fails both lookups above, yet the failure message is
    // logged once.
    EXPECT_EQ(count("地址转换失败!"), 1u);
    // Not typed, not reported.
    m->recognizeShareDevice("www.example.com");
    EXPECT_EQ(m->getShareDeviceType(), "");
}

}  // namespace
