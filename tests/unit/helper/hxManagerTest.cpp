// The helper's state object against an engine stand-in: status changes and
// what reaches the message channel, the merged start document, stop and
// de-initialisation, and the network-change note.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakeEngine.h"
#include "helper/helperLog.h"
#include "helper/hxManager.h"
#include "helper/hxVpnAdapter.h"
#include "tests/support/wait.h"

using helper::HXManager;
using nlohmann::json;

namespace {

// Both documents set "shared", so the merge order shows: cn2's value wins. kCn2's "local" is
// overwritten by the generated local entry. The token value lets tests search for any place it
// leaks.
const json kAcc = {{"client", {{"mode", 8}, {"login_token", "tok-secret"}}},
                   {"gameinfo", {{"game_id", 7}}},
                   {"shared", "from acc"}};
const json kCn2 = {{"divert", {{"confVersion", "v3"}}}, {"shared", "from cn2"}, {"local", "replaced"}};

// Each test gets a fresh manager over a temporary container, and every helper log line is
// collected. Posted statuses are read back from those lines, since the channel itself keeps only
// the latest.
class StateObject : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so tmpl then holds the path of the created directory.
        char tmpl[] = "/tmp/hx-state-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_container = tmpl;
        helper::setHelperLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.push_back(line);
        });
        make();
    }
    void TearDown() override {
        // The manager is destroyed first, so anything it logs while shutting down still reaches
        // this fixture's sink. The sink is cleared next, and the directory is removed last.
        m_manager.reset();
        helper::setHelperLogSink(nullptr);
        std::filesystem::remove_all(m_container);
    }
    // engineStopWait bounds how long a new start waits for the previous run to end. Tests of a run
    // that will not end shorten it to 300 ms.
    void make(std::chrono::milliseconds engineStopWait = std::chrono::seconds(5)) {
        helper::HXManagerSettings s;
        s.container = m_container;
        s.engineFactory = m_engines.factory();
        // localIp reads m_ip under the log mutex because tests change the address while the
        // manager may ask for it from another thread.
        s.localIp = [this] {
            std::lock_guard<std::mutex> lock(m_logMutex);
            return m_ip;
        };
        s.systemDns = [this] { return m_dns; };
        // A 50 ms delay keeps the delayed network-change note within reach of a test's wait.
        s.logPostDelay = std::chrono::milliseconds(50);
        s.engineStopWait = engineStopWait;
        m_manager = std::make_unique<HXManager>(std::move(s));
    }
    json status() {
        return m_manager->getMessageObj(helper::kAccStatusChangeMessageNotification).value_or(nullptr);
    }
    // The status payloads posted so far, in order (the channel keeps only the latest).
    std::vector<json> posted() {
        std::lock_guard<std::mutex> lock(m_logMutex);
        std::vector<json> out;
        // Post lines begin with this prefix followed by the identifier and a space. The rest of
        // the line is the JSON payload.
        const std::string prefix =
            std::string("rqk-helper: post ") + helper::kAccStatusChangeMessageNotification + " ";
        for (const auto& l : m_log)
            if (l.rfind(prefix, 0) == 0) out.push_back(json::parse(l.substr(prefix.size())));
        return out;
    }
    bool logged(const std::string& needle) {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const auto& l : m_log)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // The engine of the n-th run, once it runs.
    std::shared_ptr<hxtest::FakeEngine> startedEngine(size_t run = 0) {
        // Each run makes one engine, so a count above run means that run's engine exists. The
        // flush then makes its queued posts visible to status() and posted().
        hxtest::waitFor([&] { return m_engines.count() > run; });
        auto e = m_engines.engine(run);
        if (e) e->waitRunning();
        m_manager->flush();
        return e;
    }

    // The first run, started and reported connected by its engine.
    std::shared_ptr<hxtest::FakeEngine> connectedEngine() {
        m_manager->connectWithConfig(kAcc, kCn2);
        auto engine = startedEngine();
        if (!engine) return nullptr;
        engine->raise("CONNECTED");
        m_manager->flush();
        return engine;
    }

    std::string m_container;
    hxtest::FakeEngineFactory m_engines;
    std::unique_ptr<HXManager> m_manager;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
    std::string m_ip = "192.168.1.5";
    std::vector<std::string> m_dns = {"10.0.0.53", "10.0.0.54"};
};

}  // namespace

TEST_F(StateObject, StartThenUserStopGiveTheStatusSequence) {
    // The start first posts status 3 with no event name, then status 3 with CONNECTING when the
    // engine reports it.
    m_manager->connectWithConfig(kAcc, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(status(), (json{{"status", 3}, {"eventName", "CONNECTING"}}));
    EXPECT_EQ(m_manager->accStatus(), 3);

    // The stop posts status 4 on its own, and the engine's IDLE then posts status 2 with its name.
    m_manager->disconnect();
    hxtest::waitFor([&] { return m_manager->eventName() == "IDLE"; });
    m_manager->flush();
    EXPECT_EQ(posted(), (std::vector<json>{{{"status", 3}},
                                           {{"status", 3}, {"eventName", "CONNECTING"}},
                                           {{"status", 4}},
                                           {{"status", 2}, {"eventName", "IDLE"}}}));
    EXPECT_EQ(status(), (json{{"status", 2}, {"eventName", "IDLE"}}));
    // "IDLE" de-initialised the engine and forgot the bridge.
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"initial", "start", "stop", "deInitial"}));
    EXPECT_FALSE(m_manager->adapter().hasProxyClient());

    // The next start is served by a new bridge with a new engine client.
    m_manager->connectWithConfig(kAcc, kCn2);
    auto second = startedEngine(1);
    ASSERT_TRUE(second);
    EXPECT_NE(second, engine);
    // Still four calls: the first engine receives nothing from the second run.
    EXPECT_EQ(engine->calls().size(), 4u) << "the old engine is not initialised again";
    m_manager->disconnect();
}

// A stop that comes while the start is still on its way to the engine (the
// engine not even initialised) ends that run instead of being lost: the run
// does not go on to stay up after the user stopped it.
TEST_F(StateObject, AStopBeforeTheStartReachesTheEngineEndsThatRun) {
    // The first engine parks in its hook before initial, so the stop below arrives while the start
    // has not yet reached the engine.
    m_engines.holdBeforeInitial();
    m_manager->connectWithConfig(kAcc, kCn2);
    ASSERT_TRUE(m_engines.waitHeld());
    m_manager->disconnect();
    m_engines.releaseInitial();
    // The 8-second wait is shorter than the fake's 10-second start wait. A lost stop would leave
    // start blocked and fail here, instead of the run ending by timeout.
    ASSERT_TRUE(hxtest::waitFor([&] { return m_manager->eventName() == "IDLE"; }, std::chrono::seconds(8)))
        << m_manager->eventName();
    m_manager->flush();
    auto engine = m_engines.engine(0);
    ASSERT_TRUE(engine);
    auto calls = engine->calls();
    auto start = std::find(calls.begin(), calls.end(), "start");
    ASSERT_NE(start, calls.end());
    // The fake forgets stops made before its start, so a stop recorded after start proves the
    // manager re-sent it to the running engine.
    EXPECT_NE(std::find(start, calls.end(), "stop"), calls.end()) << "the run is stopped once it runs";
    EXPECT_EQ(m_manager->accStatus(), 2);
    EXPECT_FALSE(m_manager->adapter().isEngineRunning());

    // The next start is neither kept waiting nor refused.
    m_manager->connectWithConfig(kAcc, kCn2);
    auto second = startedEngine(1);
    ASSERT_TRUE(second);
    EXPECT_FALSE(logged("start refused"));
    m_manager->disconnect();
}

// The engine takes one start at a time: a start while connected ends the
// running run first, as the user's stop would, then starts the new document
// on a new engine client.
TEST_F(StateObject, StartWhileConnectedEndsTheRunThenStartsTheNewDocument) {
    auto first = connectedEngine();
    ASSERT_TRUE(first);
    // Status 1 is what CONNECTED posts.
    ASSERT_EQ(m_manager->accStatus(), 1);

    json second = kAcc;
    second["client"]["tunIp"] = "10.55.0.2";
    // The old run is ended before this call returns: the first engine has already been stopped and
    // de-initialised when it is checked below.
    m_manager->connectWithConfig(second, kCn2);
    EXPECT_EQ(first->calls(), (std::vector<std::string>{"initial", "start", "stop", "deInitial"}))
        << "ended and de-initialised before the new start";
    auto next = startedEngine(1);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->configs().size(), 1u);
    EXPECT_EQ(json::parse(next->configs()[0])["client"]["tunIp"], "10.55.0.2");
    // The posts show the whole handover: the old run's stop (4) and IDLE (2), then the new run's
    // two status-3 posts.
    EXPECT_EQ(posted(), (std::vector<json>{{{"status", 3}},
                                           {{"status", 3}, {"eventName", "CONNECTING"}},
                                           {{"status", 1}, {"eventName", "CONNECTED"}},
                                           {{"status", 4}},
                                           {{"status", 2}, {"eventName", "IDLE"}},
                                           {{"status", 3}},
                                           {{"status", 3}, {"eventName", "CONNECTING"}}}));
    m_manager->disconnect();
}

// A run that does not end within the wait: the new start is refused with a
// failure status rather than a second engine beside the first.
TEST_F(StateObject, StartWhileARunWillNotEndIsRefused) {
    // The manager is remade with a 300 ms stop wait so the refusal below comes quickly.
    m_manager.reset();
    make(std::chrono::milliseconds(300));
    m_manager->connectWithConfig(kAcc, kCn2);
    auto first = startedEngine();
    ASSERT_TRUE(first);
    // While held, the first run stays up after the stop that the second start sends it.
    first->hold();
    m_manager->connectWithConfig(kAcc, kCn2);
    // The refused start made no second engine and no second start.
    EXPECT_EQ(m_engines.count(), 1u);
    const auto calls = first->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
    EXPECT_GE(std::count(calls.begin(), calls.end(), "stop"), 1);
    EXPECT_EQ(status(), (json{{"status", 2},
                              {"eventName", "CONNECT_FAILED"},
                              {"code", -1},
                              {"message", "previous run still ending"}}));
    // Releasing lets the held start return, so the run ends before teardown.
    first->release();
    EXPECT_TRUE(m_manager->adapter().waitForEngineStop(std::chrono::seconds(5)));
}

// A start that names its run: every status of the run carries the name, its stop's and its end's
// too, and the engine's document does not. A start naming none posts as before.
TEST_F(StateObject, EveryStatusOfARunCarriesTheNameItsStartGave) {
    json named = kAcc;
    named["runId"] = "run-a";
    m_manager->connectWithConfig(named, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    // runId is taken out of the start document, so the merged document does not contain it.
    EXPECT_FALSE(m_manager->getAccAllConfig().contains("runId"));
    engine->raise("CONNECTED");
    m_manager->disconnect();
    ASSERT_TRUE(hxtest::waitFor([&] { return m_manager->eventName() == "IDLE"; }));
    m_manager->flush();
    EXPECT_EQ(posted(), (std::vector<json>{{{"status", 3}, {"runId", "run-a"}},
                                           {{"status", 3}, {"eventName", "CONNECTING"}, {"runId", "run-a"}},
                                           {{"status", 1}, {"eventName", "CONNECTED"}, {"runId", "run-a"}},
                                           {{"status", 4}, {"runId", "run-a"}},
                                           {{"status", 2}, {"eventName", "IDLE"}, {"runId", "run-a"}}}));
    ASSERT_EQ(engine->configs().size(), 1u);
    json document = json::parse(engine->configs()[0]);
    EXPECT_FALSE(document.contains("runId"));
    EXPECT_EQ(document["client"], kAcc["client"]);

    // A start without runId posts statuses without the key.
    m_manager->connectWithConfig(kAcc, kCn2);
    ASSERT_TRUE(startedEngine(1));
    EXPECT_EQ(status(), (json{{"status", 3}, {"eventName", "CONNECTING"}}));
    m_manager->disconnect();
}

// The refusal of a start while the run before will not end answers the refused start; the late end
// of the run before still names that run.
TEST_F(StateObject, ARefusedStartAndTheLateEndBeforeItEachNameTheirOwnRun) {
    m_manager.reset();
    make(std::chrono::milliseconds(300));
    json first = kAcc;
    first["runId"] = "run-a";
    m_manager->connectWithConfig(first, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    // While held, the run stays up, so the second start is refused and the run's IDLE comes only
    // after the release.
    engine->hold();
    json second = kAcc;
    second["runId"] = "run-b";
    m_manager->connectWithConfig(second, kCn2);
    EXPECT_EQ(status(), (json{{"status", 2},
                              {"eventName", "CONNECT_FAILED"},
                              {"code", -1},
                              {"message", "previous run still ending"},
                              {"runId", "run-b"}}));
    engine->release();
    ASSERT_TRUE(m_manager->adapter().waitForEngineStop(std::chrono::seconds(5)));
    m_manager->flush();
    // The late IDLE still names run-a, although run-b's refusal was the latest post before it.
    EXPECT_EQ(status(), (json{{"status", 2}, {"eventName", "IDLE"}, {"runId", "run-a"}}));
}

// Every start refused while the run before is still ending gets its own answer, also when the one
// before it was refused alike or the run ended on the very failure a refusal posts; the run that is
// ending keeps its status, and its own later events are posted as before.
TEST_F(StateObject, EveryRefusedStartIsAnsweredUnderItsOwnRun) {
    const struct {
        const char* name;
        const char* lastEventOfTheRun;  // or none: the run is still connected when the starts come
        int64_t status;                 // the run's status during the refusals
    } cases[] = {{"connected", nullptr, 4}, {"failed alike", "CONNECT_FAILED", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case remakes the manager and clears the log. The factory is shared across cases, so
        // this run's engine index is the count before the start.
        m_manager.reset();
        {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.clear();
        }
        make(std::chrono::milliseconds(300));
        json first = kAcc;
        first["runId"] = "run-a";
        const size_t run = m_engines.count();
        m_manager->connectWithConfig(first, kCn2);
        auto engine = startedEngine(run);
        ASSERT_TRUE(engine);
        engine->hold();
        engine->raise("CONNECTED");
        // In the second case the run already failed with CONNECT_FAILED, the same event name that
        // each refusal posts.
        if (c.lastEventOfTheRun) engine->raise(c.lastEventOfTheRun, 4101);
        m_manager->flush();
        // Only the posts made after this point are compared.
        const size_t before = posted().size();
        // The first start stops the run; every start gets its refusal.
        std::vector<json> expected = {{{"status", 4}, {"runId", "run-a"}}};
        for (const char* id : {"run-b", "run-c", "run-d"}) {
            json next = kAcc;
            next["runId"] = id;
            m_manager->connectWithConfig(next, kCn2);
            expected.push_back({{"status", 2},
                                {"eventName", "CONNECT_FAILED"},
                                {"code", -1},
                                {"message", "previous run still ending"},
                                {"runId", id}});
            EXPECT_EQ(status(), expected.back());
        }
        const auto all = posted();
        // min keeps the slice valid if fewer posts exist than counted before.
        EXPECT_EQ(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                    all.end()),
                  expected);
        // The status stays at the stop's 4 through every refusal, and the event name stays the
        // run's own last one.
        EXPECT_EQ(m_manager->accStatus(), c.status);
        EXPECT_EQ(m_manager->eventName(), c.lastEventOfTheRun ? c.lastEventOfTheRun : "CONNECTED");
        // In the connected case this later failure is posted with its own code and run name, even
        // though the refusals just posted the same event name.
        engine->raise("CONNECT_FAILED", 4102);
        m_manager->flush();
        if (!c.lastEventOfTheRun)
            EXPECT_EQ(
                status(),
                (json{{"status", 2}, {"eventName", "CONNECT_FAILED"}, {"code", 4102}, {"runId", "run-a"}}))
                << "the run's own failure is news";
        engine->release();
        ASSERT_TRUE(m_manager->adapter().waitForEngineStop(std::chrono::seconds(5)));
        m_manager->flush();
        EXPECT_EQ(status(), (json{{"status", 2}, {"eventName", "IDLE"}, {"runId", "run-a"}}));
        // Exactly one engine was made for this case, so no refused start reached an engine.
        EXPECT_EQ(m_engines.count(), run + 1) << "no refused start reached an engine";
    }
}

TEST_F(StateObject, MergedDocumentCarriesTheLocalEntryAndMasksSecretsInWhatItShows) {
    m_manager->connectWithConfig(kAcc, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    json doc = json::parse(engine->configs().at(0));
    EXPECT_EQ(doc["shared"], "from cn2");
    EXPECT_EQ(doc["client"]["login_token"], "tok-secret") << "the engine gets the real document";
    // The local entry takes localaddress from localIp, sets mark to 0, lists all DNS servers in
    // localdnsservers, and puts the first of them in localdnsserver.
    EXPECT_EQ(doc["local"], (json{{"server",
                                   {{"localaddress", "192.168.1.5"},
                                    {"mark", 0},
                                    {"localdnsservers", {"10.0.0.53", "10.0.0.54"}},
                                    {"localdnsserver", "10.0.0.53"}}}}));
    auto params = m_manager->getMessageObj(helper::kAccConfigParamsNotification);
    ASSERT_TRUE(params && params->is_string());
    // The params note is a string with a fixed prefix followed by the document, with the token
    // shown only as "***". No log line contains the token either.
    EXPECT_EQ(params->get<std::string>().rfind("下发参数:", 0), 0u);
    EXPECT_EQ(params->get<std::string>().find("tok-secret"), std::string::npos);
    EXPECT_NE(params->get<std::string>().find("\"***\""), std::string::npos);
    EXPECT_FALSE(logged("tok-secret"));
    m_manager->disconnect();
}

TEST_F(StateObject, WithoutCn2NoLocalEntryAndWithoutDnsTheZeroAddress) {
    // Before any start, the merged document is an empty object.
    EXPECT_EQ(m_manager->getAccAllConfig(), json::object());
    m_dns.clear();
    m_ip = "";
    // With a null cn2 document, the engine's document gets no local entry.
    m_manager->connectWithConfig(kAcc, nullptr);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    EXPECT_FALSE(json::parse(engine->configs().at(0)).contains("local"));
    m_manager->disconnect();
    m_manager->connectWithConfig(nullptr, kCn2);
    hxtest::waitFor([&] { return m_engines.count() >= 2; });
    EXPECT_EQ((*m_manager->getCn2ConfigDict())["local"]["server"], (json{{"localaddress", "0.0.0.0"},
                                                                         {"mark", 0},
                                                                         {"localdnsservers", {"0.0.0.0"}},
                                                                         {"localdnsserver", "0.0.0.0"}}));
    m_manager->disconnect();
}

// Event number to status: 4 gives 1; 1, 3 and 22 give 3; 5, 8 and -1 give 2. The numbers 9, 13, 21
// and 23 give 2 and also make the manager stop the engine once.
TEST_F(StateObject, EngineStatusNumbersMoveTheStatus) {
    struct Case {
        int64_t n;
        int64_t status;
        const char* engineCall;  // what the engine sees besides the start, or ""
    } cases[] = {
        {1, 3, ""},     {3, 3, ""},      {4, 1, ""},      {5, 2, ""},      {8, 2, ""},  {22, 3, ""},
        {9, 2, "stop"}, {13, 2, "stop"}, {21, 2, "stop"}, {23, 2, "stop"}, {-1, 2, ""},
    };
    // Each case is its own run, so its engine is the run-th one made.
    size_t run = 0;
    for (const auto& c : cases) {
        m_manager->connectWithConfig(kAcc, kCn2);
        auto engine = startedEngine(run++);
        ASSERT_TRUE(engine);
        m_manager->clientEvent(c.n, "EVENT_" + std::to_string(c.n), 0, "");
        m_manager->flush();
        EXPECT_EQ(m_manager->accStatus(), c.status) << c.n;
        auto calls = engine->calls();
        // The stops are counted before disconnect, so only a stop caused by the event itself is
        // seen.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), *c.engineCall ? 1 : 0) << c.n;
        m_manager->disconnect();
        // Waiting for IDLE keeps the next connect from meeting a run that is still ending.
        hxtest::waitFor([&] { return m_manager->eventName() == "IDLE"; });
    }
}

TEST_F(StateObject, RepeatedEventNamePostsOnceAndFailureCarriesItsCode) {
    m_manager->connectWithConfig(kAcc, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    // A repeated CONNECTING is not posted again, so only the start's two posts remain.
    engine->raise("CONNECTING");
    m_manager->flush();
    EXPECT_EQ(posted().size(), 2u);

    // A failure event posts its code. The manager then stops and de-initialises the engine, and
    // the IDLE that follows is posted without a code.
    engine->raise("CONFIG_VPN_FAILED", 201010);
    hxtest::waitFor([&] { return m_manager->eventName() == "IDLE"; });
    m_manager->flush();
    auto all = posted();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[2], (json{{"status", 2}, {"eventName", "CONFIG_VPN_FAILED"}, {"code", 201010}}));
    EXPECT_EQ(all[3], (json{{"status", 2}, {"eventName", "IDLE"}}));
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"initial", "start", "stop", "deInitial"}));
}

TEST_F(StateObject, ReportsReachTheirIdentifiers) {
    // Only DELAY_DETECTION_CURRENT pings are posted, as parsed JSON. The channel keeps the latest
    // post, so the OTHER and non-JSON pings that follow evidently posted nothing.
    m_manager->clientPingData(R"({"eventName":"DELAY_DETECTION_CURRENT","delay":30})");
    m_manager->clientPingData(R"({"eventName":"OTHER"})");
    m_manager->clientPingData("not json");
    m_manager->clientConsoleEventName("REPORT_MAC_SHARE_DEVICE_STATE", R"({"type":9,"mac":"aa"})");
    // Each argument becomes a field of the posted upload object, and isTry stays a boolean.
    m_manager->clientReceivedUploadData(7, "m", "1.2.3.4", "hk", true);
    m_manager->clientLogMessage("");
    // The password value in a logged message is replaced by "***" before posting.
    m_manager->clientLogMessage(R"(login {"password":"pw"})");
    m_manager->flush();
    EXPECT_EQ(m_manager->getMessageObj(helper::kAccPingResultNotification),
              (json{{"eventName", "DELAY_DETECTION_CURRENT"}, {"delay", 30}}));
    EXPECT_EQ(m_manager->getMessageObj(helper::kAccConsoleEventNotification),
              (json{{"type", 9}, {"mac", "aa"}}));
    EXPECT_EQ(m_manager->getMessageObj(helper::kAccUploadDataNotification),
              (json{{"code", 7}, {"msg", "m"}, {"ip", "1.2.3.4"}, {"area", "hk"}, {"isTry", true}}));
    EXPECT_EQ(m_manager->getMessageObj(helper::kAccLogMessageNotification),
              json(R"(login {"password":"***"})"));

    // REPORT_MAC_SHARE_START with a non-JSON message still posts an object, {"type":1}.
    m_manager->clientConsoleEventName("REPORT_MAC_SHARE_START", "not json");
    m_manager->flush();
    EXPECT_EQ(m_manager->getMessageObj(helper::kAccConsoleEventNotification), (json{{"type", 1}}));
}

TEST_F(StateObject, AddressChangeWhileConnectedPostsOneNoteLater) {
    auto engine = connectedEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(m_manager->accStatus(), 1);
    m_manager->networkStatusChanged();  // same address: nothing
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_ip = "192.168.1.77";
    }
    // A changed address while connected schedules one note naming both addresses, posted only
    // after logPostDelay.
    m_manager->networkStatusChanged();
    m_manager->flush();
    // Right after the change and a flush, the note is not yet there. It appears only once the
    // delay has passed.
    EXPECT_NE(m_manager->getMessageObj(helper::kAccLogMessageNotification),
              json("网络切换->加速断开===详细信息：网络切换ip:192.168.1.5=>ip:192.168.1.77"));
    EXPECT_TRUE(hxtest::waitFor([&] {
        m_manager->flush();
        return m_manager->getMessageObj(helper::kAccLogMessageNotification) ==
               json("网络切换->加速断开===详细信息：网络切换ip:192.168.1.5=>ip:192.168.1.77");
    }));
    m_manager->disconnect();
}

TEST_F(StateObject, StopForExitEndsARunningEngine) {
    // With nothing running, stopEngineForExit answers true.
    EXPECT_TRUE(m_manager->stopEngineForExit()) << "nothing running";
    m_manager->connectWithConfig(kAcc, kCn2);
    auto engine = startedEngine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(m_manager->adapter().isEngineRunning());
    // The stop completes before the call returns: the engine is no longer running and has seen
    // exactly one stop.
    EXPECT_TRUE(m_manager->stopEngineForExit());
    EXPECT_FALSE(m_manager->adapter().isEngineRunning());
    auto calls = engine->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
}
