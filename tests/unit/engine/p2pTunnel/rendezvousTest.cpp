// hx-rendezvous on loopback, spoken to with raw datagrams: heartbeats and
// their checks, member ids and lists, relaying only as the sender, commands.
#include <arpa/inet.h>

#include <ctime>

#include "engine/common/controlKey.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/wait.h"
#include "tests/unit/engine/p2pTunnel/p2pFixture.h"

namespace hxtest {
namespace {

using namespace std::chrono_literals;

// Each test starts its own rendezvous process on loopback and talks to it only through raw UDP
// datagrams and the process's command channel and log.
class RendezvousTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, read back through server.port("udp"); the
    // two-second forget time keeps the silence case short.
    RendezvousTest()
        : server(HX_RENDEZVOUS_PATH, "", {"--listen", "127.0.0.1:0", "--forget-seconds", "2"}),
          serverEp(boost::asio::ip::make_address_v4("127.0.0.1"), server.port("udp")) {}

    // Builds the two-byte 0xF0 0x01 header followed by the raw p2p_req bytes; skew shifts the
    // clock in seconds and constant can be set wrong to spoil the check.
    static std::string heartbeat(const std::string& group, const std::string& inflag, int64_t skew = 0,
                                 uint32_t constant = hxproxy::kDefaultP2pCheckConstant) {
        p2p_req req{};
        req.one = 1;
        // req{} is zeroed first, so the group and inflag text, copied without a terminator, end in
        // zero bytes.
        std::memcpy(req.group, group.data(), group.size());
        std::memcpy(req.inflag, inflag.data(), inflag.size());
        // The last tag byte carries the inflag length, so "alpha" gives 5, which the first test
        // reads back from ctflag[3].
        const uint8_t tag[4] = {1, 2, 3, uint8_t(inflag.size())};
        std::memcpy(req.ctflag, tag, 4);
        p2p_socket::rand_bytes(req.nonce, 4);
        const uint32_t t = uint32_t(int64_t(std::time(nullptr)) + skew);
        // The time goes out little-endian: t = 0x01020304 is sent as 04 03 02 01.
        const uint8_t le[4] = {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)};
        std::memcpy(req.time, le, 4);
        // The check mixes the constant, nonce and time, so a heartbeat built with 0x12345678 fails
        // only its check.
        p2p_check(constant, req.nonce, t, req.check);
        std::string m = {char(0xF0), char(0x01)};
        m.append(reinterpret_cast<const char*>(&req), sizeof req);
        return m;
    }
    // The answer to one heartbeat, or empty when none came.
    std::string ask(TestSocket& s, const std::string& datagram) {
        s.send(datagram, serverEp);
        std::string m;
        // Polls for up to 2 s at 1 ms steps; on timeout m stays empty.
        waitFor([&] { return s.receive(m); }, 2s, 1ms);
        return m;
    }
    static std::vector<p2p_rec> records(const std::string& answer) {
        std::vector<p2p_rec> out;
        // Records are 80 bytes each after the 2-byte header and any trailing partial record is
        // dropped: a 162-byte answer gives two records, ending at byte 82 and byte 162.
        for (size_t at = 2; at + 80 <= answer.size(); at += 80) {
            p2p_rec r;
            std::memcpy(&r, answer.data() + at, 80);
            out.push_back(r);
        }
        return out;
    }
    static std::string data(uint16_t src, uint16_t dst, const std::string& payload) {
        // Source and destination ids are written big-endian after the 0xF0 0x05 header, followed
        // by 0 and 1, then the payload.
        std::string m = {char(0xF0), char(0x05), char(src >> 8), char(src), char(dst >> 8), char(dst), 0, 1};
        return m + payload;
    }

    boost::asio::io_context io;
    // Members start in declaration order, so server must come before serverEp, whose port is read
    // from it.
    RelayProcess server;
    udp::endpoint serverEp;
};

// Ids are handed out in order of joining, 0x1001 then 0x1002, and each answer lists the asker
// first.
TEST_F(RendezvousTest, MembersGetIdsAndTheirGroupListedSelfFirst) {
    TestSocket a(io, "127.0.0.1"), b(io, "127.0.0.2"), other(io, "127.0.0.3");
    const auto first = records(ask(a, heartbeat("g", "alpha")));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(ntohs(first[0].inID), 0x1001);
    EXPECT_STREQ(first[0].inflag, "alpha");
    EXPECT_EQ(ntohs(first[0].port), a.endpoint().port());
    EXPECT_EQ(first[0].addr[0], 127);
    EXPECT_EQ(first[0].ctflag[3], 5);
    // Joining group "h" adds nobody to group "g", so beta's list below still holds only two
    // members.
    ASSERT_EQ(records(ask(other, heartbeat("h", "gamma"))).size(), 1u) << "another group stays apart";
    const auto fromB = records(ask(b, heartbeat("g", "beta")));
    ASSERT_EQ(fromB.size(), 2u);
    EXPECT_STREQ(fromB[0].inflag, "beta");
    EXPECT_EQ(ntohs(fromB[0].inID), 0x1002);
    EXPECT_STREQ(fromB[1].inflag, "alpha");
    const auto again = records(ask(a, heartbeat("g", "alpha")));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(ntohs(again[0].inID), 0x1001) << "a member keeps its id";

    // Stop listing beta: alpha no longer sees it; then list it again.
    EXPECT_TRUE(server.command({{"command", "list"}, {"inflag", "beta"}, {"on", false}}).value("ok", false));
    EXPECT_EQ(records(ask(a, heartbeat("g", "alpha"))).size(), 1u);
    server.command({{"command", "list"}, {"inflag", "beta"}, {"on", true}});
    EXPECT_EQ(records(ask(a, heartbeat("g", "alpha"))).size(), 2u);

    // Forgotten on command as by silence: beta's list no longer has alpha.
    EXPECT_TRUE(server.command({{"command", "forget"}, {"inflag", "alpha"}}).value("ok", false));
    // Forgetting an unknown inflag answers ok false.
    EXPECT_FALSE(server.command({{"command", "forget"}, {"inflag", "nobody"}}).value("ok", true));
    // Waits for the forget event in the log before asking, so beta's list is read only after alpha
    // has gone.
    EXPECT_TRUE(server.log().waitFor("forget", {{"inflag", "alpha"}}, 5s));
    EXPECT_EQ(records(ask(b, heartbeat("g", "beta"))).size(), 1u);

    // Without heartbeats beta is forgotten (here after 2 s).
    ASSERT_TRUE(server.log().waitFor("forget", {{"inflag", "beta"}}, 10s));
    ask(a, heartbeat("g", "alpha"));
    // Only this second answer is checked; beta is gone by now, so alpha sees just itself.
    EXPECT_EQ(records(ask(a, heartbeat("g", "alpha"))).size(), 1u);
}

// Each bad datagram must add one new "malformed" event with the given reason and draw no answer.
TEST_F(RendezvousTest, StrictHeartbeats) {
    TestSocket a(io, "127.0.0.1");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {heartbeat("g", "alpha").substr(0, 86), "heartbeat length"},
        {heartbeat("g", "alpha") + "x", "heartbeat length"},
        {heartbeat("g", "alpha", 0, 0x12345678), "heartbeat check"},
        {heartbeat("g", "alpha", 400), "heartbeat time"},
        {heartbeat("g", "alpha", -400), "heartbeat time"},
        {heartbeat("g", ""), "heartbeat text"},
        {std::string{char(0xF0), char(0x03), 0, 0, 0, 0}, "type 0xF003"},
        {std::string{char(0xF0)}, "size"},
    };
    // seen holds the number of malformed events so far, so each case waits for an event of its
    // own.
    size_t seen = 0;
    for (const auto& [datagram, why] : cases) {
        a.send(datagram, serverEp);
        ASSERT_TRUE(waitFor([&] { return server.log().events("malformed").size() > seen; }, 5s)) << why;
        const auto events = server.log().events("malformed");
        seen = events.size();
        EXPECT_EQ(events.back().value("why", ""), why);
        std::string answer;
        // Checked without waiting, once the malformed event is in the log.
        EXPECT_FALSE(a.receive(answer)) << why;
    }
    // A skew of 250 s is accepted where 400 s in either direction was refused.
    EXPECT_FALSE(ask(a, heartbeat("g", "alpha", 250)).empty()) << "within 300 s";
}

// Ids 0x1001 and 0x1002 follow from alpha joining before beta.
TEST_F(RendezvousTest, RelaysOnlyAsTheSender) {
    TestSocket a(io, "127.0.0.1"), b(io, "127.0.0.2"), stranger(io, "127.0.0.3");
    ask(a, heartbeat("g", "alpha"));
    ask(b, heartbeat("g", "beta"));
    a.send(data(0x1001, 0x1002, "hi"), serverEp);
    std::string m;
    ASSERT_TRUE(waitFor([&] { return b.receive(m); }, 5s, 1ms));
    // The relayed datagram reaches b unchanged, header and ids included.
    EXPECT_EQ(m, data(0x1001, 0x1002, "hi"));
    // As another member, or from a stranger: refused.
    a.send(data(0x1002, 0x1001, "forged"), serverEp);
    stranger.send(data(0x1001, 0x1002, "forged"), serverEp);
    // Each refusal names the source id the datagram claimed.
    EXPECT_TRUE(server.log().waitFor("malformed", {{"why", "data source 0x1002"}}, 5s));
    EXPECT_TRUE(server.log().waitFor("malformed", {{"why", "data source 0x1001"}}, 5s));
    // Neither forged datagram reaches a or b.
    EXPECT_FALSE(waitFor([&] { return a.receive(m) || b.receive(m); }, 300ms));
    // Relaying stopped.
    server.command({{"command", "relay"}, {"on", false}});
    a.send(data(0x1001, 0x1002, "held"), serverEp);
    EXPECT_FALSE(waitFor([&] { return b.receive(m); }, 300ms));
    const auto counters = server.command({{"command", "counters"}});
    // Only "hi" counts as relayed; "held" sent after relaying was turned off does not.
    EXPECT_EQ(counters.value("relayed", 0), 1);
    EXPECT_EQ(counters.value("refused", 0), 1);
}

}  // namespace
}  // namespace hxtest
