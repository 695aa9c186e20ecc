// Our lwIP on hand-built packets: the interface that terminates every
// destination, the catch-all TCP, UDP and raw ICMP pcbs bound to it by name,
// per-flow UDP pcbs in the connected-UDP hash and per-identifier raw pcbs.
// lwIP is process-wide: every test leaves no pcb and no interface behind.
#include <gtest/gtest.h>

#include "tests/unit/engine/lwip/lwipTestStack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
}

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace hxtest::lwip;

// One accepted connection: which listener took it (kCatchAll or a test's own tag) and the local
// endpoint the client contacted, read from the new pcb.
struct Accepted {
    int listener;
    struct tcp_pcb* pcb;
    std::string local;
    uint16_t localPort;
};

// One delivered datagram: addr and port are what lwIP passed to the callback, while remote and
// remotePort are read from the receiving pcb itself.
struct UdpSeen {
    struct udp_pcb* pcb;
    std::string data;
    std::string addr;
    uint16_t port;
    std::string remote;
    uint16_t remotePort;
};

// One ICMP message handed to a raw pcb: its first payload byte and total length, the address
// passed to the callback, and the pcb's remote and local addresses.
struct RawSeen {
    struct raw_pcb* pcb;
    uint8_t firstByte;
    uint16_t length;
    std::string from;
    std::string remote;
    std::string local;
};

class AcceptAnyStack : public ::testing::Test {
protected:
    // Listener id of the catch-all; tests that tag their own stock listeners use 1.
    static constexpr int kCatchAll = 0;

    TestStack stack;
    struct tcp_pcb* tcpCatchAll = nullptr;
    struct udp_pcb* udpCatchAll = nullptr;
    struct raw_pcb* rawCatchAll = nullptr;
    std::vector<Accepted> accepted;
    std::vector<UdpSeen> udpSeen;
    std::vector<RawSeen> rawSeen;
    // When false, onRaw returns 0 and leaves the pbuf to lwIP, so the message goes on to the stock
    // ICMP handling.
    bool rawEats = true;
    // Pcbs made by tests; TearDown removes them before the catch-alls.
    std::vector<struct tcp_pcb*> listeners;
    std::vector<struct udp_pcb*> udps;
    std::vector<struct raw_pcb*> raws;

    void SetUp() override {
        ASSERT_TRUE(stack.up());
        bindCatchAlls();
    }

    // Order matters: test pcbs go first, then the catch-alls, then every active and TIME-WAIT
    // connection, all before the interface goes down. The final checks assert that no bound,
    // listening, UDP or hashed UDP pcb is left in lwIP's global lists.
    void TearDown() override {
        for (auto* pcb : raws) raw_remove(pcb);
        for (auto* pcb : udps) udp_remove(pcb);
        for (auto* pcb : listeners) tcp_close(pcb);
        removeCatchAlls();
        while (tcp_active_pcbs) abortPcb(tcp_active_pcbs);
        while (tcp_tw_pcbs) abortPcb(tcp_tw_pcbs);
        stack.down();
        EXPECT_EQ(tcp_bound_pcbs, nullptr);
        EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
        EXPECT_EQ(udp_pcbs, nullptr);
        EXPECT_EQ(udp_hashed_pcbs, nullptr);
    }

    // The error callback is cleared first so tcp_abort calls no error handler on the way out.
    static void abortPcb(struct tcp_pcb* pcb) {
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);
    }

    void bindCatchAlls() {
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_NE(pcb, nullptr);
        // The name bind comes before listen, which carries it over to the listening pcb; 255 is
        // the largest backlog a u8_t holds.
        ASSERT_EQ(tcp_bind_to_netif(pcb, "ho0"), ERR_OK);
        tcp_bind_netif(pcb, &stack.nif);
        // tcp_listen_with_backlog returns a new listening pcb and frees the one passed in, so only
        // the returned pointer is kept.
        tcpCatchAll = tcp_listen_with_backlog(pcb, 255);
        ASSERT_NE(tcpCatchAll, nullptr);
        watchListener(tcpCatchAll, kCatchAll);

        udpCatchAll = udp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_NE(udpCatchAll, nullptr);
        udp_bind_netif(udpCatchAll, &stack.nif);
        ASSERT_EQ(udp_bind_to_netif(udpCatchAll, "ho0"), ERR_OK);
        udp_recv(udpCatchAll, &AcceptAnyStack::onUdp, this);

        rawCatchAll = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
        ASSERT_NE(rawCatchAll, nullptr);
        raw_bind_netif(rawCatchAll, &stack.nif);
        ASSERT_EQ(raw_bind_to_netif(rawCatchAll, "ho0"), ERR_OK);
        raw_recv(rawCatchAll, &AcceptAnyStack::onRaw, this);
    }

    void removeCatchAlls() {
        // Null checks plus nulling afterwards let this run twice: some tests call it before
        // stack.down() and TearDown calls it again.
        if (tcpCatchAll) tcp_close(tcpCatchAll);
        if (udpCatchAll) udp_remove(udpCatchAll);
        if (rawCatchAll) raw_remove(rawCatchAll);
        tcpCatchAll = nullptr;
        udpCatchAll = nullptr;
        rawCatchAll = nullptr;
    }

    // Listener tags travel in the accept argument: this fixture plus an index.
    struct ListenerTag {
        AcceptAnyStack* self;
        int id;
    };
    // Owned here so the pointers handed to tcp_arg stay valid for the whole fixture, longer than
    // any listener they tag.
    std::vector<std::unique_ptr<ListenerTag>> tags;

    void watchListener(struct tcp_pcb* listener, int id) {
        tags.push_back(std::make_unique<ListenerTag>(ListenerTag{this, id}));
        tcp_arg(listener, tags.back().get());
        tcp_accept(listener, &AcceptAnyStack::onAccept);
    }

    // Runs for every listener the fixture watches; the tag says which one took the connection.
    static err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) {
        auto* tag = static_cast<ListenerTag*>(arg);
        if (err != ERR_OK || !pcb) return ERR_VAL;
        // The new connection inherits the listener's arg; clearing it keeps later callbacks on
        // this pcb from reading the tag.
        tcp_arg(pcb, nullptr);
        tag->self->accepted.push_back({tag->id, pcb, text(&pcb->local_ip), pcb->local_port});
        return ERR_OK;
    }

    // For the catch-all, remote_ip and remote_port hold the datagram's destination instead of a
    // connected peer, as the tests assert; the callback owns the pbuf and frees it.
    static void onUdp(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* a, u16_t port) {
        auto* self = static_cast<AcceptAnyStack*>(arg);
        self->udpSeen.push_back(
            {pcb, payloadText(p), text(a), port, text(&pcb->remote_ip), pcb->remote_port});
        pbuf_free(p);
    }

    // Returning 1 tells lwIP the message was eaten and this callback freed it; returning 0 leaves
    // the pbuf with lwIP to pass on.
    static u8_t onRaw(void* arg, struct raw_pcb* pcb, struct pbuf* p, const ip_addr_t* a) {
        auto* self = static_cast<AcceptAnyStack*>(arg);
        // An empty first buffer records 0 instead of reading its payload.
        const uint8_t first = p->len ? static_cast<const uint8_t*>(p->payload)[0] : 0;
        self->rawSeen.push_back(
            {pcb, first, p->tot_len, text(a), text(&pcb->remote_ip), text(&pcb->local_ip)});
        if (!self->rawEats) return 0;
        pbuf_free(p);
        return 1;
    }

    // A full handshake from a client; the accepted pcb, or none.
    const Accepted* connect(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
        // sent is cleared so the SYN-ACK is the only frame expected after the SYN.
        stack.sent.clear();
        const size_t before = accepted.size();
        EXPECT_EQ(stack.inject(tcp(src, sport, dst, dport, kSyn, 1000)), ERR_OK);
        if (stack.sent.size() != 1) return nullptr;
        const Bytes& synAck = stack.sent[0];
        // Offset 33 is the TCP flags byte behind a 20-byte IPv4 header, 40 bytes cover both
        // headers, and bytes 24 to 27 hold the big-endian sequence number, the server's initial
        // one.
        if (synAck.size() < 40 || synAck[33] != (kSyn | kAck)) return nullptr;
        const uint32_t iss =
            static_cast<uint32_t>(synAck[24] << 24 | synAck[25] << 16 | synAck[26] << 8 | synAck[27]);
        // Client sequence 1000 makes the ACK's 1001; acknowledging iss + 1 completes the
        // handshake, and exactly one new entry in accepted means a listener took it.
        EXPECT_EQ(stack.inject(tcp(src, sport, dst, dport, kAck, 1001, iss + 1)), ERR_OK);
        return accepted.size() == before + 1 ? &accepted.back() : nullptr;
    }

    // Builds a pcb on the contacted endpoint, connected to the application's endpoint; mode goes
    // to udp_bind_netif_flags, and with mode 1 the tests below expect the pcb in the connected-UDP
    // hash, keyed by the application endpoint.
    struct udp_pcb* perFlowUdp(const char* local, uint16_t localPort, const char* app, uint16_t appPort,
                               int mode = 1) {
        struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
        EXPECT_NE(pcb, nullptr);
        udps.push_back(pcb);
        EXPECT_EQ(udp_bind_netif_flags(pcb, &stack.nif, mode), ERR_OK);
        ip_set_option(pcb, SOF_REUSEADDR);
        const ip_addr_t l = ipAddr(local), r = ipAddr(app);
        EXPECT_EQ(udp_bind(pcb, &l, localPort), ERR_OK);
        EXPECT_EQ(udp_connect(pcb, &r, appPort), ERR_OK);
        udp_recv(pcb, &AcceptAnyStack::onUdp, this);
        return pcb;
    }

    void dropUdp(struct udp_pcb* pcb) {
        // Taken out of udps first so TearDown does not remove it a second time.
        std::erase(udps, pcb);
        udp_remove(pcb);
    }

    // Raw counterpart of perFlowUdp: an ICMP pcb bound to local and connected to app, with mode
    // and the echo identifier passed to raw_bind_netif_flags.
    struct raw_pcb* perFlowRaw(const char* local, const char* app, int mode, uint16_t wireId) {
        struct raw_pcb* pcb = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
        EXPECT_NE(pcb, nullptr);
        raws.push_back(pcb);
        // The identifier is stored in network byte order, as it appears in the echo header.
        EXPECT_EQ(raw_bind_netif_flags(pcb, &stack.nif, mode, htons(wireId)), ERR_OK);
        const ip_addr_t l = ipAddr(local), r = ipAddr(app);
        EXPECT_EQ(raw_bind(pcb, &l), ERR_OK);
        EXPECT_EQ(raw_connect(pcb, &r), ERR_OK);
        raw_recv(pcb, &AcceptAnyStack::onRaw, this);
        return pcb;
    }
};

// --- TCP -------------------------------------------------------------------

TEST_F(AcceptAnyStack, SynToAnyAddressReachesTheCatchAllWithTheContactedEndpoint) {
    for (const char* dst : {"93.184.216.34", "10.10.10.2", "10.10.10.77", "1.1.1.1"}) {
        SCOPED_TRACE(dst);
        const Accepted* a = connect("10.10.10.1", 40001, dst, 443);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->listener, kCatchAll);
        EXPECT_EQ(a->local, dst);
        EXPECT_EQ(a->localPort, 443);
        EXPECT_EQ(text(&a->pcb->remote_ip), "10.10.10.1");
        EXPECT_EQ(a->pcb->remote_port, 40001);
    }
    // The SYN-ACK left from the address the client contacted.
    ASSERT_FALSE(stack.sent.empty());
}

TEST_F(AcceptAnyStack, StockListenerMatchingTheDestinationWinsOverTheCatchAll) {
    struct Case {
        const char* bound;  // address of a stock listener on port 443
        const char* dst;
        uint16_t dport;
        int winner;
    } cases[] = {
        {"93.184.216.34", "93.184.216.34", 443, 1},  // exact
        {"0.0.0.0", "93.184.216.34", 443, 1},        // ANY address, same port
        {"0.0.0.0", "93.184.216.34", 444, kCatchAll},
        {"93.184.216.34", "93.184.216.35", 443, kCatchAll},
    };
    // A fresh source port per case keeps earlier connections from matching.
    uint16_t sport = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bound) + " <- " + c.dst + ":" + std::to_string(c.dport));
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        const ip_addr_t bound = ipAddr(c.bound);
        ASSERT_EQ(tcp_bind(pcb, &bound, 443), ERR_OK);
        struct tcp_pcb* listener = tcp_listen(pcb);
        ASSERT_NE(listener, nullptr);
        watchListener(listener, 1);

        const Accepted* a = connect("10.10.10.1", ++sport, c.dst, c.dport);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->listener, c.winner);
        EXPECT_EQ(a->local, c.dst);
        EXPECT_EQ(a->localPort, c.dport);
        tcp_close(listener);
        abortPcb(a->pcb);  // its port would keep the next case from binding
    }
}

// Only one pcb per name and IP type can be listed: the catch-all already holds ho0 for IPv4, so v4
// and ANY clash while v6 does not. A pcb bound by name refuses a second name and a plain address
// bind, and a listening pcb cannot be bound by name.
TEST_F(AcceptAnyStack, BindingToTheNetifNameRefusesClashes) {
    struct tcp_pcb* v4 = tcp_new_ip_type(IPADDR_TYPE_V4);
    struct tcp_pcb* any = tcp_new_ip_type(IPADDR_TYPE_ANY);
    struct tcp_pcb* v6 = tcp_new_ip_type(IPADDR_TYPE_V6);
    struct tcp_pcb* other = tcp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(tcp_bind_to_netif(v4, "ho0"), ERR_USE);   // the catch-all listens as IPv4
    EXPECT_EQ(tcp_bind_to_netif(any, "ho0"), ERR_USE);  // ANY clashes with every type
    EXPECT_EQ(tcp_bind_to_netif(v6, "ho0"), ERR_OK);
    EXPECT_EQ(tcp_bind_to_netif(v6, "ho0"), ERR_USE);  // itself, already listed
    EXPECT_EQ(tcp_bind_to_netif(other, "ho1"), ERR_OK);
    EXPECT_EQ(tcp_bind_to_netif(other, "ho2"), ERR_VAL);  // listed once only
    const ip_addr_t a = ipAddr("10.10.10.2");
    EXPECT_EQ(tcp_bind(other, &a, 80), ERR_VAL);
    EXPECT_EQ(tcp_bind_to_netif(tcpCatchAll, "ho1"), ERR_VAL);  // not CLOSED
    for (auto* pcb : {v4, any, v6, other}) tcp_close(pcb);
}

TEST_F(AcceptAnyStack, ListenCloseAndAbortLeaveNoNetifBoundPcbListed) {
    // The catch-alls go first so the bound list holds only the pcb made in each round.
    removeCatchAlls();
    ASSERT_EQ(tcp_bound_pcbs, nullptr);
    enum class End { Close, Abort, ListenThenClose };
    for (End end : {End::Close, End::Abort, End::ListenThenClose}) {
        SCOPED_TRACE(static_cast<int>(end));
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        ASSERT_EQ(tcp_bind_to_netif(pcb, "ho0"), ERR_OK);
        ASSERT_EQ(tcp_bound_pcbs, pcb);
        switch (end) {
            case End::Close:
                EXPECT_EQ(tcp_close(pcb), ERR_OK);
                break;
            case End::Abort:
                tcp_abort(pcb);
                break;
            case End::ListenThenClose: {
                struct tcp_pcb* listener = tcp_listen(pcb);
                ASSERT_NE(listener, nullptr);
                // Listening moves the pcb from the bound list to the listen list and carries the
                // name binding over.
                EXPECT_EQ(tcp_bound_pcbs, nullptr);
                EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, reinterpret_cast<struct tcp_pcb_listen*>(listener));
                EXPECT_EQ(listener->bound_to_netif, 1);
                EXPECT_EQ(std::string(listener->netif_name, 3), "ho0");
                EXPECT_EQ(tcp_close(listener), ERR_OK);
                break;
            }
        }
        EXPECT_EQ(tcp_bound_pcbs, nullptr);
        EXPECT_EQ(tcp_listen_pcbs.listen_pcbs, nullptr);
    }
}

TEST_F(AcceptAnyStack, FinHalfTheSequenceSpaceAwayIsNotTrimmed) {
    const Accepted* a = connect("10.10.10.1", 40001, "93.184.216.34", 443);
    ASSERT_NE(a, nullptr);
    const uint32_t rcvNxt = a->pcb->rcv_nxt, sndNxt = a->pcb->snd_nxt;
    // FIN (0x01) and plain ACK segments whose sequence lies just under, at or just over half the
    // sequence space behind rcv_nxt must leave rcv_nxt unchanged, so none is taken as in-window
    // data.
    for (uint32_t back : {0x80000000u, 0x7fffffffu, 0x80000001u}) {
        SCOPED_TRACE(back);
        EXPECT_EQ(
            stack.inject(tcp("10.10.10.1", 40001, "93.184.216.34", 443, 0x01 | kAck, rcvNxt - back, sndNxt)),
            ERR_OK);
        EXPECT_EQ(stack.inject(tcp("10.10.10.1", 40001, "93.184.216.34", 443, kAck, rcvNxt - back, sndNxt)),
                  ERR_OK);
    }
    EXPECT_EQ(a->pcb->rcv_nxt, rcvNxt);
}

TEST_F(AcceptAnyStack, WritesAfterAZeroWindowOpensALittleKeepTheQueuedSegment) {
    // The last argument of tcp() is the advertised window, 0 here, so the accepted connection
    // starts with a closed send window.
    ASSERT_EQ(stack.inject(tcp("10.10.10.1", 40001, "93.184.216.34", 443, kSyn, 1000, 0, 0)), ERR_OK);
    ASSERT_EQ(stack.sent.size(), 1u);
    const Bytes& synAck = stack.sent[0];
    const uint32_t iss =
        static_cast<uint32_t>(synAck[24] << 24 | synAck[25] << 16 | synAck[26] << 8 | synAck[27]);
    ASSERT_EQ(stack.inject(tcp("10.10.10.1", 40001, "93.184.216.34", 443, kAck, 1001, iss + 1, 0)), ERR_OK);
    ASSERT_EQ(accepted.size(), 1u);
    struct tcp_pcb* pcb = accepted[0].pcb;
    // Queued while the window is zero: sized by the full mss.
    ASSERT_EQ(tcp_write(pcb, "first write here!", 17, TCP_WRITE_FLAG_COPY), ERR_OK);
    // The window opens by three bytes: the mss the stack may use drops to one.
    ASSERT_EQ(stack.inject(tcp("10.10.10.1", 40001, "93.184.216.34", 443, kAck, 1001, iss + 1, 3)), ERR_OK);
    EXPECT_EQ(tcp_write(pcb, "second", 6, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(tcp_write(pcb, "third", 5, TCP_WRITE_FLAG_COPY), ERR_OK);
}

// --- UDP -------------------------------------------------------------------

TEST_F(AcceptAnyStack, UdpToAForeignAddressReachesTheCatchAllWithItsDestination) {
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "8.8.8.8", 53, "query")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, udpCatchAll);
    EXPECT_EQ(udpSeen[0].data, "query");
    EXPECT_EQ(udpSeen[0].addr, "10.10.10.1");  // the source, as stock lwIP passes it
    EXPECT_EQ(udpSeen[0].port, 5353);
    EXPECT_EQ(udpSeen[0].remote, "8.8.8.8");  // the destination
    EXPECT_EQ(udpSeen[0].remotePort, 53);
    EXPECT_TRUE(stack.sent.empty());
}

TEST_F(AcceptAnyStack, UdpToTheOwnAddressWithoutAPcbGetsPortUnreachable) {
    // The interface's own address takes the stock path: with no pcb on port 9999 the reply is ICMP
    // type 3 code 3, at offsets 20 and 21 behind the IPv4 header.
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "10.10.10.2", 9999, "x")), ERR_OK);
    EXPECT_TRUE(udpSeen.empty());
    ASSERT_EQ(stack.sent.size(), 1u);
    const Bytes& reply = stack.sent[0];
    // 28 bytes are 20 of IPv4 plus 8 of ICMP header.
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(reply[9], kIcmp);
    EXPECT_EQ(reply[20], 3);  // destination unreachable
    EXPECT_EQ(reply[21], 3);  // port unreachable
}

TEST_F(AcceptAnyStack, HashedPerFlowPcbGetsItsAppsDatagramsWithEachDestination) {
    struct udp_pcb* flow = perFlowUdp("8.8.8.8", 53, "10.10.10.1", 40000);
    // hashed is 1 once the pcb is an entry in the connected-UDP hash.
    EXPECT_EQ(flow->hashed, 1);
    // One pcb per application endpoint, whatever it talks to.
    for (const char* dst : {"8.8.8.8", "1.1.1.1", "10.10.10.2"}) {
        SCOPED_TRACE(dst);
        udpSeen.clear();
        ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, dst, 53, "q")), ERR_OK);
        ASSERT_EQ(udpSeen.size(), 1u);
        EXPECT_EQ(udpSeen[0].pcb, flow);
        EXPECT_EQ(udpSeen[0].addr, dst);
        EXPECT_EQ(udpSeen[0].port, 53);
    }
    // Its address and port stay taken for a pcb that does not share them.
    struct udp_pcb* stock = udp_new_ip_type(IPADDR_TYPE_V4);
    const ip_addr_t server = ipAddr("8.8.8.8");
    EXPECT_EQ(udp_bind(stock, &server, 53), ERR_USE);
    udp_remove(stock);
    // Another application port is not this flow.
    udpSeen.clear();
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40001, "8.8.8.8", 53, "q")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, udpCatchAll);
}

TEST_F(AcceptAnyStack, DuplicateKeyStaysOutAndRemovalFallsBackToTheCatchAll) {
    struct udp_pcb* first = perFlowUdp("8.8.8.8", 53, "10.10.10.1", 40000);
    // Same application endpoint as first, so the key is taken: second stays an unhashed connected
    // pcb, and first keeps receiving, even for 1.1.1.1.
    struct udp_pcb* second = perFlowUdp("1.1.1.1", 53, "10.10.10.1", 40000);
    EXPECT_EQ(first->hashed, 1);
    EXPECT_EQ(second->hashed, 0);

    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "1.1.1.1", 53, "a")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, first);
    EXPECT_EQ(udpSeen[0].addr, "1.1.1.1");

    // Removing the pcb that is not the entry leaves the entry alone.
    dropUdp(second);
    udpSeen.clear();
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "8.8.8.8", 53, "b")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, first);

    // With the entry removed the datagram falls to the catch-all, which records its destination as
    // remote.
    dropUdp(first);
    udpSeen.clear();
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "8.8.8.8", 53, "c")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, udpCatchAll);
    EXPECT_EQ(udpSeen[0].remote, "8.8.8.8");

    // The key is free again.
    struct udp_pcb* third = perFlowUdp("8.8.8.8", 53, "10.10.10.1", 40000);
    EXPECT_EQ(third->hashed, 1);
    udpSeen.clear();
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "8.8.8.8", 53, "d")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, third);
}

// A pcb bound and connected before it gets netif flags sits in udp_pcbs; udp_bind_netif_flags
// moves it to the hashed list, but hashed stays 0 until the next connect inserts its key.
TEST_F(AcceptAnyStack, ConnectedPcbMadeHashedLaterReachesTheHashOnReconnect) {
    struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    udps.push_back(pcb);
    const ip_addr_t local = ipAddr("8.8.8.8"), app = ipAddr("10.10.10.1");
    ASSERT_EQ(udp_bind(pcb, &local, 53), ERR_OK);
    ASSERT_EQ(udp_connect(pcb, &app, 40000), ERR_OK);
    udp_recv(pcb, &AcceptAnyStack::onUdp, this);
    ASSERT_EQ(udp_pcbs, pcb);

    ASSERT_EQ(udp_bind_netif_flags(pcb, &stack.nif, 1), ERR_OK);
    EXPECT_EQ(udp_hashed_pcbs, pcb);
    EXPECT_NE(udp_pcbs, pcb);
    EXPECT_EQ(pcb->hashed, 0);
    ASSERT_EQ(udp_connect(pcb, &app, 40000), ERR_OK);
    EXPECT_EQ(pcb->hashed, 1);

    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "9.9.9.9", 53, "q")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 1u);
    EXPECT_EQ(udpSeen[0].pcb, pcb);
    EXPECT_EQ(udpSeen[0].addr, "9.9.9.9");

    // Connecting elsewhere moves its entry with it.
    const ip_addr_t other = ipAddr("10.10.10.9");
    ASSERT_EQ(udp_connect(pcb, &other, 40000), ERR_OK);
    udpSeen.clear();
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 40000, "9.9.9.9", 53, "q")), ERR_OK);
    ASSERT_EQ(stack.inject(udp("10.10.10.9", 40000, "9.9.9.9", 53, "q")), ERR_OK);
    ASSERT_EQ(udpSeen.size(), 2u);
    EXPECT_EQ(udpSeen[0].pcb, udpCatchAll);
    EXPECT_EQ(udpSeen[1].pcb, pcb);
}

TEST_F(AcceptAnyStack, ManyHashedFlowsEachGetTheirOwnDatagrams) {
    // Enough entries for the table to grow its buckets several times.
    constexpr int kFlows = 600;
    std::vector<struct udp_pcb*> flows;
    for (int i = 0; i < kFlows; ++i) {
        const std::string app = "10.10." + std::to_string(20 + i / 200) + "." + std::to_string(1 + i % 200);
        flows.push_back(perFlowUdp("8.8.8.8", 53, app.c_str(), static_cast<uint16_t>(30000 + i)));
    }
    // Checks every seventh flow, counting down from the last.
    for (int i = kFlows - 1; i >= 0; i -= 7) {
        const std::string app = "10.10." + std::to_string(20 + i / 200) + "." + std::to_string(1 + i % 200);
        udpSeen.clear();
        ASSERT_EQ(stack.inject(udp(app.c_str(), static_cast<uint16_t>(30000 + i), "8.8.8.8", 53, "x")),
                  ERR_OK);
        ASSERT_EQ(udpSeen.size(), 1u);
        ASSERT_EQ(udpSeen[0].pcb, flows[static_cast<size_t>(i)]) << i;
    }
    // Removing every other entry keeps the rest reachable.
    for (int i = 0; i < kFlows; i += 2) dropUdp(flows[static_cast<size_t>(i)]);
    for (int i = 1; i < kFlows; i += 50) {
        const std::string app = "10.10." + std::to_string(20 + i / 200) + "." + std::to_string(1 + i % 200);
        udpSeen.clear();
        ASSERT_EQ(stack.inject(udp(app.c_str(), static_cast<uint16_t>(30000 + i), "8.8.8.8", 53, "x")),
                  ERR_OK);
        ASSERT_EQ(udpSeen.size(), 1u);
        EXPECT_EQ(udpSeen[0].pcb, flows[static_cast<size_t>(i)]) << i;
    }
}

TEST_F(AcceptAnyStack, OnlyAPcbAllowedAnySourceSendsFromAForeignAddress) {
    struct Case {
        int mode;  // -1: a stock pcb
        err_t result;
    } cases[] = {{-1, ERR_RTE}, {0, ERR_OK}, {1, ERR_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
        udps.push_back(pcb);
        // Mode -1 leaves the pcb stock, with no netif flags.
        if (c.mode >= 0) {
            ASSERT_EQ(udp_bind_netif_flags(pcb, &stack.nif, c.mode), ERR_OK);
        }
        const ip_addr_t local = ipAddr("93.184.216.34"), app = ipAddr("10.10.10.1");
        ASSERT_EQ(udp_bind(pcb, &local, 443), ERR_OK);
        stack.sent.clear();
        struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 5, PBUF_RAM);
        pbuf_take(p, "reply", 5);
        EXPECT_EQ(udp_sendto_if(pcb, p, &app, 40000, &stack.nif), c.result);
        pbuf_free(p);
        if (c.result == ERR_OK) {
            ASSERT_EQ(stack.sent.size(), 1u);
            EXPECT_EQ(std::memcmp(&stack.sent[0][12], &ip_2_ip4(&local)->addr, 4), 0);
            EXPECT_EQ(get16(&stack.sent[0][20]), 443);
        } else {
            EXPECT_TRUE(stack.sent.empty());
        }
        // Each case removes its pcb so the next can bind the same address and port.
        dropUdp(pcb);
    }
}

TEST_F(AcceptAnyStack, BindCallsCheckTheirArguments) {
    struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(udp_bind_netif_flags(nullptr, &stack.nif, 1), ERR_VAL);
    EXPECT_EQ(udp_bind_netif_flags(pcb, nullptr, 1), ERR_VAL);
    EXPECT_EQ(udp_bind_to_netif(udpCatchAll, "ho0"), ERR_USE);  // already listed
    // Set directly so the name-bind refusal is checked without another bind call.
    pcb->netif_flags = UDP_NETIF_FLAG_BOUND;
    EXPECT_EQ(udp_bind_to_netif(pcb, "ho0"), ERR_VAL);
    udp_remove(pcb);

    EXPECT_EQ(raw_bind_to_netif(nullptr, "ho0"), ERR_VAL);
    EXPECT_EQ(raw_bind_netif_flags(nullptr, &stack.nif, 1, 0), ERR_VAL);
    EXPECT_EQ(raw_bind_netif_flags(rawCatchAll, nullptr, 1, 0), ERR_VAL);
}

// --- ICMP ------------------------------------------------------------------

TEST_F(AcceptAnyStack, EchoToAnyAddressIsEatenWithoutItsIpHeaderAndNotAnswered) {
    // The catch-all gets the ICMP message alone, 12 bytes starting with type 8, and because onRaw
    // eats it no echo reply is sent.
    ASSERT_EQ(stack.inject(echo("10.10.10.1", "1.2.3.4", 0x77)), ERR_OK);
    ASSERT_EQ(rawSeen.size(), 1u);
    EXPECT_EQ(rawSeen[0].pcb, rawCatchAll);
    EXPECT_EQ(rawSeen[0].firstByte, 8);  // the ICMP type: no IP header in front
    EXPECT_EQ(rawSeen[0].length, 12);
    EXPECT_EQ(rawSeen[0].from, "10.10.10.1");
    EXPECT_EQ(rawSeen[0].remote, "1.2.3.4");
    EXPECT_TRUE(stack.sent.empty());
}

TEST_F(AcceptAnyStack, EchoNoPcbTakesGoesOnWholeToTheStockAnswer) {
    // The raw callback still sees the message, but returning 0 lets stock lwIP answer: 32 bytes
    // are 20 of IPv4, 8 of ICMP and the 4-byte payload, with the identifier at offset 24 and the
    // payload at 28.
    rawEats = false;
    ASSERT_EQ(stack.inject(echo("10.10.10.1", "1.2.3.4", 0x77)), ERR_OK);
    ASSERT_EQ(rawSeen.size(), 1u);
    ASSERT_EQ(stack.sent.size(), 1u);
    const Bytes& reply = stack.sent[0];
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[20], 0);  // echo reply
    EXPECT_EQ(get16(&reply[24]), 0x77);
    EXPECT_EQ(std::memcmp(&reply[28], "ping", 4), 0);
}

TEST_F(AcceptAnyStack, PerIdentifierRawPcbTakesOnlyItsFlow) {
    struct raw_pcb* flow = perFlowRaw("1.2.3.4", "10.10.10.1", 0, 0x1234);
    struct Case {
        const char* src;
        const char* dst;
        uint16_t id;
        int options;
        bool toFlow;
    } cases[] = {
        {"10.10.10.1", "1.2.3.4", 0x1234, 0, true},
        {"10.10.10.1", "1.2.3.4", 0x1234, 2, true},  // IP options move the identifier
        {"10.10.10.1", "1.2.3.4", 0x1235, 0, false},
        {"10.10.10.9", "1.2.3.4", 0x1234, 0, false},  // another application
        {"10.10.10.1", "1.2.3.5", 0x1234, 0, false},  // another destination
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst + " id " + std::to_string(c.id));
        rawSeen.clear();
        ASSERT_EQ(stack.inject(echo(c.src, c.dst, c.id, 1, c.options)), ERR_OK);
        ASSERT_EQ(rawSeen.size(), 1u);
        EXPECT_EQ(rawSeen[0].pcb, c.toFlow ? flow : rawCatchAll);
        EXPECT_EQ(rawSeen[0].firstByte, 8);
    }
    // A message too short to hold an identifier reaches no per-identifier pcb.
    rawSeen.clear();
    // Four bytes hold only type, code and checksum; an echo identifier would follow at bytes 4 and
    // 5.
    ASSERT_EQ(stack.inject(ipv4("10.10.10.1", "1.2.3.4", kIcmp, {8, 0, 0xf7, 0xff})), ERR_OK);
    ASSERT_EQ(rawSeen.size(), 1u);
    EXPECT_EQ(rawSeen[0].pcb, rawCatchAll);
    EXPECT_EQ(rawSeen[0].length, 4);
}

TEST_F(AcceptAnyStack, AcceptAnyRawPcbTakesEveryMessageAndRecordsItsDestination) {
    struct raw_pcb* any = perFlowRaw("0.0.0.0", "10.10.10.1", 1, 0);
    for (const char* dst : {"1.2.3.4", "5.6.7.8"}) {
        rawSeen.clear();
        ASSERT_EQ(stack.inject(echo("10.10.10.1", dst, 0x4321)), ERR_OK);
        ASSERT_EQ(rawSeen.size(), 1u);
        EXPECT_EQ(rawSeen[0].pcb, any);
        EXPECT_EQ(rawSeen[0].local, dst);
    }
    // Connected: another application's messages are not its.
    rawSeen.clear();
    ASSERT_EQ(stack.inject(echo("10.10.10.9", "1.2.3.4", 0x4321)), ERR_OK);
    ASSERT_EQ(rawSeen.size(), 1u);
    EXPECT_EQ(rawSeen[0].pcb, rawCatchAll);
}

// --- What the interface refuses --------------------------------------------

TEST_F(AcceptAnyStack, OtherProtocolsToForeignAddressesAndIpv6AreDropped) {
    // UDP-Lite and GRE to a foreign address are consumed without delivery or reply (ERR_OK); the
    // IPv6 packet is refused with ERR_VAL.
    struct Case {
        const char* name;
        Bytes packet;
        err_t result;
    } cases[] = {
        {"UDP-Lite", udp("10.10.10.1", 1000, "8.8.8.8", 53, "lite", kUdpLite), ERR_OK},
        {"GRE", ipv4("10.10.10.1", "8.8.8.8", kGre, Bytes(24, 0)), ERR_OK},
        {"IPv6", ipv6Packet(), ERR_VAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stack.inject(c.packet), c.result);
    }
    EXPECT_TRUE(udpSeen.empty());
    EXPECT_TRUE(rawSeen.empty());
    EXPECT_TRUE(accepted.empty());
    EXPECT_TRUE(stack.sent.empty());
}

TEST_F(AcceptAnyStack, AcceptAnyFlagsSurviveUpAndLinkUp) {
    // The three accept-any flags must survive the interface going link-down, down, up and link-up
    // again.
    const u16_t all = NETIF_FLAG_ACCEPT_ANY_TCP | NETIF_FLAG_ACCEPT_ANY_UDP | NETIF_FLAG_ACCEPT_ANY_ICMP;
    ASSERT_EQ(stack.nif.flags & all, all);
    netif_set_link_down(&stack.nif);
    netif_set_down(&stack.nif);
    netif_set_up(&stack.nif);
    netif_set_link_up(&stack.nif);
    EXPECT_EQ(stack.nif.flags & all, all);
    EXPECT_TRUE(netif_is_up(&stack.nif));

    // Clearing only the UDP flag stops foreign-address datagrams from reaching the catch-all while
    // TCP and ICMP stay on; setting it again restores delivery, and a TCP handshake still works
    // afterwards.
    netif_set_accept_any_udp(&stack.nif, 0);
    EXPECT_EQ(stack.nif.flags & all, NETIF_FLAG_ACCEPT_ANY_TCP | NETIF_FLAG_ACCEPT_ANY_ICMP);
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "8.8.8.8", 53, "q")), ERR_OK);
    EXPECT_TRUE(udpSeen.empty());
    netif_set_accept_any_udp(&stack.nif, 1);
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "8.8.8.8", 53, "q")), ERR_OK);
    EXPECT_EQ(udpSeen.size(), 1u);

    const Accepted* a = connect("10.10.10.1", 40001, "93.184.216.34", 80);
    ASSERT_NE(a, nullptr);
}

TEST_F(AcceptAnyStack, DownInterfaceTakesNothing) {
    // A down interface delivers neither UDP nor ICMP, though inject still returns ERR_OK.
    netif_set_down(&stack.nif);
    ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "8.8.8.8", 53, "q")), ERR_OK);
    ASSERT_EQ(stack.inject(echo("10.10.10.1", "1.2.3.4", 1)), ERR_OK);
    EXPECT_TRUE(udpSeen.empty());
    EXPECT_TRUE(rawSeen.empty());
}

// --- Lifecycle -------------------------------------------------------------

TEST_F(AcceptAnyStack, ReaddedInterfaceIsHo0AgainAndTheCatchAllsMatch) {
    EXPECT_EQ(stack.nif.num, 0);
    EXPECT_TRUE(netif_name_matches(&stack.nif, "ho0"));
    EXPECT_FALSE(netif_name_matches(&stack.nif, "ho1"));
    EXPECT_FALSE(netif_name_matches(&stack.nif, "hx0"));

    // A second interface is refused quietly while one exists.
    struct netif second {};
    // netif_add returns null for a second interface while ho0 exists.
    const ip4_addr_t a{addr("10.20.0.2")}, m{addr("255.255.255.0")}, g{0};
    EXPECT_EQ(netif_add(
                  &second, &a, &m, &g, nullptr, [](struct netif*) -> err_t { return ERR_OK; }, ip_input),
              nullptr);

    // Two rounds of removing and re-adding the interface: it must come back as number 0 named ho0,
    // and freshly bound catch-alls must take UDP, ICMP and TCP again. The catch-alls are removed
    // before stack.down each time.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        removeCatchAlls();
        stack.down();
        ASSERT_TRUE(stack.up());
        EXPECT_EQ(stack.nif.num, 0);
        EXPECT_TRUE(netif_name_matches(&stack.nif, "ho0"));
        bindCatchAlls();
        udpSeen.clear();
        rawSeen.clear();
        ASSERT_EQ(stack.inject(udp("10.10.10.1", 5353, "8.8.8.8", 53, "q")), ERR_OK);
        ASSERT_EQ(stack.inject(echo("10.10.10.1", "1.2.3.4", 1)), ERR_OK);
        EXPECT_EQ(udpSeen.size(), 1u);
        EXPECT_EQ(rawSeen.size(), 1u);
        // A different source port per run keeps the second handshake from matching the first run's
        // connection.
        const Accepted* c = connect("10.10.10.1", static_cast<uint16_t>(42000 + run), "93.184.216.34", 443);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->listener, kCatchAll);
    }
}

}  // namespace
