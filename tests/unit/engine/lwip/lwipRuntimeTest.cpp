// Runtime operations on a manager holding recorded sessions: which sessions a
// divert "block" rule, a sign-in's ICMP reset, a "closeSessions" request or a
// camouflage change ends,
// the basic-flow switch, a network change, the cn2-download total and the
// deep-check activation posted to the loop.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/session.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

using hxproxy::LwipManager;

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

struct FlowSpec {
    uint32_t key;
    uint8_t protocol;
    uint16_t port;
    std::string tag;
    std::string domain;
};

// Keys, out tags and destinations of the table every case starts from.
const std::vector<FlowSpec> kFlows = {
    {1, kUdp, 3074, "tunnel", "game.example.com"},
    {2, kUdp, 27015, "local", ""},
    {3, kTcp, 443, "tunnel", "www.sample.org"},
    {4, kTcp, 3074, "cn2_download", ""},
    {5, kIcmp, 0, "tunnel", ""},
    {6, kUdp, 3074, "", "other.net"},
};

class LwipRuntimeTest : public hxtest::LogCapture {
protected:
    struct Flow {
        std::shared_ptr<hxtest::FakeInput> input;
        std::shared_ptr<hxtest::FakeOutput> output;
        std::shared_ptr<hxproxy::Session> session;
    };

    // Each case starts with a fresh io_context and a manager holding the six kFlows sessions under
    // their keys, so every case sees the same table. Nothing here starts the manager; its work is
    // driven through direct calls or by running `io` by hand.
    void SetUp() override {
        LogCapture::SetUp();
        io = boost::make_shared<boost::asio::io_context>();
        // Puts the shared tick counter at a known value. The sweep cases move it forward by
        // kStopGraceTicks + 1 to push stopped sessions past their grace.
        hxproxy::tickTockCounts = 1000;
        manager = std::make_shared<LwipManager>(io);
        for (const FlowSpec& spec : kFlows) add(spec);
    }
    // deInitial runs on whatever manager the case left behind. The config singleton's games are
    // cleared so that a game one case parsed is not seen by the next.
    void TearDown() override {
        manager->deInitial();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        LogCapture::TearDown();
    }

    void add(const FlowSpec& spec) {
        Flow f;
        f.input = std::make_shared<hxtest::FakeInput>(spec.tag);
        auto remote = hxtest::endpointOf("203.0.113." + std::to_string(spec.key), spec.port, spec.protocol,
                                         spec.tag.empty() ? "tunnel" : spec.tag);
        remote.setDomain(spec.domain);
        f.output = std::make_shared<hxtest::FakeOutput>(remote, static_cast<int>(spec.key));
        f.session = std::make_shared<hxproxy::Session>(io, f.input, f.output);
        // Both fakes point back to their session, and `flows` keeps them reachable, so states()
        // can read them after the manager acts.
        f.input->setSession(f.session);
        f.output->setSession(f.session);
        // Stored under the spec's key. Cases compare sessionCount() against kFlows.size() to show
        // that stopping a session does not remove it.
        manager->addSession(spec.key, f.session);
        flows[spec.key] = f;
    }

    // "stopped" (cancelled, transports kept), "closed" (transports closed) or
    // "open", per key.
    std::map<uint32_t, std::string> states() const {
        // A session that is closed but whose output was never closed counts as "stopped". A closed
        // output counts as "closed". The tag-based cases end with the first, the "ALL" domain
        // cases with the second.
        std::map<uint32_t, std::string> out;
        for (const auto& [key, f] : flows) {
            if (!f.session->isClosed()) {
                out[key] = "open";
            } else {
                out[key] = f.output->closes > 0 ? "closed" : "stopped";
            }
        }
        return out;
    }
    std::map<uint32_t, std::string> expect(std::map<uint32_t, std::string> changed) const {
        // Starts every kFlows key at "open" and overlays `changed`, so a case lists only the
        // sessions it ends. Keys added later, such as 7, do not appear here.
        std::map<uint32_t, std::string> out;
        for (const FlowSpec& spec : kFlows) out[spec.key] = "open";
        for (auto& [key, state] : changed) out[key] = state;
        return out;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<LwipManager> manager;
    std::map<uint32_t, Flow> flows;
};

// Wraps one divert value in a one-entry "operations" array, the shape setDivertOption parses.
std::string divert(const std::string& value) {
    return R"({"operations":[{"type":"divert","value":)" + value + "}]}";
}

struct DivertCase {
    // An empty logLine means the case checks no log line.
    const char* name;
    std::string message;
    std::map<uint32_t, std::string> changed;
    std::string logLine;
};

class LwipDivertOptionTest : public LwipRuntimeTest, public ::testing::WithParamInterface<DivertCase> {};

TEST_P(LwipDivertOptionTest, ABlockRuleStopsTheSessionsItCovers) {
    const DivertCase& c = GetParam();
    // The call is expected to report true in every case, including malformed JSON and messages
    // that stop nothing. The outcome is judged only by the session states and the log.
    EXPECT_TRUE(manager->setDivertOption(c.message));
    EXPECT_EQ(states(), expect(c.changed));
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    // Stopped sessions wait in the table for the sweep.
    EXPECT_EQ(manager->sessionCount(), kFlows.size());
}

// Worked numbers for these cases. destPort 68610 is 65536 + 3074, so its low 16 bits give 3074,
// and the TCP rule stops only key 4. Protocol 257 is 256 + 1, so its low byte gives ICMP (1), and
// only key 5 stops. A string destPort is treated as port 0, so the TCP rule covers both TCP keys,
// 3 and 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, LwipDivertOptionTest,
    ::testing::Values(
        DivertCase{"udp_without_port_stops_every_udp_session",
                   divert(R"({"option":"add","outTag":"block","protocol":17})"),
                   {{1, "stopped"}, {2, "stopped"}, {6, "stopped"}},
                   "stop session port:0 outtag:block"},
        DivertCase{"a_port_narrows_it",
                   divert(R"({"option":"add","outTag":"block","protocol":17,"destPort":3074})"),
                   {{1, "stopped"}, {6, "stopped"}},
                   "stop session port:3074 outtag:block"},
        DivertCase{"the_port_is_its_low_16_bits",
                   divert(R"({"option":"add","outTag":"block","protocol":6,"destPort":68610})"),
                   {{4, "stopped"}},
                   "stop session port:3074 outtag:block"},
        DivertCase{"the_protocol_is_its_low_byte",
                   divert(R"({"option":"add","outTag":"block","protocol":257})"),
                   {{5, "stopped"}},
                   ""},
        DivertCase{"other_tags_only_route_new_flows",
                   divert(R"({"option":"add","outTag":"tunnel","protocol":17})"),
                   {},
                   ""},
        DivertCase{"other_options_stop_nothing",
                   divert(R"({"option":"delete","outTag":"block","protocol":17})"),
                   {},
                   "option is:delete"},
        DivertCase{"no_option",
                   divert(R"({"outTag":"block","protocol":17})"),
                   {},
                   "divert option do not have option"},
        DivertCase{
            "no_value", R"({"operations":[{"type":"divert"}]})", {}, "divert option do not have option"},
        DivertCase{"no_out_tag", divert(R"({"option":"add","protocol":17})"), {}, "do not have outtag"},
        DivertCase{"a_protocol_that_is_not_unsigned",
                   divert(R"({"option":"add","outTag":"block","protocol":"17"})"),
                   {},
                   "do not have protocol"},
        DivertCase{"a_negative_protocol",
                   divert(R"({"option":"add","outTag":"block","protocol":-1})"),
                   {},
                   "do not have protocol"},
        DivertCase{"a_wrong_port_counts_as_none",
                   divert(R"({"option":"add","outTag":"block","protocol":6,"destPort":"443"})"),
                   {{3, "stopped"}, {4, "stopped"}},
                   "stop session port:0 outtag:block"},
        DivertCase{"other_types_are_ignored",
                   R"({"operations":[{"type":"closeSessions","value":{"option":"add","outTag":"block",)"
                   R"("protocol":17}}]})",
                   {},
                   ""},
        DivertCase{
            "every_entry_applies",
            R"({"operations":[{"type":"divert","value":{"option":"add","outTag":"block","protocol":1}},)"
            R"({"type":"divert","value":{"option":"add","outTag":"block","protocol":6,"destPort":443}}]})",
            {{3, "stopped"}, {5, "stopped"}},
            ""},
        // The ICMP reset of a sign-in is no divert option: it names its game.
        DivertCase{"the_icmp_reset_text_stops_nothing", R"({"closeAllIcmpSession":true})", {}, ""},
        DivertCase{"not_json", "{\"operations\":[", {}, ""},
        DivertCase{"operations_not_an_array", R"({"operations":{"type":"divert"}})", {}, ""}),
    [](const ::testing::TestParamInfo<DivertCase>& info) { return std::string(info.param.name); });

// The ICMP reset a sign-in posts ends the ICMP flows of the signing-in game
// only; every ICMP flow of the manager is asked of its own game's sessions
// (0 here: the manager was never started).
TEST_F(LwipRuntimeTest, TheIcmpResetOfASignInEndsTheIcmpFlowsOfItsGameOnly) {
    // Game 7 owns none of the sessions, so the table stays as it was. Game 0 then stops key 5, the
    // only ICMP entry, and leaves its output unclosed ("stopped").
    manager->closeGameIcmpSessions(7);
    EXPECT_EQ(states(), expect({}));
    manager->closeGameIcmpSessions(0);
    EXPECT_EQ(states(), expect({{5, "stopped"}}));
    EXPECT_TRUE(logged("close icmp session:203.0.113.5:0"));
}

// Same wrapping as divert(), with type "closeSessions".
std::string closeSessions(const std::string& value) {
    return R"({"operations":[{"type":"closeSessions","value":)" + value + "}]}";
}

struct CloseCase {
    const char* name;
    std::string message;
    std::map<uint32_t, std::string> changed;
};

class LwipCloseSessionsTest : public LwipRuntimeTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(LwipCloseSessionsTest, ClosesTheSessionsTheMessageNames) {
    const CloseCase& c = GetParam();
    // handleOperations returns nothing to check, so each case is judged by the session states
    // alone.
    manager->handleOperations(c.message);
    EXPECT_EQ(states(), expect(c.changed));
    EXPECT_EQ(manager->sessionCount(), kFlows.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LwipCloseSessionsTest,
    ::testing::Values(
        CloseCase{"by_out_tag",
                  closeSessions(R"({"outTag":"tunnel"})"),
                  {{1, "stopped"}, {3, "stopped"}, {5, "stopped"}}},
        CloseCase{
            "all_in_another_case_is_an_ordinary_tag", closeSessions(R"({"outTag":"all","domain":""})"), {}},
        CloseCase{"all_by_domain_substring",
                  closeSessions(R"({"outTag":"ALL","domain":"ample"})"),
                  {{1, "closed"}, {3, "closed"}}},
        CloseCase{"all_with_an_empty_domain_closes_every_session",
                  closeSessions(R"({"outTag":"ALL","domain":""})"),
                  {{1, "closed"}, {2, "closed"}, {3, "closed"}, {4, "closed"}, {5, "closed"}, {6, "closed"}}},
        CloseCase{"all_with_ports_but_no_match_rule_closes_nothing",
                  closeSessions(R"({"outTag":"ALL","destPorts":[3074,443]})"),
                  {}},
        // Only a recognised game flow closes by its match rule, later.
        CloseCase{"all_with_ports_and_a_match_rule_closes_only_game_flows",
                  closeSessions(R"({"outTag":"ALL","destPorts":[3074],"matchRule":"ff"})"),
                  {}},
        CloseCase{"domains_of_several_entries_merge",
                  R"({"operations":[{"type":"closeSessions","value":{"outTag":"ALL","domain":"sample"}},)"
                  R"({"type":"closeSessions","value":{"domain":"other"}}]})",
                  {{3, "closed"}, {6, "closed"}}},
        CloseCase{"the_last_out_tag_wins",
                  R"({"operations":[{"type":"closeSessions","value":{"outTag":"tunnel"}},)"
                  R"({"type":"closeSessions","value":{"outTag":"local"}},)"
                  R"({"type":"closeSessions","value":{"outTag":7}}]})",
                  {{2, "stopped"}}},
        CloseCase{"without_close_sessions_the_untagged_stop",
                  R"({"operations":[{"type":"other","value":{}}]})",
                  {{6, "stopped"}}},
        CloseCase{"not_json_stops_the_untagged", "not json", {{6, "stopped"}}},
        CloseCase{"a_byte_order_mark_is_skipped",
                  "\xEF\xBB\xBF" + closeSessions(R"({"outTag":"cn2_download"})"),
                  {{4, "stopped"}}},
        CloseCase{"camouflage_change_closes_icmp_sessions_only",
                  R"({"operations":[{"type":"closeSessions","value":{"outTag":"tunnel"}},)"
                  R"({"type":"setDelayCamouflage","value":{"isOpen":false}},)"
                  R"({"type":"closeSessions","value":{"outTag":"local"}}]})",
                  // Stopped first, so the close that follows finds it ended.
                  {{5, "stopped"}}},
        CloseCase{"entries_without_a_string_type_are_skipped",
                  R"({"operations":[{"type":1,"value":{}},{"value":{"outTag":"local"}},)"
                  R"({"type":"closeSessions","value":{"outTag":"cn2_download"}}]})",
                  {{4, "stopped"}}}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(LwipRuntimeTest, ClosedSessionsAreLeftAloneAndEmptyEntriesSkipped) {
    // Key 3 is closed beforehand, and key 99 is an entry with no session. Every call below must
    // pass over both.
    flows[3].session->close();
    manager->addSession(99, nullptr);
    clear();
    manager->handleOperations(closeSessions(R"({"outTag":"ALL","domain":"sample"})"));
    // Only key 3 has a domain containing "sample", and it is already closed, so nothing is closed
    // by domain.
    EXPECT_EQ(count("close session by domain"), 0u);
    // A setDelayCamouflage entry with an empty value still ends the one ICMP session, exactly
    // once.
    manager->handleOperations(R"({"operations":[{"type":"setDelayCamouflage","value":{}}]})");
    EXPECT_EQ(count("close icmp session:203.0.113.5:0"), 1u);
    manager->setDivertOption(divert(R"({"option":"add","outTag":"block","protocol":17})"));
    manager->switchBasicFlow(true);
    manager->changeNetwork();
    // Nothing was delivered to the cn2_download output, so the total is 0 even with the empty
    // entry in the table.
    EXPECT_EQ(manager->getCn2DownloadRecvBytes(), 0u);
}

TEST_F(LwipRuntimeTest, MatchRuleGoesToTheFlowsOfListedPorts) {
    // Of the three listed ports, only 3074 is usable. Keys 1, 4 and 6 share that port, which gives
    // three lines for 3074 and none for "x" or -1.
    manager->handleOperations(
        closeSessions(R"({"outTag":"ALL","destPorts":[3074, "x", -1],"matchRule":"ff"})"));
    EXPECT_EQ(count("close remote port:3074, matchRule:ff"), 3u);
    EXPECT_EQ(count("close remote port:"), 3u);
}

// A stopped flow's outputs stay where they are: moved, a tunnel would
// announce the ended flow to its relay again.
TEST_F(LwipRuntimeTest, BasicFlowSwitchReachesEveryRunningSession) {
    // Key 2 is stopped before the switch. Every other session records true and then false, one
    // entry per call, in call order.
    flows[2].session->stop();
    manager->switchBasicFlow(true);
    manager->switchBasicFlow(false);
    for (const auto& [key, f] : flows) {
        const std::vector<bool> moved = key == 2 ? std::vector<bool>{} : std::vector<bool>{true, false};
        EXPECT_EQ(f.output->basicFlow, moved) << key;
    }
}

TEST_F(LwipRuntimeTest, NetworkChangeStopsEverySessionAndKeepsThemForTheSweep) {
    // Every key ends as "stopped", not "closed": the outputs are never closed.
    manager->changeNetwork();
    std::map<uint32_t, std::string> stopped;
    for (const FlowSpec& spec : kFlows) stopped[spec.key] = "stopped";
    EXPECT_EQ(states(), stopped);
    EXPECT_EQ(manager->sessionCount(), kFlows.size());

    // The sweep removes them once their grace has passed.
    hxproxy::tickTockCounts += hxproxy::Session::kStopGraceTicks + 1;
    // With the counter past kStopGraceTicks, all six stopped sessions leave the table.
    manager->sweepSessions();
    EXPECT_EQ(manager->sessionCount(), 0u);
}

TEST_F(LwipRuntimeTest, Cn2DownloadTotalAddsTheLiveSessionsToTheSweptOnes) {
    EXPECT_EQ(manager->getCn2DownloadRecvBytes(), 0u);
    // deliver() returns the byte count. Key 4 carries the "cn2_download" tag, so its 5 bytes
    // count. Key 1 is tagged "tunnel", so its 7 bytes do not.
    EXPECT_EQ(flows[4].output->deliver("12345"), 5u);
    EXPECT_EQ(flows[1].output->deliver("ignored"), 7u);
    EXPECT_EQ(manager->getCn2DownloadRecvBytes(), 5u);

    // A second download flow, then the first one swept away: counted once.
    add({7, kTcp, 80, "cn2_download", ""});
    EXPECT_EQ(flows[7].output->deliver("abc"), 3u);
    // 5 bytes from key 4 plus 3 bytes from key 7 gives 8.
    EXPECT_EQ(manager->getCn2DownloadRecvBytes(), 8u);
    flows[4].session->stop();
    hxproxy::tickTockCounts += hxproxy::Session::kStopGraceTicks + 1;
    flows[7].output->deliver("d");
    manager->sweepSessions();
    EXPECT_FALSE(manager->findSession(4));
    // Key 4's 5 bytes are kept after it is swept, and live key 7 now holds 3 + 1 = 4, giving 9 in
    // total.
    EXPECT_EQ(manager->getCn2DownloadRecvBytes(), 9u);
}

TEST_F(LwipRuntimeTest, DeepCheckActivationRunsOnTheLoop) {
    manager->activateDeepCheck(7, R"({"servers":["198.51.100.1"]})");
    // The activation is only posted, so nothing is logged until the loop runs.
    EXPECT_FALSE(logged("lwip deep check activate"));
    io->run();
    // run() returned because it ran out of work, which leaves the context stopped. restart() is
    // needed before the next run().
    io->restart();
    // With no dispatcher set, the activation is logged as wrong, together with its text.
    EXPECT_TRUE(logged(R"(lwip deep check activate gameId:7 is wrong,{"servers":["198.51.100.1"]})"));

    auto dispatcher =
        std::make_shared<dispatcher::DefaultDispatcher>(rapidjson::Value(), "", "", false, "hk");
    manager->setDispatcher(dispatcher);
    // The manager's one dispatcher takes it whichever game is named.
    manager->activateDeepCheck(9, R"({"servers":[]})");
    // Still queued: the dispatcher receives the text only once the loop runs.
    EXPECT_EQ(dispatcher->pendingActivation(), "");
    io->run();
    EXPECT_EQ(dispatcher->pendingActivation(), R"({"servers":[]})");
    EXPECT_TRUE(logged(R"(lwip deep check activate gameId:9 -->{"servers":[]})"));
}

TEST_F(LwipRuntimeTest, DeepCheckActivationOfAManagerNotHeldSharedIsRefused) {
    LwipManager unshared(io);
    unshared.activateDeepCheck(7, "{}");
    // poll() runs zero handlers, so a manager owned by no shared_ptr posts nothing and only logs
    // the drop.
    EXPECT_EQ(io->poll(), 0u);
    EXPECT_TRUE(logged("lwip deep check activate gameId:7 dropped"));
}

TEST_F(LwipRuntimeTest, PendingActivationKeepsTheManagerUntilItRuns) {
    std::weak_ptr<LwipManager> weak = manager;
    manager->activateDeepCheck(7, "{}");
    manager->deInitial();
    manager.reset();
    // The posted handler keeps the manager alive after the test's own reference is released.
    EXPECT_FALSE(weak.expired());
    io->run();
    EXPECT_TRUE(weak.expired());
    // A new manager is created so that TearDown's deInitial has an object to call.
    manager = std::make_shared<LwipManager>(io);
}

}  // namespace
