// The service object in process with an engine stand-in: the quit rules and
// the engine stopped before exit when the last caller leaves mid-run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakeEngine.h"
#include "helper/helperInfoPlist.h"
#include "helper/helperLog.h"
#include "helper/messageChannel.h"
#include "helper/processRemoteCallProtocol.h"
#include "helper/proxyConfigHelper.h"
#include "platform/xpc/xpcClient.h"
#include "platform/xpc/xpcListener.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hx-service-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        helper::setHelperLogSink([](const std::string&) {});
        hxplatform::xpc::setLogSink([](const std::string&) {});
        m_settings.socketPath = m_dir + "/helper.sock";
        m_settings.container = m_dir + "/container";
        m_settings.clientGid = ::getegid();
        m_settings.launchCheck = 5s;
        // A 50 ms slice means the helper looks at its callers twenty times a second, so it quits
        // soon after the last one leaves.
        m_settings.runLoopSlice = 50ms;
        m_settings.engineStopWait = 5s;
    }
    void TearDown() override {
        helper::setHelperLogSink(nullptr);
        hxplatform::xpc::setLogSink(nullptr);
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    helper::HelperSettings m_settings;
    hxtest::FakeEngineFactory m_engines;
};

}  // namespace

TEST_F(Service, LastCallerGoneMidRunStopsTheEngineBeforeExit) {
    helper::ProxyConfigHelper service(m_settings, m_engines.factory());
    std::string error;
    ASSERT_TRUE(service.open(-1, error)) << error;
    // runResume blocks for the whole run, so it goes on its own thread; the future becomes ready
    // when it returns, which is how the test sees the helper quit.
    auto done = std::async(std::launch::async, [&] { service.runResume(); });

    hxplatform::xpc::Client app;
    // The connect is retried until it succeeds or waitFor gives up, and the outcome is checked on
    // the next line.
    hxtest::waitFor([&] { return app.connect(m_settings.socketPath, error); });
    ASSERT_TRUE(app.isOpen()) << error;
    auto reply =
        app.call("startConfig:cn2:reply:", json::array({json{{"client", {{"mode", 8}}}}, nullptr}), error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(*reply, "start");
    // The engine appears only after the reply, so the test waits for the factory's first engine
    // and then for it to report running.
    ASSERT_TRUE(hxtest::waitFor([&] { return m_engines.engine(0) != nullptr; }));
    ASSERT_TRUE(m_engines.engine(0)->waitRunning());
    // With nothing queued under the ping-result key, getMessage answers with an empty object
    // rather than failing.
    auto none = app.call("getMessage:reply:", json::array({helper::kAccPingResultNotification}), error);
    ASSERT_TRUE(none) << error;
    EXPECT_EQ(*none, json::object());

    // Closing the only caller while the engine runs is the case under test: runResume must return
    // within 10 s, the engine must be stopped exactly once, and the socket file must be removed.
    app.close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(service.shouldQuit());
    EXPECT_TRUE(service.engineStopped());
    auto calls = m_engines.engine(0)->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
    EXPECT_FALSE(std::filesystem::exists(m_settings.socketPath));
}

// The application closes its connection and opens a new one after each
// check; the helper looks at its callers only once a slice.
TEST_F(Service, ACallerBackWithinTheSliceKeepsTheHelperAndItsRun) {
    // A 1.5 s slice leaves time to close one caller and connect another before the helper next
    // looks at its callers.
    m_settings.runLoopSlice = 1500ms;
    helper::ProxyConfigHelper service(m_settings, m_engines.factory());
    std::string error;
    ASSERT_TRUE(service.open(-1, error)) << error;
    auto done = std::async(std::launch::async, [&] { service.runResume(); });

    hxplatform::xpc::Client first;
    ASSERT_TRUE(hxtest::waitFor([&] { return first.connect(m_settings.socketPath, error); })) << error;
    EXPECT_EQ(first.call("getVersion:", json::array(), error), json("1.0.0.2222 r2")) << error;
    first.close();
    // shouldQuit turns true within a second of the first caller leaving, which is well inside the
    // 1.5 s slice, so the quit is still pending when the next caller arrives.
    ASSERT_TRUE(hxtest::waitFor([&] { return service.shouldQuit(); }, 1s)) << "the last caller went";

    hxplatform::xpc::Client app;
    // There is no retry here: the listener must still accept while the quit is pending.
    ASSERT_TRUE(app.connect(m_settings.socketPath, error)) << error;
    auto reply =
        app.call("startConfig:cn2:reply:", json::array({json{{"client", {{"mode", 8}}}}, nullptr}), error);
    ASSERT_TRUE(reply) << error;
    ASSERT_TRUE(hxtest::waitFor([&] { return m_engines.engine(0) != nullptr; }));
    ASSERT_TRUE(m_engines.engine(0)->waitRunning());

    // Past the slice in which the first caller left.
    EXPECT_EQ(done.wait_for(2500ms), std::future_status::timeout) << "the helper quit under a caller";
    // runResume is still running after 2.5 s and shouldQuit has gone back to false, which shows
    // that the returning caller cancelled the quit the first one set.
    EXPECT_FALSE(service.shouldQuit());
    auto calls = m_engines.engine(0)->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 0) << "the run goes on";
    ASSERT_TRUE(app.call("getVersion:", json::array(), error)) << error;

    app.close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(service.engineStopped());
}

TEST_F(Service, NobodyWithinTheLaunchCheckQuits) {
    // No caller ever connects; with a 200 ms launch check runResume returns on its own, no sooner
    // than that, and since there was no call no engine was made.
    m_settings.launchCheck = 200ms;
    helper::ProxyConfigHelper service(m_settings, m_engines.factory());
    std::string error;
    ASSERT_TRUE(service.open(-1, error)) << error;
    auto started = std::chrono::steady_clock::now();
    service.runResume();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(m_engines.count(), 0u) << "no state object, no engine without a call";
}

// The version answer carries the revision of the helper's messages beside the version text, so that
// an application tells this helper from one of the build before, which answered the same version.
TEST(VersionAnswer, TheVersionTextWithTheMessageRevisionBesideIt) {
    // The helper's embedded Info.plist text parses as JSON, and its version string is the one the
    // answers below expect.
    const json own = json::parse(helper::kInfoPlistText);
    EXPECT_EQ(own.value("CFBundleShortVersionString", ""), "1.0.0.2222");
    // Each case pairs an info object with the expected answer: a revision given as the text "2"
    // adds nothing to the version, a revision without a version string gives no answer, and a
    // value that is not an object gives none either.
    const struct {
        json info;
        std::optional<std::string> answer;
    } cases[] = {
        {own, "1.0.0.2222 r2"},
        {{{"CFBundleShortVersionString", "1.0.0.2222"}}, "1.0.0.2222"},  // the build before
        {{{"CFBundleShortVersionString", "1.0.0.2222"}, {helper::kMessageRevisionKey, "2"}}, "1.0.0.2222"},
        {{{"CFBundleName", "x"}, {helper::kMessageRevisionKey, 2}}, std::nullopt},  // answered "unknown"
        {json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(helper::versionAnswer(c.info), c.answer) << c.info.dump();
}

TEST(HelperSettings, ParsesOptionsAndRefusesBadOnes) {
    helper::HelperSettings s;
    std::string error;
    // Zero is accepted here for the stop wait and the client group, while the bad list below
    // refuses zero for the slice and the command timeout.
    EXPECT_TRUE(helper::parseHelperSettings({"--socket=/tmp/x.sock", "--launch-check-ms=100", "--slice-ms=20",
                                             "--stop-wait-ms=0", "--client-group=0", "--domestic-dns=10.0.0.53",
                                             "--overseas-dns=10.0.0.54", "--command-timeout-ms=1500"},
                                            s, error))
        << error;
    EXPECT_EQ(s.socketPath, "/tmp/x.sock");
    EXPECT_EQ(s.domesticDns, "10.0.0.53");
    EXPECT_EQ(s.overseasDns, "10.0.0.54");
    EXPECT_EQ(s.launchCheck, 100ms);
    EXPECT_EQ(s.runLoopSlice, 20ms);
    EXPECT_EQ(s.clientGid, 0u);
    EXPECT_EQ(s.commandTimeout, 1500ms);
    // Each bad option is parsed alone into fresh settings: a zero slice, a negative or non-numeric
    // launch check, an empty socket path, an unknown option, a positional word, an unknown group
    // name, and DNS values that are empty, a host name, an IPv6 literal or an out-of-range IPv4
    // octet.
    for (const char* bad : {"--slice-ms=0", "--launch-check-ms=-1", "--launch-check-ms=abc",
                            "--socket=", "--nope=1", "positional", "--client-group=no-such-group-here",
                            "--domestic-dns=", "--domestic-dns=dns.example", "--overseas-dns=::1",
                            "--overseas-dns=10.0.0.256", "--command-timeout-ms=0", "--command-timeout-ms=ten"}) {
        helper::HelperSettings t;
        EXPECT_FALSE(helper::parseHelperSettings({bad}, t, error)) << bad;
    }
    // Settings built with no options show the values that apply when an option is left out.
    helper::HelperSettings defaults;
    EXPECT_EQ(defaults.launchCheck, 15s);
    EXPECT_EQ(defaults.runLoopSlice, 2s);
    EXPECT_EQ(defaults.engineStopWait, 15s);
    EXPECT_EQ(defaults.commandTimeout, 10s);
    EXPECT_EQ(defaults.domesticDns, hxproxy::kDomesticPublicDns) << "today's resolvers unless named";
    EXPECT_EQ(defaults.overseasDns, hxproxy::kOverseasPublicDns);
}
