// The hop control session against hx-relay on loopback, its tick in virtual
// time: keep-alive, reconnects, refusals and a relay with another key.
#include <condition_variable>
#include <deque>

#include <boost/asio/write.hpp>

#include "engine/multi_hop_session/hopControlFrame.h"
#include "proto/controlChannel.pb.h"
#include "proto/controlChannelPush.pb.h"
#include "tests/unit/engine/multi_hop_session/hopControlSessionFixture.h"

namespace hxtest {
namespace {

using hxproxy::HopControlSession;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// Builds one encoded control frame as raw bytes with the default control key and IV, the pair
// ScriptedRelay reads with; the cipher is static and is built on the first call.
Bytes frame(uint8_t kind, const std::string& message) {
    static const hxproxy::HopControlCipher cipher(hxproxy::kDefaultControlKey, hxproxy::kDefaultHopControlIv);
    auto b = hxproxy::HopControlFrame::compose(kind, message, cipher);
    return Bytes(b->c_data(), b->c_data() + b->size());
}

// A relay of the test's own on loopback, for answers hx-relay never gives:
// it reads one login and then writes what the test hands it, each piece
// with a write of its own.
class ScriptedRelay {
public:
    // Port 0 lets the system pick a free loopback port; the thread starts in the body, after every
    // member serve uses, mutex and queue included, has been constructed.
    ScriptedRelay() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] { serve(); });
    }
    // m_done is set under the lock before the notify so serve's wait predicate sees it; close and
    // shutdown errors are ignored, as the socket may never have been accepted, and join waits for
    // serve to return.
    ~ScriptedRelay() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        m_thread.join();
    }
    // The system-chosen port, read from the bound acceptor; the session is pointed at it.
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // Pieces queue in order and serve writes each with its own write call, so a frame cut into
    // three pieces reaches the session in three writes.
    void write(std::vector<Bytes> pieces) {
        {
            std::lock_guard lock(m_mutex);
            for (auto& p : pieces) m_pending.push_back(std::move(p));
        }
        m_wake.notify_all();
    }
    // Atomic because the test thread polls it while serve sets it.
    bool loggedIn() const { return m_loggedIn; }

private:
    // Serves one connection: it accepts once, reads until a connect frame has arrived, then writes
    // queued pieces until m_done is set; a failed accept, read or write ends it.
    void serve() {
        boost::system::error_code ec;
        m_acceptor.accept(m_socket, ec);
        if (ec) return;
        // TCP_NODELAY, so a small piece goes out when it is written rather than being held back to
        // join the next.
        m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        hxproxy::HopControlCipher cipher(hxproxy::kDefaultControlKey, hxproxy::kDefaultHopControlIv);
        hxproxy::HopControlFrameReader reader(cipher);
        std::array<uint8_t, 4096> buffer{};
        while (!m_loggedIn) {
            const size_t n = m_socket.read_some(boost::asio::buffer(buffer), ec);
            if (ec) return;
            reader.append(buffer.data(), n);
            // Drains every complete frame the reader holds; frames of other kinds are read and
            // dropped, and once a connect frame is seen the flag stays true.
            while (reader.next() == hxproxy::HopControlFrameReader::Result::frame)
                m_loggedIn = m_loggedIn || reader.kind == hxproxy::HopControlFrame::kConnect;
        }
        for (;;) {
            std::unique_lock lock(m_mutex);
            // m_done is tested first, so pieces still queued at destruction are dropped.
            m_wake.wait(lock, [&] { return m_done || !m_pending.empty(); });
            if (m_done) return;
            Bytes piece = std::move(m_pending.front());
            m_pending.pop_front();
            // The lock is released before the blocking write, so the test thread can queue more
            // pieces meanwhile.
            lock.unlock();
            boost::asio::write(m_socket, boost::asio::buffer(piece), ec);
            if (ec) return;
        }
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::socket m_socket{m_io};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex, as m_done is.
    std::deque<Bytes> m_pending;
    bool m_done = false;
    std::atomic<bool> m_loggedIn{false};
};

class HopControlSessionTest : public HopSessionFixture {
protected:
    // Entry node on the relay's TCP port and a second hop with IPv6: the
    // chain's out-index is 3.
    std::shared_ptr<hxproxy::LinkInfo> twoHops() {
        return chain("127.0.0.1", {m_relay->port("tcp")}, {},
                     {std::make_shared<hxproxy::NodeVO>("10.77.0.9", std::set<uint16_t>{7300},
                                                        std::set<uint16_t>{7400}, "2001:db8::9")});
    }

    // Starts the two-hop chain and asserts the session reaches connected, printing the relay's
    // output otherwise.
    void logIn(const std::shared_ptr<TestHopSession>& session) {
        session->start(twoHops());
        ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    }
};

TEST_F(HopControlSessionTest, KeepAliveTimeoutThenReconnectRequestWithTheAcceptedConnectId) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    EXPECT_EQ(session->getOutIndex(), 3u);
    EXPECT_EQ(session->authSuccesses, 1u);
    EXPECT_EQ(relayEvents("hop_pushes", {{"count", 3}}), 1u);
    ASSERT_EQ(m_delegator.connected.size(), 1u);
    // The relay's first accepted connect id; the reconnect below has to name it.
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-1");

    // Answered heartbeats keep the count down.
    advance(5s);
    ASSERT_TRUE(waitRelay("hop_heartbeat", 1));
    // The answer to the first heartbeat brings the unanswered count back to 0.
    ASSERT_TRUE(runUntil([&] { return session->heartBeatCount() == 0; }));

    m_relay->command({{"command", "heartbeat-replies"}, {"on", false}});
    // With replies off, six unanswered heartbeats, one per 5 s tick, leave the session connected;
    // the relay's heartbeat count climbs from 2 to 7 over these ticks.
    for (size_t tick = 1; tick <= 6; ++tick) {
        advance(5s);
        ASSERT_TRUE(waitRelay("hop_heartbeat", tick + 1));
        EXPECT_EQ(session->getState(), HopControlSession::kConnected) << "tick " << tick;
    }
    // The seventh tick without an answer, 35 s after replies stopped, ends the keep-alive and
    // moves the session to kReconnect.
    advance(5s);
    EXPECT_EQ(logCount("keep alive timeout"), 1u);
    EXPECT_EQ(session->getState(), HopControlSession::kReconnect);

    m_relay->command({{"command", "heartbeat-replies"}, {"on", true}});
    // The next tick sends the reconnect, state 5, which the relay now accepts.
    advance(5s);
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "success"}}));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    const auto reconnect = m_relay->log().events("hop_connect").back();
    // The reconnect names hop-1 so the relay resumes that login.
    EXPECT_EQ(reconnect["connect_info"].value("connect_id", ""), "hop-1");
    EXPECT_EQ(m_delegator.connected.size(), 1u) << "a reconnect is not a new session";
    EXPECT_EQ(m_delegator.signedIn.size(), 1u) << "nor a new login";
    EXPECT_EQ(session->authSuccesses, 1u);
    // Neither the timeout nor the reconnect reaches the delegator as an event.
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(HopControlSessionTest, RefusedReconnectLogsInAfresh) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    // The relay refuses the next reconnect only, then accepts again.
    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});

    // resume with an empty argument forces a reconnect of a live session; it returns true and the
    // state is kReconnect at once.
    EXPECT_TRUE(session->resume(""));
    EXPECT_EQ(session->getState(), HopControlSession::kReconnect);
    ASSERT_TRUE(waitRelay("hop_connect", 1, {{"state", 5}, {"result", "reconnect_failed"}}));
    // The refusal is logged with the session's mode and game id.
    ASSERT_TRUE(runUntil([&] { return logCount("user reconnect failed, mode:8, gameid:7") == 1; }));
    // A fresh login: state 10 until the relay accepts it.
    ASSERT_TRUE(waitRelay("hop_connect", 2, {{"state", 1}, {"result", "success"}}));
    // The fresh login that follows a refused reconnect is logged as a reconnect success.
    ASSERT_TRUE(runUntil([&] { return logCount("reconnect success, area:hk") == 1; }));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    const auto fresh = m_relay->log().events("hop_connect").back();
    EXPECT_FALSE(fresh["connect_info"].contains("connect_id")) << "a fresh login names no connect id";
    // The relay gave the fresh login the next id, hop-2, and the session takes it as its accepted
    // id.
    EXPECT_EQ(fresh.value("connect_id", ""), "hop-2");
    EXPECT_EQ(session->getAcceptedConnectId(), "hop-2");
    // A new login: the flows of the old one are gone with it.
    ASSERT_TRUE(runUntil([&] { return m_delegator.signedIn.size() == 2; }));
    // The second sign-in is reported with mode 8 and game id 7, the pair the log lines name.
    EXPECT_EQ(m_delegator.signedIn[1], (std::pair<uint32_t, uint32_t>{8, 7}));
}

// The fresh login after a refused reconnect gets no answer on a stream that
// stays open: after the time-out the session logs in once more.
TEST_F(HopControlSessionTest, UnansweredFreshLoginIsTriedAgainAfterTheTimeout) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});
    // The relay confirms it will leave the next login unanswered while keeping the stream open.
    ASSERT_EQ(m_relay->command({{"command", "leave-login-unanswered"}})["ok"], true);
    EXPECT_TRUE(session->resume(""));
    ASSERT_TRUE(waitRelay("login_unanswered", 1)) << m_relay->output();
    // The fresh login has gone out, and the session waits for its answer in kReloginSent.
    ASSERT_TRUE(runUntil([&] { return session->getState() == HopControlSession::kReloginSent; }));

    // Up to ten 5 s ticks, 50 s of virtual time, for the CONNECTED_TIMEOUT report with code
    // 202012; the loop stops at the tick that brings it.
    for (int tick = 0; tick < 10 && m_delegator.countEvents(202012, "CONNECTED_TIMEOUT") == 0; ++tick)
        advance(5s);
    ASSERT_EQ(m_delegator.countEvents(202012, "CONNECTED_TIMEOUT"), 1u);
    // One more tick makes the session log in again, and this time the relay answers.
    advance(5s);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    // Two accepted fresh logins on the relay: the first of the case and the retry; the unanswered
    // one is not among them.
    EXPECT_EQ(relayEvents("hop_connect", {{"state", 1}, {"result", "success"}}), 2u);
    // The timeout is the one event the delegator received.
    EXPECT_EQ(m_delegator.events.size(), 1u);
}

TEST_F(HopControlSessionTest, RefusedLoginReportsAuthFailed) {
    // Each pair maps the relay's refusal code to the code the delegator must receive, e.g. a
    // refusal with code 7 is reported as 200007.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 203007}, {7, 200007}};
    startRelay();
    for (const auto& [code, reported] : cases) {
        SCOPED_TRACE(code);
        // The refusal code is set anew per case, before the session that meets it is made.
        m_relay->command({{"command", "hop-refuse"}, {"code", code}});
        // A fresh delegator per case, so the counts and events[0] see only this case's reports.
        m_delegator = {};
        auto session = makeSession();
        session->start(twoHops());
        ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); })) << m_relay->output();
        EXPECT_EQ(m_delegator.countEvents(reported, "AUTH_FAILED"), 1u);
        EXPECT_EQ(m_delegator.events[0].value, -1);
        EXPECT_EQ(session->getState(), HopControlSession::kStopped);
        EXPECT_TRUE(m_delegator.connected.empty());
        EXPECT_EQ(logCount("code:" + std::to_string(reported)), 1u);
        // Stopped before the next case makes its session.
        session->stop();
    }
}

TEST_F(HopControlSessionTest, ForceOfflineReportsTheRelaysCode) {
    // A force-offline with code 0 and one with no code are both reported as 303010; code 10 is
    // reported as 300010.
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
        // The relay must report having applied the command at least once.
        ASSERT_GE(answer.value("applied", 0), 1);
        ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); }));
        EXPECT_EQ(m_delegator.countEvents(reported, "FORCE_OFFLINE"), 1u);
        EXPECT_EQ(session->getState(), HopControlSession::kStopped);
        session->stop();
        // Every session forced offline so far, in this case and earlier ones, must have ended in a
        // hop_disconnect on the relay.
        ASSERT_TRUE(waitRelay("hop_disconnect", relayEvents("hop_force_offline")));
    }
}

TEST_F(HopControlSessionTest, RelayWithAnotherKeyRejectsTheLoginUntilConnectingTimeout) {
    // The relay decodes control frames under a key other than the session's default.
    startRelay({"--hop-control-key", "00112233445566778899aabbccddeeff"});
    auto session = makeSession();
    session->start(twoHops());
    // Under another key CBC's padding still holds about once in 256 connects;
    // the relay then finds the message unreadable a step later.
    ASSERT_TRUE(waitRelay("malformed", 1)) << m_relay->output();
    const std::string reason = m_relay->log().events("malformed").front().value("reason", "");
    // rfind at position 0 tests for a prefix: the reason must begin with "connect ".
    EXPECT_EQ(reason.rfind("connect ", 0), 0u) << reason;
    // Each 5 s tick brings another connect and login that the relay also finds malformed;
    // CONNECTING_TIMEOUT, code 202010, comes on the seventh tick and not before.
    for (size_t tick = 1; tick <= 7; ++tick) {
        advance(5s);
        // Each tick connects and logs in anew.
        ASSERT_TRUE(waitRelay("malformed", tick + 1)) << "tick " << tick;
        EXPECT_EQ(m_delegator.countEvents(202010, "CONNECTING_TIMEOUT"), tick == 7 ? 1u : 0u)
            << "tick " << tick;
    }
    EXPECT_EQ(m_delegator.events.size(), 1u);
    EXPECT_TRUE(m_delegator.connected.empty());
    // The relay never recorded a hop_connect, as no login it received was readable.
    EXPECT_EQ(relayEvents("hop_connect"), 0u);
}

TEST_F(HopControlSessionTest, OneDrawChoosesTheStreamAndItsPort) {
    startRelay();
    // The relay's plain port first, then 443: the first connection is plain
    // TCP to the relay's port (a TLS stream there could not log in).
    auto link = chain("127.0.0.1", {}, {});
    // The entry node has no TCP data ports, so serverPorts alone decides where the stream goes,
    // the relay's plain TCP port listed first.
    link->getServerNode()->serverPorts() = {m_relay->port("tcp"), 443};
    auto session = makeSession();
    session->start(link);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    // The stream reached the first listed port.
    EXPECT_EQ(session->stream()->getRemoteEndpoint().port(), m_relay->port("tcp"));
    EXPECT_EQ(relayEvents("hop_connect", {{"port", m_relay->port("tcp")}, {"result", "success"}}), 1u);
}

TEST_F(HopControlSessionTest, BrokenAnswerKeepsTheAcceptedOneAndAnEmptyOneReplacesIt) {
    // A relay that writes whatever frames the test hands it, for answers hx-relay does not give.
    ScriptedRelay relay;
    auto link = chain("127.0.0.1", {}, {});
    // The chain's only node is pointed at the scripted relay's port.
    link->getServerNode()->serverPorts() = {relay.port()};
    auto session = makeSession();
    session->start(link);
    // Nothing is written until the scripted relay has read the session's login.
    ASSERT_TRUE(runUntil([&] { return relay.loggedIn(); }));

    ControlChannelProtocol::ConnectAck ack;
    ack.set_state(ControlChannelProtocol::CONN_SUCCESS);
    ack.set_connect_id("good");
    ack.mutable_config_info()->set_data_ticket("ticket");
    ControlChannelProtocol::Push push;
    push.set_type(ControlChannelProtocol::PUSH_NOTICE);
    push.set_state(ControlChannelProtocol::PE_CONNECT_SUCCESS);
    push.set_src_node_id(1);
    // The notice arrives in three writes, cut inside its header and payload.
    const Bytes notice = frame(hxproxy::HopControlFrame::kPush, push.SerializeAsString());
    // The accepted answer, then the split notice from node 1; after both the session counts as
    // connected.
    relay.write({frame(hxproxy::HopControlFrame::kConnectAck, ack.SerializeAsString()),
                 Bytes(notice.begin(), notice.begin() + 3), Bytes(notice.begin() + 3, notice.begin() + 10),
                 Bytes(notice.begin() + 10, notice.end())});
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(session->getAcceptedConnectId(), "good");

    // An unknown kind is skipped; an answer that does not parse changes
    // nothing; the heartbeat answer behind them is still read.
    advance(5s);
    // After one 5 s tick the session has sent a heartbeat and counts it unanswered.
    ASSERT_EQ(session->heartBeatCount(), 1u);
    // Kind 8 is not one the session handles, and the second frame's payload does not parse as a
    // ConnectAck.
    relay.write({frame(8, "unknown"), frame(hxproxy::HopControlFrame::kConnectAck, "\xff\xff\xff\xff"),
                 frame(hxproxy::HopControlFrame::kHeartbeatAnswer, {})});
    // The count returns to 0 only if the heartbeat answer behind the two bad frames was read.
    ASSERT_TRUE(runUntil([&] { return session->heartBeatCount() == 0; }));
    EXPECT_EQ(logCount("parse connect ack message failed."), 1u);
    EXPECT_EQ(session->getAcceptedConnectId(), "good");
    EXPECT_TRUE(session->isConnected());

    // An answer of length 0 is an empty one, and it replaces the current.
    relay.write({frame(hxproxy::HopControlFrame::kConnectAck, {})});
    // The empty answer's empty connect id replaces "good", and the session stays connected with no
    // new connected report.
    ASSERT_TRUE(runUntil([&] { return session->getAcceptedConnectId().empty(); }));
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(m_delegator.connected.size(), 1u);
}

TEST_F(HopControlSessionTest, StopSendsTheDisconnectFrameBeforeClosing) {
    startRelay();
    auto session = makeSession();
    logIn(session);
    // stop returns with the state already kStopped.
    session->stop();
    EXPECT_EQ(session->getState(), HopControlSession::kStopped);
    // The disconnect frame names the accepted connect id hop-1.
    ASSERT_TRUE(waitRelay("hop_disconnect", 1, {{"connect_id", "hop-1"}}));
    // The relay could read the disconnect frame: it logged nothing malformed.
    EXPECT_EQ(relayEvents("malformed"), 0u);
    // The text s3cret-pass appears nowhere in the session's log.
    EXPECT_EQ(logCount("s3cret-pass"), 0u);
}

}  // namespace
}  // namespace hxtest
