/*
 * Drives the login engine through its C API with byte-exact frames. LoginTest owns a context and
 * one session whose callbacks land in a LoginRecorder. configure() sets credentials and sends the
 * Configure-Request, and feed or feedIn push the relay's bytes into handshake_input. The
 * recorder's sent packets, events, tokens and ports are then compared against frames built with
 * lcpFrame and cat. LoginExchangeTest replays whole exchanges at several slice sizes,
 * SessionTokenTest checks how a token splits into id and rest, and LoginServerTest wires two
 * sessions back to back so each sent packet is handled by the other inside the same call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "engine/session/loginProtocol.h"
#include "engine/session/sessionToken.h"
#include "tests/unit/engine/config/logCapture.h"
#include "tests/unit/engine/session/loginHarness.h"

using namespace hxproxy;
using namespace hxtest;

namespace {

// Prefix passed to pack_configure_request; it appears unchanged ahead of the first frame sent.
const Bytes kMagic = {0xDE, 0xAD, 0xBE, 0xEF};
// 16 bytes: SessionToken::parse reads the first four as the session id and the other twelve as the
// token.
const Bytes kToken16 = {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

// Deleters so unique_ptr frees contexts and sessions with the engine's own free functions.
struct CtxFree {
    void operator()(handshake_ctx* c) const { handshake_ctx_free(c); }
};
struct HsFree {
    void operator()(handshake* h) const { handshake_free(h); }
};

class LoginTest : public ::testing::Test {
protected:
    // Frees the old session before replacing the context it was created from; tests call SetUp
    // again to start over inside one case.
    void SetUp() override {
        loginLogs().clear();
        m_hs.reset();
        m_rec = LoginRecorder{};
        m_ctx.reset(makeLoginContext());
        m_hs.reset(handshake_create(m_ctx.get(), &m_rec));
        ASSERT_TRUE(m_hs);
    }

    handshake* hs() { return m_hs.get(); }

    // Fixed credentials, then the Configure-Request behind kMagic, leaving the session waiting for
    // the relay's Configure-Ack.
    void configure(uint32_t auth) {
        ASSERT_EQ(handshake_set_auth(hs(), auth, "alice", "secret"), 0);
        ASSERT_EQ(pack_configure_request(hs(), kMagic.data(), kMagic.size()), 0);
    }

    int feed(const Bytes& b) { return handshake_input(hs(), b.data(), b.size()); }

    // Feeds the stream in slices of `chunk` bytes (0: all at once).
    void feedIn(const Bytes& stream, size_t chunk) {
        if (chunk == 0) {
            feed(stream);
            return;
        }
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            const size_t n = std::min(chunk, stream.size() - pos);
            handshake_input(hs(), stream.data() + pos, n);
        }
    }

    LoginRecorder m_rec;
    std::unique_ptr<handshake_ctx, CtxFree> m_ctx;
    std::unique_ptr<handshake, HsFree> m_hs;
};

// A Configure-Ack with id 0 around the given options.
Bytes configureAck(const Bytes& options) {
    return lcpFrame(HS_PROTO_LCP, HS_CONFIGURE_ACK, 0, options);
}

// Body: two zero bytes and the entries' total length, then entry 2 (session) and, if tunnel is
// non-empty, entry 3, each as type, length, bytes. A 16-byte session token alone gives {0,0,18},
// {2,16}, the token.
Bytes successV3(uint8_t proto, uint8_t code, const Bytes& session, const Bytes& tunnel) {
    Bytes entries = cat({{2, uint8_t(session.size())}, session});
    if (!tunnel.empty()) entries = cat({entries, {3, uint8_t(tunnel.size())}, tunnel});
    return lcpFrame(proto, code, 1, cat({{0, 0, uint8_t(entries.size())}, entries}));
}

}  // namespace

// Every setter is called so each option is present; the expected bytes pin their order and
// encoding.
TEST_F(LoginTest, ConfigureRequestCarriesEveryFieldInOrder) {
    ASSERT_EQ(handshake_set_auth(hs(), HS_AUTH_PAP, "alice", "pw"), 0);
    handshake_set_mtu(hs(), 1200);
    handshake_set_acce_area_id(hs(), 7);
    handshake_set_connections_tcp(hs(), 100);
    handshake_set_tcp_timeout_connected(hs(), 60);
    handshake_set_game_area(hs(), "EU");
    handshake_set_tunnel_name(hs(), "t1");
    handshake_set_product_line(hs(), "pl");
    handshake_set_client_version(hs(), "1.0");
    handshake_set_client_mode(hs(), "vpn");
    handshake_set_acce_identifier(hs(), "z");
    handshake_set_shunt_identifier(hs(), "EU");
    ASSERT_EQ(pack_configure_request(hs(), kMagic.data(), kMagic.size()), 0);

    const Bytes expected = cat({kMagic,
                                {0x01, 0x01, 0x00, 0x00, 0x42},
                                {0x07, 0x04, 0x04, 0xB0},
                                {0x02, 0x05, 0x01, 0x02, 0x21},
                                {0x0F, 0x06, 0x00, 0x00, 0x00, 0x07},
                                {0x16, 0x04, 0x00, 0x64},
                                {0x1C, 0x04, 0x00, 0x3C},
                                {0x08, 0x05, 0x02, 'E', 'U'},
                                {0x10, 0x05, 0x02, 't', '1'},
                                {0x0B, 0x05, 0x02, 'p', 'l'},
                                {0x0C, 0x06, 0x03, '1', '.', '0'},
                                {0x11, 0x06, 0x03, 'v', 'p', 'n'},
                                {0x0D, 0x04, 0x01, 'z'},
                                {0x0E, 0x05, 0x02, 'E', 'U'},
                                {0x03, 0x03, 0x03}});
    ASSERT_EQ(m_rec.sent.size(), 1u);
    EXPECT_EQ(m_rec.sent[0], expected);
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_CONFIGURE_SENT);
    // Sending a request sets the session's version to the engine's own.
    EXPECT_EQ(hs()->version, HS_VERSION_OWN);
    EXPECT_TRUE(loggedContaining("send packet: [magic(len:4)][configure request]"));
}

TEST_F(LoginTest, ConfigureRequestMinimalFormsAndChapOption) {
    ASSERT_EQ(handshake_set_auth(hs(), HS_AUTH_CHAP, "alice", "pw"), 0);
    // With a null magic the request goes out as a bare frame.
    ASSERT_EQ(pack_configure_request(hs(), nullptr, 0), 0);
    EXPECT_EQ(m_rec.sent.at(0), lcpFrame(1, 1, 0, {0x02, 0x05, 0x01, 0x02, 0x21, 0x03, 0x04, 0x04, 0x05}));

    ASSERT_EQ(handshake_set_auth(hs(), HS_AUTH_NONE, "alice", nullptr), 0);
    ASSERT_EQ(pack_configure_request(hs(), nullptr, 0), 0);
    // Only the auth option differs between CHAP and none.
    EXPECT_EQ(m_rec.sent.at(1), lcpFrame(1, 1, 0, {0x02, 0x05, 0x01, 0x02, 0x21, 0x03, 0x03, 0x02}));
}

TEST_F(LoginTest, InvalidAuthTypeSendsNothing) {
    // EAP and a missing user name are both refused with -1.
    EXPECT_EQ(handshake_set_auth(hs(), HS_AUTH_EAP, "a", "b"), -1);
    EXPECT_EQ(handshake_set_auth(hs(), HS_AUTH_PAP, nullptr, nullptr), -1);
    // A session whose auth was never set cannot build a request: -1, nothing sent, state stays
    // INIT.
    handshake* fresh = handshake_create(m_ctx.get(), &m_rec);
    EXPECT_EQ(pack_configure_request(fresh, nullptr, 0), -1);
    EXPECT_TRUE(m_rec.sent.empty());
    EXPECT_EQ(handshake_get_state(fresh), HS_STATE_INIT);
    handshake_free(fresh);
}

TEST_F(LoginTest, SetMtuKeepsOnlyTheAllowedRange) {
    const struct {
        uint16_t in, stored;
    } cases[] = {{120, 1200}, {1201, 1200}, {121, 121}, {1200, 1200}, {0, 1200}};
    for (const auto& c : cases) {
        handshake_set_mtu(hs(), c.in);
        EXPECT_EQ(hs()->mtu, c.stored) << c.in;
    }
}

TEST_F(LoginTest, LongTextsAreCutToFitTheirOptions) {
    ASSERT_EQ(handshake_set_auth(hs(), HS_AUTH_NONE, "a", "b"), 0);
    handshake_set_game_area(hs(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    handshake_set_shunt_identifier(hs(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    handshake_set_tunnel_name(hs(), std::string(300, 'x').c_str());
    // The 36-letter text becomes 15 and 32 characters, the 300 x's 253.
    EXPECT_EQ(std::strlen(hs()->game_area), 15u);
    EXPECT_EQ(std::strlen(hs()->shunt_identifier), 32u);
    EXPECT_EQ(std::strlen(hs()->tunnel_name), 253u);
    ASSERT_EQ(pack_configure_request(hs(), nullptr, 0), 0);
    const Bytes& sent = m_rec.sent.at(0);
    // The tunnel name option: length byte 255 for 252 characters.
    const Bytes head = {0x10, 0xFF, 0xFC, 'x'};
    EXPECT_NE(std::search(sent.begin(), sent.end(), head.begin(), head.end()), sent.end());
}

TEST_F(LoginTest, ConfigureAckDeliversServerValues) {
    configure(HS_AUTH_NONE);
    // The count byte says 7 ports and seven follow, yet only 8000 to 8003 reach the callback.
    Bytes tcpPorts7 = {0x13, 0x11, 0x07};
    for (uint16_t p = 8000; p < 8007; ++p) tcpPorts7.insert(tcpPorts7.end(), {uint8_t(p >> 8), uint8_t(p)});
    const Bytes ack = configureAck(cat({{0x04, 0x06, 0x1B, 0x58, 0x1B, 0x59},
                                        {0x05, 0x06, 0x00, 0x0A, 0x00, 0x14},
                                        {0x06, 0x06, 0x00, 0x1E, 0x00, 0x05},
                                        {0x09, 0x0A, 0x07, '1', '.', '1', '.', '1', '.', '1'},
                                        {0x12, 0x04, 0x14, 0xE9},
                                        tcpPorts7,
                                        {0x14, 0x03, 0x00},
                                        {0x15, 0x05, 0x01, 0x23, 0x28},
                                        {0x63, 0x03, 0x00}}));
    // One Ack carries every server value; each option reaches its callback or getter during this
    // call.
    EXPECT_EQ(feed(ack), 0);
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_AUTHENTICATING);
    EXPECT_EQ(m_rec.dataPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{7000, 7001}}));
    EXPECT_EQ(m_rec.connections, (std::vector<std::pair<uint16_t, uint16_t>>{{10, 20}}));
    EXPECT_EQ(handshake_get_heartbeat_interval(hs()), 30u);
    EXPECT_EQ(handshake_get_heartbeat_maxtimes(hs()), 5u);
    EXPECT_EQ(m_rec.dns, (std::vector<std::string>{"1.1.1.1"}));
    EXPECT_EQ(m_rec.masqPorts, (std::vector<uint16_t>{5353}));
    ASSERT_EQ(m_rec.portLists[0].size(), 1u);
    EXPECT_EQ(m_rec.portLists[0][0], (std::vector<uint16_t>{8000, 8001, 8002, 8003}));
    EXPECT_TRUE(m_rec.portLists[1].empty());  // count 0: no callback
    EXPECT_EQ(m_rec.portLists[2], (std::vector<std::vector<uint16_t>>{{9000}}));
    // The option of type 99 is logged as invalid and ignored.
    EXPECT_TRUE(loggedContaining("configure_request invalid type = 99"));
    // Type none: nothing is sent after the Configure-Request.
    EXPECT_EQ(m_rec.sent.size(), 1u);
}

// One case puts the interval at 4, the other the count at 0; each leaves both at their defaults,
// 15 and 3.
TEST_F(LoginTest, HeartbeatOptionOutOfBoundsIsSkipped) {
    for (const Bytes& opt :
         {Bytes{0x06, 0x06, 0x00, 0x04, 0x00, 0x03}, Bytes{0x06, 0x06, 0x00, 0x14, 0x00, 0x00}}) {
        // A fresh session and recorder for each case.
        SetUp();
        configure(HS_AUTH_NONE);
        feed(configureAck(opt));
        EXPECT_EQ(handshake_get_heartbeat_interval(hs()), 15u);
        EXPECT_EQ(handshake_get_heartbeat_maxtimes(hs()), 3u);
        EXPECT_TRUE(loggedContaining("skip heartbeat option"));
    }
}

TEST_F(LoginTest, PapRequestGoesOutUnderItsProtocolByte) {
    for (uint32_t auth : {HS_AUTH_PAP, HS_AUTH_PAP6}) {
        SetUp();
        configure(auth);
        feed(configureAck({}));
        ASSERT_EQ(m_rec.sent.size(), 2u);
        // PAP goes out under protocol byte 3 and PAP6 under 6, with the same body: user and
        // password each behind a length byte, 13 bytes, so length 17 with the header.
        const uint8_t proto = auth == HS_AUTH_PAP ? 3 : 6;
        EXPECT_EQ(m_rec.sent[1],
                  cat({{proto, 0x01, 0x00, 0x00, 0x11, 0x05}, text("alice"), {0x06}, text("secret")}));
    }
}

// The login exchanges as a relay sends them, fed whole, in small slices and
// byte by byte: every form must give the same result.
struct Exchange {
    const char* name;
    uint32_t auth;
    // stream gives the bytes the relay sends after the Configure-Request; check inspects the
    // recorder and session afterwards.
    std::function<Bytes()> stream;
    std::function<void(LoginRecorder&, handshake*)> check;
};

class LoginExchangeTest : public LoginTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LoginExchangeTest, EveryExchangeSurvivesAnySlicing) {
    // Every exchange's Ack carries data ports 7000 and 7001, checked for each slicing.
    const Bytes ackWithPorts = configureAck({0x04, 0x06, 0x1B, 0x58, 0x1B, 0x59});
    // CHAP challenge with id 7: a 4-byte value behind its length byte, then the relay's name.
    const Bytes chapChallenge =
        lcpFrame(HS_PROTO_CHAP, 1, 7, cat({{0x04, 0x11, 0x22, 0x33, 0x44}, text("relay")}));
    const Bytes digest = {0x57, 0x58, 0xe0, 0xe0, 0xce, 0x30, 0x59, 0xc2,
                          0x2f, 0x7c, 0xf7, 0x54, 0x09, 0x79, 0x7a, 0xfc};
    // Response under the challenge's id 7, length 0x1A = 26: the 16-byte digest behind its length
    // byte, then the user name.
    const Bytes chapResponse = cat({{0x04, 0x02, 0x07, 0x00, 0x1A, 0x10}, digest, text("alice")});

    const std::vector<Exchange> exchanges = {
        {"pap v1 success", HS_AUTH_PAP,
         [&] {
             return cat({ackWithPorts, lcpFrame(3, 2, 1, cat({{16}, kToken16}))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16});
             EXPECT_EQ(r.events, std::vector<std::string>{"auth_success"});
             EXPECT_EQ(handshake_get_state(h), HS_STATE_ESTABLISHED);
         }},
        {"pap v2 success", HS_AUTH_PAP,
         [&] {
             return cat({ackWithPorts, lcpFrame(3, 4, 1, cat({{0, 0, 16}, kToken16}))});
         },
         [&](LoginRecorder& r, handshake*) {
             EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16});
             EXPECT_EQ(r.count("auth_success"), 1u);
         }},
        {"pap6 v3 success with both tokens and a heartbeat", HS_AUTH_PAP6,
         [&] {
             // The heartbeat after success draws a reply, the third packet sent after the request
             // and the PAP6 login.
             return cat({ackWithPorts, successV3(6, 6, kToken16, {9, 9, 9, 9}), lcpFrame(1, 7, 0x33)});
         },
         [&](LoginRecorder& r, handshake*) {
             EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16});
             EXPECT_EQ(r.tunnelTokens, (std::vector<Bytes>{{9, 9, 9, 9}}));
             EXPECT_EQ(r.events, (std::vector<std::string>{"auth_success", "heartbeat"}));
             ASSERT_EQ(r.sent.size(), 3u);
             EXPECT_EQ(r.sent[2][1], HS_HEARTBEAT_REPLY);
         }},
        {"none result", HS_AUTH_NONE,
         [&] {
             // With auth none the result comes under protocol 2 without a request sent before it.
             return cat({ackWithPorts, lcpFrame(2, 2, 1, cat({{16}, kToken16}))});
         },
         [&](LoginRecorder& r, handshake*) { EXPECT_EQ(r.count("auth_success"), 1u); }},
        {"chap digest and v3 success", HS_AUTH_CHAP,
         [&] {
             return cat({ackWithPorts, chapChallenge, successV3(4, 7, kToken16, {})});
         },
         [&](LoginRecorder& r, handshake*) {
             ASSERT_EQ(r.sent.size(), 2u);
             EXPECT_EQ(r.sent[1], chapResponse);
             EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16});
             EXPECT_EQ(r.count("auth_success"), 1u);
         }},
        {"chap v1 success takes the whole body", HS_AUTH_CHAP,
         [&] {
             // The v1 CHAP success has no length prefix: the whole 16-byte body is the token.
             return cat({ackWithPorts, chapChallenge, lcpFrame(4, 3, 7, kToken16)});
         },
         [&](LoginRecorder& r, handshake*) { EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16}); }},
        {"chap v2 success", HS_AUTH_CHAP,
         [&] {
             return cat({ackWithPorts, chapChallenge, lcpFrame(4, 5, 7, cat({{0, 0, 16}, kToken16}))});
         },
         [&](LoginRecorder& r, handshake*) { EXPECT_EQ(r.sessionTokens, std::vector<Bytes>{kToken16}); }},
        {"pap v2 failure", HS_AUTH_PAP,
         [&] {
             return cat({ackWithPorts, lcpFrame(3, 5, 1, cat({{0xEA, 0x03, 3}, text("bad")}))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.events, std::vector<std::string>{"auth_failure"});
             // The code is the body's first two bytes; strerror gives its table text, not the text
             // the relay sent.
             EXPECT_EQ(handshake_get_error_code(h), 0xEA03);
             EXPECT_STREQ(handshake_strerror(h), "Authentication failed - Bad Password");
             EXPECT_EQ(handshake_get_state(h), HS_STATE_INIT);
         }},
        {"chap v1 failure", HS_AUTH_CHAP,
         [&] {
             return cat({ackWithPorts, chapChallenge, lcpFrame(4, 4, 7, text("no"))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.events, std::vector<std::string>{"auth_failure"});
             // v1 failures carry no code, so 0xEA00 is recorded.
             EXPECT_EQ(handshake_get_error_code(h), 0xEA00);
         }},
        {"pap v1 failure", HS_AUTH_PAP,
         [&] {
             return cat({ackWithPorts, lcpFrame(3, 3, 1, cat({{2}, text("no")}))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.events, std::vector<std::string>{"auth_failure"});
             EXPECT_EQ(handshake_get_error_code(h), 0xEA00);
             EXPECT_STREQ(handshake_strerror(h), "Authentication failed");
         }},
        {"chap v2 failure", HS_AUTH_CHAP,
         [&] {
             return cat({ackWithPorts, chapChallenge, lcpFrame(4, 6, 7, cat({{0x13, 0x88, 2}, text("no")}))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.events, std::vector<std::string>{"auth_failure"});
             // 5000 has no table text, so strerror gives the number itself, as
             // handshake_error_text does for 5123.
             EXPECT_EQ(handshake_get_error_code(h), 5000);
             EXPECT_STREQ(handshake_strerror(h), "5000");
         }},
        {"terminate from the relay", HS_AUTH_NONE,
         [&] {
             // After success: cause 1 and error 17 as two-byte fields, then the message length 4
             // and "bye!".
             return cat({ackWithPorts, lcpFrame(2, 2, 1, cat({{16}, kToken16})),
                         lcpFrame(1, 5, 0x44, cat({{0x00, 0x01, 0x00, 0x11, 0x00, 0x04}, text("bye!")}))});
         },
         [&](LoginRecorder& r, handshake* h) {
             EXPECT_EQ(r.events, (std::vector<std::string>{"auth_success", "terminate"}));
             EXPECT_EQ(handshake_get_terminate_cause(h), 1u);
             EXPECT_EQ(handshake_get_terminate_error_code(h), 17u);
             EXPECT_STREQ(handshake_get_terminate_message(h), "bye!");
             // Acknowledged under code 6 with the request's id 0x44.
             EXPECT_EQ(r.sent.back(), lcpFrame(1, 6, 0x44));
         }},
    };

    const size_t chunk = GetParam();
    for (const auto& ex : exchanges) {
        SCOPED_TRACE(ex.name);
        SetUp();
        configure(ex.auth);
        feedIn(ex.stream(), chunk);
        EXPECT_EQ(m_rec.dataPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{7000, 7001}}));
        ex.check(m_rec, hs());
        EXPECT_EQ(hs()->recv_used, hs()->recv_checked);
    }
}

// 0 feeds each stream whole, 1 byte by byte; 2, 3, 7 and 64 cut frames at varying points.
INSTANTIATE_TEST_SUITE_P(Slicing, LoginExchangeTest, ::testing::Values(0, 1, 2, 3, 7, 64));

TEST_F(LoginTest, ACompleteFrameIsHandledWhileTheNextWaits) {
    configure(HS_AUTH_NONE);
    const Bytes success = lcpFrame(2, 2, 1, cat({{16}, kToken16}));
    // Ack plus the first 6 bytes of the success: more than the success's own
    // length counts in total, yet it must wait for its last byte.
    Bytes first = cat({configureAck({}), Bytes(success.begin(), success.begin() + 6)});
    // The Ack is handled and the state moves on, but the partial success raises no event yet.
    EXPECT_EQ(feed(first), 0);
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_AUTHENTICATING);
    EXPECT_TRUE(m_rec.events.empty());
    // The last 16 bytes complete the 22-byte success frame.
    EXPECT_EQ(feed(Bytes(success.begin() + 6, success.end())), 0);
    EXPECT_EQ(m_rec.events, std::vector<std::string>{"auth_success"});
}

TEST_F(LoginTest, SuccessV3WithoutTunnelTokenCallbackStillSucceeds) {
    // The session is recreated from a context that has no tunnel-token handler.
    m_ctx.reset(makeLoginContext(false));
    m_hs.reset(handshake_create(m_ctx.get(), &m_rec));
    configure(HS_AUTH_PAP);
    // Tunnel token {5,5} is present but has no handler to receive it.
    feed(cat({configureAck({}), successV3(3, 6, kToken16, {5, 5})}));
    EXPECT_EQ(m_rec.sessionTokens, std::vector<Bytes>{kToken16});
    EXPECT_TRUE(m_rec.tunnelTokens.empty());
    EXPECT_EQ(m_rec.count("auth_success"), 1u);
}

TEST_F(LoginTest, TokenEntriesAreReadOnlyAsFarAsTheFrameReaches) {
    configure(HS_AUTH_PAP);
    // Entry claims 40 bytes, the frame holds 3; a zero-length entry is skipped.
    feed(cat({configureAck({}), lcpFrame(3, 6, 1, {0, 0, 7, 9, 0, 2, 40, 1, 2, 3})}));
    // After the prefix {0,0,7}, type 9 with length 0 is skipped and type 2 claims 40 of 3
    // remaining bytes: no token, yet success is reported.
    EXPECT_TRUE(m_rec.sessionTokens.empty());
    EXPECT_EQ(m_rec.count("auth_success"), 1u);
}

TEST_F(LoginTest, TerminateRequestLayoutFollowsTheVersion) {
    // A fresh session is at version 0: the body is four zero bytes.
    ASSERT_EQ(handshake_terminate(hs()), 0);
    ASSERT_EQ(m_rec.sent.size(), 1u);
    Bytes sent = m_rec.sent[0];
    // Zero the id byte, whose value the test does not fix.
    sent[2] = 0;
    EXPECT_EQ(sent, lcpFrame(1, 5, 0, {0, 0, 0, 0}));

    configure(HS_AUTH_NONE);
    // At the engine's own version: cause 4 and error 9 as two-byte fields, then the message length
    // and text.
    handshake_terminate_cause_message(hs(), 4, 9, "gone");
    sent = m_rec.sent.back();
    sent[2] = 0;
    EXPECT_EQ(sent, lcpFrame(1, 5, 0, cat({{0, 4, 0, 9, 0, 4}, text("gone")})));

    handshake_reset(hs(), m_ctx.get(), &m_rec);
    handshake_terminate(hs());
    // After handshake_reset the old layout is back: 5 header bytes and 4 body bytes make 9.
    EXPECT_EQ(m_rec.sent.back().size(), 9u);
}

TEST_F(LoginTest, ReceivedTerminateCausesAndOldLayout) {
    // Before any Configure-Request the session's version is 0: old layout.
    feed(lcpFrame(1, 5, 0x21, cat({{0x00, 0x07, 0x01, 0x00}, text("cut")})));
    EXPECT_EQ(handshake_get_terminate_cause(hs()), 0u);          // 7 is not a cause
    EXPECT_STREQ(handshake_get_terminate_message(hs()), "cut");  // length 256 cut at the frame
    // Answered under code 6 with the request's id 0x21.
    EXPECT_EQ(m_rec.sent.back(), lcpFrame(1, 6, 0x21));
    EXPECT_EQ(m_rec.events, std::vector<std::string>{"terminate"});

    // A terminate Ack is also reported as terminate, bringing the count to 2.
    feed(lcpFrame(1, 6, 0x22));
    EXPECT_EQ(m_rec.count("terminate"), 2u);
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_ESTABLISHED);
}

TEST_F(LoginTest, HeartbeatsBothWays) {
    ASSERT_EQ(handshake_heartbeat(hs()), 0);
    ASSERT_EQ(m_rec.sent.size(), 1u);
    // A heartbeat request has no body: 5 bytes.
    EXPECT_EQ(m_rec.sent[0].size(), 5u);
    EXPECT_EQ(m_rec.sent[0][1], HS_HEARTBEAT_REQUEST);
    // Code 8 raises a heartbeat event with no reply, unlike code 7, which draws
    // HS_HEARTBEAT_REPLY.
    feed(lcpFrame(1, 8, 3));
    EXPECT_EQ(m_rec.events, std::vector<std::string>{"heartbeat"});
    EXPECT_EQ(m_rec.sent.size(), 1u);
}

TEST_F(LoginTest, TokenReconnect) {
    configure(HS_AUTH_NONE);
    feed(cat({configureAck({}), lcpFrame(2, 2, 1, cat({{16}, kToken16}))}));
    auto token = SessionToken::parse(m_rec.sessionTokens.at(0).data(), m_rec.sessionTokens.at(0).size());
    ASSERT_TRUE(token);

    // recover moves to RECOVERING; the reconnect request then goes out behind kMagic.
    handshake_recover(hs());
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_RECOVERING);
    ASSERT_EQ(handshake_reconnect_magic(hs(), kMagic.data(), kMagic.size(), 0x01020304, token->token.data(),
                                        token->token.size()),
              0);
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_RECONNECT_SENT);
    const Bytes expected =
        cat({kMagic,
             {0x01, 0x09, 0x00, 0x00, 0x18, 0x01, 0x06, 0x01, 0x02, 0x03, 0x04, 0x02, 0x0E},
             Bytes(kToken16.begin() + 4, kToken16.end())});
    // The token sent is kToken16 without its first four bytes; the id 0x01020304 travels in its
    // own field.
    EXPECT_EQ(m_rec.sent.back(), expected);

    // Code 10 completes the reconnect; code 11 below fails it.
    feed(lcpFrame(1, 10, 0x5A));
    EXPECT_EQ(m_rec.events.back(), "reconnect_success");
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_ESTABLISHED);

    handshake_recover(hs());
    handshake_reconnect_magic(hs(), nullptr, 0, 1, token->token.data(), token->token.size());
    feed(lcpFrame(1, 11, 0x5B));
    EXPECT_EQ(m_rec.events.back(), "reconnect_failure");

    // A 254-byte token is refused with -1.
    const Bytes tooLong(254, 1);
    EXPECT_EQ(handshake_reconnect_magic(hs(), nullptr, 0, 1, tooLong.data(), tooLong.size()), -1);
}

// The lost stream ended inside a frame: its head must not be read as the
// start of the new stream's reply, whatever length the cut left.
TEST_F(LoginTest, RecoverDropsTheUnreadBytesOfTheLostStream) {
    const Bytes cut = lcpFrame(1, 7, 0x33);
    // kept runs from 1 to 4 of the 5-byte heartbeat frame, each leaving a different partial head
    // behind.
    for (size_t kept = 1; kept < cut.size(); ++kept) {
        SCOPED_TRACE(kept);
        SetUp();
        configure(HS_AUTH_NONE);
        feed(cat({configureAck({}), lcpFrame(2, 2, 1, cat({{16}, kToken16}))}));
        ASSERT_EQ(m_rec.events.back(), "auth_success");
        EXPECT_EQ(feed(Bytes(cut.begin(), cut.begin() + long(kept))), 0);

        handshake_recover(hs());
        ASSERT_EQ(handshake_reconnect_magic(hs(), kMagic.data(), kMagic.size(), 0x01020304,
                                            kToken16.data() + 4, kToken16.size() - 4),
                  0);
        EXPECT_EQ(feed(lcpFrame(1, 10, 0x5A)), 0);
        EXPECT_EQ(m_rec.events.back(), "reconnect_success");
        EXPECT_EQ(handshake_get_state(hs()), HS_STATE_ESTABLISHED);
    }
}

TEST_F(LoginTest, RefusedConfigurationNamesTheOption) {
    const struct {
        uint8_t code;
        Bytes options;
        uint16_t error;
        const char* text;
    } cases[] = {
        {HS_CONFIGURE_NAK,
         {0x07, 0x04, 0x04, 0xB0, 0x02, 0x05, 0x01, 0x03, 0x00},
         2,
         "Version does not match"},
        {HS_CONFIGURE_REJECT, {0x03, 0x03, 0x05}, 3, "Authentication methods not allowed"},
        {HS_CONFIGURE_NAK,
         {0x02, 0x05, 0x01, 0x03, 0x00, 0x07, 0x04, 0x04, 0xB0},
         4,
         "Unknown configure methods not allowed"},
        {HS_CONFIGURE_REJECT, {0x03, 0x03, 0x05, 0x00, 0x00}, 3, "Authentication methods not allowed"},
    };
    // Each refusal ends as auth_failure with a code and text drawn from the options; the first and
    // third cases hold the same two options in opposite order and expect different codes.
    for (const auto& c : cases) {
        SetUp();
        configure(HS_AUTH_PAP);
        feed(lcpFrame(1, c.code, 0, c.options));
        EXPECT_EQ(m_rec.events, std::vector<std::string>{"auth_failure"});
        EXPECT_EQ(handshake_get_error_code(hs()), c.error);
        EXPECT_STREQ(handshake_strerror(hs()), c.text);
        EXPECT_EQ(handshake_get_state(hs()), HS_STATE_ESTABLISHED);
    }
}

TEST(LoginErrorText, Table) {
    char buf[32];
    // A code without table text prints as its number; 6000 prints "Unknown".
    EXPECT_STREQ(handshake_error_text(5123, buf, sizeof buf), "5123");
    EXPECT_STREQ(handshake_error_text(6000, buf, sizeof buf), "Unknown");
    EXPECT_STREQ(handshake_error_text(0xEA03, buf, sizeof buf), "Authentication failed - Bad Password");
    EXPECT_STREQ(handshake_error_text(0xEA05, buf, sizeof buf), "Authentication failed - Expiration");
    // Null sessions give error code 1, a null text and input -1.
    EXPECT_EQ(handshake_get_error_code(nullptr), 1);
    EXPECT_EQ(handshake_strerror(nullptr), nullptr);
    EXPECT_EQ(handshake_input(nullptr, nullptr, 0), -1);
}

TEST_F(LoginTest, PacketTheStateRefusesIsConsumedNotWedged) {
    configure(HS_AUTH_PAP);
    // A PAP result before the Configure-Ack (state 1 allows only protocol 1).
    const Bytes early = lcpFrame(3, 2, 1, cat({{16}, kToken16}));
    // The early frame makes the call return -1, yet the Ack behind it in the same input is still
    // handled.
    EXPECT_EQ(feed(cat({early, configureAck({})})), -1);
    EXPECT_TRUE(loggedContaining("ignore unknown packet. type: 3"));
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_AUTHENTICATING);
    EXPECT_TRUE(m_rec.sessionTokens.empty());
    // Fed again once the session is authenticating, the same frame is accepted.
    EXPECT_EQ(feed(early), 0);
    EXPECT_EQ(m_rec.count("auth_success"), 1u);
}

TEST_F(LoginTest, UnframeableInputEndsTheLoginWithAnError) {
    // One length field claims 0x0900 bytes, the other 2, less than the 4 of an empty frame; ten
    // zero bytes follow each.
    for (const Bytes& bad : {Bytes{1, 7, 0, 0x09, 0x00}, Bytes{1, 7, 0, 0x00, 0x02}}) {
        SetUp();
        configure(HS_AUTH_PAP);
        EXPECT_EQ(feed(cat({bad, Bytes(10, 0)})), -1);
        EXPECT_EQ(m_rec.events, std::vector<std::string>{"auth_failure"});
        EXPECT_EQ(handshake_get_error_code(hs()), HS_ERR_BAD_FRAME);
        // The buffer is emptied after the error, so the next frame is read from its first byte.
        EXPECT_EQ(hs()->recv_used, 0u);
        // The buffer is usable again.
        EXPECT_EQ(feed(lcpFrame(1, 7, 1)), 0);
        EXPECT_EQ(m_rec.count("heartbeat"), 1u);
    }
}

TEST_F(LoginTest, InputLargerThanTheBufferIsTakenInSlices) {
    Bytes many;
    for (int i = 0; i < 1000; ++i) {
        // 1000 heartbeats of 5 bytes: 5000 bytes in one call, each answered once.
        const Bytes hb = lcpFrame(1, 7, uint8_t(i));
        many.insert(many.end(), hb.begin(), hb.end());
    }
    EXPECT_EQ(feed(many), 0);
    EXPECT_EQ(m_rec.count("heartbeat"), 1000u);
    EXPECT_EQ(m_rec.sent.size(), 1000u);
}

TEST_F(LoginTest, OptionsRunningPastTheFrameStopTheWalk) {
    configure(HS_AUTH_NONE);
    // Data ports fine, then an option claiming 40 bytes, then one of length 1.
    feed(configureAck({0x04, 0x06, 0x00, 0x01, 0x00, 0x02, 0x05, 0x28, 0x00}));
    // Data ports arrive; the 40-byte option stops the walk before the connections option is
    // reached.
    EXPECT_EQ(m_rec.dataPorts.size(), 1u);
    EXPECT_TRUE(m_rec.connections.empty());
    EXPECT_EQ(handshake_get_state(hs()), HS_STATE_AUTHENTICATING);
    SetUp();
    configure(HS_AUTH_NONE);
    // An option of length 1 stops the walk at once: not even data ports are delivered.
    feed(configureAck({0x04, 0x01, 0x05, 0x06, 0, 1, 0, 2}));
    EXPECT_TRUE(m_rec.dataPorts.empty());
}

class SessionTokenTest : public hxtest::LogCapture {};

TEST_F(SessionTokenTest, TheFirstFourBytesAreTheIdTheRestTheToken) {
    uint32_t id;
    // The expected id is the first four bytes in host order, as memcpy copies them.
    std::memcpy(&id, kToken16.data(), 4);
    const Bytes longer = cat({kToken16, {22, 23, 24, 25}});
    // From 4 bytes (empty token) up to 20: the token is whatever follows the id.
    for (const size_t length : {4u, 5u, 10u, 15u, 16u, 20u}) {
        SCOPED_TRACE(length);
        auto t = SessionToken::parse(longer.data(), length);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->id, id);
        EXPECT_EQ(Bytes(t->token.begin(), t->token.end()),
                  Bytes(longer.begin() + 4, longer.begin() + long(length)));
    }
    EXPECT_TRUE(errorMessages().empty());
    // Fewer than four bytes, or a null pointer, fail and log; the null pointer is logged as 0
    // bytes.
    EXPECT_FALSE(SessionToken::parse(kToken16.data(), 3));
    EXPECT_FALSE(SessionToken::parse(kToken16.data(), 0));
    EXPECT_FALSE(SessionToken::parse(nullptr, 16));
    EXPECT_EQ(errorMessages(), (std::vector<std::string>{"session token of 3 bytes holds no session id",
                                                         "session token of 0 bytes holds no session id",
                                                         "session token of 0 bytes holds no session id"}));
}

// A client engine and a server engine wired back to back.
class LoginServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loginLogs().clear();
        m_clientCtx.reset(makeLoginContext());
        m_serverCtx.reset(makeLoginContext());
        m_client.reset(handshake_create(m_clientCtx.get(), &m_clientRec));
        m_server.reset(handshake_create(m_serverCtx.get(), &m_serverRec));
        // Each session's sends go straight into the other, so one call runs a whole exchange.
        m_clientRec.peer = m_server.get();
        m_serverRec.peer = m_client.get();
    }

    LoginRecorder m_clientRec, m_serverRec;
    std::unique_ptr<handshake_ctx, CtxFree> m_clientCtx, m_serverCtx;
    std::unique_ptr<handshake, HsFree> m_client, m_server;
};

// A DNS only for area EU; any other area gets nullptr.
const char* areaDns(handshake*, void*, const char* area) {
    return std::strcmp(area, "EU") == 0 ? "9.9.9.9" : nullptr;
}

TEST_F(LoginServerTest, ServerRoleAnswersAConfigureRequest) {
    const uint16_t udp[] = {7001};
    // Index 1 sets the UDP ports, index 0 below the TCP ones.
    handshake_ctx_set_server_ports(m_serverCtx.get(), 1, udp, 1);
    handshake_ctx_set_server_reply(m_serverCtx.get(), 7000, 0, 10, 20, 5353);
    handshake_ctx_set_game_area_dns_provider(m_serverCtx.get(), areaDns);
    const uint16_t tcp[] = {8000, 8001};
    handshake_ctx_set_server_ports(m_serverCtx.get(), 0, tcp, 2);
    // Reset once the context holds its replies and ports, with the same recorder.
    handshake_reset(m_server.get(), m_serverCtx.get(), &m_serverRec);

    ASSERT_EQ(handshake_set_auth(m_client.get(), HS_AUTH_CHAP, "alice", "pw"), 0);
    handshake_set_mtu(m_client.get(), 1000);
    handshake_set_game_area(m_client.get(), "EU");
    handshake_set_connections_udp(m_client.get(), 33);
    // This one call drives the request, the server's Ack and the client's handling of it.
    ASSERT_EQ(pack_configure_request(m_client.get(), nullptr, 0), 0);

    EXPECT_EQ(handshake_get_state(m_server.get()), HS_STATE_AUTHENTICATING);
    // The server stores the request's values: MTU 1000, area EU, 33 UDP connections, CHAP.
    EXPECT_EQ(m_server->mtu, 1000);
    EXPECT_STREQ(m_server->game_area, "EU");
    EXPECT_EQ(m_server->connections_udp, 33);
    EXPECT_EQ(m_server->auth_type, HS_AUTH_CHAP);
    EXPECT_EQ(m_server->version, HS_VERSION_OWN);
    // The Ack echoes the request's options, then adds the server's; it is a
    // single well-formed frame with no stray bytes after it.
    ASSERT_EQ(m_serverRec.sent.size(), 1u);
    EXPECT_EQ(m_serverRec.sent[0], lcpFrame(1, 2, 0,
                                            cat({{0x07, 0x04, 0x03, 0xE8},
                                                 {0x02, 0x05, 0x01, 0x02, 0x21},
                                                 {0x17, 0x04, 0x00, 0x21},
                                                 {0x08, 0x05, 0x02, 'E', 'U'},
                                                 {0x03, 0x04, 0x04, 0x05},
                                                 {0x04, 0x06, 0x1B, 0x58, 0x1B, 0x59},
                                                 {0x13, 0x07, 0x02, 0x1F, 0x40, 0x1F, 0x41},
                                                 {0x14, 0x05, 0x01, 0x1B, 0x59},
                                                 {0x05, 0x06, 0x00, 0x0A, 0x00, 0x14},
                                                 {0x12, 0x04, 0x14, 0xE9},
                                                 {0x06, 0x06, 0x00, 0x0F, 0x00, 0x03},
                                                 {0x09, 0x0A, 0x07},
                                                 text("9.9.9.9")})));

    EXPECT_EQ(handshake_get_state(m_client.get()), HS_STATE_AUTHENTICATING);
    EXPECT_EQ(m_clientRec.dataPorts, (std::vector<std::pair<uint16_t, uint16_t>>{{7000, 7001}}));
    EXPECT_EQ(m_clientRec.connections, (std::vector<std::pair<uint16_t, uint16_t>>{{10, 20}}));
    EXPECT_EQ(m_clientRec.masqPorts, (std::vector<uint16_t>{5353}));
    EXPECT_EQ(m_clientRec.dns, (std::vector<std::string>{"9.9.9.9"}));
    EXPECT_EQ(m_clientRec.portLists[0], (std::vector<std::vector<uint16_t>>{{8000, 8001}}));
    EXPECT_EQ(m_clientRec.portLists[1], (std::vector<std::vector<uint16_t>>{{7001}}));
    EXPECT_EQ(m_client->recv_used, m_client->recv_checked);
}

TEST_F(LoginServerTest, ServerRefusesVersionAndEap) {
    // The client no longer forwards, so its answers to the server's refusals never reach the
    // server.
    m_clientRec.peer = nullptr;
    // Version 1.3.0.
    handshake_input(m_server.get(),
                    lcpFrame(1, 1, 0, {0x02, 0x05, 0x01, 0x03, 0x00, 0x03, 0x03, 0x03}).data(), 13);
    // The 8-byte body makes a 13-byte frame, all of it fed; the server answers code 3 with only
    // the version option.
    EXPECT_EQ(m_serverRec.sent.back(), lcpFrame(1, 3, 0, {0x02, 0x05, 0x01, 0x03, 0x00}));
    EXPECT_EQ(handshake_get_state(m_server.get()), HS_STATE_ESTABLISHED);

    handshake_reset(m_server.get(), m_serverCtx.get(), &m_serverRec);
    const Bytes eap = lcpFrame(1, 1, 0, {0x02, 0x05, 0x01, 0x02, 0x21, 0x03, 0x03, 0x05});
    handshake_input(m_server.get(), eap.data(), eap.size());
    // EAP is rejected under code 4, echoing only the auth option.
    EXPECT_EQ(m_serverRec.sent.back(), lcpFrame(1, 4, 0, {0x03, 0x03, 0x05}));
    EXPECT_TRUE(loggedContaining("configure request - unsupport eap"));
}

TEST_F(LoginServerTest, ServerChecksReconnectRequests) {
    const Bytes token = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    // Verdict 0 from the check callback yields a Reconnect-Ack, 1 a Nak; both sides record the
    // matching event.
    for (int verdict : {0, 1}) {
        m_serverRec.reconnectVerdict = verdict;
        handshake_recover(m_client.get());
        ASSERT_EQ(
            handshake_reconnect_magic(m_client.get(), nullptr, 0, 0x01020304, token.data(), token.size()), 0);
        EXPECT_EQ(m_serverRec.checkedId, 0x01020304u);
        EXPECT_EQ(m_serverRec.checkedToken, token);
        ASSERT_FALSE(m_serverRec.sent.empty());
        Bytes reply = m_serverRec.sent.back();
        // Zero the id byte, whose value the test does not fix.
        reply[2] = 0;
        EXPECT_EQ(reply, lcpFrame(1, verdict == 0 ? HS_RECONNECT_ACK : HS_RECONNECT_NAK, 0));
        const char* expected = verdict == 0 ? "reconnect_success" : "reconnect_failure";
        EXPECT_EQ(m_serverRec.events.back(), expected);
        EXPECT_EQ(m_clientRec.events.back(), expected);
    }
}
