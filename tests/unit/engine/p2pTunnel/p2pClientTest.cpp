#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>

#include "engine/common/clientConfigure.h"
#include "engine/kcp/ikcp.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/unit/engine/p2pTunnel/p2pFixture.h"

namespace hxtest {
namespace {

const std::array<uint8_t, 4> kTagA{0x01, 0x02, 0x03, 0x04};
const std::array<uint8_t, 4> kTagB{0x10, 0x20, 0x30, 0x40};

TEST(P2pFormat, IdsMapToEightSlots) {
    const std::vector<std::pair<uint16_t, int>> cases = {{0x1000, -1}, {0x1001, 0},  {0x1008, 7},
                                                         {0x1009, -1}, {0x0000, -1}, {0xF001, -1}};
    for (const auto& [id, idx] : cases) EXPECT_EQ(p2p_idx(htons(id)), idx) << std::hex << id;
}

TEST(P2pFormat, CursorChecksRoomWithoutMoving) {
    P2pLogLines logs;
    char data[85] = {};
    p2p_buf buf{data, 85, 6};
    EXPECT_EQ(p2p_socket::chk(buf, 80), -1);
    EXPECT_EQ(buf.pos, 6);
    EXPECT_EQ(logs.count("size err, 6,85"), 1u);
    EXPECT_EQ(p2p_socket::chk(buf, 79), 0);
    p2p_buf full{data, 85, 85};
    EXPECT_EQ(p2p_socket::chk(full, 0), 0);
    EXPECT_EQ(p2p_socket::chk(full, 1), -1);
}

TEST(P2pFormat, RandomBytesAreNeverZero) {
    std::vector<uint8_t> bytes(100000);
    p2p_socket::rand_bytes(bytes.data(), int(bytes.size()));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 0);
    // Every value shows up: the bytes are spread over 1..255.
    std::vector<int> seen(256);
    for (auto b : bytes) seen[b] = 1;
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), 255);
}

TEST(P2pFormat, CheckIsBigEndianXor) {
    const uint8_t nonce[4] = {0x11, 0x22, 0x33, 0x44};
    uint8_t out[4];
    p2p_check(0xA0B0C0D0, nonce, 0x01020304, out);
    const uint8_t want[4] = {0xA0 ^ 0x11 ^ 0x01, 0xB0 ^ 0x22 ^ 0x02, 0xC0 ^ 0x33 ^ 0x03, 0xD0 ^ 0x44 ^ 0x04};
    EXPECT_EQ(std::memcmp(out, want, 4), 0);
}

TEST_F(P2pTest, HeartbeatCarriesTheRequestAndItsCheck) {
    auto c = makeClient("dev-a");
    c->turn_on = 0;
    advanceSeconds(3);
    EXPECT_TRUE(server.drain().empty()) << "no request while turned off";
    c->turn_on = 1;
    advanceSeconds(3);
    std::string m;
    ASSERT_TRUE(pump([&] { return server.receive(m); }));
    ASSERT_EQ(m.size(), 87u);
    EXPECT_EQ(typeOf(m), P2P_HEART_REQ);
    p2p_req req;
    std::memcpy(&req, m.data() + 2, sizeof req);
    EXPECT_EQ(req.one, 1);
    EXPECT_STREQ(req.group, "grp");
    EXPECT_STREQ(req.inflag, "dev-a");
    EXPECT_EQ(std::memcmp(req.addr, "\0\0\0\0", 4), 0);
    for (uint8_t b : req.ctflag) EXPECT_NE(b, 0);
    for (uint8_t b : req.nonce) EXPECT_NE(b, 0);
    const uint32_t t = uint32_t(req.time[0]) | uint32_t(req.time[1]) << 8 | uint32_t(req.time[2]) << 16 |
                       uint32_t(req.time[3]) << 24;
    EXPECT_LE(std::abs(int64_t(t) - int64_t(std::time(nullptr))), 5);
    uint8_t check[4];
    p2p_check(hxproxy::kDefaultP2pCheckConstant, req.nonce, t, check);
    EXPECT_EQ(std::memcmp(check, req.check, 4), 0);
}

TEST_F(P2pTest, CheckConstantComesFromTheSettings) {
    auto& settings = *hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
    const std::string path = ::testing::TempDir() + "/p2p_check.toml";
    const auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        settings.load(path.c_str());
    };
    load("[p2p]\ncheck_constant = \"0A0b0c0d\"\n");
    EXPECT_EQ(settings.m_p2pCheckConstant, 0x0a0b0c0du);
    for (const char* bad : {"123456789", "xyz", ""}) {
        load(std::string("[p2p]\ncheck_constant = \"") + bad + "\"\n");
        EXPECT_EQ(settings.m_p2pCheckConstant, 0x0a0b0c0du) << bad;
    }
    auto c = makeClient("dev-a");
    advanceSeconds(3);
    std::string m;
    ASSERT_TRUE(pump([&] { return server.receive(m); }));
    p2p_req req;
    std::memcpy(&req, m.data() + 2, sizeof req);
    const uint32_t t = uint32_t(req.time[0]) | uint32_t(req.time[1]) << 8 | uint32_t(req.time[2]) << 16 |
                       uint32_t(req.time[3]) << 24;
    uint8_t check[4];
    p2p_check(0x0a0b0c0d, req.nonce, t, check);
    EXPECT_EQ(std::memcmp(check, req.check, 4), 0);
    settings.m_p2pCheckConstant = hxproxy::kDefaultP2pCheckConstant;
    std::remove(path.c_str());
}

TEST_F(P2pTest, ReadLoopSurvivesEmptyShortAndOversizedDatagrams) {
    auto c = makeClient("dev-a");
    server.send("", c->local());
    ASSERT_TRUE(pump([&] { return logs.count("recv from fail, 0") == 1; }));
    server.send("\xF0", c->local());
    ASSERT_TRUE(pump([&] { return logs.count("size err, 0,1") == 1; }));
    // An oversized datagram is cut to 6000 bytes and still handled.
    TestSocket member(io, "127.0.0.2");
    std::vector<p2p_rec> many = {selfRec(c, 0x1001)};
    for (int i = 0; i < 80; ++i) many.push_back(makeRec("m", kTagB, member.endpoint(), 0x1002));
    server.send(heartResp(many), c->local());
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    EXPECT_EQ(ntohs(c->self.inID), 0x1001);
}

TEST_F(P2pTest, ResponseRecordsAndTheirLengths) {
    auto c = makeClient("dev-a");
    TestSocket member(io, "127.0.0.2");
    const auto from = server.endpoint();
    auto call = [&](const std::string& bytes) {
        std::string copy = bytes;
        p2p_buf buf{copy.data(), int32_t(copy.size()), 2};
        return c->data_call(P2P_HEART_RESP, buf, from);
    };
    // Only the own record: self stored, no peer.
    EXPECT_EQ(call(heartResp({selfRec(c, 0x1001)})), 0);
    EXPECT_EQ(ntohs(c->self.inID), 0x1001);
    EXPECT_TRUE(c->resps.empty());
    // Another member's record first: refused, self unchanged.
    EXPECT_EQ(call(heartResp({makeRec("dev-x", kTagB, member.endpoint(), 0x1005)})), -2);
    EXPECT_EQ(ntohs(c->self.inID), 0x1001);
    // Short first record.
    EXPECT_EQ(call(heartResp({selfRec(c, 0x1001)}).substr(0, 81)), -1);

    // Ten records: eight members read, the tenth not.
    std::vector<p2p_rec> ten = {selfRec(c, 0x1001)};
    for (uint16_t i = 0; i < 9; ++i)
        ten.push_back(makeRec("m", kTagB, member.endpoint(), uint16_t(0x1001 + (i % 8))));
    ten.back().inID = htons(0x1009);  // would log "idx err" if it were read
    EXPECT_EQ(call(heartResp(ten)), 0);
    EXPECT_EQ(c->resps.size(), 8u);
    EXPECT_EQ(logs.count("idx err"), 0u);
    c->close_all();
}

TEST_F(P2pTest, ShortSecondRecordAndBadIdsAreSkipped) {
    auto c = makeClient("dev-a");
    TestSocket member(io, "127.0.0.2");
    std::string m = heartResp({selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1009),
                               makeRec("m", kTagB, member.endpoint(), 0x1002)});
    std::string cut = heartResp({selfRec(c, 0x1003), makeRec("m", kTagB, member.endpoint(), 0x1004)});
    cut.resize(cut.size() - 1);
    p2p_buf a{m.data(), int32_t(m.size()), 2};
    EXPECT_EQ(c->data_call(P2P_HEART_RESP, a, server.endpoint()), 0);
    EXPECT_EQ(logs.count("idx err, 0x1009"), 1u);
    EXPECT_EQ(c->resps.count(1), 1u);
    p2p_buf b{cut.data(), int32_t(cut.size()), 2};
    EXPECT_EQ(c->data_call(P2P_HEART_RESP, b, server.endpoint()), 0);
    EXPECT_EQ(ntohs(c->self.inID), 0x1003);
    EXPECT_EQ(logs.count("get self fail, ret:-1"), 1u);
    EXPECT_EQ(c->resps.count(3), 0u);
}

TEST_F(P2pTest, ForgedResponseFromAnotherAddressChangesNothing) {
    auto c = makeClient("dev-a");
    TestSocket forger(io, "127.0.0.3");
    TestSocket member(io, "127.0.0.2");
    forger.send(heartResp({selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)}), c->local());
    settle(10);
    EXPECT_EQ(c->self.inID, 0);
    EXPECT_TRUE(c->resps.empty());
    // The same from the server counts.
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
}

TEST_F(P2pTest, ListedMemberGetsHoleMessagesAndOpensTheHole) {
    auto c = makeClient("dev-a");
    TestSocket member(io, "127.0.0.2");
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    auto peer = c->resps.at(1);
    EXPECT_EQ(logs.count("new p2p resp"), 1u);
    std::string m;
    udp::endpoint from;
    ASSERT_TRUE(pump([&] { return member.receive(m, &from); }));
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(typeOf(m), P2P_HOLE);
    EXPECT_EQ(from.port(), c->local().port()) << "hole messages leave from the client's port";
    p2p_hole h;
    std::memcpy(&h, m.data() + 2, 4);
    EXPECT_EQ(ntohs(h.src), 0x1001);
    EXPECT_EQ(ntohs(h.dst), 0x1002);

    // A hole message from a foreign address is ignored, on the client socket too.
    TestSocket foreign(io, "127.0.0.3");
    const std::string answer = std::string{char(0xF0), char(0x03), 0x10, 0x02, 0x10, 0x01};
    foreign.send(answer, c->local());
    settle(10);
    EXPECT_EQ(peer->hole, 0);
    EXPECT_EQ(peer->remote(), member.endpoint());

    member.send(answer, c->local());
    ASSERT_TRUE(pump([&] { return peer->hole == 5; }));
    EXPECT_EQ(logs.count("hole succ 0x1001 <--- 0x1002"), 1u);

    // With the hole open, data goes straight to the member; with no_hole, to the server.
    char data[] = "hello";
    EXPECT_EQ(c->resp_send(data, 5, htons(0x1002)), 0);
    ASSERT_TRUE(pump([&] { return member.receive(m) && typeOf(m) == P2P_MESG; }));
    EXPECT_EQ(m.substr(8), "hello");
    c->no_hole = 1;
    server.drain();
    EXPECT_EQ(c->resp_send(data, 5, htons(0x1002)), 0);
    ASSERT_TRUE(pump([&] { return server.receive(m) && typeOf(m) == P2P_MESG; }));
    EXPECT_EQ(m.substr(8), "hello");
}

TEST_F(P2pTest, HoleFromTheListedAddressOnAnotherPortMovesThePeer) {
    auto c = makeClient("dev-a");
    TestSocket member(io, "127.0.0.2");
    TestSocket remapped(io, "127.0.0.2");
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    auto peer = c->resps.at(1);
    remapped.send(std::string{char(0xF0), char(0x03), 0x10, 0x02, 0x10, 0x01}, c->local());
    ASSERT_TRUE(pump([&] { return peer->hole == 5; }));
    EXPECT_EQ(peer->remote(), remapped.endpoint());
    // While the hole is open the server's view does not replace the endpoint.
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return logs.count("RESP NEW") >= 1 && peer->live == 5; }));
    settle(5);
    EXPECT_EQ(peer->remote(), remapped.endpoint());
}

// The server gives a forgotten member's id to another member: nothing of the
// peer made for the first (its open hole, its endpoint) is the second's.
TEST_F(P2pTest, AnIdTakenOverByAnotherMemberStartsItsPeerAfresh) {
    auto c = makeClient("dev-a");
    TestSocket first(io, "127.0.0.2");
    TestSocket second(io, "127.0.0.3");
    respond(c, {selfRec(c, 0x1001), makeRec("first", kTagB, first.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    first.send(std::string{char(0xF0), char(0x03), 0x10, 0x02, 0x10, 0x01}, c->local());
    ASSERT_TRUE(pump([&] { return c->resps.at(1)->hole == 5; }));

    respond(c, {selfRec(c, 0x1001), makeRec("second", {0x05, 0x06, 0x07, 0x08}, second.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return std::string(c->resps.at(1)->resp.inflag) == "second"; }));
    auto peer = c->resps.at(1);
    EXPECT_EQ(peer->remote(), second.endpoint());
    EXPECT_EQ(peer->hole, 0);
    std::string m;
    ASSERT_TRUE(pump([&] { return second.receive(m); }));
    EXPECT_EQ(typeOf(m), P2P_HOLE);

    first.drain();
    server.drain();
    char data[] = "for second";
    EXPECT_EQ(c->resp_send(data, 10, htons(0x1002)), 0);
    ASSERT_TRUE(pump([&] { return server.receive(m) && typeOf(m) == P2P_MESG; })) << "relayed, no hole yet";
    settle(5);
    for (const auto& left : first.drain()) EXPECT_NE(typeOf(left), P2P_MESG) << "sent to the first member";
}

// A and B drop each other, then the server lists them again: under the same
// ids, or one of them under a new id with a newcomer D under its old one.
// Each side goes on with its conversation, and every message arrives.
TEST_F(P2pTest, AConversationFollowsItsMembersWhateverIdsTheyComeBackUnder) {
    struct Case {
        const char* name;
        uint16_t idA, idB, idD;  // after the drop; idD 0: no newcomer
    };
    const Case cases[] = {
        {"same ids", 0x1001, 0x1002, 0},
        {"B back under a new id, D under its old one", 0x1001, 0x1003, 0x1002},
        {"A back under a new id, D under its old one", 0x1003, 0x1002, 0x1001},
        {"both ids swapped", 0x1002, 0x1001, 0},
    };
    TestSocket d(io, "127.0.0.3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Received atA, atB;
        auto a = makeClient("dev-a", &atA);
        auto b = makeClient("dev-b", &atB, "127.0.0.2");
        a->sw = b->sw = 1;
        // Lists A and B to each other (and D to both) until both holes are open.
        auto list = [&](uint16_t idA, uint16_t idB, uint16_t idD) {
            auto peerOf = [](const std::shared_ptr<p2p_cli>& at, uint16_t id) -> std::shared_ptr<p2p_resp> {
                auto it = at->resps.find(p2p_idx(htons(id)));
                return it == at->resps.end() ? nullptr : it->second;
            };
            for (int round = 0; round < 2; ++round) {
                std::vector<p2p_rec> toA{selfRec(a, idA), selfRec(b, idB)},
                    toB{selfRec(b, idB), selfRec(a, idA)};
                if (idD) {
                    toA.push_back(makeRec("d", {7, 7, 7, 7}, d.endpoint(), idD));
                    toB.push_back(toA.back());
                }
                respond(a, toA);
                respond(b, toB);
                if (!pump([&] { return peerOf(a, idB) && peerOf(b, idA); })) return false;
            }
            return pump([&] { return peerOf(a, idB)->hole == 5 && peerOf(b, idA)->hole == 5; });
        };
        ASSERT_TRUE(list(0x1001, 0x1002, 0));
        ASSERT_TRUE(exchange(a, atA, b, atB, "before", 40));

        // Not listed for longer than a peer lives: both drop the other.
        for (int i = 0; i < 14 && !(a->resps.empty() && b->resps.empty()); ++i) advanceSeconds(1);
        ASSERT_TRUE(a->resps.empty() && b->resps.empty());

        ASSERT_TRUE(list(c.idA, c.idB, c.idD));
        EXPECT_TRUE(exchange(a, atA, b, atB, "after", 40))
            << "A got " << atA.messages.size() << ", B got " << atB.messages.size();
        a->close_all();
        b->close_all();
        d.drain();
        server.drain();
    }
}

TEST_F(P2pTest, HoleBreaksAndMemberGoesOfflineThenIsRemoved) {
    auto c = makeClient("dev-a");
    c->turn_on = 0;
    TestSocket member(io, "127.0.0.2");
    advanceSeconds(3);  // the client's ticks fall on multiples of 3 s from here
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    auto peer = c->resps.at(1);
    member.send(std::string{char(0xF0), char(0x03), 0x10, 0x02, 0x10, 0x01}, c->local());
    ASSERT_TRUE(pump([&] { return peer->hole == 5; }));
    for (int i = 0; i < 4; ++i) advanceSeconds(2);
    EXPECT_EQ(peer->hole, 1);
    EXPECT_EQ(peer->live, 1);
    EXPECT_EQ(logs.count("offline"), 0u);
    advanceSeconds(2);  // the fifth tick
    EXPECT_EQ(logs.count("hole break 0x1001 <--- 0x1002"), 1u);
    EXPECT_EQ(logs.count("[offline]"), 1u);
    EXPECT_EQ(c->resps.size(), 1u) << "removed at the client's next tick, not before";
    advanceSeconds(2);
    EXPECT_TRUE(c->resps.empty());
}

TEST_F(P2pTest, SwitchesAndSendErrors) {
    auto c = makeClient("dev-a");
    EXPECT_EQ(c->set_sends(0), -1);
    EXPECT_EQ(c->set_sends(7), -1);
    EXPECT_EQ(c->sends, 1u);
    EXPECT_EQ(logs.count("num not support"), 2u);
    EXPECT_EQ(c->set_sends(6), 0);
    EXPECT_EQ(c->sends, 6u);
    char data[4] = {};
    EXPECT_EQ(c->resp_send(data, 4, htons(0x1003)), -100);
    EXPECT_EQ(logs.count("inID no find: 0x1003"), 1u);
    std::string unknown = {char(0xF0), char(0x04)};
    p2p_buf buf{unknown.data(), 2, 2};
    EXPECT_EQ(c->data_call(0xF004, buf, server.endpoint()), -100);
}

TEST_F(P2pTest, ConversationIdAndSizesAndRepeats) {
    auto c = makeClient("dev-a");
    TestSocket member(io, "127.0.0.2");
    p2p_rec own = selfRec(c, 0x1001);
    std::memcpy(own.ctflag, kTagA.data(), 4);
    respond(c, {own, makeRec("m", kTagB, member.endpoint(), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    auto peer = c->resps.at(1);
    EXPECT_EQ(peer->conv, 0x11223344u);
    EXPECT_NE(peer->kcp, nullptr);
    auto* block = peer->kcp;
    EXPECT_EQ(peer->kcp_init(0x11223344u), 1);
    EXPECT_EQ(peer->kcp, block);
    EXPECT_EQ(peer->kcp_init(0x55667788u), 0);
    EXPECT_EQ(peer->conv, 0x55667788u);

    server.drain();
    // 5992 bytes fill one 6000-byte datagram; 5993 do not fit.
    std::string big(5993, 'x');
    EXPECT_EQ(peer->data_tran(P2P_MESG, big.data(), 5992), 0);
    std::string m;
    ASSERT_TRUE(pump([&] { return server.receive(m); }));
    EXPECT_EQ(m.size(), 6000u);
    EXPECT_EQ(peer->data_tran(P2P_MESG, big.data(), 5993), -101);
    EXPECT_EQ(logs.count("set data fail, ret:-1"), 1u);

    // Three copies with one sequence number, for plain and KCP data alike.
    c->set_sends(3);
    peer->tx_seq = 65534;
    char data[] = "abc";
    EXPECT_EQ(c->resp_send(data, 3, htons(0x1002)), 0);
    std::vector<std::string> got;
    ASSERT_TRUE(pump([&] {
        while (server.receive(m)) got.push_back(m);
        return got.size() >= 3;
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
    EXPECT_EQ(uint8_t(got[0][6]) << 8 | uint8_t(got[0][7]), 65535);
    c->sw = 1;
    EXPECT_EQ(c->resp_send(data, 3, htons(0x1002)), 0);
    got.clear();
    ASSERT_TRUE(pump([&] {
        while (server.receive(m)) got.push_back(m);
        return got.size() >= 3;
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(typeOf(got[0]), P2P_KCP);
    EXPECT_EQ(uint8_t(got[0][6]) << 8 | uint8_t(got[0][7]), 0) << "the sequence wraps";
    EXPECT_EQ(got[0], got[2]);

    // Data KCP refuses is sent plain rather than lost.
    std::string huge(400000, 'y');
    EXPECT_EQ(c->resp_send(huge.data(), int(huge.size()), htons(0x1002)), -101);
    EXPECT_EQ(logs.count("send fail"), 1u);
}

// Two clients list each other; their data goes relayed, then through the hole,
// plain and over KCP.
TEST_F(P2pTest, TwoClientsExchangeDataRelayedAndDirect) {
    Received atA, atB;
    auto a = makeClient("dev-a", &atA);
    auto b = makeClient("dev-b", &atB, "127.0.0.2");
    const auto ra = selfRec(a, 0x1001);
    const auto rb = selfRec(b, 0x1002);
    auto list = [&] {
        respond(a, {ra, rb});
        respond(b, {rb, ra});
    };
    // The test relays what reaches the server.
    auto relay = [&] {
        std::string m;
        while (server.receive(m)) {
            if (m.size() < 6 || (typeOf(m) != P2P_MESG && typeOf(m) != P2P_KCP)) continue;
            const uint16_t dst = uint16_t(uint8_t(m[4]) << 8 | uint8_t(m[5]));
            server.send(m, dst == 0x1001 ? a->local() : b->local());
        }
    };
    b->turn_on = a->turn_on = 0;
    // Listed on B only: A gets no peer for B yet, so B's hole message finds none.
    respond(b, {rb, ra});
    ASSERT_TRUE(pump([&] { return b->resps.size() == 1; }));
    settle(5);
    auto toA = b->resps.at(0);
    EXPECT_EQ(toA->hole, 0);

    char text[] = "relayed";
    EXPECT_EQ(b->resp_send(text, 7, htons(0x1001)), 0);
    respond(a, {ra, rb});
    ASSERT_TRUE(pump([&] { return a->resps.size() == 1; }));
    // The relayed message of B reached the server before A knew B: lost; send again.
    EXPECT_EQ(b->resp_send(text, 7, htons(0x1001)), 0);
    ASSERT_TRUE(pump([&] {
        relay();
        return !atA.messages.empty();
    }));
    EXPECT_EQ(atA.messages.back(), "relayed");
    EXPECT_EQ(atA.from.back(), htons(0x1002));

    // A second listing makes both sides punch.
    list();
    ASSERT_TRUE(pump([&] { return a->resps.at(1)->hole == 5 && b->resps.at(0)->hole == 5; }));

    a->sw = 1;
    b->sw = 1;
    atB.messages.clear();
    for (int i = 0; i < 300; ++i) {
        std::string m = "kcp-" + std::to_string(i) + std::string(size_t(i * 7 % 1400), 'z');
        ASSERT_EQ(a->resp_send(m.data(), int(m.size()), htons(0x1002)), 0);
    }
    ASSERT_TRUE(pump([&] {
        advanceMs(5);
        return atB.messages.size() >= 300;
    }));
    ASSERT_EQ(atB.messages.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(atB.messages[size_t(i)],
                  "kcp-" + std::to_string(i) + std::string(size_t(i * 7 % 1400), 'z'));
    // A message larger than the receive buffer is reassembled whole.
    std::string large(5000, 'L');
    large[4999] = 'E';
    ASSERT_EQ(a->resp_send(large.data(), int(large.size()), htons(0x1002)), 0);
    ASSERT_TRUE(pump([&] {
        advanceMs(5);
        return atB.messages.size() >= 301;
    }));
    EXPECT_EQ(atB.messages.back(), large);
    // Nothing went through the server.
    EXPECT_TRUE(server.drain().empty());
}

TEST_F(P2pTest, MemberWithoutEndpointGetsNoSocketUntilItHasOne) {
    Received atA;
    auto c = makeClient("dev-a", &atA);
    TestSocket member(io, "127.0.0.2");
    // Port 0: a peer for relayed data, but no socket that could take the client's datagrams.
    respond(c,
            {selfRec(c, 0x1001), makeRec("m", kTagB, udp::endpoint(member.endpoint().address(), 0), 0x1002)});
    ASSERT_TRUE(pump([&] { return c->resps.size() == 1; }));
    auto peer = c->resps.at(1);
    EXPECT_EQ(peer->remote().port(), 0);
    for (int i = 0; i < 3; ++i) {
        const std::string relayed =
            std::string{char(0xF0), char(0x05), 0x10, 0x02, 0x10, 0x01, 0, char(i)} + "r";
        server.send(relayed, c->local());
    }
    ASSERT_TRUE(pump([&] { return atA.messages.size() == 3; }));
    EXPECT_TRUE(member.drain().empty());
    // Listed with its endpoint: the socket opens and the hole message leaves.
    respond(c, {selfRec(c, 0x1001), makeRec("m", kTagB, member.endpoint(), 0x1002)});
    std::string m;
    ASSERT_TRUE(pump([&] { return member.receive(m); }));
    EXPECT_EQ(typeOf(m), P2P_HOLE);
    EXPECT_EQ(peer->remote(), member.endpoint());
}

// Two clients with KCP registered at hx-rendezvous, in the engine timer's
// manual time: one side drops the other (its listing withheld, or its own
// heartbeats off) long enough to remove it, and makes it again.
class P2pRendezvousTest : public P2pTest {
protected:
    P2pRendezvousTest()
        : rendezvous(HX_RENDEZVOUS_PATH, "", {"--listen", "127.0.0.1:0", "--forget-seconds", "600"}) {
        serverEp = udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), rendezvous.port("udp"));
    }

    uint64_t heartbeats() {
        return rendezvous.command({{"command", "counters"}}).value("heartbeats", uint64_t(0));
    }
    // One second of virtual time; when the clients' 3-second tick falls in it,
    // the answers to the heartbeats that left are handled before time goes on.
    // A heartbeat takes a fresh nonce; the server answers each one before it
    // counts the next command, so its count says the answers are on their way.
    void second() {
        const uint64_t before = heartbeats();
        std::vector<std::array<uint8_t, 4>> nonces;
        for (const auto& c : clients) nonces.push_back(nonceOf(c));
        advanceSeconds(1);
        uint64_t sent = 0;
        for (size_t i = 0; i < nonces.size(); ++i) sent += nonceOf(clients[i]) != nonces[i] ? 1 : 0;
        EXPECT_TRUE(waitFor([&] { return heartbeats() >= before + sent; })) << "heartbeats lost on loopback";
        settle();
    }
    static std::array<uint8_t, 4> nonceOf(const std::shared_ptr<p2p_cli>& c) {
        std::array<uint8_t, 4> nonce;
        std::memcpy(nonce.data(), c->request().nonce, nonce.size());
        return nonce;
    }
    // Seconds of virtual time until `done` holds.
    bool until(const std::function<bool()>& done, int seconds = 30) {
        for (int i = 0; i < seconds && !done(); ++i) second();
        return done();
    }
    // The server forgets the member now, as it does when the member goes silent.
    bool forget(const std::string& inflag) {
        return rendezvous.command({{"command", "forget"}, {"inflag", inflag}}).value("ok", false);
    }

    // `at`'s peer for `of` under the id `of` has now; null when there is none.
    static std::shared_ptr<p2p_resp> peerFor(const std::shared_ptr<p2p_cli>& at,
                                             const std::shared_ptr<p2p_cli>& of) {
        auto it = at->resps.find(p2p_idx(of->self.inID));
        if (it == at->resps.end() || it->second->resp.inID != of->self.inID) return nullptr;
        // Not a peer left from another member that had the id before.
        if (std::strncmp(it->second->resp.inflag, of->request().inflag, sizeof of->request().inflag) != 0)
            return nullptr;
        return it->second;
    }
    static bool knowEachOther(const std::shared_ptr<p2p_cli>& a, const std::shared_ptr<p2p_cli>& b) {
        return peerFor(a, b) && peerFor(b, a);
    }
    // Each lists the other with the tags both send now: their conversation
    // stays as it is while they talk.
    static bool inStep(const std::shared_ptr<p2p_cli>& a, const std::shared_ptr<p2p_cli>& b) {
        auto current = [](const std::shared_ptr<p2p_resp>& peer, const std::shared_ptr<p2p_cli>& own,
                          const std::shared_ptr<p2p_cli>& member) {
            return peer && peer->kcp && std::memcmp(peer->self.ctflag, own->request().ctflag, 4) == 0 &&
                   std::memcmp(peer->resp.ctflag, member->request().ctflag, 4) == 0;
        };
        return current(peerFor(a, b), a, b) && current(peerFor(b, a), b, a);
    }
    RelayProcess rendezvous;
};

TEST_F(P2pRendezvousTest, AMemberDroppedAndMadeAgainGoesOnWithItsConversation) {
    enum class Drop { listingWithheld, heartbeatsOff };
    for (Drop drop : {Drop::listingWithheld, Drop::heartbeatsOff}) {
        SCOPED_TRACE(drop == Drop::listingWithheld ? "listing withheld" : "heartbeats off");
        Received atA, atB;
        const std::string name = drop == Drop::listingWithheld ? "withheld" : "off";
        auto a = makeClient(name + "-a", &atA);
        auto b = makeClient(name + "-b", &atB, "127.0.0.2");
        a->sw = b->sw = 1;
        ASSERT_TRUE(until([&] { return knowEachOther(a, b); }));
        ASSERT_TRUE(exchange(a, atA, b, atB, "before", 40));

        // B loses A for longer than a member lasts unlisted, while A keeps B.
        if (drop == Drop::listingWithheld)
            ASSERT_TRUE(rendezvous.command({{"command", "list"}, {"inflag", name + "-a"}, {"on", false}})
                            .value("ok", false));
        else
            b->turn_on = 0;
        for (int i = 0; i < 30 && b->resps.count(p2p_idx(a->self.inID)); ++i) second();
        ASSERT_EQ(b->resps.count(p2p_idx(a->self.inID)), 0u) << "B removed A";
        ASSERT_EQ(a->resps.count(p2p_idx(b->self.inID)), 1u) << "A kept B";

        if (drop == Drop::listingWithheld)
            rendezvous.command({{"command", "list"}, {"inflag", name + "-a"}, {"on", true}});
        else
            b->turn_on = 1;
        ASSERT_TRUE(until([&] { return knowEachOther(a, b); }));
        EXPECT_TRUE(exchange(a, atA, b, atB, "after", 40))
            << "A got " << atA.messages.size() << ", B got " << atB.messages.size();
        a->close_all();
        b->close_all();
    }
}

// What B sent A while A was unlisted waits in B's kept conversation; once A is
// listed again it leaves under both ids, so the server relays it instead of
// refusing datagrams without a source.
TEST_F(P2pRendezvousTest, DataPendingAtTheDropReachesTheMemberListedAgain) {
    Received atA, atB;
    auto a = makeClient("pending-a", &atA);
    auto b = makeClient("pending-b", &atB, "127.0.0.2");
    a->sw = b->sw = 1;
    // Every datagram goes through the server, which can hold them back.
    a->no_hole = b->no_hole = 1;
    ASSERT_TRUE(until([&] { return knowEachOther(a, b); }));
    ASSERT_TRUE(exchange(a, atA, b, atB, "before", 5));

    ASSERT_TRUE(rendezvous.command({{"command", "relay"}, {"on", false}}).value("ok", false));
    ASSERT_TRUE(
        rendezvous.command({{"command", "list"}, {"inflag", "pending-a"}, {"on", false}}).value("ok", false));
    atA.messages.clear();
    const uint16_t idA = a->self.inID;
    constexpr int kPending = 8;
    for (int i = 0; i < kPending; ++i) {
        std::string m = "pending " + std::to_string(i);
        ASSERT_EQ(b->resp_send(m.data(), int(m.size()), idA), 0);
    }
    for (int i = 0; i < 30 && b->resps.count(p2p_idx(idA)); ++i) second();
    ASSERT_EQ(b->resps.count(p2p_idx(idA)), 0u) << "B removed A";
    ASSERT_TRUE(atA.messages.empty());

    const auto before = rendezvous.command({{"command", "counters"}});
    ASSERT_TRUE(rendezvous.command({{"command", "relay"}, {"on", true}}).value("ok", false));
    ASSERT_TRUE(
        rendezvous.command({{"command", "list"}, {"inflag", "pending-a"}, {"on", true}}).value("ok", false));
    ASSERT_TRUE(until([&] { return knowEachOther(a, b); }));
    pump(
        [&] {
            advanceMs(5);
            return atA.messages.size() >= size_t(kPending);
        },
        std::chrono::seconds(20));
    ASSERT_EQ(atA.messages.size(), size_t(kPending));
    for (int i = 0; i < kPending; ++i) EXPECT_EQ(atA.messages[size_t(i)], "pending " + std::to_string(i));
    const auto after = rendezvous.command({{"command", "counters"}});
    EXPECT_EQ(after.value("malformed", 0), before.value("malformed", 0));
    EXPECT_TRUE(rendezvous.log().events("malformed").empty());
}

// A and B drop each other while B is away, and nine other members come and
// go on A's side meanwhile, more than A keeps conversations for. When B is
// back, A and B both go on with their conversation or both start afresh, and
// E, listed all along, still talks with A.
TEST_F(P2pRendezvousTest, MembersComingAndGoingWhileOneIsAwayLeaveBothSidesAlike) {
    struct Case {
        const char* name;
        bool talk;       // each of the nine talks with A before it leaves
        bool oneMember;  // the nine are runs of one member, each with a new tag
        bool goesOn;     // A and B go on with their conversation
    };
    const Case cases[] = {
        {"nine silent members", false, false, true},
        {"nine members that talked with A", true, false, false},
        {"nine runs of one member that talked with A", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = std::to_string(&c - cases);
        Received atA, atB, atE;
        auto a = makeClient(run + "-a", &atA);
        auto b = makeClient(run + "-b", &atB, "127.0.0.2");
        auto e = makeClient(run + "-e", &atE, "127.0.0.4");
        a->sw = b->sw = e->sw = 1;
        ASSERT_TRUE(until([&] { return inStep(a, b) && inStep(a, e); }));
        constexpr uint32_t kBefore = 40;
        ASSERT_TRUE(exchange(a, atA, b, atB, "before", int(kBefore)));

        // B's uplink goes down: the server forgets it, A and B drop each other.
        b->turn_on = 0;
        ASSERT_TRUE(forget(run + "-b"));
        ASSERT_TRUE(until([&] { return !peerFor(a, b) && b->resps.empty(); }));

        // As many at once as the group has room for, the runs of one member
        // one after the other.
        const size_t room = c.oneMember ? 1 : 6;
        for (size_t first = 0; first < 9; first += room) {
            std::deque<Received> atM;
            std::vector<std::shared_ptr<p2p_cli>> members;
            for (size_t i = first; i < std::min<size_t>(9, first + room); ++i) {
                members.push_back(makeClient(run + "-m" + (c.oneMember ? "" : std::to_string(i)),
                                             &atM.emplace_back(), "127.0.0.3"));
                members.back()->sw = 1;
            }
            ASSERT_TRUE(until([&] {
                return std::all_of(members.begin(), members.end(),
                                   [&](const auto& m) { return inStep(a, m); });
            })) << first;
            for (size_t i = 0; c.talk && i < members.size(); ++i)
                ASSERT_TRUE(exchange(a, atA, members[i], atM[i], "m", 3)) << first + i;
            for (const auto& m : members) {
                m->close_all();
                ASSERT_TRUE(forget(m->request().inflag));
            }
            ASSERT_TRUE(until([&] { return a->resps.size() == 1; })) << "A dropped members from " << first;
        }

        b->turn_on = 1;
        ASSERT_TRUE(until([&] { return inStep(a, b); }));
        auto atAForB = peerFor(a, b), atBForA = peerFor(b, a);
        EXPECT_EQ(atAForB->conv, atBForA->conv);
        EXPECT_EQ(atAForB->kcp->snd_nxt, c.goesOn ? kBefore : 0u) << "what A sent B before";
        EXPECT_EQ(atBForA->kcp->snd_nxt, c.goesOn ? kBefore : 0u) << "what B sent A before";
        EXPECT_TRUE(exchange(a, atA, b, atB, "after", 40))
            << "A got " << atA.messages.size() << ", B got " << atB.messages.size();
        ASSERT_TRUE(until([&] { return inStep(a, e); }));
        EXPECT_TRUE(exchange(a, atA, e, atE, "with e", 40))
            << "A got " << atA.messages.size() << ", E got " << atE.messages.size();
        for (const auto& client : {a, b, e}) {
            client->close_all();
            forget(client->request().inflag);
        }
    }
}

// B's uplink is down long enough for the server to forget B, not for A to
// drop it, while C, listed below B, leaves: the server lists B under C's
// former id while A's peer for B under the old one still lives. B's
// conversation moves to the new id, and every message arrives.
TEST_F(P2pRendezvousTest, AMemberListedUnderANewIdWhileItsPeerLivesGoesOnWithItsConversation) {
    Received atA, atB;
    auto a = makeClient("move-a", &atA);
    ASSERT_TRUE(until([&] { return a->self.inID != 0; }));
    auto c = makeClient("move-c", nullptr, "127.0.0.3");
    ASSERT_TRUE(until([&] { return c->self.inID != 0; }));
    auto b = makeClient("move-b", &atB, "127.0.0.2");
    a->sw = b->sw = 1;
    ASSERT_TRUE(until([&] { return inStep(a, b); }));
    const uint16_t oldId = b->self.inID;
    ASSERT_EQ(ntohs(oldId), 0x1003);
    ASSERT_TRUE(exchange(a, atA, b, atB, "before", 40));

    c->close_all();
    ASSERT_TRUE(forget("move-c"));
    ASSERT_TRUE(forget("move-b"));
    auto listedAgain = [&] { return ntohs(b->self.inID) == 0x1002 && knowEachOther(a, b); };
    for (int i = 0; i < 10 && !listedAgain(); ++i) {
        auto old = a->resps.find(p2p_idx(oldId));
        ASSERT_TRUE(old != a->resps.end() && old->second->live > 1)
            << "A's peer for B under its old id lives";
        second();
    }
    ASSERT_TRUE(listedAgain()) << "B is " << std::hex << ntohs(b->self.inID);
    EXPECT_EQ(a->resps.count(p2p_idx(oldId)), 0u) << "nothing of B is left under its old id";
    EXPECT_TRUE(exchange(a, atA, b, atB, "after", 40))
        << "A got " << atA.messages.size() << ", B got " << atB.messages.size();
}

}  // namespace
}  // namespace hxtest
