/*
 * Drives socks5Client::parseConfig with start documents built by clientStartDocument, then checks
 * what lands in the process-wide ClientConfigure singleton and in the SuperProxyStart singleton.
 * Both singletons outlive a test, so each test begins with a reset configuration and a destroyed
 * SuperProxyStart instance. Several tests parse more than once to show which fields a later,
 * partial or wrong-typed document leaves as they were. Log lines are checked by counting a message
 * before and after, because ProcessLogCapture collects lines for the whole process.
 */
#include <gtest/gtest.h>

#include <string>

#include "clientTestSupport.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/http/superProxyStart.h"

namespace {

using hxproxy::ClientConfigure;
using hxproxy::socks5Client;

class StartConfigTest : public ::testing::Test {
protected:
    // Both singletons carry over from one test to the next, so each is cleared before the client
    // is set up. The log capture callback is handed to the client so tests can count its log
    // lines.
    void SetUp() override {
        ClientConfigure::instance()->reset();
        hxproxy::SuperProxyStart::destroyInstance();
        m_client.initial(hxtest::ProcessLogCapture::instance().callback());
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
    }
    // Cleared again so that values set here never reach other tests that read the same singletons.
    void TearDown() override {
        ClientConfigure::instance()->reset();
        hxproxy::SuperProxyStart::destroyInstance();
    }
    bool parse(std::string document) { return m_client.parseConfig(document); }
    static ClientConfigure* settings() { return ClientConfigure::instance(); }

    // Declared before m_client so it is built first, since the client is constructed with this
    // recorder's callback.
    hxtest::EventRecorder m_recorder;
    socks5Client m_client{m_recorder.callback()};
};

// Each case parses a document whose client section ends with the given sessionSize, then reads
// back what was stored: 0 is kept, 1 through 49 rise to 50, and 2001 ends at 2000.
TEST_F(StartConfigTest, SessionSizeIsClamped) {
    struct Case {
        const char* value;
        uint32_t stored;
    };
    const Case cases[] = {{"0", 0},       {"1", 50},      {"49", 50},   {"50", 50},
                          {"2000", 2000}, {"2001", 2000}, {"-5", 2000}, {"3.5", 2000}};
    // Unusable values keep the one before: the previous case left 2000.
    for (const auto& c : cases) {
        ASSERT_TRUE(parse(hxtest::clientStartDocument(7, 8, std::string(R"(, "sessionSize": )") + c.value)));
        EXPECT_EQ(settings()->m_sessionSize, c.stored) << c.value;
    }
}

TEST_F(StartConfigTest, ClientValuesAndGameRecord) {
    // Set to true first, so the false in the document proves the boolean is read from it.
    settings()->m_pingFullLink = true;
    // The first extra text goes inside the client section and the second after it. Game 9 with
    // mode 16 is stored both in the client and in game 9's record.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(
        9, 16, R"(, "ping_full_link": false, "tableIndex": -3, "tunName": "utun9")",
        R"(, "ntkModeIp": "10.1.1.1")")));
    EXPECT_EQ(m_client.getGameId(), 9u);
    EXPECT_EQ(settings()->m_gameId, 9u);
    EXPECT_EQ(settings()->getClientConfig(9).m_mode, 16u);
    // g1, tok-abc and tap7 are not in the extra text; they come from the helper's document.
    EXPECT_EQ(settings()->m_groupId, "g1");
    EXPECT_EQ(settings()->m_loginToken, "tok-abc");
    EXPECT_FALSE(settings()->m_pingFullLink);
    EXPECT_EQ(settings()->m_tableIndex, -3);
    EXPECT_EQ(settings()->m_tunName, "utun9");
    EXPECT_EQ(settings()->m_tunnelId, "tap7");
    // A string leaves the flag alone.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(9, 16, R"(, "ping_full_link": "true")")));
    EXPECT_FALSE(settings()->m_pingFullLink);

    // Another main game while the default game is set gets a record of its own.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(11, 7)));
    // m_gameId stays 9, the first game parsed, and the second game's mode does not touch game 9's
    // record.
    EXPECT_EQ(settings()->m_gameId, 9u);
    EXPECT_EQ(settings()->getClientConfig(11).m_mode, 7u);
    EXPECT_EQ(settings()->getClientConfig(9).m_mode, 16u);
}

// A client section with no game info still parses, and the game id falls to 0 in both the client
// and the configuration.
TEST_F(StartConfigTest, DocumentWithoutGameInfoIsGameZero) {
    ASSERT_TRUE(parse(R"({"client": {"mode": 8}})"));
    EXPECT_EQ(m_client.getGameId(), 0u);
    EXPECT_EQ(settings()->m_gameId, 0u);
}

// With both sections present, the redirect address and port are the ones stored.
TEST_F(StartConfigTest, RedirectWinsOverRpc) {
    ASSERT_TRUE(parse(hxtest::clientStartDocument(7, 8, "",
                                                  R"(, "rpc": {"address": "127.0.0.1", "port": 9000},
                                                     "redirect": {"address": "127.0.0.2", "port": 9100})")));
    EXPECT_EQ(settings()->m_redirectAddress, "127.0.0.2");
    EXPECT_EQ(settings()->m_redirectPort, 9100);
    // A wrong-typed address keeps the old one; the port keeps its low 16 bits.
    ASSERT_TRUE(
        parse(hxtest::clientStartDocument(7, 8, "", R"(, "redirect": {"address": 5, "port": 70000})")));
    EXPECT_EQ(settings()->m_redirectAddress, "127.0.0.2");
    // 70000 - 65536 = 4464 is the port stored.
    EXPECT_EQ(settings()->m_redirectPort, 70000 & 0xFFFF);
    // Half an rpc section changes nothing.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(7, 8, "", R"(, "rpc": {"address": "127.0.0.9"})")));
    // An rpc section with an address but no port does not replace the redirect address.
    EXPECT_EQ(settings()->m_redirectAddress, "127.0.0.2");
}

TEST_F(StartConfigTest, LocalFactsKeepRealDnsServersOnly) {
    // The helper's document yields a single DNS server.
    ASSERT_TRUE(parse(hxtest::clientStartDocument()));
    EXPECT_EQ(settings()->m_localDnsServers, std::vector<std::string>{"192.168.1.1"});
    EXPECT_FALSE(settings()->m_localAddress.empty());

    // The capture counts across the whole process, so the count is taken before the call and
    // compared as a difference.
    size_t missing = hxtest::ProcessLogCapture::instance().count("vpn divert config don't have local object");
    // Set to a known value so the next call can be shown to leave it unchanged.
    settings()->m_localDnsServers = {"1.2.3.4"};
    // A divert document with no local object logs one line and returns without touching the DNS
    // list.
    m_client.getLocalDivertInfo(R"({"server": {}})");
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("vpn divert config don't have local object"),
              missing + 1);
    EXPECT_EQ(settings()->m_localDnsServers, std::vector<std::string>{"1.2.3.4"});
}

TEST_F(StartConfigTest, MultiLinkText) {
    // With isUseMultiTunnel on, the stored text is compact JSON of the node address and the
    // multiNetLink section, which is null when the document has none.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(7, 8, R"(, "isUseMultiTunnel": true)")));
    EXPECT_EQ(settings()->getClientConfig(7).m_multiNetLinkConfig,
              R"({"nodeAddress":"192.0.2.10","multiNetLink":null})");
    // A multiNetLink section given in the document is copied in with its spaces removed.
    ASSERT_TRUE(parse(hxtest::clientStartDocument(7, 8, R"(, "isUseMultiTunnel": true)",
                                                  R"(, "multiNetLink": {"wifi": [1, 2]})")));
    EXPECT_EQ(settings()->getClientConfig(7).m_multiNetLinkConfig,
              R"({"nodeAddress":"192.0.2.10","multiNetLink":{"wifi":[1,2]}})");
    // A missing server address must not fail.
    m_client.makeMultiNetLinkConfig("{}");
    // Called directly with an empty object, it still overwrites game 7's record, now with an empty
    // node address.
    EXPECT_EQ(settings()->getClientConfig(7).m_multiNetLinkConfig,
              R"({"nodeAddress":"","multiNetLink":null})");
}

TEST_F(StartConfigTest, SuperProxyPicksPortsAndDomains) {
    // The helper's empty game config is swapped for a superProxy section whose domain list
    // includes an empty string.
    std::string doc = hxtest::clientStartDocument();
    const std::string from = R"("hxproxy_game_config": {})";
    doc.replace(doc.find(from), from.size(),
                R"("hxproxy_game_config": {"superProxy": {"logLevel": "debug", "certificate": "CERT",
                                                           "domains": ["a.example", ""]}})");
    // The service's section of the divert, as the helper merges it in.
    const std::string withService = R"({"http_filter": {"httpFilterService": {}},)";
    // Copied before the http_filter section is added, for use in the second half of the test.
    const std::string withoutService = doc;
    // The first brace is replaced by a brace followed by the http_filter member, so that member
    // becomes the document's first key.
    doc.replace(doc.find('{'), 1, withService);
    // Counted before the parse, because the capture holds lines from earlier tests.
    size_t lines = hxtest::ProcessLogCapture::instance().count("set http domain intercept:");
    ASSERT_TRUE(parse(doc));
    auto* service = hxproxy::SuperProxyStart::instance();
    // The rpc address and port point at the service's upstream port, while the filter service port
    // is its listen port.
    EXPECT_EQ(settings()->m_httpFilterRpcAddress, "127.0.0.1");
    EXPECT_EQ(settings()->m_httpFilterRpcPort, service->m_upstreamPort);
    EXPECT_EQ(settings()->m_httpFilterServicePort, service->m_listenPort);
    EXPECT_GE(service->m_upstreamPort, 49252);
    EXPECT_NE(service->m_upstreamPort, service->m_listenPort);
    EXPECT_EQ(service->m_logLevel, "debug");
    EXPECT_EQ(service->m_certificate, "CERT");
    // The configuration keeps every domain as given, the empty one included; the service's own set
    // drops the empty string.
    EXPECT_EQ(settings()->m_httpInterceptDomains, (std::unordered_set<std::string>{"a.example", ""}));
    EXPECT_EQ(service->m_interceptDomains, (std::unordered_set<std::string>{"a.example"}));
    // Two intercept log lines are written during this parse.
    EXPECT_EQ(hxtest::ProcessLogCapture::instance().count("set http domain intercept:"), lines + 2);
    // Configured and started with the run, not only at a later divert start.
    EXPECT_TRUE(service->initialised());
    EXPECT_EQ(service->startCount(), 1u);
    EXPECT_NE(service->configText().find("\"127.0.0.1:" + std::to_string(service->m_listenPort) + "\""),
              std::string::npos);

    // Without the section no service is configured, and no flow may be
    // diverted to a port nobody listens on.
    hxproxy::SuperProxyStart::destroyInstance();
    // Both singletons are cleared so the second parse starts as a new run.
    ClientConfigure::instance()->reset();
    ASSERT_TRUE(parse(withoutService));
    // Both ports stay 0, and the newly created instance is never initialised.
    EXPECT_EQ(settings()->m_httpFilterServicePort, 0);
    EXPECT_EQ(settings()->m_httpFilterRpcPort, 0);
    EXPECT_FALSE(hxproxy::SuperProxyStart::instance()->initialised());
}

TEST_F(StartConfigTest, Vip4Address) {
    // With both members present, both are stored.
    m_client.applyVip4Address(R"({"vip4Address": {"vip4": "10.9.0.2", "vip4Gw": "10.9.0.1"}})");
    EXPECT_EQ(settings()->m_vip4, "10.9.0.2");
    EXPECT_EQ(settings()->m_vip4Gw, "10.9.0.1");
    m_client.applyVip4Address(
        "\xEF\xBB\xBF"
        R"({"vip4Address": {"vip4": "10.9.0.3"}})");
    EXPECT_EQ(settings()->m_vip4, "10.9.0.2");
}

}  // namespace
