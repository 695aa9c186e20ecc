// The DNS pollution checker in virtual time: requests for listed names left
// unanswered for three seconds are reported and counted towards the switch,
// a stop forgets pending requests without counting them, reports merge and
// are handed out once, and failed visits count apart.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/dns/dnsPollutionConfigMgr.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/session.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using hxproxy::DnsPollutionChecker;
using hxproxy::DnsResIpToDomain;

// Wraps the given object as divert.dnsPollution and parses it, so
// settings(R"({"domainCheck":["a.test"]})") parses
// {"divert":{"dnsPollution":{"domainCheck":["a.test"]}}}. A parse failure is recorded by
// EXPECT_TRUE, but the config is still returned and the test goes on with it.
std::shared_ptr<hxproxy::DnsPollutionConfigMgr> settings(const std::string& pollution) {
    rapidjson::Document doc;
    doc.Parse(("{\"divert\":{\"dnsPollution\":" + pollution + "}}").c_str());
    auto config = std::make_shared<hxproxy::DnsPollutionConfigMgr>();
    EXPECT_TRUE(config->parse(doc));
    return config;
}

// A UDP (protocol 17) request to port 53 that carries the name. isCheckDnsRequest needs both that
// port and that protocol, as the listed-names test shows. The tag is the divert the request leaves
// through: "local" unless a test picks "tunnel".
std::shared_ptr<hxproxy::EndPointAdapter> dnsRequest(const std::string& domain,
                                                     const std::string& tag = "local") {
    auto endpoint = hxtest::sharedEndpoint("192.0.2.53", 53, 17, tag);
    endpoint->setDomain(domain);
    return endpoint;
}

class DnsPollutionCheckerTest : public ::testing::Test {
protected:
    // With the manual AsioClock, the checker's timers fire only when advanceMs moves it. The
    // checker and the address-to-name singleton both read nowMs instead of the wall clock. The
    // singleton is cleared so that names learned by an earlier test cannot count as answers here.
    void SetUp() override {
        hxproxy::AsioClock::setManual(true);
        io = boost::make_shared<boost::asio::io_context>();
        checker.setClock([this] { return nowMs; });
        DnsResIpToDomain::instance()->clear();
        DnsResIpToDomain::instance()->setClock([this] { return nowMs; });
    }
    // The checker is stopped before the singleton's clock is reset. The clock lambda captures this
    // fixture, which is destroyed after the test, so leaving it on the process-wide object would
    // let a later test call into a destroyed fixture.
    void TearDown() override {
        checker.deInitial();
        DnsResIpToDomain::instance()->setClock(nullptr);
        DnsResIpToDomain::instance()->clear();
        hxproxy::AsioClock::setManual(false);
    }
    // Moves both clocks by `ms` and runs what became due, however slow the
    // machine.
    void advanceMs(uint64_t ms) {
        nowMs += ms;
        // AsioClock moves in TimeType units, 1024 to a second. After the integer division, 3000 ms
        // becomes 3072 and 2900 ms becomes 2969.
        hxproxy::AsioClock::advance(hxproxy::TimeType(static_cast<int64_t>(ms * 1024 / 1000)));
        hxtest::runIoSettled(*io, std::chrono::milliseconds(20));
    }

    DnsPollutionChecker checker;
    boost::shared_ptr<boost::asio::io_context> io;
    // Both injected clocks read this value. Tests move it through advanceMs, or directly when only
    // the recorded times must differ.
    uint64_t nowMs = 1'000'000;
};

TEST_F(DnsPollutionCheckerTest, ThresholdsTurnTheSwitchOnForTheRun) {
    // Before initial there are no settings, so nothing is listed and every trigger is refused.
    EXPECT_FALSE(checker.isEnabled()) << "no settings";
    EXPECT_FALSE(checker.triggerAntiDnsPollution(DnsPollutionChecker::kNoAnswer));
    EXPECT_FALSE(checker.isCheckDomain("a.test"));

    checker.initial(io, settings(R"({"domainCheck":["a.test","reg:.*[.]example"]})"));
    // Names match without regard to case. An entry starting with reg: is a regular expression, so
    // cdn.example matches .*[.]example. An empty name matches nothing.
    EXPECT_TRUE(checker.isCheckDomain("A.Test"));
    EXPECT_TRUE(checker.isCheckDomain("cdn.example"));
    EXPECT_FALSE(checker.isCheckDomain(""));
    // Triggers are counted per kind. Two of kind 1, two of kind 2 and one of kind 7 leave every
    // kind at two or less, below three. Each trigger is still accepted once settings are loaded.
    for (int kind : {1, 2, 1, 2, 7}) EXPECT_TRUE(checker.triggerAntiDnsPollution(kind));
    EXPECT_FALSE(checker.isEnabled()) << "two of each kind stay below three";
    // One more kNoAnswer brings its kind to three, which turns the switch on.
    checker.triggerAntiDnsPollution(DnsPollutionChecker::kNoAnswer);
    EXPECT_TRUE(checker.isEnabled());

    // The next run starts with the switch off and its counts at zero, and
    // without settings when its game has none.
    checker.deInitial();
    // deInitial drops the list of names as well as the switch.
    EXPECT_FALSE(checker.isCheckDomain("a.test"));
    checker.initial(io, settings(R"({"domainCheck":["a.test"]})"));
    EXPECT_FALSE(checker.isEnabled()) << "the switch of the last run";
    // A fresh initial starts the counts from zero, so the third kNoAnswer turns the switch on
    // again, not the first.
    checker.triggerAntiDnsPollution(DnsPollutionChecker::kNoAnswer);
    checker.triggerAntiDnsPollution(DnsPollutionChecker::kNoAnswer);
    EXPECT_FALSE(checker.isEnabled()) << "the counts of the last run";
    checker.triggerAntiDnsPollution(DnsPollutionChecker::kNoAnswer);
    EXPECT_TRUE(checker.isEnabled());

    // A separate checker whose dnsNoRespondTime is 0 is on straight after initial, with no trigger
    // at all.
    DnsPollutionChecker zero;
    zero.initial(io, settings(R"({"domainCheck":[],"dnsNoRespondTime":0})"));
    EXPECT_TRUE(zero.isEnabled()) << "a threshold of 0 keeps the mode on";
    zero.deInitial();
}

// A dnsNoRespondTime of 3 means three unanswered requests turn the switch on. The limit for an
// answer stays three seconds, as the timings below show.
TEST_F(DnsPollutionCheckerTest, UnansweredRequestsAreReportedAndCounted) {
    checker.initial(io, settings(R"({"domainCheck":["a.test"],"dnsNoRespondTime":3})"));
    auto input = std::make_shared<hxtest::FakeInput>("tunnel");
    auto output = std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf("192.0.2.53", 53, 17, "tunnel"));
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    // The callback keeps the session alive. For a divert tag, it tells whether the session marked
    // that remote as connected, and its answer becomes the report's dnsNodeConnected.
    auto connected = [session](const std::string& tag) { return session->isRemoteConnected(tag); };

    // Answered 2.9 s after the request: nothing to say.
    checker.recordDnsRequest("a.test", dnsRequest("a.test"), connected);
    EXPECT_EQ(checker.pendingCount(), 1u);
    advanceMs(2900);
    // Learning an address for a.test is what answers pending requests for that name. At 2.9 s the
    // answer is in time, so the later 200 ms crosses the limit with nothing left to report.
    DnsResIpToDomain::instance()->update("203.0.113.7", "a.test");
    advanceMs(200);
    EXPECT_TRUE(checker.reports().empty());
    EXPECT_EQ(checker.pendingCount(), 0u);

    // Answered 3.0 s after: too late, reported through a local flow.
    checker.recordDnsRequest("a.test", dnsRequest("a.test"), connected);
    advanceMs(3000);
    // At 3.0 s the request has already reached the limit, so this answer comes too late. The
    // report counts once, which is still below the threshold of three.
    DnsResIpToDomain::instance()->update("203.0.113.8", "a.test");
    advanceMs(100);
    ASSERT_EQ(checker.reports().size(), 1u);
    // A request that goes through "local" reports nodeIp "0".
    EXPECT_EQ(checker.reports()[0].nodeIp, "0");
    EXPECT_FALSE(checker.isEnabled());

    // The keyed output's mark is what the report says of the node.
    session->markRemoteConnected("tunnel");
    // Two requests of the same name and tag, one with the callback and one without, time out
    // together and merge into one report with count 2. Added to the earlier failure, that makes
    // three and turns the switch on.
    checker.recordDnsRequest("a.test", dnsRequest("a.test", "tunnel"), connected);
    checker.recordDnsRequest("a.test", dnsRequest("a.test", "tunnel"), nullptr);
    advanceMs(3100);
    EXPECT_TRUE(checker.isEnabled()) << "the third unanswered request";
    ASSERT_EQ(checker.reports().size(), 2u);
    EXPECT_EQ(checker.reports()[1].divert, "tunnel");
    EXPECT_TRUE(checker.reports()[1].dnsNodeConnected);
    EXPECT_EQ(checker.reports()[1].count, 2) << "without a session the node counts as connected";

    // Once switched on, the same failure is a report of its own.
    checker.recordDnsRequest("a.test", dnsRequest("a.test", "tunnel"), nullptr);
    advanceMs(3100);
    ASSERT_EQ(checker.reports().size(), 3u);
    EXPECT_EQ(checker.reports()[2].switchText, "true");
    session->release();
}

// With a threshold of one, any of these three requests timing out would turn the switch on. The
// stop drops them first, so five seconds later nothing is reported or counted.
TEST_F(DnsPollutionCheckerTest, AStopForgetsPendingRequestsWithoutCountingThem) {
    checker.initial(io, settings(R"({"domainCheck":["a.test"],"dnsNoRespondTime":1})"));
    for (int i = 0; i < 3; ++i) {
        checker.recordDnsRequest("a.test", dnsRequest("a.test"), nullptr);
        nowMs += 1;
    }
    EXPECT_EQ(checker.pendingCount(), 3u);
    checker.deInitial();
    EXPECT_EQ(checker.pendingCount(), 0u);
    advanceMs(5000);
    EXPECT_TRUE(checker.reports().empty());
    EXPECT_FALSE(checker.isEnabled());

    // Without a loop nothing is watched.
    checker.recordDnsRequest("a.test", dnsRequest("a.test"), nullptr);
    EXPECT_EQ(checker.pendingCount(), 0u);
}

// Five requests past kMaxPendingRequests leave the pending count at the cap.
TEST_F(DnsPollutionCheckerTest, PendingRequestsAreBounded) {
    checker.initial(io, settings(R"({"domainCheck":["a.test"]})"));
    for (size_t i = 0; i < DnsPollutionChecker::kMaxPendingRequests + 5; ++i) {
        checker.recordDnsRequest("a.test", dnsRequest("a.test"), nullptr);
        nowMs += 1;
    }
    EXPECT_EQ(checker.pendingCount(), DnsPollutionChecker::kMaxPendingRequests);
}

// Two failures that differ only in received bytes merge into one report. It keeps the first value,
// 120, and counts 2. GenerateReportJson hands the reports out and empties the list, so the second
// call returns the empty string.
TEST_F(DnsPollutionCheckerTest, EqualReportsMergeAndAreHandedOutOnce) {
    checker.initial(io, settings(R"({"domainCheck":["a.test"],"domainVisitFailedTime":5})"));
    auto flow = hxtest::sharedEndpoint("203.0.113.9", 443, 6, "local");
    checker.reportEndpointEvent("tls_visit_failed", "a.test", flow, 120);
    checker.reportEndpointEvent("tls_visit_failed", "a.test", flow, 999);
    EXPECT_EQ(
        checker.GenerateReportJson(),
        R"([{"type":"tls_visit_failed","domain":"a.test","divert":"local","remoteIp":"203.0.113.9",)"
        R"("nodeIp":"0","switch":"false","sessionRecvBytes":120,"dns_node_connected":true,"count":2}])");
    EXPECT_EQ(checker.GenerateReportJson(), "");
}

// A request is watched only when its name is listed and not empty and it goes over UDP to port 53.
// A TCP (protocol 6) request or one to port 5353 is not watched.
TEST_F(DnsPollutionCheckerTest, RequestsAndTlsFlowsOfListedNames) {
    checker.initial(io, settings(R"({"domainCheck":["a.test"]})"));
    EXPECT_TRUE(checker.isCheckDnsRequest(dnsRequest("a.test")));
    EXPECT_FALSE(checker.isCheckDnsRequest(dnsRequest("b.test")));
    EXPECT_FALSE(checker.isCheckDnsRequest(dnsRequest("")));
    auto tcp = dnsRequest("a.test");
    tcp->setProtocol(6);
    EXPECT_FALSE(checker.isCheckDnsRequest(tcp));
    auto otherPort = hxtest::sharedEndpoint("192.0.2.53", 5353, 17, "local");
    otherPort->setDomain("a.test");
    EXPECT_FALSE(checker.isCheckDnsRequest(otherPort));

    // A TLS flow counts only on port 443. When no name is given, the checker uses the name that
    // DnsResIpToDomain learned for the flow's address.
    auto tls = hxtest::sharedEndpoint("203.0.113.9", 443, 6, "tunnel");
    EXPECT_TRUE(checker.isTargetTlsFlow(tls, "a.test"));
    EXPECT_FALSE(checker.isTargetTlsFlow(tls, "")) << "nothing learned for the address yet";
    DnsResIpToDomain::instance()->update("203.0.113.9", "a.test");
    EXPECT_TRUE(checker.isTargetTlsFlow(tls, ""));
    EXPECT_FALSE(checker.isTargetTlsFlow(hxtest::sharedEndpoint("203.0.113.9", 8443, 6, "tunnel"), "a.test"));
}

// The session's way out watches DNS requests of listed names (the
// process's checker).
TEST_F(DnsPollutionCheckerTest, TheSessionsWayOutWatchesListedRequests) {
    // The session consults the process-wide checker. Both queries reach the output, but only the
    // one for a.test is held as pending. The clock is reset at the end because its lambda captures
    // this fixture.
    auto* shared = DnsPollutionChecker::instance();
    shared->setClock([this] { return nowMs; });
    shared->initial(io, settings(R"({"domainCheck":["a.test"]})"));
    auto input = std::make_shared<hxtest::FakeInput>("local");
    auto output = std::make_shared<hxtest::FakeOutput>(hxtest::endpointOf("192.0.2.53", 53, 17, "local"));
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    input->setSession(session);
    output->setSession(session);
    session->sendToOutput(hxtest::bytesBuffer("query"), dnsRequest("b.test"));
    EXPECT_EQ(shared->pendingCount(), 0u);
    session->sendToOutput(hxtest::bytesBuffer("query"), dnsRequest("a.test"));
    EXPECT_EQ(shared->pendingCount(), 1u);
    EXPECT_EQ(output->sent.size(), 2u);
    shared->deInitial();
    shared->setClock(nullptr);
    session->release();
}

}  // namespace
