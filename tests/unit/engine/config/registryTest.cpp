/*
 * Tests for ConfigManagerAgg. Each test feeds a fresh registry start documents built by
 * startDocument, sometimes edited with mutate. It then checks the records the registry exposes,
 * the lines LogCapture collected, and which record pointers were replaced or kept. parse handles a
 * whole start document, and parseMultiProcessConfig adds or replaces one game's aggregate without
 * touching the top-level records. The last test uses the process-wide singleton instead of the
 * fixture's registry, so it clears that singleton's games itself.
 */
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <functional>
#include <string>
#include <thread>

#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/config/evalConfig.h"
#include "engine/config/game/game_agg.h"
#include "engine/config/game/game_base_e.h"
#include "engine/config/local_network_vo.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/config/tun_vo.h"
#include "engine/config/user_vo.h"
#include "engine/config/vpn_detector_vo.h"
#include "engine/divert/packetFilter.h"
#include "engine/p2pTunnel/p2pTunnelManager.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using hxtest::startDocument;

// Round-trips the text through a rapidjson Document so a test can delete or edit members, then
// serialises it again without whitespace. A parse error only records a failure, and change still
// runs. For example, mutate(startDocument(), eraseClientMember("eventId")) returns the same
// document without client.eventId.
std::string mutate(const std::string& text, const std::function<void(rapidjson::Document&)>& change) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError());
    change(doc);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    doc.Accept(writer);
    return buf.GetString();
}

// The lambda captures the pointer, not the characters, so name must outlive the returned function;
// the string literals used here do. The document must have a top-level "client" object.
std::function<void(rapidjson::Document&)> eraseClientMember(const char* name) {
    return [name](rapidjson::Document& d) { d["client"].RemoveMember(name); };
}

class RegistryTest : public hxtest::LogCapture {
protected:
    // Games are cleared before the log capture is torn down.
    void TearDown() override {
        registry.clearGames();
        LogCapture::TearDown();
    }
    ConfigManagerAgg registry;
};

TEST_F(RegistryTest, StartDocumentFillsEveryRecord) {
    ASSERT_TRUE(registry.parse(startDocument(7, "DEBUG")));

    auto acc = registry.getAccVO();
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->getEventId(), 123u);
    EXPECT_EQ(acc->getAuthMethod(), "hmac");
    EXPECT_EQ(acc->getNetworkWay(), "wifi");
    EXPECT_EQ(acc->getSniVO()->getSni(), "alpha.example");

    auto client = registry.getClientVO();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->getProductLineVersion(), "2.4.1");
    EXPECT_EQ(client->m_sessionSize, 50u);

    auto tun = registry.getTunVO();
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->getTunName(), "utun7");
    EXPECT_EQ(tun->m_deviceMask, "255.255.0.0");

    ASSERT_NE(registry.getUserVO(), nullptr);
    EXPECT_EQ(registry.getUserVO()->getUsername(), "alice");
    EXPECT_NE(registry.getLocalNetworkVO(), nullptr);
    ASSERT_NE(registry.getVpnDetectorVO(), nullptr);
    EXPECT_EQ(registry.getVpnDetectorVO()->getNoTrafficTime(), 30);
    ASSERT_NE(registry.getP2pTunnelVO(), nullptr);
    EXPECT_EQ(registry.getP2pTunnelVO()->m_p2pServerPort, 7000);
    // The line echoes the p2p server address and port read from the document, proving the p2p
    // record was parsed and logged.
    EXPECT_TRUE(logged("parse p2p tunnel config success p2pServer:198.51.100.7:7000, broadcastPort:9302"));

    EXPECT_EQ(registry.getGameIds(), std::vector<uint32_t>{7});
    ASSERT_NE(registry.getGameBaseE(7), nullptr);
    EXPECT_EQ(registry.getGameBaseE(7)->getGameId(), 7u);
    auto divert = registry.getDivertVO(7);
    ASSERT_NE(divert, nullptr);
    EXPECT_EQ(divert->getDivertRpcPort(), 5353);
    // The divert record alone is enough to build the packet filter and both config managers; no
    // registry lookup is needed.
    DivertComponents built = buildDivertComponents(*divert);
    EXPECT_NE(built.packetFilter, nullptr);
    EXPECT_NE(built.dnsPollutionConfigMgr, nullptr);
    EXPECT_NE(built.hotspotConfigMgr, nullptr);
    EXPECT_NE(registry.getAccNodeE(7), nullptr);
    EXPECT_NE(registry.getProcessVO(7), nullptr);
    EXPECT_NE(registry.getGameSessionConfigVO(7), nullptr);
    EXPECT_NE(registry.getGameFunctionSwitchVO(7), nullptr);
}

TEST_F(RegistryTest, TheFixtureAlsoPassesTheEvaluation) {
    // evalStartConfig checks the same document without a registry and must log no error.
    EXPECT_TRUE(evalStartConfig(startDocument()));
    EXPECT_TRUE(errorMessages().empty());
}

TEST_F(RegistryTest, ByteOrderMarkIsSkipped) {
    // The three bytes are the UTF-8 byte order mark, and the parse must behave as if they were
    // absent.
    ASSERT_TRUE(registry.parse("\xEF\xBB\xBF" + startDocument(9)));
    EXPECT_EQ(registry.getGameIds(), std::vector<uint32_t>{9});
    EXPECT_EQ(registry.getAccVO()->getEventId(), 123u);
}

TEST_F(RegistryTest, InvalidTextChangesNothing) {
    log()->setLevel(NuvixLog::parseLevel("WARN"));
    // The texts are an empty string, a truncated object and an unclosed array; clear() resets the
    // capture so each one yields exactly one error line.
    for (const char* text : {"", "{\"client\":", "[1,2"}) {
        clear();
        EXPECT_FALSE(registry.parse(text));
        EXPECT_EQ(errorMessages(), std::vector<std::string>{"parse config json failed"});
        EXPECT_EQ(log()->getLevel(), NuvixLog::parseLevel("WARN"));
    }
    // No parse ever succeeded in this test, so every record is still empty.
    EXPECT_EQ(registry.getAccVO(), nullptr);
    EXPECT_TRUE(registry.getGameIds().empty());
}

TEST_F(RegistryTest, StartConfigLineOnlyAtDebugAndMasked) {
    ASSERT_TRUE(registry.parse(startDocument(7, "DEBUG")));
    // The whole start config is logged once, and only at DEBUG. The password and token values are
    // masked as "***", while the username stays readable.
    ASSERT_EQ(count("start config:"), 1u);
    EXPECT_FALSE(logged("s3cret-pass"));
    EXPECT_FALSE(logged("tok-abc"));
    EXPECT_TRUE(logged(R"("password":"***")"));
    EXPECT_TRUE(logged(R"("username":"alice")"));

    clear();
    ASSERT_TRUE(registry.parse(startDocument(7, "INFO")));
    EXPECT_FALSE(logged("start config:"));
}

// The sections are parsed in order, and a failure stops the parse without rolling anything back. A
// missing eventId fails the acceleration section before anything is replaced. A missing
// product_line fails the client section after the acceleration and tun records were already
// swapped in, leaving the registry partly updated.
TEST_F(RegistryTest, FatalSectionsFailInOrder) {
    ASSERT_TRUE(registry.parse(startDocument()));
    auto firstAcc = registry.getAccVO();
    auto firstTun = registry.getTunVO();

    clear();
    EXPECT_FALSE(registry.parse(mutate(startDocument(), eraseClientMember("eventId"))));
    EXPECT_TRUE(logged("parse acc config failed"));
    EXPECT_EQ(registry.getAccVO(), firstAcc) << "nothing replaced before the failure";
    EXPECT_EQ(registry.getTunVO(), firstTun);

    clear();
    EXPECT_FALSE(registry.parse(mutate(startDocument(), eraseClientMember("product_line"))));
    EXPECT_TRUE(logged("parse client config failed"));
    EXPECT_NE(registry.getAccVO(), firstAcc) << "acceleration and tun records were already replaced";
    EXPECT_NE(registry.getTunVO(), firstTun);

    clear();
    EXPECT_FALSE(
        registry.parse(mutate(startDocument(), [](rapidjson::Document& d) { d.RemoveMember("divert"); })));
    EXPECT_TRUE(logged("parse game config failed"));

    clear();
    EXPECT_FALSE(registry.parse(mutate(startDocument(), eraseClientMember("password"))));
    EXPECT_TRUE(logged("parse user config failed"));
}

// Removing all four tun members is not fatal; the tun record falls back to built-in defaults.
TEST_F(RegistryTest, TunDefaultsWhenClientLacksTunMembers) {
    std::string text = startDocument();
    for (const char* name : {"tunName", "tunId", "tunIp", "tunMask"})
        text = mutate(text, eraseClientMember(name));
    ASSERT_TRUE(registry.parse(text));
    EXPECT_EQ(registry.getTunVO()->getTunName(), "tun31");
    EXPECT_EQ(registry.getTunVO()->m_deviceIp, "10.10.10.2");
}

// A missing global_config or p2pTunnel section still lets parse succeed. The vpn detector and p2p
// records keep the exact pointers from the earlier parse.
TEST_F(RegistryTest, OptionalRecordsKeepThePreviousOnFailure) {
    ASSERT_TRUE(registry.parse(startDocument()));
    auto detector = registry.getVpnDetectorVO();
    auto p2p = registry.getP2pTunnelVO();
    clear();
    ASSERT_TRUE(registry.parse(mutate(startDocument(7, "DEBUG"), [](rapidjson::Document& d) {
        d.RemoveMember("global_config");
        d["customProfile"]["hxproxy_game_config"].RemoveMember("p2pTunnel");
    })));
    EXPECT_EQ(registry.getVpnDetectorVO(), detector);
    EXPECT_EQ(registry.getP2pTunnelVO(), p2p);
    EXPECT_TRUE(logged("parse p2p tunnel config failed"));
}

// The sessionFilePath member is dropped (empty) until setStateDirectory has been called. After
// that, a path inside that directory is kept as given.
TEST_F(RegistryTest, SessionFileFollowsStateDirectory) {
    const std::string extra = R"(, "sessionFilePath": "/var/lib/hx/sessions.json")";
    ASSERT_TRUE(registry.parse(startDocument(7, "INFO", extra)));
    EXPECT_EQ(registry.getClientVO()->m_sessionFilePath, "");
    registry.setStateDirectory("/var/lib/hx");
    ASSERT_TRUE(registry.parse(startDocument(7, "INFO", extra)));
    EXPECT_EQ(registry.getClientVO()->m_sessionFilePath, "/var/lib/hx/sessions.json");
}

// Per-game documents carry their own log level and user data, but parseMultiProcessConfig applies
// neither: the user and client pointers and the WARN level stay unchanged.
TEST_F(RegistryTest, PerGameDocuments) {
    log()->setLevel(NuvixLog::parseLevel("WARN"));
    ASSERT_TRUE(registry.parse(startDocument(12, "WARN")));
    auto user = registry.getUserVO();
    auto client = registry.getClientVO();

    ASSERT_TRUE(registry.parseMultiProcessConfig(startDocument(7, "DEBUG")));
    auto firstOf7 = registry.getGameBaseE(7);
    ASSERT_TRUE(registry.parseMultiProcessConfig("\xEF\xBB\xBF" + startDocument(7, "DEBUG")));
    // Game ids come back as {7, 12} here even though 12 was added first.
    EXPECT_EQ(registry.getGameIds(), (std::vector<uint32_t>{7, 12}));
    EXPECT_NE(registry.getGameBaseE(7), firstOf7) << "the second document's aggregate replaced the first";
    EXPECT_EQ(registry.getUserVO(), user);
    EXPECT_EQ(registry.getClientVO(), client);
    EXPECT_EQ(log()->getLevel(), NuvixLog::parseLevel("WARN"));

    // Broken JSON gets its own error line, distinct from the start document's.
    EXPECT_FALSE(registry.parseMultiProcessConfig("{"));
    EXPECT_TRUE(logged("parse multi process config json failed"));
    // A game whose document lacks "server" fails, and id 30 never joins the list.
    EXPECT_FALSE(registry.parseMultiProcessConfig(
        mutate(startDocument(30), [](rapidjson::Document& d) { d.RemoveMember("server"); })));
    EXPECT_TRUE(logged("parse game config failed"));
    EXPECT_EQ(registry.getGameIds(), (std::vector<uint32_t>{7, 12}));
}

// Game 12 comes from parse and game 7 from parseMultiProcessConfig.
TEST_F(RegistryTest, LookupFallbacks) {
    ASSERT_TRUE(registry.parse(startDocument(12)));
    ASSERT_TRUE(registry.parseMultiProcessConfig(startDocument(7)));
    // Unknown ids, 0 included, resolve to game 7's session config, function switch and rate
    // limiter, while game 12 keeps its own. The acc node, StarResonance and divert lookups have no
    // such fallback and return null.
    EXPECT_EQ(registry.getGameSessionConfigVO(99), registry.getGameSessionConfigVO(7));
    EXPECT_EQ(registry.getGameSessionConfigVO(0), registry.getGameSessionConfigVO(7));
    EXPECT_NE(registry.getGameSessionConfigVO(12), registry.getGameSessionConfigVO(7));
    EXPECT_EQ(registry.getGameFunctionSwitchVO(99), registry.getGameFunctionSwitchVO(7));
    EXPECT_EQ(registry.getRateLimiterManager(99), registry.getRateLimiterManager(7));
    EXPECT_EQ(registry.getAccNodeE(99), nullptr);
    EXPECT_EQ(registry.getStarResonanceVo(99), nullptr);
    EXPECT_EQ(registry.getDivertVO(99), nullptr);
}

// With nothing parsed, every lookup is null and removeGame reports false. clearGames still reports
// true.
TEST_F(RegistryTest, EmptyRegistry) {
    EXPECT_EQ(registry.getGameSessionConfigVO(1), nullptr);
    EXPECT_EQ(registry.getGameFunctionSwitchVO(1), nullptr);
    EXPECT_EQ(registry.getRateLimiterManager(1), nullptr);
    EXPECT_EQ(registry.getTunnelModeVO(1), nullptr);
    EXPECT_EQ(registry.getKcpVO(1), nullptr);
    EXPECT_EQ(registry.getGameBaseE(1), nullptr);
    EXPECT_EQ(registry.getHostSharedVO(1), nullptr);
    EXPECT_TRUE(registry.getAllKcpVO().empty());
    EXPECT_FALSE(registry.removeGame(1));
    EXPECT_TRUE(registry.clearGames());
}

TEST_F(RegistryTest, RemoveAndClear) {
    ASSERT_TRUE(registry.parse(startDocument(12)));
    ASSERT_TRUE(registry.parseMultiProcessConfig(startDocument(7)));
    auto held = registry.getDivertVO(7);
    // removeGame returns true only while the id is present, so the second call fails.
    EXPECT_TRUE(registry.removeGame(7));
    EXPECT_FALSE(registry.removeGame(7));
    EXPECT_EQ(registry.getDivertVO(7), nullptr);
    // The removed divert record stays alive through the shared pointer taken before removal, and
    // it still builds its components.
    ASSERT_NE(held, nullptr) << "a holder keeps its record after the game is removed";
    EXPECT_NE(held->getCheckedRoot(), nullptr);
    EXPECT_NE(buildDivertComponents(*held).packetFilter, nullptr) << "the record still builds after removal";

    // clearGames also drops the local network record while top-level records such as the user
    // stay; the next parse restores the local network record.
    EXPECT_TRUE(registry.clearGames());
    EXPECT_TRUE(registry.getGameIds().empty());
    EXPECT_EQ(registry.getLocalNetworkVO(), nullptr);
    EXPECT_NE(registry.getUserVO(), nullptr) << "top-level records stay until the next start";
    ASSERT_TRUE(registry.parse(startDocument(12)));
    EXPECT_NE(registry.getLocalNetworkVO(), nullptr);
}

// A reader thread keeps looking up game 7 while the main thread replaces it thirty times and
// removes it after iterations 9, 19 and 29. Readers must keep working whether the game is present,
// replaced or gone. The ERROR level in both the logger and the document keeps the thirty parses
// from filling the capture.
TEST_F(RegistryTest, ReadersSurviveConcurrentReplacement) {
    log()->setLevel(NuvixLog::parseLevel("ERROR"));
    ASSERT_TRUE(registry.parse(startDocument(7, "ERROR")));
    const std::string perGame = startDocument(7, "ERROR");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            auto divert = registry.getDivertVO(7);
            if (divert) (void)divert->getCheckedRoot();
            (void)registry.getGameSessionConfigVO(7);
            (void)registry.getAllKcpVO();
        }
    });
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(registry.parseMultiProcessConfig(perGame));
        if (i % 10 == 9) registry.removeGame(7);
    }
    // The atomic flag ends the reader's loop, and join must happen before the fixture's registry
    // is destroyed.
    done = true;
    reader.join();
}

TEST_F(RegistryTest, P2pManagerFollowsRuntimeUpdates) {
    // The document goes into the singleton registry because the manager's settings (port 7000
    // below) come from there rather than from the fixture's registry.
    auto* shared = Singleton<ConfigManagerAgg>::instance();
    ASSERT_TRUE(shared->parse(startDocument()));
    // Nothing leaves loopback: the loop never runs long enough for a heartbeat.
    shared->getP2pTunnelVO()->m_p2pServerIp = "127.0.0.1";
    auto io = boost::make_shared<boost::asio::io_context>();
    auto manager = std::make_shared<P2pTunnelManager>(io);
    // Game id 7 matches the game in the parsed document.
    manager->initial(7, nullptr, false);
    ASSERT_TRUE(manager->isInitialized());
    EXPECT_TRUE(manager->isTurnOn());
    EXPECT_EQ(manager->getP2pServerPort(), 7000);

    clear();
    // Off: the new port waits until the switch comes back on.
    shared->getP2pTunnelVO()->dynamicParse(R"({"p2pTunnel":{"turnOn":false,"p2pServerPort":[7100]}})");
    io->poll();
    EXPECT_FALSE(manager->isTurnOn());
    EXPECT_EQ(manager->getP2pServerPort(), 7000);
    EXPECT_FALSE(logged("m_p2pTunnelManagerWeak is expired"));
    shared->getP2pTunnelVO()->dynamicParse(R"({"p2pTunnel":{"turnOn":true}})");
    io->poll();
    EXPECT_TRUE(manager->isTurnOn());
    EXPECT_EQ(manager->getP2pServerPort(), 7100);

    // Once the manager is de-initialised and released, a later dynamicParse can only log that its
    // weak reference expired.
    manager->deInitial();
    manager.reset();
    shared->getP2pTunnelVO()->dynamicParse(R"({"p2pTunnel":{"turnOn":true}})");
    EXPECT_TRUE(logged("P2pTunnelVO::dynamicParse m_p2pTunnelManagerWeak is expired"));
    // The singleton outlives the test, so its games are cleared here rather than in TearDown.
    shared->clearGames();
}

}  // namespace
}  // namespace hxproxy
