// The per-flow game and latency hooks: the ping-traffic matcher steering
// delay detection, the Hearthstone close, the Delta Force close tracking and
// the damage-meter mirror, in virtual time.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <functional>
#include <map>

#include "engine/common/asioTimer.h"
#include "engine/config/game/custom/hearth_stone_detection_vo.h"
#include "engine/config/game/delta_force/delta_force_detection_vo.h"
#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"
#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/delay/delayDetectionManager.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/pingTrafficSink.h"
#include "engine/session/sessionSweep.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/ping/virtualLoop.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace {

using namespace std::chrono_literals;
using hxproxy::DelayDetectionManager;

// Answers what the test says and records what the session asked.
class PingTrafficMatcherVO : public hxproxy::PingTrafficMatcherVO {
public:
    // One recorded call to the matcher: whether it was an upload, the endpoint as text (empty when
    // the session passed a null endpoint), and the byte count the session asked about.
    struct Query {
        bool upload = false;
        std::string endpoint;
        uint32_t bytes = 0;
    };
    // Uploads and downloads share one recorder and differ only in the direction flag, so a test
    // can read both in the order the session asked.
    bool matchUpload(const std::shared_ptr<hxproxy::EndPointAdapter>& endpoint, uint32_t bytes) override {
        return record(true, endpoint, bytes);
    }
    bool matchDownload(const std::shared_ptr<hxproxy::EndPointAdapter>& endpoint, uint32_t bytes) override {
        return record(false, endpoint, bytes);
    }
    // Takes effect from the next call only, so a test can flip the answer between sends and choose
    // which running total counts as a match.
    void setAnswer(bool matches) { m_matches = matches; }
    // Returns a copy, so a test can keep the result while the session goes on recording.
    std::vector<Query> getQueries() const { return m_queries; }

private:
    // Stores the query before answering, so a query is recorded whether or not it matches.
    bool record(bool upload, const std::shared_ptr<hxproxy::EndPointAdapter>& endpoint, uint32_t bytes) {
        m_queries.push_back({upload, endpoint ? endpoint->toString() : std::string(), bytes});
        return m_matches;
    }
    bool m_matches = false;
    std::vector<Query> m_queries;
};
using hxtest::bytesBuffer;
using hxtest::endpointOf;
using hxtest::sharedEndpoint;

// Must equal the game_id in configureGameProfile and the id stamped on each flow's remote
// endpoint, or the session would not treat the flow as a managed game.
constexpr uint32_t kGame = 9;
constexpr const char* kServer = "198.51.100.7";
constexpr uint16_t kPort = 3074;
// Listed in the profile's destPorts, so only flows to this port carry the Hearthstone rules; the
// test at 306 uses kPort to show a flow without them.
constexpr uint16_t kHearthStonePort = 1119;

// Stamps the game id on the remote endpoint; the tag becomes the flow's out tag, which the
// ping-traffic tests compare against the ready area.
hxproxy::EndPointAdapter gameEndpoint(uint8_t protocol, const std::string& tag = "tunnel",
                                      uint16_t port = kPort) {
    hxproxy::EndPointAdapter remote = endpointOf(kServer, port, protocol, tag);
    remote.setGameId(kGame);
    return remote;
}

// Builds the source address a delivery claims to come from, so downloads can be counted per peer.
std::shared_ptr<hxproxy::sockaddr_union> peerOf(const std::string& address, uint16_t port) {
    return sharedEndpoint(address, port)->toSockaddrUnion();
}

// Builds a byte string from explicit values, so bytes above 0x7f go in without char-literal
// escapes.
std::string bytesOf(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class SessionHooksTest : public hxtest::SessionFixture {
protected:
    // The manual clock is set before any flow exists, so every timer a flow arms runs in virtual
    // time; the sink is installed before flows are made, because a flow made earlier is never
    // counted (see the test at 286).
    void SetUp() override {
        SessionFixture::SetUp();
        hxproxy::AsioClock::setManual(true);
        detection()->reset();
        // As the engine client does before a run creates its flows.
        hxproxy::PingTrafficSink::install(detection());
        detection()->setEnabledGame(kGame, true);
        detection()->setMainArea("eu-west");
        // Every uploaded event lands in messages as "name text", which countMessages searches; the
        // sinks are keyed by this fixture so TearDown removes only its own.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                messages.push_back(name + " " + text);
            },
            {}, this);
    }
    // Sessions are released while the sink and the event sinks are still in place, and the
    // singletons are reset last, so the next test starts from a clean detection manager and a real
    // clock.
    void TearDown() override {
        for (auto& session : m_sessions) session->release();
        m_sessions.clear();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::PingTrafficSink::install(nullptr);
        detection()->reset();
        hxproxy::AsioClock::setManual(false);
        SessionFixture::TearDown();
    }

    static DelayDetectionManager* detection() { return DelayDetectionManager::instance(); }

    // Keeps the session so TearDown releases it even when an assertion ends the test early.
    Flow gameFlow(uint8_t protocol, const std::string& tag = "tunnel", uint16_t port = kPort) {
        Flow flow = makeFlow(gameEndpoint(protocol, tag, port));
        m_sessions.push_back(flow.session);
        return flow;
    }
    // The returned pointer lets the test change the answer later and read what the session asked.
    std::shared_ptr<PingTrafficMatcherVO> matcherOn(const Flow& flow, bool matches) {
        auto matcher = std::make_shared<PingTrafficMatcherVO>();
        matcher->setAnswer(matches);
        flow.session->setGameDetectionHelper(matcher);
        return matcher;
    }
    // Sends a filler payload of the given size to the game server and returns what the session
    // reports it sent; the tests expect the full size back.
    static size_t upload(const Flow& flow, size_t bytes) {
        return flow.session->sendToOutput(bytesBuffer(std::string(bytes, 'u')),
                                          sharedEndpoint(kServer, kPort));
    }
    // Runs what the session posted.
    void runPosted() {
        // restart is needed because a context that has run out of work stays stopped, and a later
        // poll would run nothing; poll runs only ready handlers and never waits.
        m_io->restart();
        m_io->poll();
    }
    void advance(int64_t ticks) {
        // Moves virtual time first, then runs the real loop briefly so that timers now due can
        // fire; the Hearthstone tests treat 1024 ticks as a second.
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        hxtest::runIoFor(*m_io, 15ms);
    }
    bool advanceUntil(int64_t ticks, const std::function<bool()>& done) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        // Returns whether done became true within ten real seconds, checked every 25 milliseconds.
        return hxtest::runIoUntil(*m_io, done, 10s, 25ms);
    }
    // Byte counts in call order, which shows where the session's running totals restart.
    static std::vector<uint32_t> bytesAsked(const PingTrafficMatcherVO& matcher) {
        std::vector<uint32_t> out;
        for (const auto& query : matcher.getQueries()) out.push_back(query.bytes);
        return out;
    }
    size_t countMessages(const std::string& text) const {
        size_t n = 0;
        // Counts messages that contain the text anywhere, so a prefix such as "game_close" also
        // matches the full feature message.
        for (const auto& message : messages) n += message.find(text) != std::string::npos;
        return n;
    }

    // A game whose profile carries the Hearthstone rules and a tunnel selector.
    static void configureGameProfile() {
        // The profile gives the game a Hearthstone rule set watched on port 1119 and an empty
        // tunnel selector; the first ping-traffic test needs the selector to exist so it can read
        // the matched server back.
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(kGame) +
            R"(},"client":{"mode":8,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}},)"
            R"("customProfile":{"hxproxy_game_config":{"tcp_session_timeout":300,"enableTcpTimeout":true,)"
            R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"aa01","isGameMatchRule":"bb02",)"
            R"("destPorts":[1119]}},)"
            R"("tunnel_selector":{"selector_policy":{},"game_region_echo_ips":{}}}}})";
        // ASSERT inside a void helper returns only from the helper, so the calling test goes on
        // after a parse failure unless it checks for it.
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    std::vector<std::string> messages;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
};

// --- ping traffic ---------------------------------------------------------

TEST_F(SessionHooksTest, AMatchedUploadOnATunnelFlowSwitchesToTheMainAreaOnceWhileDetecting) {
    // Needed only for the tunnel selector read at the end.
    configureGameProfile();
    Flow flow = gameFlow(17);
    auto matcher = matcherOn(flow, true);
    // The ready area differs from the main area eu-west, so the match asks to switch to the main
    // area; compare the next test, where the ready area equals the flow's tag.
    detection()->setReadyArea("elsewhere");

    EXPECT_EQ(upload(flow, 40), 40u);
    EXPECT_TRUE(detection()->isDetecting());
    // Posted, not made inline.
    EXPECT_TRUE(detection()->getStarts().empty());
    EXPECT_EQ(upload(flow, 40), 40u);  // the detecting flag keeps the matcher out
    runPosted();

    const auto starts = detection()->getStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].operation, "switchDetectionArea");
    EXPECT_EQ(starts[0].area, "eu-west");
    EXPECT_EQ(starts[0].server, "198.51.100.7:3074");
    EXPECT_EQ(starts[0].gameId, kGame);
    // Only the first upload was offered to the matcher, with its 40 bytes.
    EXPECT_EQ(bytesAsked(*matcher), (std::vector<uint32_t>{40}));
    // The matched server joins the tunnel selector's game servers.
    auto selector = hxproxy::ConfigManagerAgg::instance()->getTunnelSelectorE(kGame);
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->getGameServerIps(), (std::set<std::string>{kServer}));
}

TEST_F(SessionHooksTest, CountsRestartAtZeroAfterAMatchAndAUdpFlowMatchesAgain) {
    Flow flow = gameFlow(17, "us-east");
    auto matcher = matcherOn(flow, false);
    // Here the ready area equals the flow's tag us-east, and the first start is detectGameServer
    // in that area rather than an area switch.
    detection()->setReadyArea("us-east");

    // Running total: 4, then 4 + 6 = 10, then 10 + 5 = 15, which matches; the total restarts, so
    // the next query is 3, then 3 + 2 = 5.
    upload(flow, 4);
    upload(flow, 6);
    matcher->setAnswer(true);
    upload(flow, 5);  // 15 bytes: a match, a game-server check
    // Without clearing the detecting flag the matcher would not be asked again, as the test above
    // shows.
    detection()->setDetecting(false);
    matcher->setAnswer(false);
    upload(flow, 3);
    matcher->setAnswer(true);
    upload(flow, 2);
    runPosted();

    // This matches the running totals traced above; the two matched totals, 15 and 5, give the two
    // starts.
    EXPECT_EQ(bytesAsked(*matcher), (std::vector<uint32_t>{4, 10, 15, 3, 5}));
    const auto starts = detection()->getStarts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].operation, "detectGameServer");
    EXPECT_EQ(starts[0].area, "us-east");
}

TEST_F(SessionHooksTest, ATcpFlowMatchesOnce) {
    Flow flow = gameFlow(6);
    auto matcher = matcherOn(flow, true);
    detection()->setReadyArea("elsewhere");
    // Passes no explicit endpoint, unlike upload.
    flow.session->sendToOutput(bytesBuffer("hello"), {});
    // Even with the detecting flag cleared, neither the second send nor the reply is offered
    // again: a TCP flow stops asking after its first match.
    detection()->setDetecting(false);
    flow.session->sendToOutput(bytesBuffer("again"), {});
    flow.output->deliver("reply");
    runPosted();
    EXPECT_EQ(matcher->getQueries().size(), 1u);
    EXPECT_EQ(detection()->getStarts().size(), 1u);
}

TEST_F(SessionHooksTest, DownloadsCountPerPeerAndSkipDnsPeers) {
    Flow flow = gameFlow(17);
    auto matcher = matcherOn(flow, false);
    // The first query is 3 bytes for this peer.
    flow.output->deliver("abc", peerOf("203.0.113.9", 5000));
    // A delivery from port 53 is never offered, so this one makes no query and adds nothing to any
    // total.
    flow.output->deliver("abcd", peerOf("203.0.113.9", 53));
    // The same peer again: its total becomes 3 + 2 = 5.
    flow.output->deliver("ab", peerOf("203.0.113.9", 5000));
    // The IPv6 peer is counted under the flow's own address, at 5 bytes.
    flow.output->deliver("abcde", peerOf("2001:db8::9", 5001));  // an IPv6 peer keeps the flow's address
    // A delivery with no peer shares that same total: 5 + 1 = 6.
    flow.output->deliver("a");

    const auto queries = matcher->getQueries();
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_FALSE(queries[0].upload);
    EXPECT_EQ(queries[0].endpoint, "203.0.113.9:5000");
    EXPECT_EQ(queries[1].bytes, 5u);
    EXPECT_EQ(queries[2].endpoint, "198.51.100.7:3074");
    EXPECT_EQ(queries[2].bytes, 5u);
    EXPECT_EQ(queries[3].endpoint, "198.51.100.7:3074");
    EXPECT_EQ(queries[3].bytes, 6u);
}

TEST_F(SessionHooksTest, APeerSprayStopsCountingNewEndpointsAtTheLimit) {
    Flow flow = gameFlow(17);
    auto matcher = matcherOn(flow, false);
    // Fills the per-peer table with distinct ports 10000 upward, one new endpoint per delivery.
    for (uint16_t i = 0; i < hxproxy::Session::kMaxPingTrafficEndpoints; ++i) {
        flow.output->deliver("x", peerOf("203.0.113.9", static_cast<uint16_t>(10000 + i)));
    }
    // A new endpoint past the limit makes no query, so the last query is still the final port
    // filled; 11023 - 10000 + 1 = 1024 endpoints.
    flow.output->deliver("x", peerOf("203.0.113.9", 30000));
    EXPECT_EQ(matcher->getQueries().back().endpoint, "203.0.113.9:11023");
    // A peer already in the table is still counted: 1 + 2 = 3.
    flow.output->deliver("xy", peerOf("203.0.113.9", 10000));
    EXPECT_EQ(matcher->getQueries().back().endpoint, "203.0.113.9:10000");
    EXPECT_EQ(matcher->getQueries().back().bytes, 3u);
}

TEST_F(SessionHooksTest, NothingIsFedWithoutAManagedGameOrWithRiotDetection) {
    Flow flow = gameFlow(17);
    auto matcher = matcherOn(flow, true);
    // With Riot detection on, nothing is offered even though the game is enabled and the matcher
    // would answer yes.
    detection()->setRiotGameDetectionEnabled(true);
    upload(flow, 10);
    flow.output->deliver("abc");
    detection()->setRiotGameDetectionEnabled(false);
    detection()->setEnabledGame(kGame, false);
    upload(flow, 10);
    flow.output->deliver("abc");
    EXPECT_TRUE(matcher->getQueries().empty());
    // Dropped matcher: nothing more either.
    detection()->setEnabledGame(kGame, true);
    // Once the helper is dropped, re-enabling the game brings no queries back.
    flow.session->resetDetectionHelper();
    upload(flow, 10);
    EXPECT_TRUE(matcher->getQueries().empty());
}

TEST_F(SessionHooksTest, AFlowMadeBeforeTheSinkIsInstalledCarriesItsTrafficUncounted) {
    // The flow made next exists before any sink does.
    hxproxy::PingTrafficSink::install(nullptr);
    Flow early = gameFlow(17);
    auto earlyMatcher = matcherOn(early, true);
    hxproxy::PingTrafficSink::install(detection());
    Flow later = gameFlow(17);
    auto laterMatcher = matcherOn(later, false);

    // Traffic still passes in full; it is just never counted, and a matcher that answers yes
    // starts nothing.
    EXPECT_EQ(upload(early, 10), 10u);
    early.output->deliver("abc");
    EXPECT_EQ(upload(later, 7), 7u);
    runPosted();

    EXPECT_TRUE(earlyMatcher->getQueries().empty());
    EXPECT_FALSE(detection()->isDetecting());
    EXPECT_EQ(bytesAsked(*laterMatcher), (std::vector<uint32_t>{7}));
}

// --- Hearthstone ----------------------------------------------------------

TEST_F(SessionHooksTest, CloseByGameMatchBeforeTheGameIsRecognisedArmsNothing) {
    configureGameProfile();
    Flow flow = gameFlow(6, "tunnel", kHearthStonePort);
    // No game has been recognised on this flow yet, so the call logs a failure and arms no timer:
    // 5000 ticks, past the 4096-tick timer, leave it open.
    flow.session->closeByGameMatch("cc03");
    EXPECT_EQ(countExact("close session match failed"), 1u);
    advance(5000);
    EXPECT_FALSE(flow.session->isClosed());

    // A flow to an unwatched port has no detection at all.
    Flow other = gameFlow(6);
    // The game bytes on a port outside destPorts are not recognised either, so the close fails
    // again.
    other.output->deliver(bytesOf({0xbb, 0x02}));
    other.session->closeByGameMatch("cc03");
    EXPECT_EQ(countExact("close session match failed"), 2u);
}

TEST_F(SessionHooksTest, TheClosePacketOneSecondAfterTheRuleEndsTheSessionOnce) {
    configureGameProfile();
    Flow flow = gameFlow(6, "tunnel", kHearthStonePort);
    // The start and the game bytes are fed in separate deliveries, and the game pattern is split
    // across two bytes.
    flow.output->deliver(bytesOf({0x10, 0xaa, 0x01, 0x20}));  // start
    flow.output->deliver(bytesOf({0x0b, 0xb0, 0x2f}));        // the game, across byte halves
    EXPECT_EQ(countMessages("GAME_START_EVENT hearth stone start"), 1u);
    flow.session->closeByGameMatch("cc03");
    EXPECT_EQ(countExact("close session match failed"), 0u);

    // The close packet arrives after the rule and the one-second wait.
    advance(1024);
    flow.output->deliver(bytesOf({0x01, 0xcc, 0x03}));
    // The input is closed on the spot; the shutdown and the closed state come from posted work,
    // hence runPosted.
    EXPECT_EQ(flow.input->closes, 1);
    runPosted();
    EXPECT_TRUE(flow.session->isClosed());
    EXPECT_EQ(flow.input->shutdowns, 1);

    // Past the four-second mark, no second close and no timeout log: the timer ends nothing once
    // the close packet has ended the session.
    advance(4096);
    EXPECT_EQ(flow.input->closes, 1);
    EXPECT_EQ(countExact("time out close session"), 0u);
}

TEST_F(SessionHooksTest, WithoutAClosePacketTheFourSecondTimerEndsTheSession) {
    configureGameProfile();
    Flow flow = gameFlow(6, "tunnel", kHearthStonePort);
    // Only the game pattern is delivered, which is enough for the close to arm.
    flow.output->deliver(bytesOf({0xbb, 0x02}));
    flow.session->closeByGameMatch("cc03");
    flow.session->closeByGameMatch("cc03");  // one timer only
    EXPECT_EQ(countExact("close session match failed"), 1u);

    // One tick short of 4096 the session is still open; the next tick closes it, so the timer is
    // 4096 ticks.
    advance(4095);
    EXPECT_FALSE(flow.session->isClosed());
    ASSERT_TRUE(advanceUntil(1, [&] { return flow.session->isClosed(); }));
    EXPECT_EQ(flow.input->closes, 1);
    EXPECT_EQ(countExact("time out close session"), 1u);
}

// --- Delta Force ------------------------------------------------------------

TEST_F(SessionHooksTest, DeltaForceIsDroppedAfterItReportsTheClose) {
    Flow flow = gameFlow(17);
    auto deltaForce = std::make_shared<hxproxy::DeltaForceDetectionVO>(kGame);
    rapidjson::Document profile;
    profile.Parse(R"({"customProfile":{"hxproxy_game_config":{"DeltaForceDetection":
        {"pktMatchRule":"00","gameClose":{"interval":30}}}}})");
    ASSERT_TRUE(deltaForce->parse(profile));
    // The existing comment marks kStart as the tick the detection was attached at.
    flow.session->setDeltaForceDetection(deltaForce);  // tick kStart

    setTick(kStart + 20);
    flow.output->deliver("traffic");  // refreshes: the detection's tick moves on
    setTick(kStart + 50);
    // 30 ticks since the refresh at kStart + 20, which is not past the 30 interval, so no report
    // yet.
    flow.session->isTimeout(kStart + 50);
    EXPECT_EQ(countMessages("game_close"), 0u);

    setTick(kStart + 51);
    // 31 ticks since the last traffic, past the interval: the close is reported here; the later
    // check and delivery bring no second report, since the detection has been dropped from the
    // flow.
    flow.session->isTimeout(kStart + 51);
    flow.session->isTimeout(kStart + 52);
    flow.output->deliver("more");
    EXPECT_EQ(countMessages(R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_close":true}})"), 1u);
}

// Two flows of the game share its idle tracking: one falls silent at once,
// the other carries on for a while. The aging passes run once a tick and the
// engine loop runs between them. The silent flow goes when a flow of the game
// without the rule does, however busy the game; the close is reported once,
// when the interval has passed since the game's last packet, also when the
// interval outlasts every flow.
TEST_F(SessionHooksTest, DeltaForceReportsTheIdleCloseOnceAndHoldsNoIdleFlow) {
    // Busy past the silent flow's idle life.
    constexpr uint64_t kBusyUntil = kStart + 200;
    // 300 outlasts every flow's idle life, so the close must be reported after all three flows
    // have gone.
    for (uint64_t interval : {30u, 300u}) {
        SCOPED_TRACE(interval);
        messages.clear();
        // Messages and the tick restart for each interval, but the flows are new each round.
        setTick(kStart);
        auto deltaForce = std::make_shared<hxproxy::DeltaForceDetectionVO>(kGame);
        rapidjson::Document profile;
        const std::string text =
            R"({"customProfile":{"hxproxy_game_config":{"DeltaForceDetection":{"pktMatchRule":"00",)"
            R"("gameClose":{"interval":)" +
            std::to_string(interval) + "}}}}}";
        profile.Parse(text.c_str());
        ASSERT_TRUE(deltaForce->parse(profile));
        // silent and busy share one detection; plain has none and sets the idle life the silent
        // flow is held to.
        Flow silent = gameFlow(17), busy = gameFlow(17, "tunnel", kPort + 1),
             plain = gameFlow(17, "tunnel", kPort + 2);
        silent.session->setDeltaForceDetection(deltaForce);
        busy.session->setDeltaForceDetection(deltaForce);

        std::map<int, std::shared_ptr<hxproxy::Session>> table{
            {1, silent.session}, {2, busy.session}, {3, plain.session}};
        std::map<int, uint64_t> goneAt;
        int cursor = 0;
        uint64_t closedAt = 0;
        // Stops once the close is reported and the table is empty; the bound allows 400 more ticks
        // past the expected report.
        for (uint64_t tick = kStart + 1; tick <= kBusyUntil + interval + 400 && !(closedAt && table.empty());
             ++tick) {
            setTick(tick);
            if (tick <= kBusyUntil) busy.output->deliver("traffic");
            // One tick of the sweep is one virtual second of timer time, so the detection's timers
            // keep pace with the aging passes.
            hxproxy::AsioClock::advance(hxproxy::TimeType(1024));
            hxtest::runDueTimers(*m_io);
            // The cursor carries across calls, and at most 16 entries are looked at per pass; each
            // entry returned has been removed from the table.
            for (const auto& [key, session] : hxproxy::sweepSessionTable(table, cursor, 16, tick))
                goneAt[key] = tick;
            if (!closedAt && countMessages("game_close")) closedAt = tick;
        }
        ASSERT_TRUE(goneAt.count(3));
        EXPECT_EQ(goneAt[1], goneAt[3]);
        EXPECT_GT(goneAt[2], kBusyUntil);
        // One tick past the interval after the busy flow's last packet, as in the test above (31
        // ticks past 20 there).
        EXPECT_EQ(closedAt, kBusyUntil + interval + 1);
        EXPECT_EQ(countMessages(R"(GAME_FEATURE_INFO {"delta_force_detection":{"game_close":true}})"), 1u);
    }
}

// --- Star Resonance ---------------------------------------------------------

// The module's loop is run by the test; the meter is a loopback listener on it.
// The loop has no work guard, so it stops whenever it runs dry: every run
// restarts it first, and every read is asynchronous with a bound, so a fault
// shows as a failure instead of a blocked test.
struct MeterLoop {
    // Shared because the mirror is handed the same context in initial.
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    // Port 0 lets the system pick a free loopback port, read back in connectedFlow.
    boost::asio::ip::tcp::acceptor acceptor{
        *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    boost::asio::ip::tcp::socket peer{*io};

    // The loop is restarted and run for up to ten real seconds, in 50-millisecond steps, until
    // done is true.
    bool runUntil(const std::function<bool()>& done) { return hxtest::runIoUntil(*io, done, 10s, 50ms); }

    std::shared_ptr<hxproxy::StarResonanceFlowVO> connectedFlow() {
        // The accept is queued before the mirror connects, and the loop runs until both sides
        // report open; null tells the test to fail.
        acceptor.async_accept(peer, [](const boost::system::error_code&) {});
        auto mirror = std::make_shared<hxproxy::StarResonanceFlowVO>();
        if (!mirror->initial("127.0.0.1", acceptor.local_endpoint().port(), io)) return nullptr;
        runUntil([&] { return mirror->isConnected() && peer.is_open(); });
        return mirror->isConnected() ? mirror : nullptr;
    }
    // Runs the loop while the meter reads `expected` bytes, or until it ends.
    std::string read(size_t expected) {
        std::string text(expected, '\0');
        bool done = false;
        size_t got = 0;
        boost::asio::async_read(peer, boost::asio::buffer(text),
                                [&](const boost::system::error_code&, size_t n) {
                                    got = n;
                                    done = true;
                                });
        if (!runUntil([&] { return done; })) {
            peer.cancel();
            runUntil([&] { return done; });
        }
        // On a short or failed read only the bytes received are returned.
        text.resize(got);
        return text;
    }
    // What ends the meter's stream: eof once the mirror has closed it.
    boost::system::error_code readEnd() {
        char byte;
        // After a timeout the cancel's own error is replaced by timed_out, so the caller can tell
        // a hang from a real end of stream.
        boost::system::error_code result = boost::asio::error::timed_out;
        bool done = false;
        peer.async_read_some(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code& e, size_t) {
            result = e;
            done = true;
        });
        if (!runUntil([&] { return done; })) {
            peer.cancel();
            runUntil([&] { return done; });
            result = boost::asio::error::timed_out;
        }
        return result;
    }
};

TEST_F(SessionHooksTest, TheDamageMeterSeesDeliveriesAndFirstOutputSendsAndIsShutDownOnClose) {
    Flow flow = gameFlow(6);
    MeterLoop meter;
    auto mirror = meter.connectedFlow();
    ASSERT_TRUE(mirror);
    flow.session->setStarResonanceFlow(mirror);

    flow.session->sendToOutput(bytesBuffer("up"), {});
    flow.output->deliver("down");
    // What the output refuses or leaves is offered again: the meter sees
    // only what the output took, once.
    flow.output->takeAtMost = 0;
    flow.session->sendToOutput(bytesBuffer("refused"), {});
    flow.output->takeAtMost = 3;
    flow.session->sendToOutput(bytesBuffer("refused"), {});
    flow.output->takeAtMost = static_cast<size_t>(-1);
    flow.session->sendToOutput(bytesBuffer("used"), {});
    // 2 + 4 + 7 = 13 bytes: "refused" appears once although it was offered twice.
    EXPECT_EQ(meter.read(13), "updownrefused");
    // The mirror drains before close, so the next read sees only what follows.
    EXPECT_TRUE(meter.runUntil([&] { return mirror->queuedBytes() == 0; }));

    flow.session->sendToOutput(bytesBuffer("last"), {});
    flow.session->close();
    // The mirror is no longer open right after close, so "after" never reaches the meter, while
    // "last", sent before close, still does.
    EXPECT_FALSE(mirror->isOpen());
    mirror->sendMsg(bytesBuffer("after"));
    EXPECT_EQ(meter.read(4), "last");
    // The mirror was closed behind the last packet: the meter sees its end.
    EXPECT_EQ(meter.readEnd(), boost::asio::error::eof);
    EXPECT_TRUE(logged("star_resonance flow vo deinitial success"));
    EXPECT_EQ(mirror->queuedBytes(), 0u);
}

TEST_F(SessionHooksTest, ReleaseShutsTheDamageMeterFlowDown) {
    Flow flow = gameFlow(6);
    auto module = std::make_shared<boost::asio::io_context>();
    auto mirror = std::make_shared<hxproxy::StarResonanceFlowVO>();
    // Port 9 is never connected to in this test; the module loop is not run until after release.
    ASSERT_TRUE(mirror->initial("127.0.0.1", 9, module));
    // A second initial on the same mirror is refused.
    EXPECT_FALSE(mirror->initial("127.0.0.1", 9, module));
    flow.session->setStarResonanceFlow(mirror);
    flow.session->release();
    EXPECT_FALSE(mirror->isOpen());
    // run_for returns early once the loop has no work left, so stopped shows that release left
    // nothing pending on the module loop.
    module->run_for(2s);
    EXPECT_TRUE(module->stopped());
}

}  // namespace
