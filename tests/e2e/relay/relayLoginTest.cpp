// The login engine's client against hx-relay in a second namespace, over TCP
// and TLS with the run's certificate authority.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/relay/relayFixture.h"

using namespace hxproxy;
using namespace hxtest;
using nlohmann::json;

namespace {

// auth is the method given to handshake_set_auth. kind is the string the relay is expected to log
// in its auth event. tls chooses the TLS port and options.
struct LoginCase {
    const char* name;
    uint32_t auth;
    const char* kind;
    bool tls;
};

}  // namespace

TEST_F(RelayLoginTest, NonePapAndChapLoginsWithConfiguredAckValuesAndHeartbeats) {
    // The ack options are expected back on the client exactly as given. For example,
    // "--ack-heartbeat 10,4" becomes interval 10 and max times 4, and the sixteen hex digits of
    // --tunnel-token become the eight bytes checked below.
    startRelay({"--ack-data-ports", "7000,7001", "--ack-connections", "8,9", "--ack-heartbeat", "10,4",
                "--ack-dns", "dns.hx.test", "--ack-dns-masq-port", "5353", "--ack-tcp-ports", "7000,7002",
                "--ack-udp-ports", "7001", "--ack-faketcp-ports", "7100,7101,7102", "--tunnel-token",
                "a1a2a3a4a5a6a7a8"});
    const LoginCase cases[] = {
        {"none tcp", HS_AUTH_NONE, "none", false}, {"pap tcp", HS_AUTH_PAP, "pap", false},
        {"chap tcp", HS_AUTH_CHAP, "chap", false}, {"pap6 tls", HS_AUTH_PAP6, "pap6", true},
        {"chap tls", HS_AUTH_CHAP, "chap", true},  {"none tls", HS_AUTH_NONE, "none", true},
    };
    // Each case opens exactly one connection, and the relay log is expected to number connections
    // from 1 in accept order. Case n can therefore find its own events with connection == n.
    uint64_t connection = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ++connection;
        // A failed ASSERT inside the lambda ends only the lambda. The relay log checks after it
        // still run for the same case.
        m_client->run([&] {
            LoginClient c;
            beginLogin(c, tc.auth, "alice", "secret", tc.tls);
            ASSERT_TRUE(loggedIn(c));
            ASSERT_EQ(c.count("auth_success"), 1);
            ASSERT_EQ(c.sessionTokens.size(), 1u);
            EXPECT_EQ(c.sessionTokens[0].size(), 16u);
            ASSERT_EQ(c.tunnelTokens.size(), 1u);
            EXPECT_EQ(c.tunnelTokens[0],
                      LoginClient::Bytes({0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}));
            EXPECT_EQ(c.dataPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{7000, 7001}}));
            EXPECT_EQ(c.connections, (std::vector<std::pair<uint16_t, uint16_t>>{{8, 9}}));
            EXPECT_EQ(c.dns, std::vector<std::string>{"dns.hx.test"});
            EXPECT_EQ(c.masqPorts, std::vector<uint16_t>{5353});
            // The three portLists entries line up with the --ack-tcp-ports, --ack-udp-ports and
            // --ack-faketcp-ports options, in that order.
            EXPECT_EQ(c.portLists[0], (std::vector<std::vector<uint16_t>>{{7000, 7002}}));
            EXPECT_EQ(c.portLists[1], (std::vector<std::vector<uint16_t>>{{7001}}));
            EXPECT_EQ(c.portLists[2], (std::vector<std::vector<uint16_t>>{{7100, 7101, 7102}}));
            EXPECT_EQ(handshake_get_heartbeat_interval(c.session()), 10u);
            EXPECT_EQ(handshake_get_heartbeat_maxtimes(c.session()), 4u);
            EXPECT_EQ(handshake_get_state(c.session()), HS_STATE_ESTABLISHED);

            // Each heartbeat waits for its reply before the next is sent. The count of heartbeat
            // events goes 1, 2, 3, and the relay logs three replied heartbeats for this
            // connection.
            for (int i = 1; i <= 3; ++i) {
                ASSERT_EQ(handshake_heartbeat(c.session()), 0);
                ASSERT_TRUE(c.pump([&] { return c.count("heartbeat") == i; }));
            }
        });
        auto& log = m_relay->log();
        // A NONE login sends no user name, so the relay is expected to log an empty user.
        const json expectUser = tc.auth == HS_AUTH_NONE ? "" : "alice";
        auto auth = log.waitFor("auth", {{"connection", connection}, {"result", "success"}});
        ASSERT_TRUE(auth);
        EXPECT_EQ((*auth)["kind"], tc.kind);
        EXPECT_EQ((*auth)["user"], expectUser);
        auto configure = log.waitFor("configure", {{"connection", connection}});
        ASSERT_TRUE(configure);
        // The options checked here come from the relay's configure event, not from the client. mtu
        // and game_area match the values beginLogin sets.
        EXPECT_EQ((*configure)["options"]["version"], "1.2.33");
        EXPECT_EQ((*configure)["options"]["mtu"], 1200);
        EXPECT_EQ((*configure)["options"]["game_area"], "EU");
        EXPECT_EQ((*configure)["options"]["auth_type"], tc.auth);
        EXPECT_TRUE(log.waitFor("configure_ack", {{"connection", connection}}));
        if (tc.tls) {
            EXPECT_TRUE(log.waitFor("tls_established", {{"connection", connection}}));
        }
        // The close is awaited before the heartbeats are counted, so all of this connection's
        // heartbeat events are already in the log.
        ASSERT_TRUE(log.waitFor("closed", {{"connection", connection}}));
        int heartbeats = 0;
        // The log holds every earlier case too, so only this connection's replied heartbeats are
        // counted. Each match adds 1 through the bool-to-int conversion.
        for (const auto& e : log.events("heartbeat"))
            heartbeats += e["connection"] == connection && e["replied"] == true;
        EXPECT_EQ(heartbeats, 3);
    }
    // A password never reaches the log.
    for (const auto& e : m_relay->log().events())
        EXPECT_EQ(e.dump().find("secret"), std::string::npos) << e.dump();
}

// --failure-code sets the code carried in the failure reply. The client reads it back through
// handshake_get_error_code.
TEST_F(RelayLoginTest, WrongPasswordsFailWithTheConfiguredCode) {
    startRelay({"--failure-version", "2", "--failure-code", "0xEA03"});
    // Only PAP and CHAP are tried here, because a NONE login carries no password that could be
    // wrong.
    for (uint32_t auth : {HS_AUTH_PAP, HS_AUTH_CHAP}) {
        SCOPED_TRACE(auth);
        m_client->run([&] {
            LoginClient c;
            beginLogin(c, auth, "alice", "wrong", false);
            ASSERT_TRUE(loggedIn(c));
            EXPECT_EQ(c.count("auth_failure"), 1);
            EXPECT_EQ(handshake_get_error_code(c.session()), 0xEA03);
            EXPECT_TRUE(c.waitClosed());
        });
    }
    // Each attempt logs exactly one auth event, and both must be failures.
    EXPECT_EQ(m_relay->log().events("auth").size(), 2u);
    for (const auto& e : m_relay->log().events("auth")) EXPECT_EQ(e["result"], "failure");
}

// With only CHAP allowed, a PAP request gets a reject carrying an error code. A second connection
// then sends a hand-built request that the relay must Nak on its version.
TEST_F(RelayLoginTest, RefusedAuthTypeIsRejectedAndOtherVersionNakd) {
    startRelay({"--auth", "chap"});
    m_client->run([&] {
        LoginClient c;
        beginLogin(c, HS_AUTH_PAP, "alice", "secret", false);
        ASSERT_TRUE(loggedIn(c));
        EXPECT_EQ(handshake_get_error_code(c.session()), HS_ERR_AUTH_METHOD);

        // A Configure-Request of version 2.0.1, written by hand.
        LoginClient raw;
        // This connection skips TLS and the handshake helpers, so the written bytes are all the
        // relay receives.
        ASSERT_TRUE(raw.connect(m_link.addrB, kTcpPort));
        // In raw mode the relay's answer is collected byte for byte in raw() and can be compared
        // whole after the close.
        raw.setRawMode(true);
        LoginClient::Bytes request(kLoginProtocolConstant.begin(), kLoginProtocolConstant.end());
        request.insert(request.end(), {1, 1, 0, 0, 13, 2, 5, 2, 0, 1, 3, 4, 4, 5});
        ASSERT_TRUE(raw.writeRaw(request));
        EXPECT_TRUE(raw.waitClosed());
        // The whole reply before the close must match exactly, and the relay's log must show a Nak
        // for the version.
        EXPECT_EQ(raw.raw(), LoginClient::Bytes({1, 3, 0, 0, 9, 2, 5, 2, 0, 1}));
    });
    EXPECT_TRUE(m_relay->log().waitFor("configure_reject", {{"auth_type", 3}}));
    EXPECT_TRUE(m_relay->log().waitFor("configure_nak", {{"reason", "version"}}));
}

// A token from a TLS CHAP login must resume the session over plain TCP. A token with one byte
// changed must be refused.
TEST_F(RelayLoginTest, IssuedTokenReconnectsAndAChangedByteIsNakd) {
    startRelay();
    m_client->run([&] {
        LoginClient c;
        beginLogin(c, HS_AUTH_CHAP, "bob", "hunter2", true);
        ASSERT_TRUE(loggedIn(c));
        ASSERT_EQ(c.sessionTokens.size(), 1u);
        const auto token = c.sessionTokens[0];
        uint32_t id;
        std::memcpy(&id, token.data(), 4);  // host order, as the delegator reads it

        // The same LoginClient is disconnected and reconnected, handshake_recover runs, and then
        // the reconnect frame is sent. The token is split into the four-byte id and the remaining
        // bytes. The lambda returns true once either reconnect event arrives.
        auto reconnect = [&](const LoginClient::Bytes& tokenBytes, bool useTls) {
            c.disconnect();
            EXPECT_TRUE(c.connect(m_link.addrB, useTls ? kTlsPort : kTcpPort, tls(useTls))) << c.error();
            handshake_recover(c.session());
            EXPECT_EQ(handshake_reconnect_magic(c.session(), kLoginProtocolConstant.data(),
                                                kLoginProtocolConstant.size(), id, tokenBytes.data() + 4,
                                                tokenBytes.size() - 4),
                      0);
            return c.pump([&] { return c.count("reconnect_success") + c.count("reconnect_failure") > 0; });
        };
        // This first resume uses plain TCP even though the login used TLS, so the token is not
        // tied to the transport it was issued on.
        ASSERT_TRUE(reconnect(token, false));
        EXPECT_EQ(c.count("reconnect_success"), 1);
        // The resumed channel carries heartbeats.
        ASSERT_EQ(handshake_heartbeat(c.session()), 0);
        EXPECT_TRUE(c.pump([&] { return c.count("heartbeat") == 1; }));

        c.events.clear();
        auto changed = token;
        // Byte 9 lies past the four id bytes, so the id still finds the session but the remaining
        // bytes no longer match.
        changed[9] ^= 0x01;
        ASSERT_TRUE(reconnect(changed, true));
        EXPECT_EQ(c.count("reconnect_failure"), 1);
        EXPECT_TRUE(c.waitClosed());

        c.events.clear();
        // The test expects this command to refuse only the next reconnect. The same valid token
        // fails once and then succeeds.
        EXPECT_EQ(m_relay->command({{"command", "refuse-reconnect"}})["ok"], true);
        ASSERT_TRUE(reconnect(token, false));
        EXPECT_EQ(c.count("reconnect_failure"), 1);
        c.events.clear();
        ASSERT_TRUE(reconnect(token, false));
        EXPECT_EQ(c.count("reconnect_success"), 1);
    });
    auto& log = m_relay->log();
    const auto reconnects = log.events("reconnect");
    // Four attempts are logged in order: ack, changed-byte nak, commanded nak, ack. Only one auth
    // event exists, and the first resume shares its session_id, so resuming created no new login.
    ASSERT_EQ(reconnects.size(), 4u);
    EXPECT_EQ(reconnects[0]["result"], "ack");
    EXPECT_EQ(reconnects[1]["result"], "nak");
    EXPECT_EQ(reconnects[2]["result"], "nak");
    EXPECT_EQ(reconnects[2]["refused_by_command"], true);
    EXPECT_EQ(reconnects[3]["result"], "ack");
    const auto auth = log.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(reconnects[0]["session_id"], auth[0]["session_id"]);
}

// Each command acts on the channels that are open when it runs. c, d and o are therefore opened
// one after another, each after the previous one is closed.
TEST_F(RelayLoginTest, CommandsTerminateDropAndSilenceTheChannel) {
    startRelay();
    m_client->run([&] {
        LoginClient c;
        beginLogin(c, HS_AUTH_PAP, "alice", "secret", false);
        ASSERT_TRUE(loggedIn(c));

        // With replies off, the relay logs the heartbeat as unanswered and the client sees no
        // heartbeat event. Replies are turned back on before the next step.
        EXPECT_EQ(m_relay->command({{"command", "heartbeat-replies"}, {"on", false}})["ok"], true);
        ASSERT_EQ(handshake_heartbeat(c.session()), 0);
        EXPECT_TRUE(m_relay->log().waitFor("heartbeat", {{"replied", false}}));
        EXPECT_EQ(c.count("heartbeat"), 0);
        EXPECT_EQ(m_relay->command({{"command", "heartbeat-replies"}, {"on", true}})["ok"], true);

        const auto answer = m_relay->command(
            {{"command", "terminate"}, {"cause", 3}, {"code", 7}, {"message", "maintenance"}});
        // applied counts the channels the command reached. Only c is logged in at this point.
        EXPECT_EQ(answer["applied"], 1);
        ASSERT_TRUE(c.pump([&] { return c.count("terminate") == 1; }));
        EXPECT_EQ(handshake_get_terminate_cause(c.session()), 3u);
        EXPECT_EQ(handshake_get_terminate_error_code(c.session()), 7u);
        EXPECT_STREQ(handshake_get_terminate_message(c.session()), "maintenance");
        EXPECT_TRUE(c.waitClosed());

        // A dropped channel simply closes.
        LoginClient d;
        beginLogin(d, HS_AUTH_NONE, "", "", true);
        ASSERT_TRUE(loggedIn(d));
        // c is already closed, so the drop reaches only d.
        EXPECT_EQ(m_relay->command({{"command", "drop"}})["applied"], 1);
        EXPECT_TRUE(d.waitClosed());

        // Out of service: the 14-byte reply, then the close.
        EXPECT_EQ(m_relay->command({{"command", "out-of-service"}, {"on", true}})["ok"], true);
        LoginClient o;
        beginLogin(o, HS_AUTH_PAP, "alice", "secret", false);
        // Raw mode is switched on after the helper returns, so the out-of-service reply is kept as
        // bytes. Only its first four bytes are compared.
        o.setRawMode(true);
        EXPECT_TRUE(o.waitClosed());
        ASSERT_EQ(o.raw().size(), 14u);
        EXPECT_EQ(LoginClient::Bytes(o.raw().begin(), o.raw().begin() + 4), LoginClient::Bytes({5, 0, 0, 2}));
    });
    auto& log = m_relay->log();
    EXPECT_TRUE(log.waitFor("terminate_sent", {{"cause", 3}, {"code", 7}}));
    EXPECT_TRUE(log.waitFor("terminate_ack"));
    EXPECT_TRUE(log.waitFor("dropped"));
    EXPECT_TRUE(log.waitFor("out_of_service"));
}

TEST_F(RelayLoginTest, CommandsSetLoginsAsideAndCutTheLastFrame) {
    startRelay();
    // Each of these carries a count the relay refuses: zero, a string, and 1001. Each must answer
    // ok false.
    const json refused[] = {
        {{"command", "close-at-login"}, {"count", 0}},
        {{"command", "leave-login-unanswered"}, {"count", "2"}},
        {{"command", "refuse-tunnel"}, {"count", 1001}},
    };
    for (const auto& command : refused) EXPECT_EQ(m_relay->command(command)["ok"], false) << command.dump();
    m_client->run([&] {
        // Closed without an answer.
        EXPECT_EQ(m_relay->command({{"command", "close-at-login"}})["ok"], true);
        LoginClient closed;
        beginLogin(closed, HS_AUTH_PAP, "alice", "secret", false);
        EXPECT_TRUE(closed.waitClosed());
        // No events at all arrive, not even an auth failure.
        EXPECT_TRUE(closed.events.empty());

        // Left open without an answer.
        EXPECT_EQ(m_relay->command({{"command", "leave-login-unanswered"}})["ok"], true);
        LoginClient silent;
        beginLogin(silent, HS_AUTH_PAP, "alice", "secret", false);
        EXPECT_TRUE(m_relay->log().waitFor("login_unanswered"));
        // This 300 ms pump is expected to time out. The silent connection must stay open and
        // deliver nothing.
        EXPECT_FALSE(silent.pump([&] { return !silent.events.empty(); }, std::chrono::milliseconds(300)));
        EXPECT_FALSE(silent.closedByPeer());

        // The next login is answered, and its stream ends inside a frame.
        LoginClient next;
        beginLogin(next, HS_AUTH_PAP, "alice", "secret", false);
        ASSERT_TRUE(loggedIn(next));
        EXPECT_EQ(next.count("auth_success"), 1);
        // The test expects cut 5 to reach no channel and cut 3 to reach next. Raw mode is set
        // between the two commands, so the three bytes sent before the close are kept whole.
        EXPECT_EQ(m_relay->command({{"command", "drop"}, {"cut", 5}})["applied"], 0);
        next.setRawMode(true);
        EXPECT_EQ(m_relay->command({{"command", "drop"}, {"cut", 3}})["applied"], 1);
        EXPECT_TRUE(next.waitClosed());
        // The first two bytes are the protocol and code of the cut frame's header.
        ASSERT_EQ(next.raw().size(), 3u);
        EXPECT_EQ(next.raw()[0], 1);
        EXPECT_EQ(next.raw()[1], 7);
    });
    // Only the close-at-login connection logs login_closed. The unanswered one is logged as
    // login_unanswered instead.
    EXPECT_EQ(m_relay->log().events("login_closed").size(), 1u);
    EXPECT_TRUE(m_relay->log().waitFor("dropped", {{"cut", 3}}));
}

TEST_F(RelayLoginTest, TlsClientRefusesACertificateForAnotherName) {
    startRelay();
    m_client->run([&] {
        LoginClient c;
        EXPECT_FALSE(c.connect(m_link.addrB, kTlsPort,
                               TlsOptions{TestCertificates::perRun().caFile(), "other.hx.test"}));
        // The address itself is in the certificate.
        LoginClient byIp;
        // With an empty name the check falls back to the address, which the certificate covers
        // because startRelay issues it for addrB.
        EXPECT_TRUE(byIp.connect(m_link.addrB, kTlsPort, TlsOptions{TestCertificates::perRun().caFile(), ""}))
            << byIp.error();
    });
}

TEST_F(RelayLoginTest, TwoEntryAddressesShareOneTokenTable) {
    // A second veth pair links the same two namespaces. The relay gets one more TCP listener on
    // the new address, using the same port number.
    const VethPair second = link(*m_client, *m_relayNs);
    startRelay({"--tcp", second.addrB + ":" + std::to_string(kTcpPort)});
    m_client->run([&] {
        LoginClient c;
        beginLogin(c, HS_AUTH_PAP, "alice", "secret", false);
        ASSERT_TRUE(loggedIn(c));
        ASSERT_EQ(c.sessionTokens.size(), 1u);
        const auto token = c.sessionTokens[0];
        uint32_t id;
        std::memcpy(&id, token.data(), 4);
        // The other link resumes the login made on the first.
        c.disconnect();
        // The resume goes to the second address over plain TCP. It succeeds only if both listeners
        // share one token table.
        ASSERT_TRUE(c.connect(second.addrB, kTcpPort)) << c.error();
        handshake_recover(c.session());
        ASSERT_EQ(
            handshake_reconnect_magic(c.session(), kLoginProtocolConstant.data(),
                                      kLoginProtocolConstant.size(), id, token.data() + 4, token.size() - 4),
            0);
        ASSERT_TRUE(c.pump([&] { return c.count("reconnect_success") + c.count("reconnect_failure") > 0; }));
        EXPECT_EQ(c.count("reconnect_success"), 1);
    });
    // The connection event of the acked reconnect names the listener that accepted it, and that
    // listener must be the second one.
    auto reconnect = m_relay->log().waitFor("reconnect", {{"result", "ack"}});
    ASSERT_TRUE(reconnect);
    auto connection = m_relay->log().waitFor("connection", {{"connection", (*reconnect)["connection"]}});
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["listener"], "tcp " + second.addrB + ":" + std::to_string(kTcpPort));
}

TEST_F(RelayLoginTest, EarlierSuccessAndFailureLayouts) {
    for (const char* version : {"1", "2"}) {
        SCOPED_TRACE(version);
        // reset destroys the previous relay before a new one binds the same addresses and ports.
        // TearDown checks the exit status of the last relay only.
        m_relay.reset();
        // A tunnel token is configured, but these layouts are expected to carry none.
        startRelay({"--success-version", version, "--failure-version", version, "--tunnel-token", "0102"});
        for (uint32_t auth : {HS_AUTH_PAP, HS_AUTH_CHAP}) {
            m_client->run([&] {
                LoginClient good;
                beginLogin(good, auth, "alice", "secret", false);
                ASSERT_TRUE(loggedIn(good));
                EXPECT_EQ(good.count("auth_success"), 1);
                ASSERT_EQ(good.sessionTokens.size(), 1u);
                EXPECT_EQ(good.sessionTokens[0].size(), 16u);
                EXPECT_TRUE(good.tunnelTokens.empty());  // only the v3 layout carries one

                LoginClient bad;
                beginLogin(bad, auth, "alice", "guess", false);
                ASSERT_TRUE(loggedIn(bad));
                EXPECT_EQ(bad.count("auth_failure"), 1);
                // Without --failure-code, the expected code depends only on the layout version:
                // 0xEA00 for version 1 and 0xEA03 for version 2.
                EXPECT_EQ(handshake_get_error_code(bad.session()),
                          std::string(version) == "1" ? 0xEA00 : 0xEA03);
            });
        }
    }
}
