// The P2P tunnel manager on loopback in manual time: a real P2P client, a far
// member (a second client), the handheld as a socket on 127.0.0.3 and the
// test socket in the rendezvous server's place.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/ipChecksum.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/p2pTunnel/p2pTunnelManager.h"
#include "engine/p2pTunnel/udpListener.h"
#include "engine/ping/icmpPinger.h"
#include "engine/session/messagePost.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/p2pTunnel/p2pFixture.h"

namespace hxtest {
namespace {

using hxproxy::BufferPtr;
using hxproxy::P2pTunnelManager;

constexpr const char* kHandheld = "127.0.0.3";

// Asks for a buffer of at least 64 bytes, copies the bytes and sets the size to their exact
// length. An empty string therefore still gives a non-null buffer of size 0, so the "empty" head
// case tests the length checks and not the null check.
BufferPtr bufferOf(const std::string& bytes) {
    BufferPtr b = hxproxy::newBuffer(uint32_t(std::max<size_t>(bytes.size(), 64)));
    std::memcpy(b->data(), bytes.data(), bytes.size());
    b->set_size(bytes.size());
    return b;
}

// Reads back exactly size() bytes from the buffer's start, so a stripped or wrapped buffer
// compares as its visible contents only.
std::string text(const BufferPtr& b) {
    return std::string(reinterpret_cast<const char*>(b->c_data()), b->size());
}

// Binds an ephemeral UDP port, reads its number and closes the socket on return. The port is
// released so that the manager's broadcast listener can bind it later.
uint16_t freeUdpPort() {
    boost::asio::io_context io;
    udp::socket s(io, udp::endpoint(udp::v4(), 0));
    return s.local_endpoint().port();
}

// Records every tunnel message in three parallel vectors: type, payload text and game id, one
// entry per call. onDataMessage returns no transport, so only packets handed to onTunMessage are
// observed.
class PacketSink : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType type, BufferPtr buffer, uint32_t gameId) override {
        types.push_back(type);
        packets.push_back(text(buffer));
        games.push_back(gameId);
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    std::vector<hxproxy::TunMessageType> types;
    std::vector<std::string> packets;
    std::vector<uint32_t> games;
};

class P2pTunnelTest : public P2pTest {
protected:
    // Parses the start document, then overrides the shared P2P tunnel record before any manager
    // exists. The server address becomes the fixture's test socket, the broadcast port a currently
    // free one, and sends to the handheld once. Tests change further record fields (m_keepSeq,
    // m_sendTimesToPsPortal) before start() so that they take effect when the manager initialises.
    P2pTunnelTest() {
        auto* registry = hxproxy::ConfigManagerAgg::instance();
        EXPECT_TRUE(registry->parse(startDocument()));
        // The start document sets its own level.
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        record = registry->getP2pTunnelVO();
        record->m_p2pServerIp = "127.0.0.1";
        record->m_p2pServerPort = server.endpoint().port();
        record->m_broadcastListenPort = freeUdpPort();
        record->m_sendTimesToPsPortal = 1;
        hxproxy::ClientConfigure::instance()->m_bridgeInterface = "lo";
        // The sink keeps only PSPORTAL_PING bodies, under the same mutex that reportsSeen takes.
        // `this` is registered as the owner key so that the destructor can remove exactly these
        // sinks.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& body) {
                std::lock_guard<std::mutex> lock(m_reportMutex);
                if (name == "PSPORTAL_PING") reports.push_back(body);
            },
            nullptr, this);
    }
    // Teardown order: the manager is deinitialised before it is released, then the sinks that
    // capture `this` are removed. After that the bridge interface and the game list, both
    // process-wide singletons, are restored for the next test.
    ~P2pTunnelTest() override {
        if (manager) manager->deInitial();
        manager.reset();
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::ClientConfigure::instance()->m_bridgeInterface =
            hxproxy::ClientConfigure::kDefaultBridgeInterface;
        hxproxy::ConfigManagerAgg::instance()->clearGames();
    }

    // Builds a fresh manager on the fixture's io_context with game id 7, which PacketSink later
    // sees as the game id. The ASSERT only leaves start(), so callers continue even when
    // initialisation failed.
    void start(bool broadcast = false, std::shared_ptr<hxproxy::IntermediaryBase> sink = nullptr) {
        manager = std::make_shared<P2pTunnelManager>(ioPtr);
        manager->initial(7, std::move(sink), broadcast);
        ASSERT_TRUE(manager->isInitialized());
    }

    // Lists the manager's client (0x1001) and the far member (0x1002) to each
    // other and waits until both holes are open.
    void joinFarMember() {
        far = makeClient("far", &atFar, "127.0.0.2");
        far->turn_on = 0;
        auto m = manager->getP2pClient();
        const auto rm = managerRec();
        const auto rf = selfRec(far, 0x1002);
        // The test socket plays the server: the same two-record heartbeat answer goes to the
        // manager's client, and respond() hands the far client the mirror listing. After this
        // first listing, each side holds exactly one peer entry.
        server.send(heartResp({rm, rf}), managerAt());
        respond(far, {rf, rm});
        ASSERT_TRUE(pump([&] { return m->resps.size() == 1 && far->resps.size() == 1; }));
        // A second listing makes both sides punch.
        server.send(heartResp({rm, rf}), managerAt());
        respond(far, {rf, rm});
        // Waits until each side's single peer entry reports hole 5.
        ASSERT_TRUE(pump(
            [&] { return m->resps.begin()->second->hole == 5 && far->resps.begin()->second->hole == 5; }));
    }

    // The manager's client listens on every address; it is listed at loopback's.
    udp::endpoint managerAt() {
        return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                             manager->getP2pClient()->local().port());
    }
    // Describes the manager's client to the far member as 0x1001, copying the 4-byte ctflag,
    // inflag and group from the request it actually sends.
    p2p_rec managerRec() {
        auto m = manager->getP2pClient();
        std::array<uint8_t, 4> tag;
        std::memcpy(tag.data(), m->request().ctflag, 4);
        return makeRec(std::string(m->request().inflag), tag, managerAt(), 0x1001,
                       std::string(m->request().group));
    }

    // A datagram of the far member to the manager.
    void farSend(const std::string& bytes) {
        // resp_send takes a mutable pointer, so the const input is copied first. The destination
        // is the member id 0x1001 in network byte order.
        std::string copy = bytes;
        ASSERT_EQ(far->resp_send(copy.data(), int(copy.size()), htons(0x1001)), 0);
    }

    // `count` is the total number of messages in atFar since the test began, so successive calls
    // pass 1, 2, 3 and not the number of new messages.
    bool waitFar(size_t count) {
        return pump([&] { return atFar.messages.size() >= count; });
    }

    // Returns a copy under the lock, so the caller can inspect it while the sink keeps appending.
    std::vector<std::string> reportsSeen() {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        return reports;
    }

    // A non-owning boost pointer with a no-op deleter: the manager and listeners take a
    // boost::shared_ptr, while the io_context stays owned by the P2pTest base.
    boost::shared_ptr<boost::asio::io_context> ioPtr{&io, [](boost::asio::io_context*) {}};
    std::shared_ptr<hxproxy::P2pTunnelVO> record;
    std::shared_ptr<P2pTunnelManager> manager;
    std::shared_ptr<p2p_cli> far;
    Received atFar;
    // The handheld sits on its own loopback address, so the manager can tell it apart from other
    // LAN senders such as 127.0.0.4.
    TestSocket handheld{io, kHandheld};
    std::vector<std::string> reports;
    std::mutex m_reportMutex;
};

TEST_F(P2pTunnelTest, HeadChecks) {
    start();
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        const char* log;
    };
    // A valid head carries sId 5 and seq 1 with rId left at 0. Each broken variant changes exactly
    // one field, so each case isolates one check.
    Head ok;
    ok.sId = 5;
    ok.seq = 1;
    Head v0 = ok, v2 = ok, long23 = ok, short10 = ok;
    v0.version = 0;
    v2.version = 2;
    long23.length = 23;
    short10.length = 10;
    // Each case gives the bytes, whether a payload should come out, and a log fragment that the
    // rejection must produce. "version 0" is expected to pass like version 1, and the two short
    // datagrams report a needed head size of 22.
    const std::vector<Case> cases = {
        {"version 1", headBytes(ok, "pay"), true, nullptr},
        {"version 0", headBytes(v0, "pay"), true, nullptr},
        {"version 2", headBytes(v2, "pay"), false, "version mismatch, expected:1, actual:2"},
        {"first byte 23", headBytes(long23, "pay"), false, "size is too small, size:25, headSize:23"},
        {"head says 10", headBytes(short10, "pay"), false, "headSize:10"},
        {"short datagram", headBytes(ok).substr(0, 10), false, "size:10, headSize:22"},
        {"21 bytes", headBytes(ok).substr(0, 21), false, "size:21, headSize:22"},
        {"empty", "", false, "size:0, headSize:0"},
    };
    for (const auto& c : cases) {
        uint32_t sId = 0, rId = 0;
        uint16_t src = 0, dst = 0;
        // rId 0 resets the filter, so every case is judged by its head alone.
        auto out = manager->stripP2pTunnelPacketHead(bufferOf(c.bytes), sId, rId, src, dst);
        // An accepted datagram yields a new buffer holding only the payload behind the head.
        EXPECT_EQ(bool(out), c.accepted) << c.name;
        if (out) {
            EXPECT_EQ(text(out), "pay") << c.name;
        }
        if (c.log) {
            EXPECT_GE(logs.count(c.log), 1u) << c.name;
        }
    }
    uint32_t sId = 0, rId = 0;
    uint16_t src = 0, dst = 0;
    // A null buffer is rejected without touching the output fields.
    EXPECT_FALSE(manager->stripP2pTunnelPacketHead(BufferPtr(), sId, rId, src, dst));
}

TEST_F(P2pTunnelTest, WrapCountsPerIdAndStripReadsItBack) {
    start();
    // Each wrap with the same sId 11 advances that id's sequence by one, starting at 1. The
    // arguments are buffer, sId, rId, source port and destination port, as the parsed head
    // confirms. The head is always 22 bytes, version 1, placed in front of the unchanged payload.
    for (uint64_t want : {1ull, 2ull, 3ull}) {
        auto b = bufferOf("x");
        manager->wrapP2pTunnelPacketHead(b, 11, 99, 9303, 50000);
        const Head h = parseHead(text(b));
        EXPECT_EQ(h.length, 22);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.sId, 11u);
        EXPECT_EQ(h.seq, want);
        EXPECT_EQ(h.rId, 99u);
        EXPECT_EQ(h.srcPort, 9303);
        EXPECT_EQ(h.dstPort, 50000);
        EXPECT_EQ(text(b).substr(22), "x");
    }
    auto other = bufferOf("y");
    // A different sId has its own counter, so it starts again at 1. Stripping returns every field
    // that wrap wrote, including rId 0.
    manager->wrapP2pTunnelPacketHead(other, 12, 0, 1, 2);
    EXPECT_EQ(parseHead(text(other)).seq, 1u);
    uint32_t sId = 0, rId = 0;
    uint16_t src = 0, dst = 0;
    auto back = manager->stripP2pTunnelPacketHead(other, sId, rId, src, dst);
    ASSERT_TRUE(back);
    EXPECT_EQ(sId, 12u);
    EXPECT_EQ(rId, 0u);
    EXPECT_EQ(src, 1);
    EXPECT_EQ(dst, 2);
    EXPECT_EQ(text(back), "y");
}

TEST_F(P2pTunnelTest, SequenceFilter) {
    // Runs the same sequence once with keepSeq on and once off; with it off, every case below
    // passes. Each round builds a new manager, and deInitial at the end of the round drops the old
    // one first.
    for (bool keep : {true, false}) {
        record->m_keepSeq = keep;
        start();
        auto strip = [&](uint32_t sId, uint64_t seq, uint32_t rId) {
            Head h;
            h.sId = sId;
            h.seq = seq;
            h.rId = rId;
            uint32_t a = 0, b = 0;
            uint16_t c = 0, d = 0;
            return bool(manager->stripP2pTunnelPacketHead(bufferOf(headBytes(h)), a, b, c, d));
        };
        EXPECT_TRUE(strip(7, 1, 0));
        EXPECT_TRUE(strip(7, 1, 0)) << "rId 0 always passes";
        // With rId 5 the per-sId filter applies. Seq 2 passes as the newest, the same 2 and an
        // older 1 are rejected when keeping, and 3 passes again.
        EXPECT_TRUE(strip(7, 2, 5));
        EXPECT_EQ(strip(7, 2, 5), !keep) << "a repeat";
        EXPECT_EQ(strip(7, 1, 5), !keep) << "an older one";
        EXPECT_TRUE(strip(7, 3, 5));
        EXPECT_TRUE(strip(8, 1, 5)) << "each id counts on its own";
        // Sequences above 2^32 keep counting.
        EXPECT_TRUE(strip(9, (1ull << 32) + 1, 5));
        EXPECT_EQ(strip(9, 2, 5), !keep);
        manager->deInitial();
    }
}

TEST_F(P2pTunnelTest, SequenceFilterStaysWithinItsCapAndForgetsIdleIds) {
    start();
    auto strip = [&](uint32_t sId, uint64_t seq) {
        Head h;
        h.sId = sId;
        h.seq = seq;
        h.rId = 5;
        uint32_t a = 0, b = 0;
        uint16_t c = 0, d = 0;
        return bool(manager->stripP2pTunnelPacketHead(bufferOf(headBytes(h)), a, b, c, d));
    };
    // Id 1 is seen first with seq 10. Then 4 * kMaxRecvSeqIds new ids each send seq 1, so the
    // table must evict to stay within its cap.
    const size_t cap = P2pTunnelManager::kMaxRecvSeqIds;
    EXPECT_TRUE(strip(1, 10));
    // A member inventing sender ids, while id 1 keeps talking.
    for (uint32_t id = 1000; id < 1000 + 4 * cap; ++id) {
        ASSERT_TRUE(strip(id, 1)) << id;
        // Every 16 new ids the clock moves on and id 1 repeats seq 10. The repeat is rejected,
        // which shows that id 1's entry was kept while newer invented ids pushed others out.
        if (id % 16 == 0) {
            hxproxy::AsioClock::advance(hxproxy::TimeType(1));
            EXPECT_FALSE(strip(1, 10)) << "the live id keeps its filter";
        }
        ASSERT_LE(manager->recvSeqCount(), cap);
    }
    EXPECT_EQ(manager->recvSeqCount(), cap);
    // Id 1 still remembers 10 after the flood: 9 is rejected and 11 accepted.
    EXPECT_FALSE(strip(1, 9));
    EXPECT_TRUE(strip(1, 11));

    // Heard from no more: forgotten once idle as long as a session.
    advanceSeconds(int(P2pTunnelManager::kSessionIdleSeconds) - 1);
    EXPECT_EQ(manager->recvSeqCount(), cap);
    advanceSeconds(2);
    EXPECT_EQ(manager->recvSeqCount(), 0u);
}

TEST_F(P2pTunnelTest, FarMemberReachesTheHandheldAndBack) {
    // Each datagram for the handheld is sent three times, so every delivery below is counted in
    // threes.
    record->m_sendTimesToPsPortal = 3;
    start();
    int active = 0;
    manager->setActiveCallback([&] { ++active; });
    joinFarMember();
    const uint16_t handheldPort = handheld.endpoint().port();

    Head first;
    first.sId = 0x1234;
    first.seq = 1;
    first.srcPort = 9303;
    first.dstPort = handheldPort;
    // The handheld is not known yet: dropped, no listener.
    farSend(headBytes(first, "early"));
    ASSERT_TRUE(pump([&] { return logs.count("p2pSessionInitialize,param illegal") > 0; }));
    EXPECT_EQ(manager->sessionCount(), 0u);

    // A second, different address does not replace the first one set this way; broadcast discovery
    // behaves otherwise.
    manager->setPsportalLanIp(kHandheld);
    manager->setPsportalLanIp("127.0.0.9");
    EXPECT_EQ(manager->getPsPortalLanIp(), kHandheld) << "the first address wins";

    farSend(headBytes(first, "hello"));
    std::vector<std::string> got;
    udp::endpoint from;
    // Waits for the three copies, then settles and drains again to prove there is no fourth. The
    // handheld sees them from the session listener's port, which identifies the session for its
    // answers.
    ASSERT_TRUE(pump([&] {
        std::string m;
        while (handheld.receive(m, &from)) got.push_back(m);
        return got.size() >= 3;
    }));
    settle(5);
    std::string extra;
    while (handheld.receive(extra)) got.push_back(extra);
    EXPECT_EQ(got, std::vector<std::string>(3, "hello")) << "sent sendTimesToPsPortal times";
    ASSERT_EQ(manager->sessionCount(), 1u);
    auto listener = manager->getSessionListener(0x1234);
    ASSERT_TRUE(listener);
    EXPECT_EQ(from.port(), listener->getListenEp()->port());

    // A second first datagram of the same session uses the same listener.
    first.seq = 2;
    farSend(headBytes(first, "again"));
    got.clear();
    ASSERT_TRUE(pump([&] {
        std::string m;
        while (handheld.receive(m, &from)) got.push_back(m);
        return got.size() >= 3;
    }));
    EXPECT_EQ(manager->sessionCount(), 1u);
    EXPECT_EQ(from.port(), listener->getListenEp()->port());

    // The handheld answers: it leaves with the far id as rId and 9303 as
    // destination, from the handheld's port.
    handheld.send("answer-1", from);
    ASSERT_TRUE(waitFar(1));
    // The answer carries a 22-byte head. rId is the far side's sId 0x1234, the ports are swapped
    // back, and the sequence starts at 1 under a new local sId that is nonzero and below
    // 0x80000000. The active callback fires once, on the first answer.
    Head back = parseHead(atFar.messages[0]);
    EXPECT_EQ(atFar.messages[0].substr(22), "answer-1");
    EXPECT_EQ(atFar.from[0], htons(0x1001));
    EXPECT_EQ(back.rId, 0x1234u);
    EXPECT_EQ(back.dstPort, 9303);
    EXPECT_EQ(back.srcPort, handheldPort);
    EXPECT_EQ(back.seq, 1u);
    EXPECT_NE(back.sId, 0u);
    EXPECT_LT(back.sId, 0x80000000u);
    EXPECT_EQ(active, 1);
    // The second answer keeps the same local sId and advances its sequence to 2.
    handheld.send("answer-2", from);
    ASSERT_TRUE(waitFar(2));
    EXPECT_EQ(parseHead(atFar.messages[1]).seq, 2u);
    EXPECT_EQ(parseHead(atFar.messages[1]).sId, back.sId);

    // The far side now names our id: delivered to the handheld; a repeat is
    // dropped while keepSeq is on.
    Head reply;
    reply.sId = 0x1234;
    reply.seq = 3;
    reply.rId = back.sId;
    reply.srcPort = 9303;
    reply.dstPort = 5555;
    farSend(headBytes(reply, "known"));
    farSend(headBytes(reply, "known-repeat"));
    reply.seq = 4;
    farSend(headBytes(reply, "next"));
    got.clear();
    ASSERT_TRUE(pump([&] {
        std::string m;
        while (handheld.receive(m)) got.push_back(m);
        return got.size() >= 6;
    }));
    settle(5);
    while (handheld.receive(extra)) got.push_back(extra);
    EXPECT_EQ(std::count(got.begin(), got.end(), "known"), 3);
    EXPECT_EQ(std::count(got.begin(), got.end(), "known-repeat"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "next"), 3);

    // Another LAN address on the session's port is not the handheld.
    TestSocket stranger(io, "127.0.0.4");
    stranger.send("intruder", from);
    handheld.send("answer-3", from);
    ASSERT_TRUE(waitFar(3));
    settle(5);
    EXPECT_EQ(atFar.messages.size(), 3u);
    EXPECT_EQ(atFar.messages[2].substr(22), "answer-3");
    EXPECT_TRUE(pump([&] { return logs.count("drops a datagram from 127.0.0.4") > 0; }));
}

// The far member of a session comes back under another id after another
// member took its old one: the handheld's answers follow the member.
TEST_F(P2pTunnelTest, TheRouteBackFollowsItsMemberToANewId) {
    start();
    joinFarMember();
    manager->setPsportalLanIp(kHandheld);
    // A session's first datagram from the far side: sId 0x4321, sequence 1, no rId yet.
    farSend(headBytes(Head{22, 1, 0x4321, 1, 0, 9303, handheld.endpoint().port()}, "hello"));
    udp::endpoint from;
    std::string m;
    ASSERT_TRUE(pump([&] { return handheld.receive(m, &from); }));
    handheld.send("answer-1", from);
    ASSERT_TRUE(waitFar(1));

    // The server gave 0x1002 to another member and the far one 0x1003.
    auto c = manager->getP2pClient();
    TestSocket other(io, "127.0.0.4");
    const auto rm = managerRec();
    const auto rf = selfRec(far, 0x1003);
    // The new listing gives 0x1002 to a socket that stands in for another member and 0x1003 to the
    // far client. Both stay in the manager's group.
    const auto ro = makeRec("other", {9, 9, 9, 9}, other.endpoint(), 0x1002, std::string(c->request().group));
    server.send(heartResp({rm, ro, rf}), managerAt());
    // Waits until the manager's client holds entries under keys 1 and 2, and until the far
    // member's own listing opens the hole of the entry under key 2.
    ASSERT_TRUE(pump([&] { return c->resps.count(2) == 1 && c->resps.count(1) == 1; }));
    respond(far, {rf, rm});
    ASSERT_TRUE(pump([&] { return c->resps.at(2)->hole == 5; }));
    // Drains both sockets, so that anything seen after answer-2 was caused by it alone.
    other.drain();
    server.drain();

    handheld.send("answer-2", from);
    ASSERT_TRUE(waitFar(2)) << "the answer went to the id the member had";
    EXPECT_EQ(atFar.messages[1].substr(22), "answer-2");
    settle(5);
    // No P2P_MESG may reach the member now holding 0x1002, directly or through the server.
    for (const auto& left : other.drain()) EXPECT_NE(typeOf(left), P2P_MESG) << "sent to the other member";
    for (const auto& left : server.drain()) EXPECT_NE(typeOf(left), P2P_MESG) << "relayed to 0x1002";
}

TEST_F(P2pTunnelTest, HandheldBeforeTheRouteGoesToEveryPeer) {
    start();
    joinFarMember();
    manager->setPsportalLanIp(kHandheld);
    Head first;
    first.sId = 77;
    first.seq = 1;
    first.srcPort = 9297;
    first.dstPort = handheld.endpoint().port();
    // Opens session 77 directly with rId 0 and origin port 9297, so the handheld's port gets no
    // route yet.
    ASSERT_TRUE(manager->p2pSessionInitialize(bufferOf("a"), 0, 77, 0, 9297, first.dstPort));
    auto listener = manager->getSessionListener(77);
    ASSERT_TRUE(listener);
    // A second handheld port on the same listener has no route yet.
    TestSocket second(io, kHandheld);
    second.send("unrouted", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                                          listener->getListenEp()->port()));
    ASSERT_TRUE(waitFar(1));
    const Head h = parseHead(atFar.messages[0]);
    EXPECT_EQ(h.rId, 0u);
    EXPECT_EQ(h.dstPort, listener->getListenEp()->port());
}

TEST_F(P2pTunnelTest, SessionsAreBoundedAndAgeOut) {
    start();
    manager->setPsportalLanIp(kHandheld);
    const uint16_t port = handheld.endpoint().port();
    // The table holds 64 sessions. The 65th is refused with a log line and the count stays at 64.
    // The drain removes the first datagrams that were forwarded to the handheld.
    for (uint32_t id = 1; id <= 64; ++id)
        ASSERT_TRUE(manager->p2pSessionInitialize(bufferOf("s"), 0, id, 0, 9303, port)) << id;
    EXPECT_EQ(manager->sessionCount(), 64u);
    EXPECT_FALSE(manager->p2pSessionInitialize(bufferOf("s"), 0, 65, 0, 9303, port));
    EXPECT_EQ(manager->sessionCount(), 64u);
    EXPECT_EQ(logs.count("too many sessions:64, sId:65 refused"), 1u);
    handheld.drain();

    // Session 1 hears from the handheld; its own id gets a route.
    auto kept = manager->getSessionListener(1);
    const uint16_t keptPort = kept->getListenEp()->port();
    // After 100 s the handheld talks to session 1, which gives its own id a route and resets that
    // session's idle time.
    advanceSeconds(100);
    handheld.send("keep", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), keptPort));
    ASSERT_TRUE(pump([&] { return manager->sessionTable().idCount() == 1; }));
    // Traced: the others are idle for 181 s and close, while session 1 is idle for only 81 s.
    // Session 1 then survives at 180 s idle and closes at 182 s, stopping its listener and
    // clearing both id and route tables. The idle limit therefore lies above 180 s and at most 181
    // s.
    advanceSeconds(81);
    EXPECT_EQ(manager->sessionCount(), 1u) << "idle for 181 s: closed";
    EXPECT_TRUE(manager->getSessionListener(1));
    EXPECT_TRUE(kept->isListening());
    advanceSeconds(99);
    EXPECT_EQ(manager->sessionCount(), 1u);
    advanceSeconds(2);
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_FALSE(kept->isListening());
    EXPECT_EQ(manager->sessionTable().idCount(), 0u);
    EXPECT_EQ(manager->sessionTable().routeCount(), 0u);
    // A closed session is a new one when the far side comes back.
    EXPECT_TRUE(manager->p2pSessionInitialize(bufferOf("s"), 0, 65, 0, 9303, port));
}

TEST_F(P2pTunnelTest, SessionIdsAreRandomNonZeroAndNeverReused) {
    hxproxy::P2pSessionTable table;
    // Draws are taken in order and wrap around. Trace for a: 0 and 0x80000000 (0 once masked) are
    // rejected, and 5 is issued. A second call for the same key returns 5 again. For b: 5 and
    // 0x80000005 (5 once masked) are taken, so 9 is issued.
    std::vector<uint32_t> draws = {0, 0x80000000u, 5, 5, 0x80000005u, 9, 11};
    size_t next = 0;
    table.setIdSource([&] { return draws[next++ % draws.size()]; });
    hxproxy::P2pSessionKey a{1, 0, 2, 3, 0}, b{4, 0, 2, 3, 0}, c{5, 0, 2, 3, 0};
    EXPECT_EQ(table.allocSessionId(a), 5u) << "0 and the masked 0 are drawn again";
    EXPECT_EQ(table.allocSessionId(a), 5u);
    EXPECT_EQ(table.allocSessionId(b), 9u) << "5 is taken";
    // clear() drops the keys but keeps the issued ids. With the draws restarted, c skips 0, 5 and
    // 9 and gets 11.
    table.clear();
    next = 0;
    EXPECT_EQ(table.allocSessionId(c), 11u) << "issued ids stay issued";
    (void)c;

    hxproxy::P2pSessionTable real;
    std::set<uint32_t> seen;
    // 2000 keys differing in their first field get 2000 distinct ids, each nonzero and below 2^31,
    // from the default source.
    for (uint16_t port = 1; port <= 2000; ++port) {
        const uint32_t id = real.allocSessionId(hxproxy::P2pSessionKey{port, 0, 1, 1, 0});
        EXPECT_NE(id, 0u);
        EXPECT_LT(id, 0x80000000u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    const std::string id = P2pTunnelManager::generateRandomString(64);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_NE(id, P2pTunnelManager::generateRandomString(64));
}

TEST_F(P2pTunnelTest, FirstRouteKeepsItsOriginPort) {
    hxproxy::P2pSessionTable table;
    hxproxy::P2pSessionKey key{10, 0, 20, 30, 9303};
    // The last key field is the origin port. A later setPeer differing only in origin port
    // replaces the route's far id and inID, yet the stored key keeps the first origin port, 9303.
    table.setPeer(key, 1, 0x0110);
    hxproxy::P2pSessionKey later = key;
    later.originPort = 9297;
    table.setPeer(later, 2, 0x0210);
    const hxproxy::P2pSessionKey* stored = nullptr;
    const auto* route = table.findRoute(key, &stored);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->farId, 2u);
    EXPECT_EQ(route->inID, 0x0210);
    EXPECT_EQ(stored->originPort, 9303);
}

TEST_F(P2pTunnelTest, RemotePlayPortBecomesAnIpv4UdpPacket) {
    auto sink = std::make_shared<PacketSink>();
    start(false, sink);
    // Expects a complete IPv4/UDP packet handed to the intermediary for game 7.
    ASSERT_TRUE(
        manager->handleL4PacketFromP2pTunnel(bufferOf("payload!"), 40000, 0xC0A80214, 9303, 0xC0A80201));
    ASSERT_EQ(sink->packets.size(), 1u);
    EXPECT_EQ(sink->types[0], hxproxy::TunMessageType::kPacketToDevice);
    EXPECT_EQ(sink->games[0], 7u);
    std::string p = sink->packets[0];
    // Traced size: 20 bytes of IPv4 header, 8 of UDP header and 8 of payload give 36. The total
    // length at bytes 2–3 is 36, the UDP length at 24–25 is 16, the TTL is 255 and the protocol is
    // 17.
    ASSERT_EQ(p.size(), 36u);
    auto* bytes = reinterpret_cast<uint8_t*>(p.data());
    EXPECT_EQ(bytes[0], 0x45);
    EXPECT_EQ(bytes[8], 255);
    EXPECT_EQ(bytes[9], 17);
    EXPECT_EQ(bytes[2] << 8 | bytes[3], 36);
    EXPECT_EQ(bytes[24] << 8 | bytes[25], 16);
    EXPECT_EQ(p.substr(28), "payload!");
    // Valid sums stay the same when computed again.
    std::string again = p;
    ASSERT_TRUE(hxproxy::updateIpv4Checksums(reinterpret_cast<uint8_t*>(again.data()), again.size()));
    EXPECT_EQ(again, p);
    // A correct header checksum makes the internet checksum over the whole 20-byte header fold to
    // 0.
    EXPECT_EQ(hxproxy::internetChecksum(bytes, 20), 0);
    EXPECT_FALSE(manager->handleL4PacketFromP2pTunnel(bufferOf("x"), 0, 1, 2, 3));
    EXPECT_GE(logs.count("handleL4PacketFromP2pTunnel param illegal"), 1u);

    // Without an intermediary the packet is dropped and the call succeeds.
    manager->deInitial();
    manager = std::make_shared<P2pTunnelManager>(ioPtr);
    manager->initial(7, nullptr, false);
    EXPECT_TRUE(manager->handleL4PacketFromP2pTunnel(bufferOf("p"), 1, 2, 3, 4));
}

TEST_F(P2pTunnelTest, PingReportsAndFluctuation) {
    start();
    // Thirty steady samples of 5 are not fluctuant.
    for (int i = 0; i < 30; ++i) manager->onPingPsPortalResult(5);
    EXPECT_EQ(reportsSeen().back(), R"({"PsPortalPing":{"PsPortalPing":5,"Fluctuant":false}})");
    // One sample of 40 among fives marks the report fluctuant. It stays marked for the next 29
    // samples and clears on the 30th, so the outlier counts for 30 results.
    manager->onPingPsPortalResult(40);
    EXPECT_EQ(reportsSeen().back(), R"({"PsPortalPing":{"PsPortalPing":40,"Fluctuant":true}})");
    for (int i = 0; i < 29; ++i) {
        manager->onPingPsPortalResult(5);
        EXPECT_NE(reportsSeen().back().find("\"Fluctuant\":true"), std::string::npos) << i;
    }
    manager->onPingPsPortalResult(5);
    EXPECT_EQ(reportsSeen().back(), R"({"PsPortalPing":{"PsPortalPing":5,"Fluctuant":false}})");
    // A failed ping (-1) is reported as 999 and fluctuant.
    manager->onPingPsPortalResult(-1);
    EXPECT_EQ(reportsSeen().back(), R"({"PsPortalPing":{"PsPortalPing":999,"Fluctuant":true}})");
}

TEST_F(P2pTunnelTest, BroadcastSetsTheHandheldAndStartsItsPing) {
    start(true);
    auto broadcast = manager->getBroadcastListener();
    ASSERT_TRUE(broadcast);
    const uint16_t port = broadcast->getListenEp()->port();
    EXPECT_EQ(port, record->m_broadcastListenPort);
    // The first broadcast datagram sets the handheld's LAN address and starts a pinger for it.
    handheld.send("hello", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ASSERT_TRUE(pump([&] { return manager->getPsPortalLanIp() == kHandheld; }));
    ASSERT_TRUE(manager->getPinger());
    // A second device replaces the address and moves the ping.
    TestSocket other(io, "127.0.0.6");
    other.send("me too", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ASSERT_TRUE(pump([&] { return manager->getPsPortalLanIp() == "127.0.0.6"; }));
    EXPECT_EQ(manager->getPingTarget(), "127.0.0.6");
    auto moved = manager->getPinger();
    other.send("again", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    settle(5);
    EXPECT_EQ(manager->getPinger(), moved) << "the same address keeps its pinger";
}

TEST_F(P2pTunnelTest, TakenBroadcastPortLeavesTheManagerUninitialised) {
    // Holding the configured broadcast port first makes initial() fail. The manager stays
    // uninitialised, logs once, and p2pSend returns -1; a manager switched off at runtime returns
    // 0 instead.
    udp::socket taken(io, udp::endpoint(udp::v4(), record->m_broadcastListenPort));
    manager = std::make_shared<P2pTunnelManager>(ioPtr);
    manager->initial(7, nullptr, true);
    EXPECT_FALSE(manager->isInitialized());
    EXPECT_FALSE(manager->getBroadcastListener());
    EXPECT_EQ(logs.count("P2pTunnelManager::initial start listen failed"), 1u);
    EXPECT_EQ(manager->p2pSend(0, bufferOf("x")), -1);
}

// Every further descriptor fails while the object lives.
class NoMoreDescriptors {
public:
    // Opens a model descriptor, then finds the highest open descriptor among 0–4095; fcntl returns
    // -1 for closed ones. It lowers the soft limit to just above it and dups the model until dup
    // fails, filling every free slot below the limit.
    NoMoreDescriptors() {
        const int model = ::open("/dev/null", O_RDONLY);
        m_fillers.push_back(model);
        getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit tight = m_saved;
        tight.rlim_cur = rlim_t(highest + 1);
        setrlimit(RLIMIT_NOFILE, &tight);
        // Fill the holes below the limit.
        for (int fd; (fd = ::dup(model)) >= 0;) m_fillers.push_back(fd);
    }
    // Closes every filler, including the model, then restores the saved limit.
    ~NoMoreDescriptors() {
        for (int fd : m_fillers) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

TEST_F(P2pTunnelTest, SessionListenerThatCannotStartInsideTheDataCallback) {
    start();
    joinFarMember();
    manager->setPsportalLanIp(kHandheld);
    Head first;
    first.sId = 31;
    first.seq = 1;
    first.srcPort = 9303;
    first.dstPort = handheld.endpoint().port();
    const std::string bytes = headBytes(first, "no-socket");
    // One session opened and aged out and one socket error first: the
    // sanitizer's type checks along that path need descriptors of their own
    // the first time.
    Head warm = first;
    // Session 30 is opened and then aged out after 182 s, beyond the idle limit traced above.
    warm.sId = 30;
    farSend(headBytes(warm, "warm"));
    ASSERT_TRUE(pump([&] { return manager->sessionCount() == 1; }));
    advanceSeconds(182);
    ASSERT_TRUE(pump([&] { return manager->sessionCount() == 0; }));
    try {
        // Setting an option on a socket that was never opened throws system_error, which produces
        // the one socket error before the descriptors run out.
        boost::asio::io_context scratch;
        boost::asio::ip::udp::socket closed(scratch);
        closed.set_option(boost::asio::socket_base::broadcast(true));
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
    {
        // With no descriptor left, the client's data callback is invoked directly with sender
        // 0x1002 and no extra argument. The callback must return 0 without opening a session, and
        // must log that the listener failed to start.
        NoMoreDescriptors full;
        // The client's data callback, as its read handler calls it.
        std::string copy = bytes;
        EXPECT_EQ(manager->p2pRecvCallback(copy.data(), int(copy.size()), htons(0x1002), nullptr), 0);
    }
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_GE(logs.count("p2pSessionInitialize start listen failed"), 1u);
    // The loop lives on: the next first datagram opens the session.
    first.seq = 2;
    farSend(headBytes(first, "later"));
    ASSERT_TRUE(pump([&] { return manager->sessionCount() == 1; }));
}

TEST_F(P2pTunnelTest, RuntimeSwitchStopsAndMovesTheClient) {
    start();
    joinFarMember();
    server.drain();
    // Both the record field and the dynamic document switch the tunnel off. While off, p2pSend
    // answers 0, and 7 s pass without a heartbeat to the server or data to the far member.
    record->m_turnOn = false;
    record->dynamicParse(R"({"p2pTunnel":{"turnOn":false}})");
    settle();
    EXPECT_FALSE(manager->isTurnOn());
    EXPECT_EQ(manager->p2pSend(0, bufferOf("quiet")), 0);
    advanceSeconds(7);
    EXPECT_TRUE(server.drain().empty()) << "no heartbeat while off";
    settle(5);
    EXPECT_TRUE(atFar.messages.empty());

    TestSocket moved(io, "127.0.0.5");
    // The server port is given as a JSON array. The switch back on also moves the client to the
    // new address.
    const std::string doc = R"({"p2pTunnel":{"turnOn":true,"p2pServerIp":"127.0.0.5","p2pServerPort":[)" +
                            std::to_string(moved.endpoint().port()) + "]}}";
    record->dynamicParse(doc);
    settle();
    EXPECT_TRUE(manager->isTurnOn());
    EXPECT_EQ(manager->getP2pServerIp(), "127.0.0.5");
    std::string m;
    // Advances the clock one second per round until the moved server receives something. The first
    // datagram is a heartbeat request, and the old server gets nothing.
    ASSERT_TRUE(pump([&] {
        advanceSeconds(1);
        return moved.receive(m);
    }));
    EXPECT_EQ(typeOf(m), P2P_HEART_REQ);
    EXPECT_TRUE(server.drain().empty());
}

}  // namespace
}  // namespace hxtest

namespace hxtest {
namespace {

class UdpListenerTest : public P2pTest {
protected:
    UdpListenerTest() { hxproxy::ClientConfigure::instance()->m_bridgeInterface = "lo"; }
    ~UdpListenerTest() override {
        hxproxy::ClientConfigure::instance()->m_bridgeInterface =
            hxproxy::ClientConfigure::kDefaultBridgeInterface;
    }
    // Each received datagram is recorded as payload, source endpoint and local port, in three
    // parallel vectors.
    std::shared_ptr<hxproxy::UdpListener> make(uint16_t port) {
        return std::make_shared<hxproxy::UdpListener>(
            ioPtr, std::make_shared<udp::endpoint>(udp::v4(), port),
            [this](const std::shared_ptr<hxproxy::UdpListener>&, BufferPtr b,
                   const std::shared_ptr<udp::endpoint>& src, const std::shared_ptr<udp::endpoint>& local) {
                got.push_back(text(b));
                sources.push_back(*src);
                locals.push_back(local->port());
            });
    }
    boost::shared_ptr<boost::asio::io_context> ioPtr{&io, [](boost::asio::io_context*) {}};
    std::vector<std::string> got;
    std::vector<udp::endpoint> sources;
    std::vector<uint16_t> locals;
};

TEST_F(UdpListenerTest, PortZeroReportsTheChosenPortAndCarriesDatagrams) {
    auto listener = make(0);
    // Stopping a listener that never started is a no-op.
    listener->stopListen();  // before start: nothing happens
    ASSERT_TRUE(listener->startListen());
    const uint16_t port = listener->getListenEp()->port();
    EXPECT_NE(port, 0);
    TestSocket peer(io, "127.0.0.7");
    peer.send("ping", udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ASSERT_TRUE(pump([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], "ping");
    EXPECT_EQ(sources[0], peer.endpoint());
    EXPECT_EQ(locals[0], port);
    // A send through the listener returns the number of payload bytes queued: 4 for "pong".
    EXPECT_EQ(
        listener->asyncSendMsgBylistener(bufferOf("pong"), std::make_shared<udp::endpoint>(peer.endpoint())),
        4);
    std::string m;
    ASSERT_TRUE(pump([&] { return peer.receive(m); }));
    EXPECT_EQ(m, "pong");

    // A second stop is harmless. Once stopped, a send returns 0, and startListen fails with a log
    // line, so a stopped listener does not restart. No datagram arrives after the stop.
    listener->stopListen();
    listener->stopListen();
    EXPECT_FALSE(listener->isListening());
    EXPECT_EQ(
        listener->asyncSendMsgBylistener(bufferOf("x"), std::make_shared<udp::endpoint>(peer.endpoint())), 0);
    EXPECT_FALSE(listener->startListen());
    EXPECT_GE(logs.count("connext or listenEp is nullptr"), 1u);
    settle();
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(UdpListenerTest, TakenPortAnswersFalseWithoutThrowing) {
    // Binding to a port already in use makes startListen return false and log the failure instead
    // of throwing.
    udp::socket taken(io, udp::endpoint(udp::v4(), 0));
    auto listener = make(taken.local_endpoint().port());
    EXPECT_FALSE(listener->startListen());
    EXPECT_FALSE(listener->isListening());
    EXPECT_GE(logs.count("UdpListener::startListen failed"), 1u);
}

}  // namespace
}  // namespace hxtest
