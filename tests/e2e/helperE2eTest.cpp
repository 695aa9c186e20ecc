// The helper program end to end: started inside a network namespace with the
// settings store pointed at test files, called over its socket like the
// application does, and watched through the message channel.
//
// Without a relay in the peer namespace a run stays at "CONNECTING" until it
// is stopped, or ends on its own ("IDLE") when its event loop runs out of
// work; the status sequence checked is the one of whichever happened. Its
// probe drops the node's refused port meanwhile, so the session tries TLS on
// 443 at every tick and reports each refused try. With hx-relay there, the
// run signs in and reaches "CONNECTED" with the tun up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "helper/messageChannel.h"
#include "platform/xpc/xpcClient.h"
#include "tests/support/e2e/helperProcess.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/twoNamespaces.h"
#include "tests/support/wait.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

class HelperE2e : public hxtest::TwoNamespaceTest {
protected:
    void SetUp() override {
        hxtest::NetnsTest::SetUp();
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/hx-helper-e2e-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        ::chmod(m_dir.c_str(), 0755);
        m_socket = m_dir + "/run/helper.sock";
        m_channel = m_dir + "/container/" + helper::kChannelDirectory;
        std::filesystem::create_directories(m_channel);
    }
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
        TwoNamespaceTest::TearDown();
    }

    // A namespace with an address, a default route and a resolver of its own
    // (the peer, which serves no DNS, so lookups fail at once).
    const hxtest::NetNamespace& makeNetwork() {
        auto& inner = TwoNamespaceTest::makeNetwork(/*withoutIpv6=*/false);
        std::ofstream(resolv) << "nameserver " << pair.addrB << "\n";
        return inner;
    }

    void startHelper(const hxtest::NetNamespace& ns, const std::string& launchCheckMs) {
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         ns.name(),
                                         HX_HELPER_PATH,
                                         "--socket=" + m_socket,
                                         "--container=" + m_dir + "/container",
                                         "--state-dir=" + m_dir + "/state",
                                         "--resolv-conf=" + resolv,
                                         "--launch-check-ms=" + launchCheckMs,
                                         "--slice-ms=100",
                                         "--stop-wait-ms=5000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string log = m_dir + "/helper.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(::posix_spawnp(&m_pid, "ip", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // A loaded machine takes seconds to load the sanitized program.
        ASSERT_TRUE(hxtest::waitFor([&] { return std::filesystem::exists(m_socket); }, 60s)) << helperLog();
    }

    // Exit status of the helper once it ended, or -1 when still running after `limit`.
    int waitExit(std::chrono::milliseconds limit) {
        int status = 0;
        if (!hxtest::waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit, 20ms))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string helperLog() {
        std::ifstream in(m_dir + "/helper.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Every status payload the helper posted, in order, from its log.
    std::vector<json> postedStatuses() {
        std::vector<json> out;
        std::istringstream in(helperLog());
        std::string line;
        const std::string marker =
            std::string("rqk-helper: post ") + helper::kAccStatusChangeMessageNotification + " ";
        while (std::getline(in, line)) {
            auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(json::parse(line.substr(at + marker.size())));
        }
        return out;
    }

    std::optional<json> call(hxplatform::xpc::Client& c, const std::string& method, json args) {
        std::string error;
        auto v = c.call(method, std::move(args), error);
        EXPECT_TRUE(v) << method << ": " << error;
        return v;
    }

    std::string m_dir, m_socket, m_channel;
    pid_t m_pid = -1;
};

const json kIdle = {{"status", 2}, {"eventName", "IDLE"}};

// "status" or "status/eventName": what a posted status says, its message aside.
std::string summary(const json& s) {
    std::string out = s.value("status", json(-1)).dump();
    if (s.contains("eventName")) out += "/" + s["eventName"].get<std::string>();
    return out;
}

std::vector<std::string> summaries(const std::vector<json>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(summary(s));
    return out;
}
const json kConnecting = {{"status", 3}, {"eventName", "CONNECTING"}};

// A refused try of TLS on 443: reported while connecting, as often as the
// run lasts.
bool isTlsFailure(const json& s) {
    return s.value("eventName", "") == "REPORT_USE_TLS_FAILED";
}

std::vector<json> withoutTlsFailures(std::vector<json> list) {
    std::erase_if(list, isTlsFailure);
    return list;
}

}  // namespace

TEST_F(HelperE2e, StartAndStopReportTheStatusSequenceOnTheChannel) {
    const auto& ns = makeNetwork();
    helper::MessageChannelWatcher watcher(m_channel);
    ASSERT_TRUE(watcher.isOpen());
    startHelper(ns, "5000");

    hxplatform::xpc::Client app;
    std::string error;
    ASSERT_TRUE(app.connect(m_socket, error)) << error;
    EXPECT_EQ(call(app, "getVersion:", json::array()), json("1.0.0.2222 r2"));
    EXPECT_EQ(call(app, "getMessage:reply:", json::array({helper::kAccStatusChangeMessageNotification})),
              json::object())
        << "nothing stored yet: an empty answer";
    EXPECT_EQ(call(app, "getRouterIpddress:", json::array()), json("10.234.1.2"));

    json acc = readJson(HX_E2E_FIXTURES "/accConfig.json");
    json cn2 = readJson(HX_E2E_FIXTURES "/cn2Config.json");
    EXPECT_EQ(call(app, "startConfig:cn2:reply:", json::array({acc, cn2})), json("start"));

    // Follow the doorbell until the engine's run is seen: connecting, and
    // here, without a relay node to reach, ended again.
    std::vector<json> seen;
    auto follow = [&](std::vector<json> until, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto reached = [&] {
            const auto statuses = withoutTlsFailures(seen);
            // A TLS failure may have taken the doorbell's place before "CONNECTING" was read.
            const bool connecting = statuses.size() < seen.size();
            return (!statuses.empty() && std::count(until.begin(), until.end(), statuses.back()) > 0) ||
                   (connecting && std::count(until.begin(), until.end(), kConnecting) > 0);
        };
        while (std::chrono::steady_clock::now() < deadline && !reached()) {
            auto id = watcher.wait(100ms);
            if (!id || *id != helper::kAccStatusChangeMessageNotification) continue;
            auto v = call(app, "getMessage:reply:", json::array({*id}));
            if (v && !v->empty() && (seen.empty() || seen.back() != *v)) seen.push_back(*v);
        }
    };
    follow({kConnecting, kIdle}, 20s);
    follow({kIdle}, 3s);
    ASSERT_FALSE(seen.empty());
    // Only TLS failures seen: the run is still connecting.
    const auto statusesSeen = withoutTlsFailures(seen);
    const bool endedBeforeStop = !statusesSeen.empty() && statusesSeen.back() == kIdle;

    // The document shown to the application names the start but hides the secrets.
    auto params = call(app, "getMessage:reply:", json::array({helper::kAccConfigParamsNotification}));
    ASSERT_TRUE(params && params->contains("message"));
    std::string shown = (*params)["message"];
    EXPECT_EQ(shown.rfind("下发参数:", 0), 0u);
    EXPECT_EQ(shown.find("tok-e2e-secret"), std::string::npos);
    EXPECT_EQ(shown.find("s3cret-pass"), std::string::npos);
    EXPECT_NE(shown.find("\"localaddress\": \"10.234.1.1\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"localdnsserver\": \"10.234.1.2\""), std::string::npos) << shown;
    auto log = call(app, "getMessage:reply:", json::array({helper::kAccLogMessageNotification}));
    ASSERT_TRUE(log && log->contains("message")) << "engine log lines reach the channel";

    EXPECT_EQ(call(app, "disconnect:", json::array()), json("disconnect"));
    std::vector<std::string> expected;
    if (endedBeforeStop) {
        // The run had ended: the stop only shows "stopped by the user".
        EXPECT_EQ(call(app, "getMessage:reply:", json::array({helper::kAccStatusChangeMessageNotification})),
                  (json{{"status", 4}}));
        expected = {"3", "3/CONNECTING", "2/IDLE", "4"};
    } else {
        // A run still going: "stopped by the user", the engine's stop report
        // (an event name outside the status table leaves the status alone),
        // then the engine's end.
        follow({kIdle}, 20s);
        expected = {"3", "3/CONNECTING", "4", "4/ACC_STOP_INFO", "2/IDLE"};
    }

    // Every posted status, in order: the start, the engine's run, the user's
    // stop; TLS failures only while connecting, each a refused connect.
    auto posted = postedStatuses();
    EXPECT_EQ(summaries(withoutTlsFailures(posted)), expected) << helperLog();
    bool connecting = false;
    for (const auto& s : posted) {
        if (s == kConnecting) connecting = true;
        if (s.value("status", 0) != 3) connecting = false;
        if (!isTlsFailure(s)) continue;
        EXPECT_TRUE(connecting) << s.dump();
        EXPECT_EQ(json::parse(s.value("message", "{}")).value("KRErrorCode", 0), 302016) << s.dump();
    }
    for (const auto& s : posted) {
        if (s.value("eventName", "") == "ACC_STOP_INFO") {
            EXPECT_TRUE(json::parse(s.value("message", "")).is_object());
        }
    }
    // What the doorbell showed is that sequence, less what was overwritten in between.
    size_t at = 0;
    for (const auto& s : summaries(withoutTlsFailures(seen))) {
        while (at < expected.size() && expected[at] != s) ++at;
        EXPECT_LT(at, expected.size()) << s;
    }
    std::cout << "[ helper ] statuses posted:";
    for (const auto& s : postedStatuses()) std::cout << " " << s.dump();
    std::cout << "\n[ helper ] statuses seen through the doorbell:";
    for (const auto& s : seen) std::cout << " " << s.dump();
    std::cout << std::endl;

    EXPECT_FALSE(helperLog().find("tok-e2e-secret") != std::string::npos) << "no secret in the helper's log";

    // The last connection gone: the helper ends at the end of that slice.
    app.close();
    EXPECT_EQ(waitExit(5s), 0) << helperLog();
    EXPECT_FALSE(std::filesystem::exists(m_socket));
}

TEST_F(HelperE2e, ExitsWhenNobodyConnectsAndRefusesCallersFailingThePeerCheck) {
    const auto& ns = makeNetwork();
    startHelper(ns, "1500");
    auto started = std::chrono::steady_clock::now();

    // A caller that is neither root nor of the application's group.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        hxplatform::xpc::Client c;
        std::string e;
        if (!c.connect(m_socket, e)) _exit(4);
        auto v = c.call("getVersion:", json::array(), e);
        _exit(!v && e == "not authorized" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << helperLog();

    // The refused caller was never a connection: the launch check still ends the helper.
    EXPECT_EQ(waitExit(6s), 0) << helperLog();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_NE(helperLog().find("connectionCheckOnLaunch shouldQuit"), std::string::npos);
    EXPECT_NE(helperLog().find("refused caller"), std::string::npos);
    EXPECT_EQ(helperLog().find("shouldAcceptNewConnection"), std::string::npos);
}

TEST_F(HelperE2e, TwoClientsOneLeavesTheHelperGoesOn) {
    const auto& ns = makeNetwork();
    startHelper(ns, "1000");
    hxplatform::xpc::Client a, b;
    std::string error;
    ASSERT_TRUE(a.connect(m_socket, error)) << error;
    ASSERT_TRUE(b.connect(m_socket, error)) << error;
    ASSERT_TRUE(call(a, "getVersion:", json::array()));
    ASSERT_TRUE(call(b, "getVersion:", json::array()));
    a.close();
    EXPECT_EQ(waitExit(1500ms), -1) << "one connection is still open, past the launch check";
    EXPECT_EQ(call(b, "getVpnGw4Address:", json::array()), json(""));
    b.close();
    EXPECT_EQ(waitExit(5s), 0) << helperLog();
}

TEST_F(HelperE2e, TheServiceManagersStopEndsTheHelperCleanly) {
    const auto& ns = makeNetwork();
    startHelper(ns, "5000");
    hxplatform::xpc::Client app;
    std::string error;
    ASSERT_TRUE(app.connect(m_socket, error)) << error;
    ASSERT_TRUE(call(app, "getVersion:", json::array()));
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(waitExit(5s), 0) << helperLog();
    EXPECT_TRUE(app.waitClosed(2s));
    EXPECT_FALSE(std::filesystem::exists(m_socket));
}

TEST_F(HelperE2e, CallerGoneMidRunStopsTheEngineBeforeTheHelperExits) {
    const auto& ns = makeNetwork();
    helper::MessageChannelWatcher watcher(m_channel);
    startHelper(ns, "5000");
    hxplatform::xpc::Client app;
    std::string error;
    ASSERT_TRUE(app.connect(m_socket, error)) << error;
    json acc = readJson(HX_E2E_FIXTURES "/accConfig.json");
    json cn2 = readJson(HX_E2E_FIXTURES "/cn2Config.json");
    EXPECT_EQ(call(app, "startConfig:cn2:reply:", json::array({acc, cn2})), json("start"));
    for (int i = 0; i < 100 && summaries(postedStatuses()).size() < 2; ++i) watcher.wait(100ms);
    std::this_thread::sleep_for(300ms);
    const auto statuses = summaries(withoutTlsFailures(postedStatuses()));
    ASSERT_TRUE(!statuses.empty() && statuses.back() == "3/CONNECTING")
        << "the run must still be connecting when the caller goes; statuses posted: "
        << ::testing::PrintToString(statuses);

    app.close();
    EXPECT_EQ(waitExit(10s), 0) << helperLog();
    std::string log = helperLog();
    auto stopping = log.find("stopping the engine");
    auto idle = log.find(R"(post kAccStatusChangeMessageNotification {"eventName":"IDLE","status":2})");
    auto exit = log.find("rqk-helper: exit");
    ASSERT_NE(stopping, std::string::npos) << log;
    ASSERT_NE(idle, std::string::npos) << log;
    EXPECT_LT(stopping, idle);
    EXPECT_LT(idle, exit);
    EXPECT_EQ(log.find("did not stop in time"), std::string::npos);
}

TEST_F(HelperE2e, WithARelayTheRunConnectsAndTheStopRestoresTheNamespace) {
    const auto& ns = makeNetwork();
    const std::string routesBefore = ns.exec({"ip", "-4", "route", "show"});
    const std::string linksBefore = ns.exec({"ip", "-o", "link", "show"});
    // The fixture's node is the peer's address, port 9443; the login user is
    // user & client type & game & serial of the fixture.
    hxtest::RelayProcess relay(HX_RELAY_PATH, peer->name(),
                               {"--tcp", pair.addrB + ":9443", "--user", "alice&3&7&SN-0001:s3cret-pass"});
    helper::MessageChannelWatcher watcher(m_channel);
    ASSERT_TRUE(watcher.isOpen());
    startHelper(ns, "5000");

    hxplatform::xpc::Client app;
    std::string error;
    ASSERT_TRUE(app.connect(m_socket, error)) << error;
    json acc = readJson(HX_E2E_FIXTURES "/accConfig.json");
    json cn2 = readJson(HX_E2E_FIXTURES "/cn2Config.json");
    EXPECT_EQ(call(app, "startConfig:cn2:reply:", json::array({acc, cn2})), json("start"));

    auto eventOf = [](const json& s) { return s.value("eventName", std::string()); };
    auto postedEvents = [&] {
        std::vector<std::string> out;
        for (const auto& s : postedStatuses()) out.push_back(eventOf(s));
        return out;
    };
    auto posted = [&](const std::string& name) {
        auto events = postedEvents();
        return std::find(events.begin(), events.end(), name) != events.end();
    };
    ASSERT_TRUE(hxtest::waitFor([&] { return posted("CONNECTED") || posted("IDLE"); }, 30s)) << helperLog();
    ASSERT_TRUE(posted("CONNECTED")) << helperLog() << relay.output();
    const auto events = postedEvents();
    const auto connecting = std::find(events.begin(), events.end(), "CONNECTING");
    const auto connected = std::find(events.begin(), events.end(), "CONNECTED");
    EXPECT_LT(connecting - events.begin(), connected - events.begin());
    EXPECT_TRUE(relay.log().waitFor("auth", {{"result", "success"}, {"user", "alice&3&7&SN-0001"}}));
    EXPECT_NE(ns.exec({"ip", "-o", "link", "show"}).find("utun"), std::string::npos) << "the tun is up";

    EXPECT_EQ(call(app, "disconnect:", json::array()), json("disconnect"));
    ASSERT_TRUE(
        hxtest::waitFor([&] { return postedEvents().back() == "IDLE"; }, hxtest::HelperProcess::kStopLimit))
        << helperLog();
    EXPECT_EQ(ns.exec({"ip", "-4", "route", "show"}), routesBefore);
    EXPECT_EQ(ns.exec({"ip", "-o", "link", "show"}), linksBefore);
    EXPECT_EQ(helperLog().find("s3cret-pass"), std::string::npos);

    app.close();
    EXPECT_EQ(waitExit(5s), 0) << helperLog();
    EXPECT_EQ(relay.stop(), 0) << relay.output();
}
