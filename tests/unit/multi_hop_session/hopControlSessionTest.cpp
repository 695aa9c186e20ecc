// The hop control session against hx-relay on loopback, its tick in virtual
// time: keep-alive, reconnects, refusals and a relay with another key.
#include "tests/unit/multi_hop_session/hopControlSessionFixture.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using namespace std::chrono_literals;

// Adds a two-hop chain and a login helper to HopSessionFixture. Each test starts the relay itself,
// in some cases with extra arguments.
class HopControlSessionTest : public HopSessionFixture {
protected:
    // Entry node on the relay's TCP port and a second hop with IPv6: the
    // chain's out-index is 3.
    std::shared_ptr<hxproxy::LinkInfo> twoHops() {
        // The entry node uses the relay's TCP port and has an empty second port set. It is
        // followed by one further node that has an IPv6 address as well as its two port sets.
        return chain("127.0.0.1", {m_relay->port("tcp")}, {},
                     {std::make_shared<hxproxy::NodeVO>("10.77.0.9", std::set<uint16_t>{7300},
                                                        std::set<uint16_t>{7400}, "2001:db8::9")});
    }

    // An ASSERT inside a void helper only returns from logIn. A caller therefore carries on after
    // a failed login, and the relay's output is streamed so the failure shows why.
    void logIn(const std::shared_ptr<TestHopSession>& session) {
        session->start(twoHops());
        // runUntil drives the session in virtual time until the predicate holds or the wait gives
        // up.
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    }
};

TEST_F(HopControlSessionTest, KeepAliveTimeoutThenReconnectRequestWithTheAcceptedConnectId) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    // The out-index of 3 comes from twoHops' chain, and the relay logs a single push of count 3.
    EXPECT_EQ(session->getOutIndex(), 3u);
    EXPECT_EQ(session->authSuccesses, 1u);
    EXPECT_EQ(relayEvents("hop_pushes", {{"count", 3}}), 1u);
    ASSERT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-1");

    // Answered heartbeats keep the count down.
    advance(5s);
    // Both waits are needed. The relay logging the heartbeat shows that it arrived, and the count
    // falling back to 0 shows that the session processed the reply.
    ASSERT_TRUE(waitRelay("hop_heartbeat", 1));
    ASSERT_TRUE(runUntil([&] { return session->heartBeatCount() == 0; }));

    // With replies off, six unanswered heartbeats at 5 s apart still leave the session connected.
    // The seventh interval, after the loop, is the one that logs the keep-alive timeout.
    m_relay->command({{"command", "heartbeat-replies"}, {"on", false}});
    for (size_t tick = 1; tick <= 6; ++tick) {
        advance(5s);
        ASSERT_TRUE(waitRelay("hop_heartbeat", tick + 1));
        EXPECT_EQ(session->getState(), HopControlSession::kConnected) << "tick " << tick;
    }
    advance(5s);
    EXPECT_EQ(logCount("keep alive timeout"), 1u);
    EXPECT_EQ(session->getState(), HopControlSession::kReconnect);

    // Replies are back on before the next tick, so the reconnect made on that tick succeeds.
    m_relay->command({{"command", "heartbeat-replies"}, {"on", true}});
    advance(5s);
    // The relay logs a reconnect as state 5; the fresh login in the next test is logged as state
    // 1.
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "success"}}));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    // The reconnect must carry the connect id the relay gave at login. It must add no delegator
    // connection, no second auth success and no delegator event.
    const auto reconnect = m_relay->log().events("hop_connect").back();
    EXPECT_EQ(reconnect["connect_info"].value("connect_id", ""), "hop-1");
    EXPECT_EQ(m_delegator.connected.size(), 1u) << "a reconnect is not a new session";
    EXPECT_EQ(session->authSuccesses, 1u);
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(HopControlSessionTest, RefusedReconnectLogsInAfresh) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});

    // resume with an empty argument moves a connected session straight to kReconnect; the relay
    // has been told to refuse one reconnect.
    EXPECT_TRUE(session->resume(""));
    EXPECT_EQ(session->getState(), HopControlSession::kReconnect);
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "reconnect_failed"}}));
    ASSERT_TRUE(runUntil([&] { return logCount("user reconnect failed, mode:8, gameid:7") == 1; }));
    // A fresh login: state 10 until the relay accepts it.
    ASSERT_TRUE(waitRelay("hop_connect", 2, {{"state", 1}, {"result", "success"}}));
    ASSERT_TRUE(runUntil([&] { return logCount("reconnect success, area:hk") == 1; }));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    const auto fresh = m_relay->log().events("hop_connect").back();
    // A fresh login names no connect_id in connect_info, and the relay hands out the next id,
    // hop-2, which the session then keeps.
    EXPECT_FALSE(fresh["connect_info"].contains("connect_id")) << "a fresh login names no connect id";
    EXPECT_EQ(fresh.value("connect_id", ""), "hop-2");
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-2");
}

TEST_F(HopControlSessionTest, RefusedLoginReportsAuthFailed) {
    // Each pair is the code the relay refuses the login with and the code the delegator must
    // report. That reported code also appears once in the log.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 203007}, {7, 200007}};
    startRelay();
    for (const auto& [code, reported] : cases) {
        SCOPED_TRACE(code);
        m_relay->command({{"command", "hop-refuse"}, {"code", code}});
        // The delegator is reset and a new session is made each round, so the counts and the
        // events[0] check start from zero.
        m_delegator = {};
        auto session = makeSession();
        session->start(twoHops());
        ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); })) << m_relay->output();
        EXPECT_EQ(m_delegator.countEvents(reported, "AUTH_FAILED"), 1u);
        // The AUTH_FAILED event carries the value -1, and the session stops with no connection
        // handed to the delegator.
        EXPECT_EQ(m_delegator.events[0].value, -1);
        EXPECT_EQ(session->getState(), HopControlSession::kStopped);
        EXPECT_TRUE(m_delegator.connected.empty());
        EXPECT_EQ(logCount("code:" + std::to_string(reported)), 1u);
        session->stop();
    }
}

TEST_F(HopControlSessionTest, ForceOfflineReportsTheRelaysCode) {
    // A code of 0 and a missing code both report 303010, while a code of 10 reports 300010.
    const std::pair<nlohmann::json, uint32_t> cases[] = {
        {{{"command", "hop-force-offline"}, {"code", 0}}, 303010},
        {{{"command", "hop-force-offline"}}, 303010},
        {{{"command", "hop-force-offline"}, {"code", 10}}, 300010},
    };
    startRelay();
    for (const auto& [command, reported] : cases) {
        SCOPED_TRACE(command.dump());
        m_delegator = {};
        auto session = makeSession();
        logIn(session);
        const auto answer = m_relay->command(command);
        // applied of at least 1 shows the relay acted on the command for a live session.
        ASSERT_GE(answer.value("applied", 0), 1);
        ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); }));
        EXPECT_EQ(m_delegator.countEvents(reported, "FORCE_OFFLINE"), 1u);
        EXPECT_EQ(session->getState(), HopControlSession::kStopped);
        session->stop();
        // Waits until the relay has logged as many disconnects as force-offline events, so each
        // round's session is closed before the next round logs in.
        ASSERT_TRUE(waitRelay("hop_disconnect", relayEvents("hop_force_offline")));
    }
}

TEST_F(HopControlSessionTest, RelayWithAnotherKeyRejectsTheLoginUntilConnectingTimeout) {
    startRelay({"--hop-control-key", "00112233445566778899aabbccddeeff"});
    auto session = makeSession();
    session->start(twoHops());
    // Started with another control key, the relay cannot decrypt the connect frame, logs it as
    // malformed and never accepts it.
    ASSERT_TRUE(waitRelay("malformed", 1, {{"reason", "connect does not decrypt"}})) << m_relay->output();
    // Each 5 s tick makes a new connect and login, so the malformed count reaches tick + 1. Only
    // after the seventh tick does the delegator get its single CONNECTING_TIMEOUT event.
    for (size_t tick = 1; tick <= 7; ++tick) {
        advance(5s);
        // Each tick connects and logs in anew.
        ASSERT_TRUE(waitRelay("malformed", tick + 1)) << "tick " << tick;
        EXPECT_EQ(m_delegator.countEvents(202010, "CONNECTING_TIMEOUT"), tick == 7 ? 1u : 0u)
            << "tick " << tick;
    }
    EXPECT_EQ(m_delegator.events.size(), 1u);
    EXPECT_TRUE(m_delegator.connected.empty());
    // No hop_connect is ever logged, because none of the connects could be read.
    EXPECT_EQ(relayEvents("hop_connect"), 0u);
}

TEST_F(HopControlSessionTest, OneDrawChoosesTheStreamAndItsPort) {
    startRelay();
    // The relay's plain port first, then 443: the first connection is plain
    // TCP to the relay's port (a TLS stream there could not log in).
    auto link = chain("127.0.0.1", {}, {});
    // The server node's port list is overwritten after chain builds it, putting the relay's plain
    // TCP port ahead of 443.
    link->getServerNode()->serverPorts() = {m_relay->port("tcp"), 443};
    auto session = makeSession();
    session->start(link);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    // Checks that the connected stream went to the relay's TCP port and that the relay logged
    // exactly one successful connect there.
    EXPECT_EQ(session->stream()->getRemoteEndpoint().port(), m_relay->port("tcp"));
    EXPECT_EQ(relayEvents("hop_connect", {{"port", m_relay->port("tcp")}, {"result", "success"}}), 1u);
}

TEST_F(HopControlSessionTest, StopSendsTheDisconnectFrameBeforeClosing) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    session->stop();
    EXPECT_EQ(session->getState(), HopControlSession::kStopped);
    // The disconnect frame must reach the relay intact, with the accepted connect id, and not as a
    // malformed frame.
    ASSERT_TRUE(waitRelay("hop_disconnect", 1, {{"connect_id", "hop-1"}}));
    EXPECT_EQ(relayEvents("malformed"), 0u);
    // The string s3cret-pass must appear in no log line.
    EXPECT_EQ(logCount("s3cret-pass"), 0u);
}

}  // namespace
}  // namespace hxtest
