// Host overrides with a resolver of the test's own: what the worker records,
// malformed dnsCache entries, the full queue, host-monitor reports and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/config/config_manager_agg.h"
#include "engine/dns/dnsManager.h"
#include "engine/host/domainsModify.h"
#include "engine/host/hostMonitorBase.h"
#include "tests/unit/engine/host/hostTestSupport.h"

namespace hxtest {
namespace {

using hxproxy::DnsManager;
using hxproxy::DomainsModify;
using namespace std::chrono_literals;

// Answers from a table, records every call, and can hold callers until
// released.
class FakeResolver {
public:
    // Sets the address list returned for a domain, replacing any earlier one.
    void answer(const std::string& domain, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[domain] = std::move(addresses);
    }
    // From now on each call is recorded and then blocks until release.
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    // The flag is cleared under the lock and waiters are woken after it is dropped; each one
    // rechecks m_held in its wait predicate.
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Counts exact matches in a copy of the call list taken under the lock.
    size_t callsFor(const std::string& domain) {
        size_t n = 0;
        for (const auto& call : calls()) n += call == domain ? 1 : 0;
        return n;
    }

    // The lambda captures this, so the FakeResolver must outlive the object using it. The fixture
    // declares m_resolver before m_object, so m_object is destroyed first.
    DomainsModify::Resolver function() {
        return [this](const std::string& domain) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The call is recorded before the hold, so a test can see the worker has reached the
            // resolver while it is still blocked.
            m_calls.push_back(domain);
            m_released.wait(lock, [this] { return !m_held; });
            // throws.test throws only after the hold is lifted. An unknown domain gets an empty
            // list.
            if (domain == "throws.test") throw std::runtime_error("resolver failed");
            auto it = m_answers.find(domain);
            return it == m_answers.end() ? std::vector<std::string>{} : it->second;
        };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    std::map<std::string, std::vector<std::string>> m_answers;
    std::vector<std::string> m_calls;
};

// Hands its callback to the test, which reports as the system would.
class TestMonitor : public hxproxy::HostMonitorBase {
public:
    // starts and stops count calls, so tests can check the monitor was started once and stopped on
    // stop.
    bool start(Callback callback) override {
        m_callback = std::move(callback);
        ++starts;
        return true;
    }
    void stop() override { ++stops; }
    void report(const std::map<std::string, std::string>& hosts) {
        if (m_callback) m_callback(hosts);
    }

    int starts = 0;
    int stops = 0;

private:
    Callback m_callback;
};

constexpr uint32_t kGameId = 4711;

// ThreadLogCapture supplies count and countAt over the log lines captured during the test.
class DomainsModifyTest : public ThreadLogCapture {
protected:
    // With no game registered, DomainsModify creates no monitor unless a test calls registerGame.
    void SetUp() override {
        ThreadLogCapture::SetUp();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        m_dns = std::make_shared<DnsManager>();
    }
    void TearDown() override {
        // Releasing first lets a worker blocked in the resolver return, so stop can join it
        // instead of hanging.
        m_resolver.release();
        if (m_object) m_object->stop();
        m_object.reset();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        ThreadLogCapture::TearDown();
    }

    // Registers kGameId with enableHostMonitor set to the flag; the remaining fields only need to
    // let parseMultiProcessConfig accept the document.
    static void registerGame(bool hostMonitor) {
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(kGameId) +
            R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[],"defaultOutTag":"tunnel"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
            R"("customProfile":{"hxproxy_game_config":{"enableHostMonitor":)" +
            (hostMonitor ? "true" : "false") + "}}}";
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    // A fast worker (its wait shortened) unless the test needs the real one.
    DomainsModify& start(const std::string& document, std::chrono::milliseconds wait = 10ms) {
        m_object = std::make_shared<DomainsModify>(
            kGameId, m_resolver.function(),
            [this] {
                m_monitor = std::make_shared<TestMonitor>();
                return m_monitor;
            },
            wait);
        rapidjson::Document config = parseJson(document);
        m_object->initial(m_dns, config);
        return *m_object;
    }

    bool resolvedTo(const std::string& localIp, const std::string& tunnelIp) {
        return waitUntil([&] { return m_object->getHostLocalIp(localIp) == tunnelIp; });
    }

    FakeResolver m_resolver;
    std::shared_ptr<DnsManager> m_dns;
    std::shared_ptr<DomainsModify> m_object;
    std::shared_ptr<TestMonitor> m_monitor;
};

TEST_F(DomainsModifyTest, LastAddressOfTheAnswerServesEveryLocalIp) {
    m_resolver.answer("game.test", {"9.9.9.1", "9.9.9.2"});
    m_resolver.hold();
    DomainsModify& object = start(cacheDocument({cacheEntry("game.test", {"1.2.3.4", "5.6.7.8"})}));

    // Nothing is known until the worker has resolved the domain.
    ASSERT_TRUE(waitUntil([&] { return m_resolver.callsFor("game.test") == 1; }));
    EXPECT_EQ(object.getHostLocalIp("1.2.3.4"), "");
    EXPECT_EQ(object.getHostTunnelIp("9.9.9.2"), "");
    m_resolver.release();

    ASSERT_TRUE(resolvedTo("1.2.3.4", "9.9.9.2"));
    EXPECT_EQ(object.getHostLocalIp("5.6.7.8"), "9.9.9.2");
    EXPECT_EQ(object.getHostTunnelIp("9.9.9.2"), "game.test");
    EXPECT_EQ(object.getHostTunnelIp("9.9.9.1"), "");
    EXPECT_EQ(object.getHostLocalIp("9.9.9.9"), "");
    EXPECT_EQ(count("local ip:1.2.3.4 to tunnel:9.9.9.2"), 1u);
    EXPECT_EQ(count("getHostsByName dns:game.test, size:2"), 1u);
    EXPECT_EQ(m_monitor, nullptr);  // the game has no switch on

    // Resolved once per queueing: further wakes ask nothing more.
    const size_t wakes = count("getHostsByName");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_resolver.callsFor("game.test"), 1u);
    EXPECT_EQ(count("getHostsByName"), wakes);
}

TEST_F(DomainsModifyTest, MalformedEntriesAreSkippedOneByOne) {
    m_resolver.answer("good.test", {"9.9.9.3"});
    // string-ip, no-ip and mixed give the three localIp errors. The entry without a domainName,
    // the numeric domainName and the bare string give the three domainName errors.
    DomainsModify& object = start(cacheDocument({
        R"({"domainName":"string-ip.test","localIp":"1.1.1.1"})",
        R"({"domainName":"no-ip.test"})",
        R"({"domainName":"mixed.test","localIp":["1.1.1.2",7]})",
        R"({"localIp":["1.1.1.3"]})",
        R"({"domainName":42,"localIp":["1.1.1.4"]})",
        R"("not an object")",
        cacheEntry("good.test", {"1.1.1.5", ""}),
    }));
    ASSERT_TRUE(resolvedTo("1.1.1.5", "9.9.9.3"));
    EXPECT_EQ(countAt("error", "parseDnsCache localIp not exist"), 3u);
    EXPECT_EQ(countAt("error", "parseDnsCache domainName not exist"), 3u);
    // mixed.test is dropped whole, though one of its addresses is a valid string.
    EXPECT_EQ(m_resolver.calls(), std::vector<std::string>{"good.test"});
    EXPECT_EQ(object.getHostLocalIp("1.1.1.1"), "");
    EXPECT_EQ(object.getHostLocalIp(""), "");  // an empty local IP is never recorded
}

TEST_F(DomainsModifyTest, QueueHoldsOneHundredNames) {
    std::vector<std::string> entries;
    // 101 entries d0 to d100, each with its own answer; the hold keeps the worker busy while
    // initial fills the queue.
    for (int i = 0; i < 101; ++i) {
        const std::string domain = "d" + std::to_string(i) + ".test";
        m_resolver.answer(domain, {"9.8.0." + std::to_string(i)});
        entries.push_back(cacheEntry(domain, {"10.0.0." + std::to_string(i)}));
    }
    m_resolver.hold();
    DomainsModify& object = start(cacheDocument(entries));
    EXPECT_EQ(countAt("warning", "domainModify dns out of size."), 1u);
    // d100 is still logged as a domain to modify, but it is not queued for resolution.
    EXPECT_EQ(count("domain modify:d100.test"), 1u);  // stored, though never resolved
    m_resolver.release();

    // d99 is the last name queued, so once it resolves the queue is drained. The sleep gives a
    // stray call for d100 time to appear.
    ASSERT_TRUE(resolvedTo("10.0.0.99", "9.8.0.99"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_resolver.calls().size(), 100u);
    EXPECT_EQ(m_resolver.callsFor("d100.test"), 0u);
    EXPECT_EQ(object.getHostLocalIp("10.0.0.100"), "");
}

TEST_F(DomainsModifyTest, LaterEntryForADomainReplacesItsLocalIps) {
    m_resolver.answer("game.test", {"9.9.9.4"});
    DomainsModify& object = start(cacheDocument({
        cacheEntry("game.test", {"1.0.0.1", "1.0.0.2"}),
        cacheEntry("game.test", {"1.0.0.3"}),
    }));
    // The second entry replaces the first one's local IPs; the domain is queued twice, so it is
    // resolved twice.
    ASSERT_TRUE(resolvedTo("1.0.0.3", "9.9.9.4"));
    ASSERT_TRUE(waitUntil([&] { return m_resolver.callsFor("game.test") == 2; }));
    EXPECT_EQ(object.getHostLocalIp("1.0.0.1"), "");
    EXPECT_EQ(object.getHostLocalIp("1.0.0.2"), "");
}

TEST_F(DomainsModifyTest, FailedResolutionsChangeNothing) {
    m_resolver.answer("good.test", {"9.9.9.5"});
    // nothing.test gets an empty answer, and throws.test makes the resolver throw; both are
    // logged, and the worker goes on to good.test.
    DomainsModify& object = start(cacheDocument({
        cacheEntry("nothing.test", {"1.0.1.1"}),
        cacheEntry("throws.test", {"1.0.1.2"}),
        cacheEntry("good.test", {"1.0.1.3"}),
    }));
    ASSERT_TRUE(resolvedTo("1.0.1.3", "9.9.9.5"));  // the queue goes on after failures
    EXPECT_EQ(countAt("error", "resolve domain name failed, without resolved ip,dns:nothing.test"), 1u);
    EXPECT_EQ(countAt("error", "resolve domain name failed, invailid ip"), 1u);
    EXPECT_EQ(object.getHostLocalIp("1.0.1.1"), "");
    EXPECT_EQ(object.getHostLocalIp("1.0.1.2"), "");
}

TEST_F(DomainsModifyTest, ListIsFoundUnderMobileCdn) {
    m_resolver.answer("cdn.test", {"9.9.9.6"});
    // The dnsCache list is read from customProfile.hxproxy_game_config.mobile_cdn.
    DomainsModify& object = start(R"({"customProfile":{"hxproxy_game_config":{"mobile_cdn":{"dnsCache":[)" +
                                  cacheEntry("cdn.test", {"1.0.2.1"}) + "]}}}}");
    ASSERT_TRUE(resolvedTo("1.0.2.1", "9.9.9.6"));
    object.stop();

    // Without a list below mobile_cdn: one debug line; without mobile_cdn: silence.
    auto other = std::make_shared<DomainsModify>(kGameId, m_resolver.function());
    other->initial(m_dns, parseJson(R"({"customProfile":{"hxproxy_game_config":{"mobile_cdn":{}}}})"));
    other->stop();
    EXPECT_EQ(countAt("debug", "configDnsCache mobile_cdn dnsCache not exist"), 1u);
    auto silent = std::make_shared<DomainsModify>(kGameId, m_resolver.function());
    // mobile_cdn is not an object here, so no debug line is added and the count stays at 1.
    silent->initial(m_dns, parseJson(R"({"customProfile":{"hxproxy_game_config":{"mobile_cdn":3}}})"));
    silent->stop();
    EXPECT_EQ(countAt("debug", "configDnsCache mobile_cdn dnsCache not exist"), 1u);
}

TEST_F(DomainsModifyTest, MonitorReportMovesADomainToItsNewAddress) {
    registerGame(true);
    // lan.test carries the "local" tag in DnsManager, so a report naming it triggers no
    // resolution.
    m_dns->addDomain("lan.test", "local", true);
    m_resolver.answer("moved.test", {"9.9.9.7"});
    m_resolver.answer("lan.test", {"9.9.9.8"});
    DomainsModify& object = start(cacheDocument({}));
    ASSERT_NE(m_monitor, nullptr);
    EXPECT_EQ(m_monitor->starts, 1);

    m_monitor->report({{"1.0.3.1", "moved.test"}, {"1.0.3.9", "lan.test"}});
    ASSERT_TRUE(resolvedTo("1.0.3.1", "9.9.9.7"));
    EXPECT_EQ(count("host local ip:1.0.3.1 to tunnel:9.9.9.7"), 1u);
    EXPECT_EQ(object.getHostTunnelIp("9.9.9.7"), "moved.test");

    // The same address again changes nothing; a new one takes the tunnel IP.
    m_monitor->report({{"1.0.3.1", "moved.test"}});
    m_monitor->report({{"1.0.3.2", "moved.test"}});
    EXPECT_EQ(object.getHostLocalIp("1.0.3.2"), "9.9.9.7");
    EXPECT_EQ(object.getHostLocalIp("1.0.3.1"), "9.9.9.7");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_resolver.callsFor("moved.test"), 1u);
    EXPECT_EQ(m_resolver.callsFor("lan.test"), 0u);  // "local" names are not overridden

    // A local copy lets the test use the monitor after stop.
    std::shared_ptr<TestMonitor> monitor = m_monitor;
    object.stop();
    EXPECT_EQ(monitor->stops, 1);
    monitor->report({{"1.0.3.3", "late.test"}});  // after stop: ignored
    EXPECT_EQ(m_resolver.callsFor("late.test"), 0u);
}

TEST_F(DomainsModifyTest, MonitorOnlyWhenTheGameSwitchesItOn) {
    registerGame(false);
    start(cacheDocument({}));
    EXPECT_EQ(m_monitor, nullptr);
}

TEST_F(DomainsModifyTest, StopReturnsPromptlyAndKeepsTunnelToDomain) {
    m_resolver.answer("game.test", {"9.9.9.9"});
    // The real one-second wait: stop must not sit it out.
    DomainsModify& object =
        start(cacheDocument({cacheEntry("game.test", {"1.0.4.1"})}), DomainsModify::kWorkerWait);
    ASSERT_TRUE(resolvedTo("1.0.4.1", "9.9.9.9"));
    std::this_thread::sleep_for(50ms);  // the worker is back in its wait

    const auto before = std::chrono::steady_clock::now();
    object.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 700ms);
    EXPECT_EQ(object.getHostLocalIp("1.0.4.1"), "");
    EXPECT_EQ(object.getHostTunnelIp("9.9.9.9"), "game.test");
    object.stop();  // twice is harmless
}

TEST_F(DomainsModifyTest, ReleasedWithoutStopJoinsTheWorker) {
    m_resolver.answer("game.test", {"9.9.9.10"});
    start(cacheDocument({cacheEntry("game.test", {"1.0.5.1"})}));
    ASSERT_TRUE(resolvedTo("1.0.5.1", "9.9.9.10"));
    // m_object is the only owner, so its destructor must end the worker itself. TearDown then sees
    // a null m_object and does not call stop.
    m_object.reset();  // no worker is left reading a freed object (ASan watches)
}

}  // namespace
}  // namespace hxtest
