// The engine bridge: routing of engine events to the delegate, the tun
// builder calls, the status table, and the bridge's life per run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakeEngine.h"
#include "helper/helperLog.h"
#include "helper/hxProxyClient.h"
#include "helper/hxVpnAdapter.h"

using helper::HXProxyClient;
using helper::HXVPNAdapter;

namespace {

// Records what the bridge hands its delegate.
class RecordingDelegate : public HXVPNAdapter {
public:
    // Each override appends one readable line to calls, so a test can compare the whole sequence
    // of delegate calls in a single check.
    RecordingDelegate() : HXVPNAdapter(nullptr, {}) {}
    void clientEventName(const std::string& name, int64_t code, const std::string& message) override {
        calls.push_back("event " + name + " " + std::to_string(code) + " " + message);
    }
    void clientLogMessage(const std::string& text) override { calls.push_back("log " + text); }
    void clientPingData(const std::string& text) override { calls.push_back("ping " + text); }
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry) override {
        calls.push_back("upload " + std::to_string(code) + "|" + msg + "|" + ip + "|" + area + "|" +
                        (isTry ? "try" : "quality"));
    }
    void clientConsoleEventName(const std::string& name, const std::string& message) override {
        calls.push_back("console " + name + " " + message);
    }
    // The gateway is bracketed so that an empty one still shows, as "[]".
    bool addIPV4Address(const std::string& a, const std::string& mask, const std::string& gw) override {
        calls.push_back("addr4 " + a + " " + mask + " [" + gw + "]");
        return true;
    }
    bool addIPV6Address(const std::string& a, int prefix, const std::string& gw) override {
        calls.push_back("addr6 " + a + " " + std::to_string(prefix) + " [" + gw + "]");
        return true;
    }
    // Only the IPv4 route answer can be switched off. This lets a test make a multi-route step
    // fail part way through.
    bool addIPV4Route(const helper::NEIPv4Route& r) override {
        calls.push_back("route4 " + r.destinationAddress + " " + r.destinationSubnetMask);
        return acceptV4Routes;
    }
    bool addIPV6Route(const helper::NEIPv6Route& r) override {
        calls.push_back("route6 " + r.destinationAddress + "/" +
                        std::to_string(r.destinationNetworkPrefixLength));
        return true;
    }
    bool setProxyAutoConfigurationURL(const std::string& url) override {
        calls.push_back("pac " + url);
        return true;
    }
    void resetSettings() override { calls.push_back("reset"); }

    std::vector<std::string> calls;
    bool acceptV4Routes = true;
};

}  // namespace

TEST(EngineBridge, RoutesEachEventKindToItsDelegateCall) {
    auto delegate = std::make_shared<RecordingDelegate>();
    hxtest::FakeEngineFactory engines;
    // A no-op sink keeps the bridge's log lines out of the test output. It is cleared again at the
    // end so later tests start without it.
    helper::setHelperLogSink([](const std::string&) {});
    auto bridge = HXProxyClient::create(delegate, engines.factory());
    // The factory already made this engine when the bridge was created, so events can be raised
    // right away. In raise, the third argument is the message and the fourth is the extra field.
    auto engine = engines.engine(0);
    engine->raise("CONNECTED", 0);
    engine->raise("ADDITIONAL_NODE_UPLOAD", 0, R"({"eventName":"DELAY_DETECTION_CURRENT"})");
    // For the MULTI_AREA kinds, the extra field becomes the address and the area stays empty.
    // TRYACC maps to try and QUALITY to quality, each keeping its code and message.
    engine->raise("MULTI_AREA_TRYACC_EVENT", 5, "m", "1.2.3.4");
    engine->raise("MULTI_AREA_QUALITY_EVENT", 0, "q", "5.6.7.8");
    // The MULTI_LINK kinds read address and area from a JSON message. The try upload then carries
    // no message, while the quality upload passes the raw message on. A message that is not JSON
    // still produces an upload, with address and area left empty.
    engine->raise("MULTI_LINK_AREA_TRYACC_EVENT", 0, R"({"address":"9.9.9.9","area":"hk"})");
    engine->raise("MULTI_LINK_AREA_QUALITY_EVENT", 7, R"({"address":"9.9.9.9","area":"hk"})");
    engine->raise("MULTI_LINK_AREA_QUALITY_EVENT", 7, "not json");
    // REPORT_MAC_SHARE_START goes to the console call with its message. PSEUDO_ACCELERATION, like
    // CONNECTED, goes to the plain event call with an empty message.
    engine->raise("REPORT_MAC_SHARE_START", 0, R"({"a":1})");
    engine->raise("PSEUDO_ACCELERATION", 0);
    std::vector<std::string> expected = {
        "event CONNECTED 0 ",           R"(ping {"eventName":"DELAY_DETECTION_CURRENT"})",
        "upload 5|m|1.2.3.4||try",      "upload 0|q|5.6.7.8||quality",
        "upload 0||9.9.9.9|hk|try",     R"(upload 7|{"address":"9.9.9.9","area":"hk"}|9.9.9.9|hk|quality)",
        "upload 7|not json|||quality",  R"(console REPORT_MAC_SHARE_START {"a":1})",
        "event PSEUDO_ACCELERATION 0 ",
    };
    EXPECT_EQ(delegate->calls, expected);
    helper::setHelperLogSink(nullptr);
}

TEST(EngineBridge, DottedMasks) {
    const std::pair<int, std::string> cases[] = {{0, "0.0.0.0"},
                                                 {1, "128.0.0.0"},
                                                 {24, "255.255.255.0"},
                                                 {31, "255.255.255.254"},
                                                 {32, "255.255.255.255"},
                                                 {33, ""},
                                                 {-1, ""}};
    for (const auto& [p, mask] : cases) EXPECT_EQ(HXProxyClient::dottedMask(p), mask) << p;
}

TEST(EngineBridge, TunBuilderCallsReachTheDelegate) {
    auto delegate = std::make_shared<RecordingDelegate>();
    hxtest::FakeEngineFactory engines;
    auto bridge = HXProxyClient::create(delegate, engines.factory());
    // Starting a builder session resets the delegate's settings, and teardown resets them again.
    // That is why "reset" both opens and closes the expected list.
    EXPECT_TRUE(bridge->tun_builder_new());
    EXPECT_TRUE(bridge->tun_builder_add_address("10.8.0.2", 24, "UNSPEC", false, false));
    EXPECT_TRUE(bridge->tun_builder_add_address("10.8.0.3", 32, "10.8.0.1", false, false));
    EXPECT_TRUE(bridge->tun_builder_add_address("fd00::2", 64, "", true, false));
    EXPECT_TRUE(bridge->tun_builder_reroute_gw(true, true, 0));
    // A /25 prefix reaches the delegate as mask 255.255.255.128.
    EXPECT_TRUE(bridge->tun_builder_add_route("192.0.2.0", 25, -1, false));
    // Text that is not a URL is refused before it reaches the delegate, so only the second call
    // appears as pac.
    EXPECT_FALSE(bridge->tun_builder_set_proxy_auto_config_url("not a url"));
    EXPECT_TRUE(bridge->tun_builder_set_proxy_auto_config_url("http://wpad/wpad.dat"));
    // WINS servers are refused, IPv6 blocking is accepted only when turned on, and establish gives
    // -1. None of these calls reaches the delegate.
    EXPECT_FALSE(bridge->tun_builder_add_wins_server("1.2.3.4"));
    EXPECT_TRUE(bridge->tun_builder_set_block_ipv6(true));
    EXPECT_FALSE(bridge->tun_builder_set_block_ipv6(false));
    EXPECT_EQ(bridge->tun_builder_establish(), -1);
    EXPECT_TRUE(bridge->tun_builder_persist());
    bridge->tun_builder_teardown(true);
    std::vector<std::string> expected = {"reset",
                                         "addr4 10.8.0.2 255.255.255.0 []",
                                         "addr4 10.8.0.3 255.255.255.255 [10.8.0.1]",
                                         "addr6 fd00::2 64 []",
                                         "route4 0.0.0.0 0.0.0.0",
                                         "route6 ::/0",
                                         "route4 192.0.2.0 255.255.255.128",
                                         "pac http://wpad/wpad.dat",
                                         "reset"};
    EXPECT_EQ(delegate->calls, expected);

    delegate->calls.clear();
    delegate->acceptV4Routes = false;
    // With IPv4 routes refused, rerouting fails right after the IPv4 attempt and never tries the
    // IPv6 default route.
    EXPECT_FALSE(bridge->tun_builder_reroute_gw(true, true, 0));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"route4 0.0.0.0 0.0.0.0"});
    // Asking to reroute neither family succeeds.
    EXPECT_TRUE(bridge->tun_builder_reroute_gw(false, false, 0));
}

TEST(EngineBridge, OperationsBeforeInitialisationDoNotReachTheEngine) {
    auto delegate = std::make_shared<RecordingDelegate>();
    hxtest::FakeEngineFactory engines;
    auto bridge = HXProxyClient::create(delegate, engines.factory());
    // Before initialize, the engine-facing calls answer false or an empty address and leave the
    // engine untouched, even though the engine object already exists.
    EXPECT_FALSE(bridge->pause());
    EXPECT_FALSE(bridge->resume("1.2.3.4"));
    EXPECT_FALSE(bridge->startCn2("{}"));
    EXPECT_EQ(bridge->getVpnGw4Address().vgw4, "");
    bridge->deInitial();
    EXPECT_TRUE(engines.engine(0)->calls().empty());

    // The second initialize does not reach the engine again: only one initial appears in its
    // calls.
    bridge->initialize();
    bridge->initialize();
    EXPECT_TRUE(bridge->pause());
    // The IPv4 gateway comes from the engine's connect info, which the fake fills with 10.8.0.1.
    EXPECT_EQ(bridge->getVpnGw4Address().vgw4, "10.8.0.1");
    // The log callback handed to the engine at initial forwards each line to the delegate's log
    // call.
    engines.engine(0)->log("a log line");
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"log a log line"});
    bridge->deInitial();
    EXPECT_EQ(engines.engine(0)->calls(),
              (std::vector<std::string>{"initial", "pause", "getConnectInfo", "deInitial"}));
}

TEST(EngineBridge, TheCn2StartAnswersWhatTheEnginesDivertStartDid) {
    auto delegate = std::make_shared<RecordingDelegate>();
    hxtest::FakeEngineFactory engines;
    auto bridge = HXProxyClient::create(delegate, engines.factory());
    bridge->initialize();
    auto engine = engines.engine(0);
    // startCn2 passes its document unchanged to the engine's startDivert and answers whatever that
    // returned, so it is false while the fake refuses.
    engine->refuseDivert(true);
    EXPECT_FALSE(bridge->startCn2(R"({"divert":{}})"));
    engine->refuseDivert(false);
    EXPECT_TRUE(bridge->startCn2(R"({"divert":{}})"));
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"initial", R"(startDivert:{"divert":{}})",
                                                         R"(startDivert:{"divert":{}})"}));
}

TEST(EngineBridge, StatusTable) {
    // Names are matched exactly. FORCE OFFLINE with a space also gives 9, while unknown names,
    // lowercase names and the empty string all fall to 22, the same number as PSEUDO_ACCELERATION.
    const std::pair<const char*, int64_t> cases[] = {
        {"IDLE", 0},
        {"CONNECTING", 1},
        {"AUTHING", 2},
        {"CONFIG_VPN", 3},
        {"CONNECTED", 4},
        {"PAUSE", 5},
        {"RESUME", 6},
        {"LOGOUT", 7},
        {"NETWOR_CORRUPT", 8},
        {"FORCE_OFFLINE", 9},
        {"FORCE OFFLINE", 9},
        {"STOPPED", 10},
        {"CONNECT_FAILED", 11},
        {"AUTH_FAILED", 12},
        {"CONFIG_VPN_FAILED", 13},
        {"CONNECTING_TIMEOUT", 14},
        {"AUTHING_TIMEOUT", 15},
        {"CONFIG_VPN_TIMEOUT", 16},
        {"CONNECTED_TIMEOUT", 17},
        {"LOGOUT_TIMEOUT", 18},
        {"UNRECONGNISE_STATE", 19},
        {"DISCONNECTED", 20},
        {"HXPROXY_FAILED", 21},
        {"PSEUDO_ACCELERATION", 22},
        {"connected", 22},
        {"", 22},
    };
    for (const auto& [name, n] : cases) EXPECT_EQ(HXVPNAdapter::statusOf(name), n) << name;
}
