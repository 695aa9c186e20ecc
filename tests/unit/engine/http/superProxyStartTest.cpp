/*
 * Tests the service that runs the HTTP filter proxy. It covers choosing free TCP ports from a
 * range while skipping ports in use, reading local ports from /proc/net/tcp text, building the
 * proxy's JSON configuration from the divert settings, checking certificate paths, starting its
 * thread and publishing the configuration to a service directory. The CaddyConfig fixture fixes
 * the two ports that initialServicePorts would choose, so the dial and listen addresses in the
 * built text are known. initCaddyConfig must succeed before startCaddyProxy starts anything or
 * writes a file. The service directory is static state, set with setServiceDirectory and shared by
 * every instance.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/http/superProxyStart.h"

namespace {

using hxproxy::ClientConfigure;
using hxproxy::SuperProxyStart;
using Ports = std::vector<uint16_t>;

// One row for findAvailableTcpPort: how many ports are wanted from the range first..last, which
// ports already count as used, and the exact list expected.
struct PortCase {
    const char* name;
    int count;
    uint16_t first;
    uint16_t last;
    Ports inUse;
    Ports expected;
};

TEST(SuperProxyStartPorts, FindAvailableTcpPortCases) {
    // The rows fix the rules. The range excludes last, a count of zero still yields one port, and
    // an empty or inverted range yields none. The used list may be unsorted and may hold ports
    // outside the range: with 49252 and 49254 used, the two picks from 49252 are 49253 and 49255.
    const PortCase cases[] = {
        {"nothing in use", 2, 49252, 65535, {}, {49252, 49253}},
        {"zero count gives one", 0, 100, 200, {}, {100}},
        {"first equals last", 2, 100, 100, {}, {}},
        {"last is never returned", 5, 100, 102, {}, {100, 101}},
        {"ports in use skipped, unsorted list", 2, 49252, 65535, {49254, 49252, 7}, {49253, 49255}},
        {"all in use", 2, 10, 13, {12, 10, 11}, {}},
        {"first above last", 2, 200, 100, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SuperProxyStart::findAvailableTcpPort(c.count, c.first, c.last, c.inUse), c.expected)
            << c.name;
    }
}

// Only lines with a hex port after the local address count, IPv4 and IPv6 alike: 0xC064 is 49252
// and 0x1F90 is 8080. The heading, a line without an address and a non-hex port are skipped, and
// empty text gives no ports.
TEST(SuperProxyStartPorts, ProcNetTcpLocalPorts) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:C064 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
        "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0\n"
        "   2: garbage\n"
        "   3: 0100007F:XYZ 00000000:0000 0A\n";
    EXPECT_EQ(SuperProxyStart::parseProcNetTcp(text), (Ports{0xC064, 0x1F90}));
    EXPECT_TRUE(SuperProxyStart::parseProcNetTcp("").empty());
}

TEST(SuperProxyStartPorts, InitialServicePortsSkipsAListeningPort) {
    // A listener on the first free port: the pick goes past it.
    const Ports free =
        SuperProxyStart::findAvailableTcpPort(1, SuperProxyStart::kFirstPort, SuperProxyStart::kLastPort);
    ASSERT_EQ(free.size(), 1u);
    // A real listening socket on loopback makes the earlier pick busy, so initialServicePorts must
    // look at the ports in use now rather than repeat that pick.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(free[0]);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    SuperProxyStart service;
    // Asking for two ports fills the upstream port and then a higher listen port.
    ASSERT_TRUE(service.initialServicePorts(2));
    ::close(fd);
    EXPECT_NE(service.m_upstreamPort, free[0]);
    EXPECT_NE(service.m_listenPort, free[0]);
    EXPECT_GE(service.m_upstreamPort, SuperProxyStart::kFirstPort);
    EXPECT_GT(service.m_listenPort, service.m_upstreamPort);
    // After the test's listener is closed, neither chosen port may appear among the ports in use.
    const Ports inUse = SuperProxyStart::getAllTcpConnectionsPort();
    for (uint16_t port : {service.m_upstreamPort, service.m_listenPort})
        EXPECT_EQ(std::count(inUse.begin(), inUse.end(), port), 0) << port;
}

class CaddyConfig : public ::testing::Test {
protected:
    void SetUp() override {
        m_service.m_upstreamPort = 49252;
        m_service.m_listenPort = 49253;
    }
    // Builds from the divert text, expects success, and parses configText back so tests can read
    // values by JSON pointer; a parse error is reported, but the document is still returned.
    rapidjson::Document build(const std::string& divert) {
        rapidjson::Document doc;
        EXPECT_TRUE(m_service.initCaddyConfig(divert)) << divert;
        doc.Parse(m_service.configText().c_str());
        EXPECT_FALSE(doc.HasParseError());
        return doc;
    }
    // Returns "<missing>" when the path is absent or not a string, so a missing value fails the
    // comparison instead of being dereferenced.
    static std::string str(const rapidjson::Document& doc, const char* path) {
        const rapidjson::Value* v = rapidjson::Pointer(path).Get(doc);
        return v && v->IsString() ? v->GetString() : "<missing>";
    }
    // Every filter_proxy handler with a string type, wherever it sits.
    static void filterProxies(const rapidjson::Value& v, std::vector<const rapidjson::Value*>& out) {
        // The object is collected before its members are searched, so a filter_proxy nested inside
        // a matched handler is found as well.
        if (v.IsObject()) {
            auto h = v.FindMember("handler");
            auto t = v.FindMember("type");
            if (h != v.MemberEnd() && h->value.IsString() &&
                std::string(h->value.GetString()) == "filter_proxy" && t != v.MemberEnd() &&
                t->value.IsString())
                out.push_back(&v);
            for (auto& m : v.GetObject()) filterProxies(m.value, out);
        } else if (v.IsArray()) {
            for (auto& e : v.GetArray()) filterProxies(e, out);
        }
    }
    // Counts members named upstreams by walking all members rather than using FindMember, so a
    // duplicate key, which rapidjson keeps, shows as a count above one. Each such member must be a
    // one-element array dialing the fixed upstream port.
    static int upstreamCount(const rapidjson::Value& handler) {
        int n = 0;
        for (auto& m : handler.GetObject()) {
            if (std::string(m.name.GetString()) != "upstreams") continue;
            ++n;
            EXPECT_TRUE(m.value.IsArray() && m.value.Size() == 1);
            EXPECT_STREQ(m.value[0]["dial"].GetString(), "127.0.0.1:49252");
        }
        return n;
    }
    SuperProxyStart m_service;
};

// JSON pointer to the layer4 server's route list. Route 0 nests a routes list inside its second
// handler, route 1 holds a routes list directly, and route 2 dials the upstream.
constexpr const char* kRoutes = "/apps/layer4/servers/httpProxyServer/routes";

// None of these texts holds a usable http_filter.httpFilterService object: one is not JSON, others
// lack it, give an array, or give an empty http_filter. Each failure zeroes both ClientConfigure
// ports and both service ports and leaves the service uninitialised, and the shared
// ClientConfigure keeps those zeros afterwards.
TEST_F(CaddyConfig, MissingSectionClearsAllPorts) {
    const char* missing[] = {"{}", "not json", R"({"http_filter":{"httpFilterService":[]}})",
                             R"({"http_filter":[]})", R"({"http_filter":{}})"};
    for (const char* text : missing) {
        auto* settings = ClientConfigure::instance();
        settings->m_httpFilterRpcPort = 5;
        settings->m_httpFilterServicePort = 6;
        m_service.m_upstreamPort = 1;
        m_service.m_listenPort = 2;
        EXPECT_FALSE(m_service.initCaddyConfig(text)) << text;
        EXPECT_EQ(settings->m_httpFilterRpcPort, 0) << text;
        EXPECT_EQ(settings->m_httpFilterServicePort, 0) << text;
        EXPECT_EQ(m_service.m_upstreamPort, 0) << text;
        EXPECT_EQ(m_service.m_listenPort, 0) << text;
        EXPECT_FALSE(m_service.initialised());
    }
    // Empty text changes nothing.
    m_service.m_upstreamPort = 1;
    EXPECT_FALSE(m_service.initCaddyConfig(""));
    EXPECT_EQ(m_service.m_upstreamPort, 1);
}

// A section with no routes yields compact text without spaces, an empty log level, the fixed log
// file, one listen address, the upstream dial with proxy_protocol divert_rpc, two empty route
// lists and the default certificate.
TEST_F(CaddyConfig, FixedPartsListenDialLevelAndCertificate) {
    auto doc = build(R"({"http_filter":{"httpFilterService":{}}})");
    EXPECT_TRUE(m_service.initialised());
    EXPECT_EQ(m_service.configText().find(' '), std::string::npos);
    EXPECT_EQ(str(doc, "/logging/logs/default/level"), "");
    EXPECT_EQ(str(doc, "/logging/logs/default/writer/filename"), "./log/http-filter.log");
    ASSERT_EQ(rapidjson::Pointer("/apps/layer4/servers/httpProxyServer/listen").Get(doc)->Size(), 1u);
    EXPECT_EQ(str(doc, "/apps/layer4/servers/httpProxyServer/listen/0"), "127.0.0.1:49253");
    const std::string r = kRoutes;
    EXPECT_EQ(str(doc, (r + "/2/handle/0/upstreams/0/dial").c_str()), "127.0.0.1:49252");
    EXPECT_EQ(str(doc, (r + "/2/handle/0/proxy_protocol").c_str()), "divert_rpc");
    EXPECT_EQ(rapidjson::Pointer((r + "/0/handle/1/routes/0/handle/0/routes").c_str()).Get(doc)->Size(), 0u);
    EXPECT_EQ(rapidjson::Pointer((r + "/1/handle/0/routes").c_str()).Get(doc)->Size(), 0u);
    EXPECT_EQ(str(doc, "/apps/pki/certificate_authorities/local/root/certificate"),
              SuperProxyStart::kDefaultCertificate);
    // Template order is kept.
    EXPECT_EQ(m_service.configText().rfind(R"({"admin":{"disabled":true},"logging":)", 0), 0u);

    // A log level and certificate set before a rebuild appear in the next text, and a non-array
    // routes value still builds.
    m_service.m_logLevel = "DEBUG";
    ASSERT_TRUE(m_service.setCertificate("cert/own.crt"));
    doc = build(R"({"http_filter":{"httpFilterService":{"routes":"no"}}})");
    EXPECT_EQ(str(doc, "/logging/logs/default/level"), "DEBUG");
    EXPECT_EQ(str(doc, "/apps/pki/certificate_authorities/local/root/certificate"), "cert/own.crt");
}

// Absolute paths and paths with a .. component are refused and leave m_certificate empty. Two dots
// inside a name are not such a component, so a..b/c.crt passes.
TEST_F(CaddyConfig, CertificateOutsideTheDataDirectoryKeepsTheDefault) {
    for (const char* path : {"/etc/ssl/evil.crt", "../x.crt", "cert/../../x.crt", "..", "a/.."}) {
        EXPECT_FALSE(m_service.setCertificate(path)) << path;
        EXPECT_TRUE(m_service.m_certificate.empty()) << path;
    }
    for (const char* path : {"cert/ca.crt", "./ca.crt", "a..b/c.crt"})
        EXPECT_TRUE(m_service.setCertificate(path));
}

// The routes mix a typed handler at the top, handlers with no type or a numeric type, a typed
// handler two subroutes deep that brings its own upstream and proxy_protocol, and two entries that
// are not route objects.
TEST_F(CaddyConfig, FilterProxiesGetUpstreamsAtAnyDepth) {
    const char* divert = R"({"http_filter":{"httpFilterService":{"routes":[
        {"match":[{"host":["a.test"]}],"handle":[{"handler":"filter_proxy","type":"local"}]},
        {"handle":[{"handler":"filter_proxy"},{"handler":"filter_proxy","type":3},
                   {"handler":"static_response"}]},
        {"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"subroute","routes":[
            {"handle":[{"handler":"filter_proxy","type":"tunnel","upstreams":[{"dial":"10.0.0.1:1"}],
                        "proxy_protocol":"other"}]}]}]}]}]},
        {"handle":"no"}, 5]}}})";
    auto doc = build(divert);
    std::vector<const rapidjson::Value*> proxies;
    filterProxies(doc, proxies);
    // Two configured ones in each of the two copies, plus the fallback route.
    ASSERT_EQ(proxies.size(), 5u);
    for (const auto* handler : proxies) {
        EXPECT_EQ(upstreamCount(*handler), 1);
        EXPECT_STREQ((*handler)["proxy_protocol"].GetString(), "divert_rpc");
    }
    const std::string r = kRoutes;
    const auto* inner = rapidjson::Pointer((r + "/0/handle/1/routes/0/handle/0/routes").c_str()).Get(doc);
    const auto* outer = rapidjson::Pointer((r + "/1/handle/0/routes").c_str()).Get(doc);
    ASSERT_TRUE(inner && outer);
    // Both copies of the configured routes are equal and keep all five entries, including the
    // malformed ones.
    EXPECT_EQ(*inner, *outer);
    ASSERT_EQ(inner->Size(), 5u);
    // Handlers without a string type are left alone.
    EXPECT_FALSE((*inner)[1]["handle"][0].HasMember("upstreams"));
    EXPECT_FALSE((*inner)[1]["handle"][1].HasMember("upstreams"));
    EXPECT_FALSE((*inner)[1]["handle"][2].HasMember("upstreams"));
}

// Nothing starts before initCaddyConfig succeeds. Afterwards each call starts again, as startCount
// shows, unless m_running is set, and stopPorxy joins the thread and clears m_thread.
TEST(SuperProxyStartThread, StartsOnlyOnceInitialisedAndJoinsAtStop) {
    SuperProxyStart service;
    service.startCaddyProxy();
    EXPECT_EQ(service.startCount(), 0u);
    ASSERT_TRUE(service.initCaddyConfig(R"({"http_filter":{"httpFilterService":{}}})"));
    service.startCaddyProxy();
    service.startCaddyProxy();
    EXPECT_EQ(service.startCount(), 2u);
    service.m_running = true;
    service.startCaddyProxy();
    EXPECT_EQ(service.startCount(), 2u);
    service.stopPorxy();
    EXPECT_EQ(service.m_thread, nullptr);
}

TEST(SuperProxyStartThread, TheServiceFindsItsConfigurationInTheDirectoryUntilTheObjectGoes) {
    namespace fs = std::filesystem;
    // mkdtemp fills in the X's to give a new, empty directory for this run.
    char pattern[] = "/tmp/hx-http-filter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path directory = pattern;
    {
        // No directory set: nothing is written.
        SuperProxyStart service;
        ASSERT_TRUE(service.initCaddyConfig(R"({"http_filter":{"httpFilterService":{}}})"));
        // publishConfig fails when no service directory is set, even with a built configuration.
        EXPECT_FALSE(service.publishConfig());
    }
    // The directory itself is made when missing.
    const fs::path stateDirectory = directory / "state";
    const fs::path file = stateDirectory / SuperProxyStart::kConfigFileName;
    // Set once for every later instance, to a directory that does not exist yet.
    SuperProxyStart::setServiceDirectory(stateDirectory.string());
    {
        SuperProxyStart service;
        // Starting before any configuration is built publishes nothing.
        service.startCaddyProxy();
        EXPECT_FALSE(fs::exists(file)) << "nothing built yet";
        service.m_upstreamPort = 49252;
        service.m_listenPort = 49253;
        ASSERT_TRUE(service.initCaddyConfig(R"({"http_filter":{"httpFilterService":{}}})"));
        // Starting with a configuration writes it. The file matches configText, is readable by the
        // owner only, leaves no .new file behind, and sits in a directory created with mode 0700.
        service.startCaddyProxy();
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), service.configText());
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "owner only";
        EXPECT_FALSE(fs::exists(file.string() + ".new"));
        ASSERT_EQ(::stat(stateDirectory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(fs::exists(file)) << "a stopped engine leaves no service configuration";
    // A directory that cannot be written: refused, and said so.
    SuperProxyStart::setServiceDirectory((directory / "missing" / "deeper").string());
    {
        SuperProxyStart service;
        ASSERT_TRUE(service.initCaddyConfig(R"({"http_filter":{"httpFilterService":{}}})"));
        // Only the last directory level is created, so a missing parent makes publishConfig fail.
        EXPECT_FALSE(service.publishConfig());
    }
    // Clearing the static directory keeps later tests from writing there.
    SuperProxyStart::setServiceDirectory({});
    fs::remove_all(directory);
}

}  // namespace
