// The relay's login side against fixed byte vectors, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <utility>

#include "engine/common/md5Digest.h"
#include "engine/session/loginConstant.h"
#include "tests/peers/relay/relayLoginPeer.h"

using namespace hxrelay;
using Bytes = std::vector<uint8_t>;

namespace {

struct FakePeer : StreamPeer {
    uint64_t id() const override { return 1; }
    void send(std::vector<uint8_t> bytes) override { sent.push_back(std::move(bytes)); }
    // No time passes here: what is sent later is sent now.
    void sendAfter(std::chrono::milliseconds, std::vector<uint8_t> bytes) override { send(std::move(bytes)); }
    void closeAfterWrites() override { closing = true; }
    void malformed(const std::string& r) override { reason = r; }
    void drop() override { dropped = true; }
    std::vector<Bytes> sent;
    bool closing = false, dropped = false;
    std::string reason;
};

Bytes frame(uint8_t proto, uint8_t code, uint8_t id, const Bytes& body) {
    const size_t length = body.size() + 4;
    Bytes out{proto, code, id, uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes withConstant(const Bytes& f) {
    Bytes out(hxproxy::kLoginProtocolConstant.begin(), hxproxy::kLoginProtocolConstant.end());
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

class RelayLoginPeerTest : public ::testing::Test {
protected:
    RelayLoginPeerTest() : m_log("/dev/null"), m_shared{m_config, m_log, {}, 0} {
        m_config.users["alice"] = "secret";
    }

    // Feeds the bytes in slices of `chunk` (0: at once), as reads would.
    void feed(const Bytes& bytes, size_t chunk = 0) {
        if (chunk == 0) chunk = bytes.size();
        for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
            m_buffered.insert(m_buffered.end(), bytes.begin() + long(pos),
                              bytes.begin() + long(std::min(bytes.size(), pos + chunk)));
            m_login.onInput(m_peer, m_buffered);
        }
    }

    RelayConfig m_config;
    RelayEventLog m_log;
    RelayShared m_shared;
    RelayLoginPeer m_login{m_shared};
    FakePeer m_peer;
    Bytes m_buffered;
};

const Bytes kVersion = {2, 5, 1, 2, 33};

}  // namespace

TEST_F(RelayLoginPeerTest, AckEchoesTheRequestThenTheConfiguredOptionsInOrder) {
    m_config.ack.dataPorts = {{7000, 7001}};
    m_config.ack.tcpPorts = {7000};
    m_config.ack.connections = {{8, 9}};
    m_config.ack.dnsMasqPort = 53;
    m_config.ack.heartbeat = {{10, 4}};
    m_config.ack.gameAreaDns = "ns";
    const Bytes request = {7, 4, 0x04, 0xB0, 2, 5, 1, 2, 33, 8, 5, 2, 'E', 'U', 3, 3, 3};
    // One byte at a time: the frame waits for its last byte.
    feed(withConstant(frame(1, 1, 0, request)), 1);
    ASSERT_EQ(m_peer.sent.size(), 1u);
    Bytes expected = request;
    expected.insert(expected.end(), {4,  6, 0x1B, 0x58, 0x1B, 0x59,  // data ports
                                     19, 5, 1,    0x1B, 0x58,        // TCP ports
                                     5,  6, 0,    8,    0,    9,     // connections
                                     18, 4, 0,    53,                // DNS masquerade port
                                     6,  6, 0,    10,   0,    4,     // heartbeat
                                     9,  5, 2,    'n',  's'});       // game-area DNS
    EXPECT_EQ(m_peer.sent[0], frame(1, 2, 0, expected));
    EXPECT_TRUE(m_peer.reason.empty());

    // PAP, then the success v3 with the issued token.
    feed(frame(3, 1, 0, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    ASSERT_EQ(m_peer.sent.size(), 2u);
    const Bytes& success = m_peer.sent[1];
    ASSERT_EQ(success.size(), 5u + 3 + 18);
    EXPECT_EQ(success[0], 3);
    EXPECT_EQ(success[1], 6);
    EXPECT_EQ(Bytes(success.begin() + 5, success.begin() + 10), Bytes({0, 0, 18, 2, 16}));
    SessionTokenBytes token;
    std::memcpy(token.data(), success.data() + 10, 16);
    EXPECT_TRUE(m_shared.tokens.contains(token));
}

TEST_F(RelayLoginPeerTest, ChapResponseIsCheckedAgainstTheChallenge) {
    m_config.successVersion = 1;
    feed(withConstant(frame(1, 1, 0, {2, 5, 1, 2, 33, 3, 4, 4, 5})));
    ASSERT_EQ(m_peer.sent.size(), 2u);
    const Bytes& challenge = m_peer.sent[1];
    ASSERT_EQ(challenge[0], 4);
    ASSERT_EQ(challenge[1], 1);
    ASSERT_EQ(challenge[5], 16);
    const uint8_t id = challenge[2];
    const std::span<const uint8_t> value(challenge.data() + 6, 16);
    const std::string password = "secret";
    const auto digest = hxproxy::md5Digest(
        {std::span<const uint8_t>(&id, 1),
         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
         value});
    Bytes body = {16};
    body.insert(body.end(), digest.begin(), digest.end());
    body.insert(body.end(), {'a', 'l', 'i', 'c', 'e'});
    feed(frame(4, 2, id, body));
    ASSERT_EQ(m_peer.sent.size(), 3u);
    // CHAP success v1: code 3, the token right after the header.
    EXPECT_EQ(m_peer.sent[2][0], 4);
    EXPECT_EQ(m_peer.sent[2][1], 3);
    EXPECT_EQ(m_peer.sent[2].size(), 5u + 16);
    EXPECT_TRUE(m_peer.reason.empty());
}

TEST_F(RelayLoginPeerTest, ChapResponseToAnotherIdentifierIsMalformed) {
    feed(withConstant(frame(1, 1, 0, {2, 5, 1, 2, 33, 3, 4, 4, 5})));
    ASSERT_EQ(m_peer.sent.size(), 2u);
    const uint8_t other = uint8_t(m_peer.sent[1][2] + 1);
    Bytes body(17, 0);
    body[0] = 16;
    feed(frame(4, 2, other, body));
    EXPECT_EQ(m_peer.reason, "chap response to another challenge");
}

TEST_F(RelayLoginPeerTest, ChapWithAnotherAlgorithmIsRejected) {
    feed(withConstant(frame(1, 1, 0, {2, 5, 1, 2, 33, 3, 4, 4, 6})));
    ASSERT_EQ(m_peer.sent.size(), 1u);
    EXPECT_EQ(m_peer.sent[0], frame(1, 4, 0, {3, 4, 4, 6}));
    EXPECT_TRUE(m_peer.closing);
}

TEST_F(RelayLoginPeerTest, TerminateUsesTheLayoutOfTheClientsVersion) {
    struct Case {
        uint8_t patch;
        Bytes body;
    } cases[] = {
        {33, {0, 3, 0, 7, 0, 2, 'h', 'i'}},
        {0, {0, 3, 0, 2, 'h', 'i'}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(int(tc.patch));
        RelayLoginPeer login(m_shared);
        FakePeer peer;
        Bytes buffered = withConstant(frame(1, 1, 0, {2, 5, 1, 2, tc.patch, 3, 3, 2}));
        login.onInput(peer, buffered);
        ASSERT_EQ(peer.sent.size(), 2u);  // Ack and the success of no authentication
        EXPECT_TRUE(
            login.onCommand(peer, {{"command", "terminate"}, {"cause", 3}, {"code", 7}, {"message", "hi"}}));
        ASSERT_EQ(peer.sent.size(), 3u);
        const Bytes& request = peer.sent[2];
        EXPECT_EQ(Bytes(request.begin() + 5, request.end()), tc.body);
        // The client's Terminate-Ack ends the channel.
        buffered = frame(1, 6, request[2], {});
        login.onInput(peer, buffered);
        EXPECT_TRUE(peer.closing);
        EXPECT_TRUE(peer.reason.empty());
    }
}

TEST_F(RelayLoginPeerTest, TwoFramesInOneReadAreBothHandled) {
    Bytes stream = withConstant(frame(1, 1, 0, {2, 5, 1, 2, 33, 3, 3, 2}));
    const Bytes heartbeat = frame(1, 7, 9, {});
    stream.insert(stream.end(), heartbeat.begin(), heartbeat.end());
    stream.insert(stream.end(), heartbeat.begin(), heartbeat.begin() + 3);  // and a third, cut short
    feed(stream);
    ASSERT_EQ(m_peer.sent.size(), 3u);
    EXPECT_EQ(m_peer.sent[2][1], 8);
    EXPECT_EQ(m_buffered.size(), 3u);
    feed(Bytes(heartbeat.begin() + 3, heartbeat.end()));
    EXPECT_EQ(m_peer.sent.size(), 4u);
    EXPECT_TRUE(m_buffered.empty());
}

TEST_F(RelayLoginPeerTest, AnOptionPastItsFrameIsMalformedWhateverFollows) {
    // The next frame in the same read must not be taken for the option's rest.
    const Bytes pap = frame(3, 1, 0, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'});
    const Bytes bodies[] = {
        {2, 5, 1, 2, 33, 3, 3, 3, 8, 5, 2, 'E'},  // text option one byte short
        {2, 5, 1, 2, 33, 3, 3, 3, 7, 4, 4},       // u16 option one byte short
        {2, 5, 1, 2, 33, 3, 3, 3, 7},             // a lone type byte
        {2, 9, 1, 2, 33, 3, 3, 3},                // the version claiming the rest and more
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(::testing::PrintToString(body));
        RelayLoginPeer login(m_shared);
        FakePeer peer;
        Bytes buffered = withConstant(frame(1, 1, 0, body));
        buffered.insert(buffered.end(), pap.begin(), pap.end());
        login.onInput(peer, buffered);
        EXPECT_EQ(peer.reason, "option overruns frame");
        EXPECT_TRUE(peer.sent.empty());
    }
}

namespace {

// What a login peer did with one byte stream: its answers' protocol and
// code (the rest may carry random tokens), and how it ended.
struct LoginOutcome {
    std::vector<std::pair<uint8_t, uint8_t>> answers;
    std::string reason;
    bool closing = false, dropped = false;
    bool operator==(const LoginOutcome&) const = default;
};
void PrintTo(const LoginOutcome& o, std::ostream* os) {
    *os << ::testing::PrintToString(o.answers) << " reason '" << o.reason << "' closing " << o.closing
        << " dropped " << o.dropped;
}

// Feeds `input` in slices of `slice(remaining)` bytes. The received bytes
// are held at their exact capacity, so that a read past them leaves the
// allocation, where AddressSanitizer sees it.
template <typename Slice>
LoginOutcome feedLogin(RelayShared& shared, const Bytes& input, Slice slice) {
    RelayLoginPeer login(shared);
    FakePeer peer;
    Bytes buffered;
    for (size_t pos = 0; pos < input.size() && peer.reason.empty();) {
        const size_t n = std::min(slice(input.size() - pos), input.size() - pos);
        buffered.insert(buffered.end(), input.begin() + long(pos), input.begin() + long(pos + n));
        buffered.shrink_to_fit();
        pos += n;
        login.onInput(peer, buffered);
    }
    LoginOutcome out{{}, peer.reason, peer.closing, peer.dropped};
    for (const auto& answer : peer.sent) {
        // Every answer is a whole frame: its length field counts all but the protocol byte.
        EXPECT_GE(answer.size(), 5u);
        if (answer.size() < 5) continue;
        EXPECT_EQ(size_t(answer[3] << 8 | answer[4]), answer.size() - 1);
        out.answers.emplace_back(answer[0], answer[1]);
    }
    return out;
}

}  // namespace

TEST_F(RelayLoginPeerTest, ArbitraryBytesNeverReadPastTheFrame) {
    // Mutations of a valid opening: the peer ends each one as malformed,
    // answers it, or waits for more. A frame's verdict rests on its own bytes
    // alone, so the stream read at once and read in random slices ends alike.
    const Bytes valid =
        withConstant(frame(1, 1, 0, {7, 4, 4, 176, 2, 5, 1, 2, 33, 8, 5, 2, 'E', 'U', 3, 3, 3}));
    const Bytes pap = frame(3, 1, 0, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'});
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes input = valid;
        input.insert(input.end(), pap.begin(), pap.end());
        const int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips; ++i) input[4 + rng() % (input.size() - 4)] = uint8_t(rng());
        if (rng() % 3 == 0) input.resize(4 + rng() % (input.size() - 4));
        const LoginOutcome atOnce = feedLogin(m_shared, input, [](size_t rest) { return rest; });
        const LoginOutcome sliced = feedLogin(m_shared, input, [&](size_t) { return 1 + rng() % 16; });
        ASSERT_EQ(sliced, atOnce) << "round " << round << ": " << ::testing::PrintToString(input);
    }
}
