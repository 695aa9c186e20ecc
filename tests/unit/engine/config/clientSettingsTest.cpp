/*
 * Tests the client settings store. ClientConfigure is itself the default ClientConfig record, and
 * per-game records added with appendGameConfig are looked up by game id; an unknown id falls back
 * to the default record. The cases check reset rules, custom profile JSON sections that write
 * either the default record or a game record, TOML loading with its range checks, and the
 * operation parsing of the CDN optimizer and specific proxy managers. The LogCapture base fixture
 * supplies the logged, count and clear helpers over the captured log lines.
 */
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/common/cdnOptimizerCfgMgr.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/specificProxyCfgMgr.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using hxtest::LogCapture;

class ClientSettingsTest : public LogCapture {
protected:
    ClientConfigure settings;
};

// The default id 7, id 0 and an unknown id all resolve to the store itself, since ClientConfigure
// derives from ClientConfig. Only 12 has its own record, and that record takes its game id from
// the append.
TEST_F(ClientSettingsTest, LookupFallsBackToDefaultRecord) {
    settings.m_gameId = 7;
    settings.appendGameConfig(12);
    settings.getClientConfig(12).m_mode = 5;
    EXPECT_EQ(&settings.getClientConfig(0), static_cast<ClientConfig*>(&settings));
    EXPECT_EQ(&settings.getClientConfig(7), static_cast<ClientConfig*>(&settings));
    EXPECT_EQ(&settings.getClientConfig(99), static_cast<ClientConfig*>(&settings));
    EXPECT_EQ(settings.getClientConfig(12).m_mode, 5u);
    EXPECT_EQ(settings.getClientConfig(12).m_gameId, 12u);

    // reset drops the per-game lookup, so 12 falls back to the default record again.
    settings.reset();
    EXPECT_EQ(&settings.getClientConfig(12), static_cast<ClientConfig*>(&settings));
}

// Appending the same id twice keeps one record and logs once. Five reset-and-append rounds of 12
// and 13 still leave two records, and a record reused after reset has its fields cleared.
TEST_F(ClientSettingsTest, AppendIsIdempotentAndListDoesNotGrowAcrossStarts) {
    settings.appendGameConfig(12);
    settings.appendGameConfig(12);
    EXPECT_EQ(settings.gameConfigCount(), 1u);
    EXPECT_EQ(count("append game config, gameId:12"), 1u);
    for (int start = 0; start < 5; ++start) {
        settings.reset();
        settings.appendGameConfig(12);
        settings.appendGameConfig(13);
    }
    EXPECT_EQ(settings.gameConfigCount(), 2u);
    EXPECT_EQ(settings.getClientConfig(13).m_gameId, 13u);
    EXPECT_EQ(settings.getClientConfig(13).m_mode, 0u) << "a reused record starts fresh";
}

// Cleaning an appended id clears only that record and leaves the default's rpc address. Cleaning
// an id with no record clears the default record instead; the log line then shows game id 0 beside
// the requested 55.
TEST_F(ClientSettingsTest, CleanGameConfig) {
    settings.m_gameId = 7;
    settings.m_rpcAddress = "a";
    settings.appendGameConfig(12);
    settings.getClientConfig(12).m_rpcAddress = "b";
    settings.cleanGameConfig(12);
    EXPECT_TRUE(logged("clean game config, gameId:12"));
    EXPECT_EQ(settings.m_rpcAddress, "a");
    settings.cleanGameConfig(55);
    EXPECT_TRUE(logged("clean game config, gameId:0, targetgameid:55"));
    EXPECT_EQ(settings.m_rpcAddress, "");
    EXPECT_EQ(settings.m_gameId, 0u);
}

// The base reset restores the connection state (cn2 flags, table index -1, socket protect hook,
// NAT open ports) but keeps mode, vip4 and the mobile CDN text.
TEST_F(ClientSettingsTest, ResetRules) {
    settings.m_cn2DownloadUp = false;
    settings.m_cn2Connected = true;
    settings.m_tableIndex = 4;
    settings.m_mode = 9;
    settings.m_vip4 = "10.0.0.2";
    settings.m_mobileCdn = "{}";
    settings.m_socketProtect = [](int, bool) { return false; };
    settings.m_natOpenSrcPorts = {1};
    settings.m_natOpenPort = true;
    settings.ClientConfig::reset();
    EXPECT_TRUE(settings.m_cn2DownloadUp);
    EXPECT_FALSE(settings.m_cn2Connected);
    EXPECT_EQ(settings.m_tableIndex, -1);
    EXPECT_FALSE(settings.m_socketProtect);
    EXPECT_TRUE(settings.m_natOpenSrcPorts.empty());
    EXPECT_FALSE(settings.m_natOpenPort);
    EXPECT_EQ(settings.m_mode, 9u);
    EXPECT_EQ(settings.m_vip4, "10.0.0.2");
    EXPECT_EQ(settings.m_mobileCdn, "{}");
}

// A leading byte order mark is skipped. With game id 7, which equals the default's id, the rpc
// section writes the default record; rpcPort stays 4464 because that section carries no port.
TEST_F(ClientSettingsTest, CustomProfileSections) {
    settings.m_gameId = 7;
    settings.appendGameConfig(12);
    settings.parseCustomProfile(
        "\xEF\xBB\xBF"
        R"({"customProfile":{"hxproxy_global_config":{"address":"a","port":70000},"rpc":{"address":"b"}}})",
        7);
    EXPECT_EQ(settings.m_rpcAddress, "b");
    EXPECT_EQ(settings.m_rpcPort, 4464);

    // A negative, a quoted and a fractional port are each refused, so the port stays 4464.
    for (const char* port : {"-1", "\"443\"", "1.5"}) {
        settings.parseCustomProfile(std::string(R"({"customProfile":{"rpc":{"port":)") + port + "}}}", 7);
        EXPECT_EQ(settings.m_rpcPort, 4464) << port;
    }

    // For game 12, mobile_cdn inside the rpc section does not reach the default record.
    settings.parseCustomProfile(R"({"customProfile":{"rpc":{"mobile_cdn":{"dnsResponseReplace":[]}}}})", 12);
    EXPECT_EQ(settings.m_mobileCdn, "");
    // hxproxy_game_config writes game 12's address, yet its mobile_cdn object is stored serialized
    // in the default record and not in game 12's.
    settings.parseCustomProfile(
        R"({"customProfile":{"hxproxy_game_config":{"address":"c","mobile_cdn":{"dnsResponseReplace":[],"dnsCache":{}}}}})",
        12);
    EXPECT_EQ(settings.m_mobileCdn, R"({"dnsResponseReplace":[],"dnsCache":{}})")
        << "kept in the default record";
    EXPECT_EQ(settings.getClientConfig(12).m_rpcAddress, "c");
    EXPECT_EQ(settings.getClientConfig(12).m_mobileCdn, "");

    // Text that is not JSON and a non-object customProfile both leave the earlier address
    // untouched.
    settings.parseCustomProfile("not json", 7);
    settings.parseCustomProfile(R"({"customProfile":[]})", 7);
    EXPECT_EQ(settings.m_rpcAddress, "b");
}

// Writes the content to a unique temp file made by mkstemp and deletes it on destruction, so each
// case loads a real path.
class TomlFile {
public:
    explicit TomlFile(const std::string& content) {
        char name[] = "/tmp/hx_client_settings_XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        m_path = name;
        std::ofstream(m_path) << content;
    }
    ~TomlFile() { std::filesystem::remove(m_path); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

// Values come from the authenticate and network sections, and network's customProfile is parsed as
// JSON. The logged copy of the profile must not show its token.
TEST_F(ClientSettingsTest, LoadsTomlFile) {
    TomlFile file(R"(
[client]
name = "ignored"

[authenticate]
game_id = 42
tunnel_id = "tid-1"

[network]
dev_name = "utun5"
table_index = 100
redirectAddress = "127.0.0.1"
redirectPort = 8443
customProfile = '{"customProfile":{"rpc":{"address":"10.0.0.9","port":9000,"token":"t0k"}}}'
)");
    ASSERT_EQ(settings.load(file.path()), 0);
    EXPECT_EQ(settings.m_gameId, 42u);
    EXPECT_EQ(settings.m_tunnelId, "tid-1");
    EXPECT_EQ(settings.m_tunName, "utun5");
    EXPECT_EQ(settings.m_tableIndex, 100);
    EXPECT_EQ(settings.m_redirectAddress, "127.0.0.1");
    EXPECT_EQ(settings.m_redirectPort, 8443);
    EXPECT_EQ(settings.m_rpcAddress, "10.0.0.9");
    EXPECT_EQ(settings.m_rpcPort, 9000);
    EXPECT_TRUE(logged("redirectAddress:127.0.0.1"));
    EXPECT_TRUE(logged("redirectPort:8443"));
    EXPECT_TRUE(logged("customProfile:"));
    EXPECT_FALSE(logged("t0k")) << "secrets in the logged profile are masked";
}

// Without a network section load returns -1 but keeps the authenticate values it already read;
// without authenticate, nothing from network is kept.
TEST_F(ClientSettingsTest, TomlFailures) {
    TomlFile authOnly("[authenticate]\ngame_id = 5\ntunnel_id = \"x\"\n");
    EXPECT_EQ(settings.load(authOnly.path()), -1);
    EXPECT_EQ(settings.m_gameId, 5u);
    EXPECT_EQ(settings.m_tunnelId, "x");

    TomlFile noAuth("[network]\ndev_name = \"utun1\"\n");
    EXPECT_EQ(settings.load(noAuth.path()), -1);
    EXPECT_EQ(settings.m_tunName, "");

    // Out-of-range values do not fail the load: a negative game id keeps the earlier 5, port 70000
    // becomes 0, and a table index beyond int becomes -1.
    TomlFile outOfRange(
        "[authenticate]\ngame_id = -4\n[network]\nredirectPort = 70000\ntable_index = 9999999999\n");
    EXPECT_EQ(settings.load(outOfRange.path()), 0);
    EXPECT_EQ(settings.m_gameId, 5u);
    EXPECT_EQ(settings.m_redirectPort, 0);
    EXPECT_EQ(settings.m_tableIndex, -1);

    // A file that cannot be parsed and a missing file each print one "configure parse failed" line
    // to stdout, hence the two newlines counted below.
    TomlFile invalid("[network\nx = = 1\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(settings.load(invalid.path()), -1);
    EXPECT_EQ(settings.load("/nonexistent/hx.toml"), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("configure parse failed: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

// The two managers belong to the store, and the CDN optimizer manager keeps its address across
// reset.
TEST_F(ClientSettingsTest, SettingsObjectsLiveWithTheStore) {
    ASSERT_NE(settings.getCdnOptimizerCfgMgr(), nullptr);
    ASSERT_NE(settings.getSpecificProxyCfgMgr(), nullptr);
    auto before = settings.getCdnOptimizerCfgMgr();
    settings.reset();
    EXPECT_EQ(settings.getCdnOptimizerCfgMgr(), before);
}

// Parses without checking for errors; every caller passes well-formed JSON.
rapidjson::Document ops(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
}

// An empty operations array is reported as illegal. The type match is exact and mapfile_size must
// be a number, so the string size, the uppercase type and the bare 5 are all skipped. Only the
// numeric 4096 entry sets the proxy name, and verified stays false, which is logged as 0.
TEST_F(ClientSettingsTest, CdnOptimizerOperations) {
    CdnOptimizerDiverterCfgMgr cdn;
    cdn.parse(ops(R"({"operations":[]})"));
    EXPECT_TRUE(logged(R"(Cdn Optimizer Diverter CfgMgr parameter illegal {"operations":[]})"));
    cdn.parse(ops(
        R"({"operations":[{"type":"hlvtm_mapfile","value":{"mapfile_name":"m","mapfile_size":"4096","cdn_proxy_name":"p"}},
                                    {"type":"HLVTM_MAPFILE","value":{"mapfile_name":"m","mapfile_size":1,"cdn_proxy_name":"q"}},
                                    5]})"));
    EXPECT_EQ(cdn.m_cdnProxyName, "");
    cdn.parse(ops(
        R"({"operations":[{"type":"hlvtm_mapfile","value":{"mapfile_name":"m","mapfile_size":4096,"cdn_proxy_name":"p"}}]})"));
    EXPECT_EQ(cdn.m_cdnProxyName, "p");
    EXPECT_FALSE(cdn.m_verified);
    EXPECT_TRUE(logged("Cdn Optimizer Diverter CfgMgr verified 0"));
}

// A document without operations is illegal. After an off entry, the later on entry in the same
// array has no effect, so the switch stays off and no name is set.
TEST_F(ClientSettingsTest, SpecificProxyOperations) {
    SpecificProxyCfgMgr proxy;
    proxy.parse(ops(R"({"x":1})"));
    EXPECT_TRUE(logged("Specific Proxy Diverter CfgMgr parameter illegal"));
    proxy.parse(ops(R"({"operations":[{"type":"steamsale_mapfile","value":{"switch":"off"}},
        {"type":"steamsale_mapfile","value":{"switch":"on","mapfile_name":"m","mapfile_size":1,"cdn_proxy_name":"p"}}]})"));
    EXPECT_FALSE(proxy.m_switch);
    EXPECT_EQ(proxy.m_cdnProxyName, "");
    EXPECT_TRUE(logged("Specific Proxy Diverter notified to be off"));
    // switch on alone enables the manager without a name; a later entry that has no switch keeps
    // it on and sets the name.
    proxy.parse(ops(R"({"operations":[{"type":"steamsale_mapfile","value":{"switch":"on"}}]})"));
    EXPECT_TRUE(proxy.m_switch);
    EXPECT_EQ(proxy.m_cdnProxyName, "");
    proxy.parse(ops(
        R"({"operations":[{"type":"steamsale_mapfile","value":{"mapfile_name":"m","mapfile_size":1,"cdn_proxy_name":"p"}}]})"));
    EXPECT_TRUE(proxy.m_switch);
    EXPECT_EQ(proxy.m_cdnProxyName, "p");
    EXPECT_FALSE(proxy.m_verified);
}

}  // namespace
}  // namespace hxproxy
