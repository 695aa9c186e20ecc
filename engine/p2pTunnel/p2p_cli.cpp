/*
 * Runs the client side of a UDP rendezvous group: p2p_cli heartbeats the server every 3 s (1024
 * clock ticks per second), and from each response keeps one p2p_resp per member index in resps.
 * Each p2p_resp punches a hole to its member and sends either directly or relayed through the
 * client's socket to the server. It can also run a KCP conversation whose id is the XOR of both
 * sides' 4-byte tags. Inbound datagrams enter data_call on whichever socket received them, are
 * checked against the expected ids and reach the client's cb. Outbound data leaves through
 * resp_send, tried as KCP first and then as plain. A KCP block can outlive its peer in m_kept,
 * keyed by member (inflag plus tag), so that a member coming back under another index picks its
 * conversation up again.
 */
#include "engine/p2pTunnel/p2p_cli.h"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/kcp/ikcp.h"

namespace asio = boost::asio;
using hxproxy::AsioTimer;
using hxproxy::TimeType;
using namespace hxproxy::kcpplain;

namespace {

// A hole counts as open for 5 hole_check rounds of 2 s after the last hole message. A peer counts
// as live for 5 rounds after its last listing by the server, and resp_purge removes it after that.
constexpr int kHoleTicks = 5;
constexpr int kLiveTicks = 5;
// Past this many unsent segments kcp_send refuses, and resp_send sends the datagram plain instead.
constexpr int kMaxWaitSnd = 2000;
// Caps how many KCP messages a single kcp_input hands to the callback.
constexpr int kMaxDeliver = 4096;
// KCP messages up to this size are read into m_rbuf; larger ones go into a heap buffer of size +
// 1.
constexpr int kRecvBuf = 3200;
// The clock wait, in ms, used while there is no block or the conversation is idle.
constexpr int kIdleKcpMs = 1000;

// Converts ms to 1024-per-second ticks, rounding up: 1 ms gives (1024 + 999) / 1000 = 2 ticks, and
// 1000 ms gives 1024 ticks.
TimeType msTicks(uint32_t ms) {
    // At least one tick: a zero wait would spin the loop.
    const int64_t ticks = (int64_t(ms) * 1024 + 999) / 1000;
    return TimeType(ticks < 1 ? 1 : ticks);
}

// Compares protocol, address and port.
bool sameEndpoint(const p2p_socket::endpoint& a, const p2p_socket::endpoint& b) {
    return a.protocol() == b.protocol() && a.address() == b.address() && a.port() == b.port();
}

// At most 31 bytes are copied onto a zeroed array, so the last byte stays NUL and longer text is
// cut.
void copyText(char (&dst)[32], const std::string& text) {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, text.data(), std::min<size_t>(text.size(), 31));
}

p2p_socket::endpoint recordEndpoint(const p2p_rec& rec) {
    char text[16];
    std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", rec.addr[0], rec.addr[1], rec.addr[2],
                  rec.addr[3]);
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(text, ec);
    return {address, ntohs(rec.port)};
}

}  // namespace

// ---------------------------------------------------------------- client

p2p_cli::p2p_cli(const endpoint& local, const endpoint& server, asio::io_context& io,
                 const std::string& group, const std::string& inflag, const std::string& ip, data_cb callback)
    : p2p_socket(local, server, io), cb(std::move(callback)), m_timer(std::make_shared<AsioTimer>(io)) {
    szchk("start");
    m_req.one = 1;
    copyText(m_req.group, group);
    copyText(m_req.inflag, inflag);
    // An ip that does not parse leaves m_req.addr as it was.
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(ip, ec);
    if (!ec) {
        const auto bytes = address.to_bytes();
        std::memcpy(m_req.addr, bytes.data(), 4);
    }
    // The tag that, XORed with each member's tag in set_resp, gives the KCP conversation id.
    rand_bytes(m_req.ctflag, 4);
}

p2p_cli::~p2p_cli() {
    close_all();
}

// Order matters: the socket and timer stop first, then the peers close, then the kept blocks are
// released.
void p2p_cli::close_all() {
    close_socket();
    if (!m_timer_stop) {
        m_timer_stop = true;
        m_timer->setStopped(true);
        m_timer->cancel();
    }
    // resps is moved out before the peers close, so anything that reaches back into the client
    // during close_peer finds no peers.
    auto peers = std::move(resps);
    resps.clear();
    for (auto& [idx, peer] : peers) peer->close_peer();
    while (!m_kept.empty()) drop_kept(m_kept.begin()->first);
}

// A member's identity is its full inflag, trailing zeros included, followed by its tag. Keys that
// share the inflag prefix are the same member in different runs.
std::string p2p_cli::member_key(const p2p_rec& rec) {
    std::string key(rec.inflag, sizeof rec.inflag);
    key.append(reinterpret_cast<const char*>(rec.ctflag), sizeof rec.ctflag);
    return key;
}

// Empty when the index is invalid, holds no peer, or its peer now carries a different inID.
std::string p2p_cli::member_of(unsigned short inID) const {
    const int idx = p2p_idx(inID);
    auto it = idx < 0 ? resps.end() : resps.find(idx);
    if (it == resps.end() || !it->second || it->second->resp.inID != inID) return {};
    return member_key(it->second->resp);
}

// Linear scan of resps. Peers not yet given a record (inID 0) are skipped, and 0 means no match.
unsigned short p2p_cli::id_of(const std::string& member) const {
    for (const auto& [idx, peer] : resps)
        if (peer && peer->resp.inID != 0 && member_key(peer->resp) == member) return peer->resp.inID;
    return 0;
}

// The block leaves together with its conv and base_ms, so an adopting peer keeps the block's
// timeline.
p2p_cli::kept_kcp p2p_cli::take_kcp(p2p_resp& peer) {
    kept_kcp conversation{nullptr, peer.conv, peer.base_ms};
    conversation.kcp = peer.release_kcp();
    return conversation;
}

// Replaces any earlier kept block of the same member. A used block that finds m_kept already at
// kMaxKept is released, and the tag is changed so that both sides drop it.
void p2p_cli::keep_kcp(const std::string& member, kept_kcp conversation) {
    if (!conversation.kcp) return;
    drop_kept(member);
    const IKCPCB& block = *conversation.kcp;
    // Nothing was sent or taken in it: a fresh block is the same to both sides.
    const bool untouched =
        block.snd_nxt == 0 && block.nsnd_que == 0 && block.rcv_nxt == 0 && block.nrcv_buf == 0;
    if (untouched || m_kept.size() >= kMaxKept) {
        ikcp_release(conversation.kcp);
        // Forgetting it alone would leave its member going on with it.
        if (!untouched) new_tag();
        return;
    }
    m_kept[member] = conversation;
}

void p2p_cli::drop_kept(const std::string& member) {
    auto it = m_kept.find(member);
    if (it == m_kept.end()) return;
    ikcp_release(it->second.kcp);
    m_kept.erase(it);
}

// Keeps only the newest run of a member: kept entries with the same inflag but another tag are
// released.
void p2p_cli::drop_earlier_runs(const std::string& member) {
    // Its new tag gives both sides a new conversation id: the old one is over.
    const size_t inflag = sizeof m_req.inflag;
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        auto next = std::next(it);
        // Only the first sizeof inflag bytes of each key are compared, so the tag part is ignored.
        if (it->first != member && it->first.compare(0, inflag, member, 0, inflag) == 0) drop_kept(it->first);
        it = next;
    }
}

// Every kept block is dropped, because a new tag makes all their conversation ids stale.
void p2p_cli::new_tag() {
    while (!m_kept.empty()) drop_kept(m_kept.begin()->first);
    // Every conversation id with us changes once the server lists the new tag,
    // on the members' side as on ours.
    uint8_t old[sizeof m_req.ctflag];
    std::memcpy(old, m_req.ctflag, sizeof old);
    // Loops until the tag really differs, so every conv computed from it changes.
    do rand_bytes(m_req.ctflag, sizeof m_req.ctflag);
    while (std::memcmp(old, m_req.ctflag, sizeof old) == 0);
    P2P_LOG("new tag %02hhX%02hhX%02hhX%02hhX", m_req.ctflag[0], m_req.ctflag[1], m_req.ctflag[2],
            m_req.ctflag[3]);
}

// The peer leaves the map before it closes, and its KCP block is taken out before close_peer would
// release it.
p2p_cli::kept_kcp p2p_cli::detach_peer(std::map<int, std::shared_ptr<p2p_resp>>::iterator it) {
    auto peer = it->second;
    resps.erase(it);
    kept_kcp conversation = take_kcp(*peer);
    peer->close_peer();
    return conversation;
}

// The key is read before detach_peer closes the peer.
void p2p_cli::remove_peer(std::map<int, std::shared_ptr<p2p_resp>>::iterator it) {
    const std::string member = member_key(it->second->resp);
    keep_kcp(member, detach_peer(it));
}

// Re-arms first, then heartbeats and purges. The captured self keeps the client alive while a wait
// is pending. An error ends the chain for good, and close_all ends it through m_timer_stop.
void p2p_cli::data_timer() {
    auto self = shared_from_this();
    m_timer->async_wait(TimeType(3 * 1024), [self](const boost::system::error_code& ec) {
        if (self->m_timer_stop) return;
        if (ec) {
            P2P_LOG("timer error [%s]", ec.message().c_str());
            return;
        }
        self->data_timer();
        self->heart_send();
        self->resp_purge();
    });
}

// The number of copies data_tran sends of each datagram, from 1 to 6. Values outside that range
// leave sends unchanged.
int p2p_cli::set_sends(int n) {
    if (n < 1 || n > 6) {
        P2P_LOG("num not support");
        return -1;
    }
    sends = uint32_t(n);
    return 0;
}

// Each heartbeat gets a new nonce and the current Unix seconds, stored little-endian. The check is
// computed from m_check_const, the nonce and the time, and the request goes to the server.
void p2p_cli::heart_send() {
    if (!turn_on || is_closed()) return;
    rand_bytes(m_req.nonce, 4);
    const uint32_t now = uint32_t(std::time(nullptr));
    const uint8_t le[4] = {uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24)};
    std::memcpy(m_req.time, le, 4);
    p2p_check(m_check_const, m_req.nonce, now, m_req.check);
    p2p_buf buf = build_buf();
    if (!p2p_put16(buf, P2P_HEART_REQ) || !p2p_put(buf, &m_req, sizeof m_req)) return;
    data_send(buf, m_remote);
}

// next is taken first because remove_peer erases the current entry.
void p2p_cli::resp_purge() {
    for (auto it = resps.begin(); it != resps.end();) {
        auto next = std::next(it);
        if (it->second->live <= 0) remove_peer(it);
        it = next;
    }
}

int p2p_cli::data_call(int type, p2p_buf& buf, const endpoint& from) {
    switch (type) {
        case P2P_HEART_RESP:
            return heart_resp(buf, from);
        case P2P_HOLE:
            return hole_resp(buf, from);
        case P2P_MESG:
        case P2P_KCP:
            // Only the rendezvous server relays to this socket.
            if (!sameEndpoint(from, m_remote)) return -4;
            return mesg_resp(buf, type);
        default:
            P2P_LOG("not support, msg:0x%X", unsigned(type));
            return -100;
    }
}

// The first record must carry our own inflag and becomes self, our entry as the server sees it. Up
// to 8 member records follow. A truncated record stops the loop but still returns 0, so records
// already applied stand.
int p2p_cli::heart_resp(p2p_buf& buf, const endpoint& from) {
    // A response names this client's peers: only the server may send one.
    if (!sameEndpoint(from, m_remote)) return -4;
    if (chk(buf, int(sizeof(p2p_rec))) != 0) {
        P2P_LOG("get self fail, ret:%d", -1);
        return -1;
    }
    p2p_rec first;
    std::memcpy(&first, buf.data + buf.pos, sizeof first);
    if (std::memcmp(first.inflag, m_req.inflag, sizeof first.inflag) != 0) {
        char theirs[33] = {};
        char own[33] = {};
        std::memcpy(theirs, first.inflag, 32);
        std::memcpy(own, m_req.inflag, 32);
        P2P_LOG("get inflag not self [%s][%s]", theirs, own);
        return -2;
    }
    buf.pos += int(sizeof first);
    self = first;
    unsigned listed = 0;
    for (int i = 0; i < 8 && buf.pos < buf.len; ++i) {
        if (chk(buf, int(sizeof(p2p_rec))) != 0) {
            P2P_LOG("get self fail, ret:%d", -1);
            return 0;
        }
        p2p_rec rec;
        std::memcpy(&rec, buf.data + buf.pos, sizeof rec);
        buf.pos += int(sizeof rec);
        group_resp(rec, listed);
        // Stops if an update closed the client.
        if (is_closed()) break;
    }
    return 0;
}

// Handles one listed member. If another member held this index, it is removed and keeps its
// conversation. An unlisted peer of the same member, or a kept block, supplies the conversation
// for a new peer. An existing peer of the same member is only updated.
void p2p_cli::group_resp(const p2p_rec& rec, unsigned& listed) {
    const int idx = p2p_idx(rec.inID);
    if (idx < 0) {
        P2P_LOG_NONL("idx err, 0x%X", unsigned(p2p_host(rec.inID)));
        return;
    }
    // Marks the index as listed in this response, so the carry-over loop below never takes a peer
    // this response already named.
    listed |= 1u << idx;
    const endpoint ep = recordEndpoint(rec);
    auto it = resps.find(idx);
    if (it != resps.end() && it->second->names_another(rec)) {
        // The server gave a forgotten member's id to this one: the hole, the
        // endpoint and the conversation of that member's peer are not its
        // own. That member keeps its conversation for when it comes back.
        remove_peer(it);
        it = resps.end();
    }
    const std::string member = member_key(rec);
    drop_earlier_runs(member);
    // The member's conversation, for a peer made anew.
    kept_kcp carried;
    if (it == resps.end()) {
        // The member came back under another id while its peer under the old
        // one still lives: its conversation moves to the new id.
        for (auto old = resps.begin(); old != resps.end(); ++old) {
            if ((listed & (1u << old->first)) == 0 && old->second->resp.inID != 0 &&
                member_key(old->second->resp) == member) {
                carried = detach_peer(old);
                break;
            }
        }
        // The member's side went on while it was gone, whatever its id or
        // ours is now: so does ours.
        if (auto kept = m_kept.find(member); !carried.kcp && kept != m_kept.end()) {
            carried = kept->second;
            m_kept.erase(kept);
        }
    }
    if (it != resps.end()) {
        try {
            it->second->set_resp(ep, self, rec);
        } catch (const std::exception& e) {
            P2P_LOG("resp update fail, 0x%X: %s", unsigned(p2p_host(rec.inID)), e.what());
        }
        return;
    }
    // A member whose socket cannot be made now is tried again at the next
    // response.
    std::shared_ptr<p2p_resp> peer;
    try {
        peer = std::make_shared<p2p_resp>(m_local, ep, m_io, shared_from_this());
        peer->base_ms = p2p_resp::now_ms();
        peer->start();
        peer->dbg("RESP");
        resps[idx] = peer;
        // Adopted before set_resp: kcp_init then sees the same conv and keeps this block. If
        // either tag changed, the conv differs and set_resp replaces the block.
        if (carried.kcp) peer->adopt_kcp(std::exchange(carried.kcp, nullptr), carried.conv, carried.base_ms);
        peer->set_resp(ep, self, rec);
    } catch (const std::exception& e) {
        P2P_LOG("new p2p resp fail, 0x%X: %s", unsigned(p2p_host(rec.inID)), e.what());
        resps.erase(idx);
        if (peer) {
            // A block already given to the peer is taken back before the close releases it.
            if (!carried.kcp) carried = take_kcp(*peer);
            peer->close_peer();
        }
        keep_kcp(member, carried);
        return;
    }
    P2P_LOG("new p2p resp");
}

// A member's hole message on the client's socket. It must be addressed to us, come from a known
// index and arrive from the member's listed address; the peer then connects to whatever port it
// came from.
int p2p_cli::hole_resp(p2p_buf& buf, const endpoint& from) {
    if (chk(buf, int(sizeof(p2p_hole))) != 0) {
        P2P_LOG("get hole req fail, ret:%d", -1);
        return -1;
    }
    p2p_hole hole;
    std::memcpy(&hole, buf.data + buf.pos, sizeof hole);
    buf.pos += int(sizeof hole);
    if (hole.dst != self.inID) {
        P2P_LOG("dst inID Err 0x%X != 0x%X", unsigned(p2p_host(self.inID)), unsigned(p2p_host(hole.dst)));
        return -2;
    }
    const int idx = p2p_idx(hole.src);
    auto it = idx < 0 ? resps.end() : resps.find(idx);
    if (it == resps.end()) {
        P2P_LOG("no find resp inID:0x%X", unsigned(p2p_host(hole.src)));
        return -3;
    }
    auto peer = it->second;
    // The NAT may map the member to another port, never another address.
    if (!peer->from_listed(from)) {
        P2P_LOG("hole from unlisted address %s", from.address().to_string().c_str());
        return -4;
    }
    try {
        peer->move_to(from);
    } catch (const std::exception& e) {
        P2P_LOG("hole connect fail: %s", e.what());
        return -5;
    }
    peer->set_hole(true);
    P2P_LOG("hole from 0x%X <--- 0x%X", unsigned(p2p_host(self.inID)), unsigned(p2p_host(hole.src)));
    return 0;
}

// Data relayed by the server. It must be addressed to us and is handed to the peer at the sender's
// index.
int p2p_cli::mesg_resp(p2p_buf& buf, int kind) {
    if (chk(buf, int(sizeof(p2p_mesg))) != 0) {
        P2P_LOG("get data fail, ret:%d", -1);
        return -1;
    }
    p2p_mesg head;
    std::memcpy(&head, buf.data + buf.pos, sizeof head);
    buf.pos += int(sizeof head);
    if (head.dst != self.inID) {
        P2P_LOG("inID Error, 0x%X: 0x%x --> 0x%X", unsigned(p2p_host(self.inID)),
                unsigned(p2p_host(head.src)), unsigned(p2p_host(head.dst)));
        return -2;
    }
    const int idx = p2p_idx(head.src);
    auto it = idx < 0 ? resps.end() : resps.find(idx);
    if (it == resps.end()) {
        P2P_LOG("no find resp inID:0x%X", unsigned(p2p_host(head.src)));
        return -3;
    }
    auto peer = it->second;
    peer->data_recv(head, buf, kind);
    return 0;
}

// Returns -100 for an unknown id. When kcp_send fails (no block, switch off, queue full or
// refusal), the data goes as a plain P2P_MESG.
int p2p_cli::resp_send(char* data, int len, unsigned short inID) {
    const int idx = p2p_idx(inID);
    auto it = idx < 0 ? resps.end() : resps.find(idx);
    if (it == resps.end()) {
        P2P_LOG("inID no find: 0x%X", unsigned(p2p_host(inID)));
        return -100;
    }
    auto peer = it->second;
    if (peer->kcp_send(data, len) != 0) return peer->data_tran(P2P_MESG, data, len);
    return 0;
}

// ---------------------------------------------------------------- peer

p2p_resp::p2p_resp(const endpoint& local, const endpoint& member, asio::io_context& io,
                   std::shared_ptr<p2p_cli> client)
    : p2p_socket(local, member, io, false),
      cli(std::move(client)),
      m_hole_timer(std::make_shared<AsioTimer>(io)),
      m_kcp_timer(std::make_shared<AsioTimer>(io)) {}

p2p_resp::~p2p_resp() {
    close_peer();
}

// Ticks at 1024 per second become ms, so 2048 ticks give 2000. The result wraps at 2^32, and
// differences between readings stay right across the wrap.
uint32_t p2p_resp::now_ms() {
    const int64_t ticks = hxproxy::AsioClock::now().time_since_epoch().count();
    return uint32_t(ticks * 1000 / 1024);
}

// The socket is opened, connected and read only for a usable endpoint, while hole_check always
// starts, so live still counts down.
void p2p_resp::start() {
    if (usable(m_remote)) {
        open_socket();
        m_sock.connect(m_remote);
        data_wait();
    }
    hole_check();
}

// Each stop runs once because of the flags, so calling it again, as the destructor does, is
// harmless.
void p2p_resp::close_peer() {
    close_socket();
    if (!m_hole_stop) {
        m_hole_stop = true;
        m_hole_timer->setStopped(true);
        m_hole_timer->cancel();
    }
    if (!m_kcp_stop) {
        m_kcp_stop = true;
        m_kcp_timer->setStopped(true);
        m_kcp_timer->cancel();
    }
    if (kcp) {
        ikcp_release(kcp);
        kcp = nullptr;
    }
    // Breaks the cycle through the client.
    cli.reset();
}

// True only for a peer that already has a record whose inflag differs from this one.
bool p2p_resp::names_another(const p2p_rec& rec) const {
    return resp.inID != 0 && std::memcmp(resp.inflag, rec.inflag, sizeof rec.inflag) != 0;
}

// Only the IPv4 address is compared, not the port, because the NAT may change the port.
bool p2p_resp::from_listed(const endpoint& from) const {
    if (!from.address().is_v4()) return false;
    const auto bytes = from.address().to_v4().to_bytes();
    return std::memcmp(bytes.data(), resp.addr, 4) == 0;
}

void p2p_resp::move_to(const endpoint& ep) {
    // Returns when nothing would change: the same endpoint with a socket already open, or the same
    // endpoint that cannot be used.
    if (sameEndpoint(ep, m_remote) && (has_socket() || !usable(ep))) return;
    // The endpoint is stored even when unusable or closed, so a later call can still open the
    // socket to it.
    m_remote = ep;
    if (!usable(ep) || is_closed()) return;
    // A new socket is opened and its read loop started once; an existing socket is only
    // reconnected.
    const bool fresh = !has_socket();
    if (fresh) open_socket();
    m_sock.connect(m_remote);
    if (fresh) data_wait();
    dbg("connect");
}

int p2p_resp::set_resp(const endpoint& ep, const p2p_rec& own, const p2p_rec& rec) {
    // The server's endpoint is followed only while no hole is open; an open hole's endpoint wins.
    if (hole == 0 && (!sameEndpoint(ep, m_remote) || (!has_socket() && usable(ep)))) move_to(ep);
    if (std::memcmp(&self, &own, sizeof own) != 0) {
        dbg_resp("SELF OLD", self);
        self = own;
        dbg_resp("SELF NEW", self);
    }
    if (std::memcmp(&resp, &rec, sizeof rec) != 0) {
        dbg_resp("RESP OLD", resp);
        resp = rec;
        dbg_resp("RESP NEW", resp);
    }
    uint8_t x[4];
    // XOR is symmetric, so both sides get the same conv. Tags 01 02 03 04 and 10 20 30 40 give
    // 0x11223344.
    for (int i = 0; i < 4; ++i) x[i] = uint8_t(self.ctflag[i] ^ resp.ctflag[i]);
    kcp_init(uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3]);
    // An adopted block left kcp_init without a clock, so its clock starts here.
    if (kcp && !m_kcp_armed) kcp_timer(false);
    if (has_socket()) {
        p2p_buf buf = build_buf();
        p2p_hole msg{self.inID, resp.inID};
        if (p2p_put16(buf, P2P_HOLE) && p2p_put(buf, &msg, sizeof msg)) data_send(buf, m_remote);
    }
    // Each listing re-arms the peer for 5 more hole_check rounds.
    live = kLiveTicks;
    return 0;
}

void p2p_resp::set_hole(bool on) {
    if (on && hole < 1)
        P2P_LOG("hole succ 0x%X <--- 0x%X", unsigned(p2p_host(self.inID)), unsigned(p2p_host(resp.inID)));
    hole = on ? kHoleTicks : 0;
}

// Every 2 s it re-arms, then counts hole and live down. Once live reaches 0, the next resp_purge
// removes the peer.
void p2p_resp::hole_check() {
    auto me = shared_from_this();
    m_hole_timer->async_wait(TimeType(2 * 1024), [me](const boost::system::error_code& ec) {
        if (ec || me->m_hole_stop) return;
        me->hole_check();
        if (me->hole > 0 && --me->hole == 0)
            P2P_LOG("hole break 0x%X <--- 0x%X", unsigned(p2p_host(me->self.inID)),
                    unsigned(p2p_host(me->resp.inID)));
        if (me->live > 0 && --me->live == 0) me->dbg("offline");
    });
}

int p2p_resp::data_call(int type, p2p_buf& buf, const endpoint& from) {
    // While the socket is bound but not yet connected the kernel may hand it
    // the client's datagrams: they belong to the client.
    if (!sameEndpoint(from, m_remote)) {
        if (cli && !cli->is_closed()) return cli->data_call(type, buf, from);
        return -4;
    }
    switch (type) {
        case P2P_MESG:
        case P2P_KCP:
            return mesg_resp(buf, type);
        case P2P_HOLE:
            return hole_resp(buf, from);
        default:
            P2P_LOG("not support, msg:0x%X", unsigned(type));
            return -100;
    }
}

int p2p_resp::hole_resp(p2p_buf& buf, const endpoint& from) {
    if (chk(buf, int(sizeof(p2p_hole))) != 0) {
        P2P_LOG("get hole req fail, ret:%d", -1);
        return -1;
    }
    p2p_hole msg;
    std::memcpy(&msg, buf.data + buf.pos, sizeof msg);
    buf.pos += int(sizeof msg);
    // A hole message counts only if it is addressed to us, comes from this member's id and comes
    // from its listed address; move_to then follows the port it came from.
    if (msg.dst != self.inID || msg.src != resp.inID || !from_listed(from)) {
        P2P_LOG("inID Err 0x%X,0x%X -- 0x%X,0x%X", unsigned(p2p_host(msg.dst)), unsigned(p2p_host(self.inID)),
                unsigned(p2p_host(msg.src)), unsigned(p2p_host(resp.inID)));
        return -2;
    }
    set_hole(true);
    move_to(from);
    return 0;
}

// Both ids must match, so a direct datagram from another member is refused.
int p2p_resp::mesg_resp(p2p_buf& buf, int kind) {
    if (chk(buf, int(sizeof(p2p_mesg))) != 0) {
        P2P_LOG("get data fail, ret:%d", -1);
        return -1;
    }
    p2p_mesg head;
    std::memcpy(&head, buf.data + buf.pos, sizeof head);
    buf.pos += int(sizeof head);
    if (head.dst != self.inID) {
        P2P_LOG("inID Error, 0x%X: 0x%x --> 0x%X", unsigned(p2p_host(self.inID)),
                unsigned(p2p_host(head.src)), unsigned(p2p_host(head.dst)));
        return -2;
    }
    if (head.src != resp.inID) {
        P2P_LOG("inID Error, 0x%X -> 0x%x : 0x%X -> 0x%X:", unsigned(p2p_host(resp.inID)),
                unsigned(p2p_host(self.inID)), unsigned(p2p_host(head.src)), unsigned(p2p_host(head.dst)));
        return -3;
    }
    data_recv(head, buf, kind);
    return 0;
}

int p2p_resp::data_tran(int type, const char* data, int len) {
    // tx_seq advances on every call, failures included, and goes out as 16 bits in network order.
    ++tx_seq;
    p2p_buf buf = build_buf();
    const p2p_mesg head{self.inID, resp.inID, htons(tx_seq)};
    p2p_put16(buf, uint16_t(type));
    p2p_put(buf, &head, sizeof head);
    if (len < 0 || !p2p_put(buf, data, len)) {
        P2P_LOG("set data fail, ret:%d", -1);
        return -101;
    }
    // The direct path needs an open hole, a client that permits holes (no_hole 0) and an open
    // socket. Anything else is relayed through the client's socket to the server.
    const bool direct = hole > 0 && cli && cli->no_hole == 0 && has_socket() && !is_closed();
    p2p_socket* out = direct ? static_cast<p2p_socket*>(this) : static_cast<p2p_socket*>(cli.get());
    if (!out) return -1;
    const endpoint to = direct ? m_remote : cli->remote();
    int result = 0;
    const uint32_t repeats = cli ? cli->sends : 1;
    // The result is the sum of all the data_send returns.
    for (uint32_t i = 0; i < repeats; ++i) result += out->data_send(buf, to);
    return result;
}

// KCP payloads go into the conversation; plain payloads go straight to the callback with the
// member's inID.
void p2p_resp::data_recv(const p2p_mesg& head, p2p_buf& buf, int kind) {
    (void)head;
    char* payload = buf.data + buf.pos;
    const int len = buf.len - buf.pos;
    if (kind == P2P_KCP) {
        kcp_input(payload, len);
        return;
    }
    // The callback may close the client or drop it.
    auto client = cli;
    if (client && client->cb) client->cb(payload, len, resp.inID, &client->ctx);
}

int p2p_resp::kcp_init(uint32_t id) {
    // Returns 1 when a block with this conv already exists, which keeps an adopted block. Returns
    // -1 when stopped or when creation fails, and 0 for a new block.
    if (conv_set && id == conv && kcp) return 1;
    if (m_kcp_stop) return -1;
    conv = id;
    conv_set = true;
    P2P_LOG("kcp init 0x%X, sw:%d", id, cli && cli->sw ? 1 : 0);
    if (kcp) {
        ikcp_release(kcp);
        kcp = nullptr;
    }
    kcp = ikcp_create(id, this);
    if (!kcp) {
        P2P_LOG("kcp create fail");
        kcp_timer(false);
        return -1;
    }
    ikcp_setoutput(kcp, &p2p_resp::kcp_output);
    ikcp_wndsize(kcp, 512, 512);
    // In the KCP API: nodelay on, a 3 ms internal interval, fast resend after 1 skipped ack and no
    // congestion control; windows are 512 segments and the MTU is 1200.
    ikcp_nodelay(kcp, 1, 3, 1, 1);
    ikcp_setmtu(kcp, 1200);
    m_kcp_armed = false;
    kcp_timer(false);
    return 0;
}

void p2p_resp::adopt_kcp(IKCPCB* block, uint32_t id, uint32_t base) {
    // A given block is released when it cannot be taken, so it is never leaked.
    if (!block || kcp || m_kcp_stop) {
        if (block) ikcp_release(block);
        return;
    }
    kcp = block;
    // user is pointed at this peer so kcp_output sends through it.
    kcp->user = this;
    conv = id;
    conv_set = true;
    // The block's times count from the first peer's creation.
    base_ms = base;
    P2P_LOG("kcp kept 0x%X", id);
    // Its clock starts in set_resp: the segments it holds are overdue and
    // would leave at once, before the datagram head has the member's ids.
    m_kcp_armed = false;
}

IKCPCB* p2p_resp::release_kcp() {
    IKCPCB* block = kcp;
    kcp = nullptr;
    // With user cleared, kcp_output on a kept block sends nothing.
    if (block) block->user = nullptr;
    return block;
}

int p2p_resp::kcp_output(const char* buf, int len, IKCPCB*, void* user) {
    if (user) static_cast<p2p_resp*>(user)->data_tran(P2P_KCP, buf, len);
    return 0;
}

int p2p_resp::kcp_input(const char* data, int len) {
    if (!kcp) return -1;
    const int ret = ikcp_input(kcp, data, len);
    if (ret != 0) P2P_LOG("input fail, ret:%d", ret);
    // me keeps the peer alive through callbacks that may close it, and the loop checks kcp because
    // close_peer releases it.
    auto me = shared_from_this();
    for (int i = 0; i < kMaxDeliver && kcp; ++i) {
        const int size = ikcp_peeksize(kcp);
        if (size < 1) break;
        char* target = m_rbuf;
        std::unique_ptr<char[]> large;
        if (size > kRecvBuf) {
            large.reset(new (std::nothrow) char[size_t(size) + 1]);
            if (!large) break;
            target = large.get();
        }
        // A large message gets size + 1 bytes of room.
        const int got = ikcp_recv(kcp, target, size > kRecvBuf ? size + 1 : kRecvBuf);
        auto client = cli;
        if (got > 0 && client && client->cb) client->cb(target, got, resp.inID, &client->ctx);
    }
    // Acknowledgements leave once the current burst of datagrams is read, so
    // that one datagram carries many of them.
    if (!m_flush_posted) {
        m_flush_posted = true;
        asio::post(m_io, [me] {
            me->m_flush_posted = false;
            me->kcp_timer(true);
        });
    }
    return 0;
}

int p2p_resp::kcp_send(const char* data, int len) {
    // KCP is used only while the client's sw is on.
    if (!kcp || !cli || cli->sw == 0) return -1;
    const int waiting = ikcp_waitsnd(kcp);
    if (waiting > kMaxWaitSnd) {
        P2P_LOG("waitsnd too more, ret:%d", waiting);
        return -2;
    }
    const int ret = ikcp_send(kcp, data, len);
    if (ret < 0) {
        // Refused data would be lost: the caller sends it plain.
        P2P_LOG("send fail, ret:%d", ret);
        return -3;
    }
    kcp_timer(true);
    return 0;
}

// immediate flushes now, running one update first if the block never had one. Otherwise
// ikcp_update flushes on its own interval. The next wait comes from ikcp_check: with current 5000
// and due 5003 the wait is 3 ms, which msTicks makes 4 ticks. A due time already past gives 1 ms.
void p2p_resp::kcp_timer(bool immediate) {
    if (m_kcp_stop) return;
    auto me = shared_from_this();
    uint32_t wait_ms = kIdleKcpMs;
    if (kcp) {
        const uint32_t current = now_ms() - base_ms;
        if (immediate) {
            if (!kcp->updated) ikcp_update(kcp, current);
            kcp->current = current;
            ikcp_flush(kcp);
        } else {
            ikcp_update(kcp, current);
        }
        // The output path can end with the peer closed and its block released.
        if (!kcp) return;
        // An idle conversation needs no clock until the next send or input.
        const bool idle = ikcp_waitsnd(kcp) == 0 && kcp->ackcount == 0 && kcp->probe == 0;
        if (!idle) {
            const uint32_t due = ikcp_check(kcp, current);
            wait_ms = int32_t(due - current) > 0 ? due - current : 1;
        }
        const uint32_t due_at = current + wait_ms;
        // A wait that is already due sooner stands.
        if (immediate && m_kcp_armed && int32_t(m_kcp_due - due_at) <= 0) return;
        m_kcp_due = due_at;
    } else if (immediate) {
        return;
    }
    m_kcp_armed = true;
    m_kcp_timer->async_wait(msTicks(wait_ms), [me](const boost::system::error_code& ec) {
        // A replaced wait ends here with operation_aborted, leaving m_kcp_armed to the wait that
        // replaced it.
        if (ec == asio::error::operation_aborted && !me->m_kcp_stop) return;  // re-armed sooner
        if (ec || me->m_kcp_stop) {
            if (ec && ec != asio::error::operation_aborted) P2P_LOG("timer error [%s]", ec.message().c_str());
            return;
        }
        me->m_kcp_armed = false;
        me->kcp_timer(false);
    });
}
