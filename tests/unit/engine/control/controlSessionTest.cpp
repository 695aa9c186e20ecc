// The control session against hx-relay on loopback, its tick in virtual time.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/ping/mtuDetection.h"
#include "engine/control/authDelegator.h"
#include "engine/control/controlSession.h"
#include "tests/unit/engine/session/controlSessionFixture.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

using hxproxy::ControlSession;
using namespace std::chrono_literals;

// A plain subclass so the tests can be named after the control session. The relay process,
// `makeSession`, `signIn`, the virtual clock driven by `advance` and the recording delegator
// `m_delegator` are all used from `ControlSessionFixture`.
class ControlSessionTest : public ControlSessionFixture {};

// Records each tun message the session sends to its intermediary. The buffer's bytes are copied
// into a string, so the text can still be compared after the buffer is released.
struct RecordingIntermediary : hxproxy::IntermediaryBase {
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        messages.push_back(
            {type, std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size()), gameId});
    }
    // Returns an empty transport, because no test in this file routes data through the
    // intermediary.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return {};
    }
    // One recorded message: its type, its payload as text, and the game id it was sent for.
    struct Message {
        hxproxy::TunMessageType type;
        std::string text;
        uint32_t gameId;
    };
    std::vector<Message> messages;
};

// Allocates a buffer exactly as long as the text and writes the raw bytes into it, with no
// terminator. This lets `tunError` be fed any text, including text that is not JSON.
hxproxy::BufferPtr textBuffer(const std::string& text) {
    auto buffer = hxproxy::newBuffer(uint32_t(text.size()));
    buffer->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return buffer;
}

// A loopback port that nothing listens on.
uint16_t closedPort() {
    // Binding to port 0 lets the system pick a free port. The acceptor lives only inside this
    // function, so once it returns nothing listens there and connections to that port are refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The port is read while the acceptor still holds it; the acceptor closes when the function
    // returns.
    return acceptor.local_endpoint().port();
}

TEST_F(ControlSessionTest, SignsInOnceAndSendsOneHeartbeatPerTick) {
    startRelay();
    auto session = makeSession();
    auto intermediary = std::make_shared<RecordingIntermediary>();
    session->setIntermediary(intermediary);
    // `signIn` drives the session until it is connected, so every check below starts from one
    // finished login.
    signIn(session);

    ASSERT_EQ(m_delegator.connected.size(), 1u);
    // Flows of ICMP made before the login are closed.
    ASSERT_EQ(intermediary->messages.size(), 1u);
    EXPECT_EQ(intermediary->messages[0].type, hxproxy::TunMessageType::kTextCommand);
    EXPECT_EQ(intermediary->messages[0].text, R"({"closeAllIcmpSession":true})");
    EXPECT_EQ(intermediary->messages[0].gameId, kGameId);
    EXPECT_EQ(m_delegator.connected[0], std::make_pair(kMode, kGameId));
    // No heartbeat option in the reply: the login engine's 15 s and 3.
    EXPECT_EQ(session->getTickPeriod(), 15u);
    EXPECT_EQ(session->getMaxMissedTicks(), 3u);
    // 1380 is the MTU the session reports right after login, before any path MTU detection has
    // reported a value.
    EXPECT_EQ(session->getMtu(), 1380);
    // The token id must differ from all-ones, so the login reply did set it.
    EXPECT_NE(session->getTokenId(), 0xFFFFFFFFu);
    // The log must never contain this password text.
    EXPECT_EQ(logCount("s3cret-pass"), 0u);

    // Each 15 s advance is one tick. The i-th heartbeat must reach the relay, and `missedTicks`
    // must fall back to 0 before the next advance. Without that wait, a reply still on its way
    // would count as missed and the counts would drift.
    for (size_t i = 1; i <= 3; ++i) {
        advance(15s);
        ASSERT_TRUE(waitRelay("heartbeat", i));
        ASSERT_TRUE(runUntil([&] { return session->missedTicks() == 0; }));
    }
    EXPECT_EQ(relayEvents("heartbeat"), 3u);
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    // No outage or connect event was raised during the three ticks.
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(ControlSessionTest, PathMtuResultReachesTheNextFlowAndTheNextLogin) {
    startRelay({"--udp", "127.0.0.1:0"});
    auto session = makeSession();
    session->udpPortsAtLogin = std::set<uint16_t>{m_relay->port("udp")};
    signIn(session);
    EXPECT_EQ(session->getMtu(), 1380);

    // One detection, through a UDP tunnel, tagged as a tunnel flow.
    auto probe = session->mtuSession();
    ASSERT_TRUE(probe);
    // The probe flow's input must be an `MtuDetection`; the cast yields null for any other input
    // type.
    auto detection = std::dynamic_pointer_cast<hxproxy::MtuDetection>(probe->getInput());
    ASSERT_TRUE(detection);
    EXPECT_EQ(detection->getOutTag(), "tunnel");
    EXPECT_EQ(logCount("startMtuDetection failed."), 0u);
    EXPECT_EQ(logCount("data port is 0 when startMtuDetection"), 0u);
    // And one ping proxy towards the node.
    auto pingProxy = session->pingProxy();
    ASSERT_TRUE(pingProxy);
    EXPECT_EQ(pingProxy->getAddress(), "127.0.0.1");
    EXPECT_EQ(pingProxy->getPort(), 9995);

    // Calling the detection's callback directly with 1200 stands in for a finished probe, and the
    // session adopts the value at once.
    detection->getCallback()(1200);
    EXPECT_EQ(session->getMtu(), 1200);
    EXPECT_EQ(logCount("mtu detection:1200, mode:0"), 1u);
    auto dst = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("203.0.113.9"), 443, 6, "tunnel",
                                        false, false);
    auto src =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "", false, false);
    // The options for a tunnel TCP flow start with type 7, which carries the MTU as two big-endian
    // bytes: 0x04, 0xB0 is 4*256+176 = 1200.
    const auto options = session->options(dst, src);
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options[0].type, 7);
    EXPECT_EQ(options[0].value, (std::vector<uint8_t>{0x04, 0xB0}));

    // A fresh login announces it, probes afresh and keeps the one ping proxy.
    session->markReconnect();
    advance(15s);
    ASSERT_TRUE(waitRelay("configure", 2));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    const auto configures = m_relay->log().events("configure");
    EXPECT_EQ(configures.back()["options"].value("mtu", 0), 1200);
    // Signed in, the game's setting holds again until the new probe reports.
    EXPECT_EQ(session->getMtu(), 1380);
    // The ping proxy survives the re-login as the same object, while the MTU probe is replaced.
    EXPECT_EQ(session->pingProxy(), pingProxy);
    EXPECT_NE(session->mtuSession(), probe);

    // Stopping clears both the probe and the ping proxy, and it closes the old probe flow as well.
    session->stop();
    EXPECT_FALSE(session->mtuSession());
    EXPECT_FALSE(session->pingProxy());
    EXPECT_TRUE(probe->isClosed());
}

// The relay restarts without a DNS masquerade port: the fresh login's reply
// names none, and DNS goes to the relay's ordinary service again instead of
// the port of the earlier login.
TEST_F(ControlSessionTest, ALoginWithoutAMasqueradePortSendsDnsToTheRelaysOrdinaryService) {
    // The relay's login reply names 5353 as the DNS masquerade port.
    startRelay({"--ack-dns-masq-port", "5353"});
    auto session = makeSession();
    signIn(session);
    // A DNS query over TCP: option 2 names where the relay sends it.
    auto dnsDestination = [&] {
        auto dst = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("192.0.2.53"), 53, 6, "tunnel",
                                            false, false);
        auto src = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "",
                                            false, false);
        for (const auto& o : session->options(dst, src))
            if (o.type == 2 && o.value.size() == 16) return o.value;
        return std::vector<uint8_t>{};
    };
    // Option 2: family, port, address.
    EXPECT_EQ(session->getDnsMasqPort(), 5353);
    const auto masqueraded = dnsDestination();
    ASSERT_EQ(masqueraded.size(), 16u);
    // Bytes 2 to 7 hold the port and the IPv4 address: 0x14E9 is 20*256+233 = 5353, followed by
    // 127.0.0.1. The family bytes 0 and 1 are not checked.
    EXPECT_EQ(std::vector<uint8_t>(masqueraded.begin() + 2, masqueraded.begin() + 8),
              (std::vector<uint8_t>{0x14, 0xE9, 127, 0, 0, 1}));

    // The relay restarts on the same TCP port without the masquerade option. The session's node
    // therefore still points at it, and the new reply names no masquerade port.
    const std::string port = std::to_string(m_relay->port("tcp"));
    EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
    startRelay({"--tcp", "127.0.0.1:" + port});
    session->markReconnect();
    advance(15s);
    ASSERT_TRUE(waitRelay("configure", 1)) << m_relay->output();
    // `runProbingUntil` is used instead of `runUntil`, as in the other tests where the login's
    // port probes need virtual time to run.
    ASSERT_TRUE(runProbingUntil(session, [&] { return session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(session->getDnsMasqPort(), 0);
    const auto destination = dnsDestination();
    ASSERT_EQ(destination.size(), 16u);
    // With a masquerade port of 0, the option names port 53 (bytes 0, 53) on the relay's address.
    EXPECT_EQ(std::vector<uint8_t>(destination.begin() + 2, destination.begin() + 8),
              (std::vector<uint8_t>{0, 53, 127, 0, 0, 1}));
}

TEST_F(ControlSessionTest, KeepAliveTimeoutOnTheFifthTickThenTokenReconnect) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    const uint32_t token = session->getTokenId();
    // The relay stops answering heartbeats, so from here every tick goes unanswered.
    m_relay->command({{"command", "heartbeat-replies"}, {"on", false}});

    // Ticks 1 to 4 each send a heartbeat that gets no reply, yet the session stays connected. Only
    // the fifth advance, at 75 s of virtual time, ends the login as a keep-alive timeout.
    for (size_t i = 1; i <= 4; ++i) {
        advance(15s);
        ASSERT_TRUE(waitRelay("heartbeat", i));
        EXPECT_EQ(session->getState(), ControlSession::kConnected) << "tick " << i;
    }
    advance(15s);
    EXPECT_EQ(session->getState(), ControlSession::kReconnect);
    EXPECT_EQ(logCount("keep alive timeout, mode:0"), 1u);
    // The front shows the outage; the run goes on.
    ASSERT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.countEvents(202007, "NETWOR_CORRUPT"), 1u);

    // The next tick opens a new stream and resumes with the token.
    advance(15s);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(relayEvents("reconnect", {{"session_id", token}, {"result", "ack"}}), 1u);
    // After the token reconnect the session uses a 5 s tick with a limit of 5, unlike the 15 s and
    // 3 it had after the first login.
    EXPECT_EQ(session->getTickPeriod(), 5u);
    EXPECT_EQ(session->getMaxMissedTicks(), 5u);
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_EQ(m_delegator.signedIn.size(), 1u) << "the token kept the login";
    EXPECT_EQ(relayEvents("configure"), 1u) << "no second login";
    // The outage event is followed by exactly one CONNECTED event, with code 0.
    ASSERT_EQ(m_delegator.events.size(), 2u);
    EXPECT_EQ(m_delegator.countEvents(0, "CONNECTED"), 1u) << "and the end of the outage";
}

// A relay that issues session tokens of 4 to 15 bytes: the first four are the
// id, the rest the token; tunnels name the login by both, and a resumed
// login hands them back.
class ShortSessionTokenTest : public ControlSessionFixtureOn<::testing::TestWithParam<size_t>> {};

// The parameter is the token length in bytes that the relay issues.
TEST_P(ShortSessionTokenTest, CarriesItsIdIntoTunnelsAndReconnects) {
    const size_t length = GetParam();
    // Here `closedPort` only picks a free port. The relay then listens on it and acknowledges it
    // as the TCP data port, so tunnels reach the relay.
    const std::string port = std::to_string(closedPort());
    startRelay(
        {"--tcp", "127.0.0.1:" + port, "--ack-tcp-ports", port, "--token-length", std::to_string(length)});
    auto session = makeSession();
    signIn(session);
    const auto issued = m_relay->log().events("auth");
    ASSERT_EQ(issued.size(), 1u);
    // The relay's log writes the token with two characters per byte.
    EXPECT_EQ(issued[0]["token"].get<std::string>().size(), 2 * length);
    EXPECT_EQ(session->getTokenId(), issued[0]["session_id"].get<uint32_t>());

    const auto dst =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 9, 6, "tunnel", false, false);
    const auto src =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "", false, false);
    // Builds one flow by hand. The session supplies the output transport, a fake input tagged
    // "tunnel" supplies the other side, and `setSession` on both ties them to the flow that owns
    // them.
    auto output = session->createTcpTransport(dst, src);
    ASSERT_TRUE(output);
    auto input = std::make_shared<FakeInput>("tunnel");
    auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
    input->setSession(flow);
    output->setSession(flow);
    // The tunnel request must reach the relay and must not be logged as malformed. This shows the
    // id and token parts were sent correctly for this length.
    ASSERT_TRUE(waitRelay("tunnel_request", 1)) << m_relay->output();
    EXPECT_EQ(relayEvents("malformed"), 0u);

    // `resume("")` forces a token reconnect on a new stream, without a fresh login.
    EXPECT_TRUE(session->resume(""));
    ASSERT_TRUE(waitRelay("reconnect", 1));
    EXPECT_EQ(relayEvents("reconnect", {{"session_id", session->getTokenId()}, {"result", "ack"}}), 1u);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(relayEvents("auth"), 1u) << "resumed, not signed in afresh";
    // The flow is released before the fixture tears down the session.
    flow->release();
}

// Length 4 carries an id with no token bytes after it, while 10 and 15 carry a token behind the
// four id bytes.
INSTANTIATE_TEST_SUITE_P(TokenLengths, ShortSessionTokenTest, ::testing::Values(4, 10, 15));

// The relay restarted: it refuses the tunnels of a session it never signed
// in. Two refusals in a row are the login's end: no tunnel more is opened
// until the next tick has signed in afresh, and the front sees the outage.
TEST_F(ControlSessionTest, TunnelsTheRelayRefusesEndTheLoginAndNoMoreAreOpenedUntilItIsBack) {
    const std::string port = std::to_string(closedPort());
    // The arguments are kept so that the restarted relay listens on the same ports.
    const std::vector<std::string> relayArgs = {"--tcp", "127.0.0.1:" + port, "--ack-tcp-ports", port};
    startRelay(relayArgs);
    auto session = makeSession();
    signIn(session);
    const auto dst = hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("127.0.0.1"), 9, 6, "tunnel",
                                              false, false);
    const auto src =
        hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 6, "", false, false);
    std::vector<std::shared_ptr<hxproxy::Session>> flows;
    // Returns null when the session refuses to create a transport. Otherwise it keeps the flow in
    // `flows` so that it stays alive.
    auto openFlow = [&]() -> std::shared_ptr<hxproxy::OutputTransportBase> {
        auto output = session->createTcpTransport(dst, src);
        if (!output) return nullptr;
        auto input = std::make_shared<FakeInput>("tunnel");
        auto flow = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(flow);
        output->setSession(flow);
        flows.push_back(flow);
        return output;
    };
    ASSERT_TRUE(openFlow());
    ASSERT_TRUE(waitRelay("tunnel_request", 1));

    // The restarted relay has no record of this session's token.
    EXPECT_EQ(m_relay->stop(), 0);
    m_relay.reset();
    startRelay(relayArgs);
    // The first refused tunnel closes only its own flow, and the session stays connected.
    ASSERT_TRUE(openFlow());
    ASSERT_TRUE(runUntil([&] { return flows.back()->isClosed(); })) << m_relay->output();
    EXPECT_TRUE(session->isConnected()) << "one refusal is not yet the end";
    // A second refusal in a row ends the login. The session moves to `kReconnect` and raises one
    // outage event.
    ASSERT_TRUE(openFlow());
    ASSERT_TRUE(runUntil([&] { return !session->isConnected(); }));
    EXPECT_EQ(session->getState(), ControlSession::kReconnect);
    EXPECT_EQ(relayEvents("malformed", {{"reason", "unknown token"}}), 2u);
    EXPECT_EQ(logCount("relay refused 2 tunnels in a row"), 1u);
    ASSERT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.countEvents(202007, "NETWOR_CORRUPT"), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(openFlow()) << "backing off";
    ASSERT_TRUE(runUntil([&] { return relayEvents("malformed") >= 2; }));

    // The next tick: the token is unknown there, so a fresh login.
    advance(15s);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    EXPECT_EQ(relayEvents("reconnect", {{"result", "nak"}}), 1u);
    EXPECT_EQ(relayEvents("malformed"), 2u) << "no flood of refused tunnels";
    ASSERT_EQ(m_delegator.events.size(), 2u);
    EXPECT_EQ(m_delegator.events[1].name, "CONNECTED");
    EXPECT_EQ(m_delegator.connected.size(), 1u) << "not a first login";
    // The first tunnel after the fresh login reaches the new relay as its first tunnel request.
    ASSERT_TRUE(openFlow());
    EXPECT_TRUE(waitRelay("tunnel_request", 1));
    for (auto& flow : flows) flow->release();
}

TEST_F(ControlSessionTest, RefusedReconnectSignsInAfreshWithoutSecondConnectedNotice) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // The relay refuses exactly one reconnect.
    m_relay->command({{"command", "refuse-reconnect"}, {"count", 1}});

    // `resume` returns true and sets `kReconnect` at once, before the relay has answered.
    EXPECT_TRUE(session->resume(""));
    EXPECT_EQ(session->getState(), ControlSession::kReconnect);
    ASSERT_TRUE(waitRelay("reconnect", 1, {{"result", "nak"}}));
    ASSERT_TRUE(waitRelay("configure", 2));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(logCount("user reconnect failed, mode:0, gameid:7"), 1u);
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    // A new login: the flows of the old one are gone with it.
    EXPECT_EQ(m_delegator.signedIn, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 7}, {0, 7}}));
    // A fresh login brings back the 15 s tick, unlike the 5 s used after a resumed token.
    EXPECT_EQ(session->getTickPeriod(), 15u);
}

// A first login sent without a probe, its node's next port being 443: the
// login goes to the port after it. The relay closes it, or leaves it open,
// unanswered; the time-out reports it and the next tick signs in again.
TEST_F(ControlSessionTest, FirstLoginWithoutAnAnswerIsTriedAgainAfterTheTimeout) {
    startRelay();
    // Each round sets the relay to misbehave at the next login, in a different way.
    for (const std::string command : {"close-at-login", "leave-login-unanswered"}) {
        SCOPED_TRACE(command);
        m_delegator = {};
        // The relay lives across both rounds, so counts are taken relative to this baseline.
        const size_t logins = relayEvents("configure");
        ASSERT_EQ(m_relay->command({{"command", command}})["ok"], true);
        auto session = makeSession();
        session->start(node("127.0.0.1", {443, m_relay->port("tcp")}));
        ASSERT_TRUE(waitRelay("configure", logins + 1)) << m_relay->output();
        // The login was sent without probing, and the session is waiting for its reply.
        EXPECT_FALSE(session->probing());
        EXPECT_EQ(session->getState(), ControlSession::kLoginSent);

        // Seven 5 s ticks make 35 s of virtual time. The connecting timeout is reported on the
        // seventh tick and not before.
        for (size_t tick = 1; tick <= 7; ++tick) {
            advance(5s);
            EXPECT_EQ(m_delegator.countEvents(202017, "CONNECTING_TIMEOUT"), tick == 7 ? 1u : 0u)
                << "tick " << tick;
        }
        // The tick after the timeout signs in again, this time successfully, for two logins in
        // this round.
        advance(5s);
        // Port 443 is a data port too: its probe needs virtual time.
        ASSERT_TRUE(runProbingUntil(session, [&] { return session->isConnected(); })) << m_relay->output();
        EXPECT_EQ(relayEvents("configure"), logins + 2);
        EXPECT_EQ(m_delegator.connected.size(), 1u) << "the first login is announced once it holds";
        EXPECT_EQ(m_delegator.events.size(), 1u);
        session->stop();
    }
    // Across both rounds the relay logged one closed login and one unanswered login in total.
    EXPECT_EQ(relayEvents("login_closed") + relayEvents("login_unanswered"), 2u);
}

// A fresh login after a lost one whose stream drops unanswered: it is
// reported as before, and then signed in once more instead of waiting for
// an answer that cannot come.
TEST_F(ControlSessionTest, FreshLoginWhoseStreamDropsConnectsAgain) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // The relay is set to close the stream of the next login.
    ASSERT_EQ(m_relay->command({{"command", "close-at-login"}})["ok"], true);
    session->markReconnect();
    advance(15s);
    ASSERT_TRUE(waitRelay("login_closed", 1)) << m_relay->output();
    // The closed login leaves the session in `kReloginSent`, still waiting for an answer.
    ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kReloginSent; }));

    // Ticks advance until the timeout is reported and then stop at once. The bound of eight ticks
    // keeps the loop finite if the timeout never comes.
    for (int tick = 0; tick < 8 && m_delegator.countEvents(202012, "CONNECTED_TIMEOUT") == 0; ++tick)
        advance(15s);
    ASSERT_EQ(m_delegator.countEvents(202012, "CONNECTED_TIMEOUT"), 1u);
    advance(15s);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); })) << m_relay->output();
    // Three configures: the first login, the dropped one, and the one that succeeds.
    EXPECT_EQ(relayEvents("configure"), 3u);
    EXPECT_EQ(m_delegator.connected.size(), 1u) << "not a first login";
    EXPECT_EQ(m_delegator.events.size(), 1u);
}

// The old stream ends inside a frame; the token re-login's reply on the new
// stream is read from its own first byte, whatever the cut left behind.
TEST_F(ControlSessionTest, TokenReconnectAfterACutFrameResumes) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    for (size_t cut = 1; cut <= 4; ++cut) {
        SCOPED_TRACE(cut);
        // The relay cuts the current stream after `cut` bytes of a frame; "applied" confirms one
        // stream was cut.
        ASSERT_EQ(m_relay->command({{"command", "drop"}, {"cut", cut}})["applied"], 1);
        // Each round adds one read failure, so the count equals the round number.
        ASSERT_TRUE(runUntil([&] { return logCount("control session read message failed") == cut; }));
        EXPECT_TRUE(session->resume(""));
        ASSERT_TRUE(waitRelay("reconnect", cut, {{"result", "ack"}})) << m_relay->output();
        // The session waits until it leaves `kReconnect`, and then it must be connected rather
        // than in any other state.
        ASSERT_TRUE(runUntil([&] { return session->getState() != ControlSession::kReconnect; }));
        ASSERT_EQ(session->getState(), ControlSession::kConnected);
        // Google Test streams the message only when the check fails, so `events[0]` is read only
        // when the list is not empty.
        EXPECT_TRUE(m_delegator.events.empty()) << m_delegator.events[0].name;
    }
    EXPECT_EQ(relayEvents("auth"), 1u) << "resumed, not signed in afresh";
    // The resumed stream carries heartbeats and their replies.
    advance(5s);
    ASSERT_TRUE(waitRelay("heartbeat", 1));
    ASSERT_TRUE(runUntil([&] { return session->missedTicks() == 0; }));
}

// The relay's port answers its probe, however late: while the echo is on
// its way virtual time stands still, so the probe meets its answer, keeps
// the port and signs in on it rather than on 443.
TEST_F(ControlSessionTest, AnAnswerHeldBackStillFindsItsProbeWaiting) {
    startRelay();
    const uint16_t port = m_relay->port("tcp");
    // The relay holds back its probe echo on this port until told to release it.
    ASSERT_EQ(m_relay->command({{"command", "hold-echo"}, {"port", port}})["ok"], true);
    auto session = makeSession();
    auto area = node("127.0.0.1", {port});
    session->start(area);
    ASSERT_TRUE(waitRelay("echo_held", 1)) << m_relay->output();

    // Rounds of the probing loop, a millisecond or more each: room for every
    // time-out of the probe, were the clock to step meanwhile.
    const auto before = hxproxy::AsioClock::now();
    int rounds = 0;
    runProbingUntil(session, [&] { return !session->probing() || ++rounds > 500; });
    EXPECT_EQ((hxproxy::AsioClock::now() - before).count(), 0) << "the clock moved past an answer on its way";
    ASSERT_TRUE(session->probing()) << "the probe gave up on the held answer";

    // Releasing the hold delivers exactly one held echo.
    EXPECT_EQ(m_relay->command({{"command", "hold-echo"}, {"port", port}, {"on", false}})["released"], 1);
    ASSERT_TRUE(runProbingUntil(session, [&] { return session->isConnected(); })) << m_relay->output();
    // The server port that answered is kept, and the session signs in on it instead of on 443.
    EXPECT_EQ(area->getCurrentNode()->serverPorts(), std::vector<uint16_t>{port});
    EXPECT_EQ(logCount("unreachable"), 0u);
    EXPECT_EQ(session->stream()->getRemoteEndpoint().port(), port);
}

TEST_F(ControlSessionTest, UnreachableRelayReportsConnectingTimeoutOnTheSeventhTick) {
    // No relay is started, so no port answers.
    auto session = makeSession();
    auto area = node("127.0.0.1", {closedPort()});
    session->start(area);
    // The probe drops the refused port; with none left the session tries
    // TLS on 443, where nothing listens either.
    ASSERT_TRUE(
        runProbingUntil(session, [&] { return logCount("connect to server failed, error code") == 1; }));
    EXPECT_TRUE(area->getCurrentNode()->serverPorts().empty());
    EXPECT_EQ(logCount("ip:127.0.0.1 , port:"), 1u);
    EXPECT_EQ(logCount("connect to server:127.0.0.1:443,"), 1u);

    for (size_t tick = 1; tick <= 7; ++tick) {
        advance(5s);
        // Each tick probes and connects again; wait for that to settle so
        // that the next step of virtual time meets the new timer.
        ASSERT_TRUE(runUntil([&] { return logCount("connect to server failed, error code") == tick + 1; }));
        // The timeout is reported on the seventh tick only, after 35 s of virtual time.
        EXPECT_EQ(m_delegator.countEvents(202016, "CONNECTING_TIMEOUT"), tick == 7 ? 1u : 0u)
            << "tick " << tick;
    }
    // The session is left in `kLogin` with a single event, whose value is -1.
    EXPECT_EQ(session->getState(), ControlSession::kLogin);
    EXPECT_EQ(m_delegator.events.size(), 1u);
    EXPECT_EQ(m_delegator.events[0].value, -1);
}

// A loopback UDP port that nothing listens on.
uint16_t closedUdpPort() {
    boost::asio::io_context io;
    // The UDP socket binds port 0 to get a free port. It closes when the function returns, so
    // nothing receives datagrams on that port afterwards.
    boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return socket.local_endpoint().port();
}

TEST_F(ControlSessionTest, UnreachableDataPortsLeaveTheNodeAndTlsIsReported) {
    const uint16_t tcp = closedPort(), udp = closedUdpPort();
    // The relay's reply names a closed TCP port and a closed UDP port as its data ports.
    startRelay({"--ack-tcp-ports", std::to_string(tcp), "--ack-udp-ports", std::to_string(udp)});
    auto session = makeSession();
    auto area = node("127.0.0.1", {m_relay->port("tcp")});
    session->start(area);
    // The relay's own port answers its probe in real time; virtual time
    // moves only for the data ports, which all refuse.
    ASSERT_TRUE(runUntil([&] { return logCount("user auth success, mode:0") >= 1; })) << m_relay->output();
    ASSERT_TRUE(runProbingUntil(session, [&] { return session->isConnected(); })) << m_relay->output();
    EXPECT_TRUE(area->getCurrentNode()->tcpDataPorts().empty());
    EXPECT_TRUE(area->getCurrentNode()->udpDataPorts().empty());
    EXPECT_EQ(logCount("tcp ip:127.0.0.1, port:" + std::to_string(tcp) + " unreachable."), 1u);
    EXPECT_EQ(logCount("udp ip:127.0.0.1, port:" + std::to_string(udp) + " unreachable."), 1u);
    EXPECT_EQ(area->getCurrentNode()->serverPorts(), std::vector<uint16_t>{m_relay->port("tcp")})
        << "the server port answered its probe";
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    // Flows now go over TLS to 443, which the front learns once.
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(m_delegator.messages[0].name, "REPORT_USE_TLS");
    EXPECT_EQ(m_delegator.messages[0].text,
              R"({"type":"hk","eventName":"REPORT_USE_TLS","errorCode":0,"address":"127.0.0.1"})");
}

TEST_F(ControlSessionTest, NodeWithoutDataPortsIsUsableWithoutAProbe) {
    startRelay();
    auto session = makeSession();
    // The data ports are removed at login, so there is nothing to probe and port detection ends at
    // once.
    session->dropDataPortsAtLogin = true;
    signIn(session);
    EXPECT_FALSE(session->probing());
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_EQ(logCount("finish port detection"), 1u);
    // Ticks keep the login alive rather than signing in again.
    advance(15s);
    ASSERT_TRUE(waitRelay("heartbeat", 1));
    EXPECT_EQ(relayEvents("configure"), 1u);
    EXPECT_TRUE(session->isConnected());
}

TEST_F(ControlSessionTest, RefusedLoginEndsWithAuthFailed) {
    // The relay accepts the login user only with a different password, so the login is refused.
    startRelay({"--user", kLoginUser + ":another-password"});
    auto session = makeSession();
    session->start(node("127.0.0.1", {m_relay->port("tcp")}));
    ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); }));
    EXPECT_EQ(m_delegator.countEvents(259907, "AUTH_FAILED"), 1u);
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
    EXPECT_TRUE(m_delegator.connected.empty());
    // An ended session stays so: ticks change nothing.
    advance(5s);
    advance(5s);
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
    EXPECT_EQ(relayEvents("configure"), 1u);
}

TEST_F(ControlSessionTest, TerminateCauseOneIsForcedOffline) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // The relay sends a terminate with cause 1 and code 17. The session reports FORCE_OFFLINE with
    // event code 300017 and goes idle.
    m_relay->command({{"command", "terminate"}, {"cause", 1}, {"code", 17}});
    ASSERT_TRUE(runUntil([&] { return !m_delegator.events.empty(); }));
    EXPECT_EQ(m_delegator.countEvents(300017, "FORCE_OFFLINE"), 1u);
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
}

TEST_F(ControlSessionTest, TerminateCauseFiveSignsInAfreshAtTheNextTick) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // Cause 5 puts the session into `kRelogin`. The next tick signs in again, and no event or
    // second connected notice is raised.
    m_relay->command({{"command", "terminate"}, {"cause", 5}});
    ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kRelogin; }));
    advance(15s);
    ASSERT_TRUE(waitRelay("configure", 2));
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(m_delegator.connected.size(), 1u);
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(ControlSessionTest, OutOfServiceReplyEndsTheSession) {
    // The relay's reply says it is out of service. The session goes idle without raising any
    // delegator event.
    startRelay({"--out-of-service", "true"});
    auto session = makeSession();
    session->start(node("127.0.0.1", {m_relay->port("tcp")}));
    ASSERT_TRUE(runUntil([&] { return logCount("connect server fail! out of service, stop connect") == 1; }));
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
    EXPECT_TRUE(m_delegator.connected.empty());
    EXPECT_TRUE(m_delegator.events.empty());
}

TEST_F(ControlSessionTest, PauseStopsHeartbeatsAndTimesOutAsConnecting) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // Pausing stops heartbeats. After five 15 s ticks a single connecting timeout has been
    // reported, and the session stays paused.
    EXPECT_TRUE(session->pause());
    for (int tick = 1; tick <= 5; ++tick) advance(15s);
    EXPECT_EQ(relayEvents("heartbeat"), 0u);
    EXPECT_EQ(m_delegator.countEvents(202017, "CONNECTING_TIMEOUT"), 1u);
    EXPECT_EQ(session->getState(), ControlSession::kPaused);
}

TEST_F(ControlSessionTest, StoppedSessionIgnoresResumeAndMobileSwitch) {
    startRelay();
    auto session = makeSession();
    signIn(session);
    // Once stopped, `resume` returns false, `setIs4G` leaves the state idle, and a tick sends
    // nothing beyond the one first login.
    session->stop();
    EXPECT_FALSE(session->resume(""));
    session->setIs4G(true);
    EXPECT_EQ(session->getState(), ControlSession::kIdle);
    advance(15s);
    EXPECT_EQ(relayEvents("configure") + relayEvents("reconnect"), 1u);
}

TEST_F(ControlSessionTest, MobileSwitchBeforeAnyLoginSignsInAfresh) {
    startRelay();
    auto session = makeSession();
    session->start(node("127.0.0.1", {m_relay->port("tcp")}));
    ASSERT_TRUE(runUntil([&] { return session->getState() == ControlSession::kLoginSent; }));
    // There is no token yet, so the reconnect turns into a second configure and sends no reconnect
    // message.
    session->setIs4G(true);  // state 5 without a token
    EXPECT_EQ(session->getState(), ControlSession::kReconnect);
    ASSERT_TRUE(runUntil([&] { return session->isConnected(); }));
    EXPECT_EQ(relayEvents("configure"), 2u);
    EXPECT_EQ(relayEvents("reconnect"), 0u);
    EXPECT_EQ(m_delegator.connected.size(), 1u) << "the first login is announced";
}

TEST_F(ControlSessionTest, TunErrorsMapToVpnConfigurationCodes) {
    auto session = makeSession();
    // The errno values 18, 19, -62 and -12 each map to their own code. Any other errno, a missing
    // errno, or text that is not JSON maps to 201009, and the text is passed on unchanged.
    const std::pair<const char*, uint32_t> cases[] = {
        {R"({"errno":18})", 201004},  {R"({"errno":19})", 201023}, {R"({"errno":-62})", 201027},
        {R"({"errno":-12})", 201028}, {R"({"errno":5})", 201009},  {R"({"other":1})", 201009},
        {"not json", 201009},
    };
    for (const auto& [text, code] : cases) {
        m_delegator.messages.clear();
        session->tunError(textBuffer(text));
        ASSERT_EQ(m_delegator.messages.size(), 1u);
        EXPECT_EQ(m_delegator.messages[0].code, code) << text;
        EXPECT_EQ(m_delegator.messages[0].name, "CONFIG_VPN_FAILED");
        EXPECT_EQ(m_delegator.messages[0].text, text);
    }
    m_delegator.messages.clear();
    // An empty buffer also maps to 201009, and the text is empty.
    session->tunError({});
    ASSERT_EQ(m_delegator.messages.size(), 1u);
    EXPECT_EQ(m_delegator.messages[0].code, 201009u);
    EXPECT_EQ(m_delegator.messages[0].text, "");

    // `tunConnected` reports a CONNECTED event with code 0.
    session->tunConnected({});
    EXPECT_EQ(m_delegator.countEvents(0, "CONNECTED"), 1u);
}

TEST_F(ControlSessionTest, ReportsOfTheCn2DownloadModeNameItsType) {
    auto plain = makeSession();
    std::string type = "hk";
    // An unstarted plain session uses the type it is given and reports an empty address.
    EXPECT_EQ(plain->reportEvent(0, "REPORT_USE_TLS", type),
              R"({"type":"hk","eventName":"REPORT_USE_TLS","errorCode":0,"address":""})");
    // Created with 11 as its last argument, the session reports the type "cn2Download" and writes
    // that type back into `type`. Its address comes from the node it was started on.
    auto cn2 = std::make_shared<TestControlSession>(&m_delegator, m_io, kGameId, 11);
    cn2->start(node("127.0.0.1", {closedPort()}));
    EXPECT_EQ(cn2->reportEvent(202016, "X", type),
              R"({"type":"cn2Download","eventName":"X","errorCode":202016,"address":"127.0.0.1"})");
    EXPECT_EQ(type, "cn2Download");
    cn2->stop();
}

TEST_F(ControlSessionTest, DelegatorRefusesAnUnknownAuthenticationType) {
    auto session = makeSession();
    hxproxy::AuthDelegator delegator(session.get());
    try {
        // The netns test signs in with types 2, 3 and 4. Type 5 makes `configure` throw
        // `runtime_error` with this message.
        delegator.configure(kLoginUser, kLoginPassword, "hk", 5, 0, kGameId);
        ADD_FAILURE() << "configure accepted type 5";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handshake configure failed.");
    }
}

TEST_F(ControlSessionTest, ProbeResultsAreParsedStrictly) {
    using R = ControlSession::ProbeResult;
    struct Case {
        std::string text;
        R::Kind kind;
        uint16_t port;
        bool success;
    };
    // Only these shapes parse. `isFinish` alone gives finish, even behind three leading bytes. A
    // boolean `isSuccess` with a port that fits 16 bits gives kPort. Every other case gives
    // kInvalid: 70000 is out of range, isSuccess is not a boolean or is missing, an array, cut-off
    // JSON, or empty text. Every invalid result carries port 0 and success false.
    const Case cases[] = {
        {R"({"isFinish":true})", R::kFinish, 0, false},
        {"\xEF\xBB\xBF{\"isFinish\":true}", R::kFinish, 0, false},
        {R"({"isSuccess":false,"port":7000,"ip":"10.1.0.2","protocol":"tcp"})", R::kPort, 7000, false},
        {R"({"isSuccess":true,"port":443,"protocol":"udp"})", R::kPort, 443, true},
        {R"({"isSuccess":false,"port":70000})", R::kInvalid, 0, false},
        {R"({"isSuccess":"no","port":1})", R::kInvalid, 0, false},
        {R"({"port":1})", R::kInvalid, 0, false},
        {R"([1,2])", R::kInvalid, 0, false},
        {"{\"isSuccess\":false,", R::kInvalid, 0, false},
        {"", R::kInvalid, 0, false},
    };
    for (const auto& c : cases) {
        const R r = R::parse(c.text);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.port, c.port) << c.text;
        EXPECT_EQ(r.success, c.success) << c.text;
    }
}

}  // namespace
}  // namespace hxtest
