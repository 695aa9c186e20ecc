// The rendezvous client (registers every 3 s, learns its group's members) and
// one peer per member: hole punching, and the member's data, plain or over KCP,
// directly through an open hole or relayed by the rendezvous server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/p2pTunnel/p2p_com.h"

namespace hxproxy {
class AsioTimer;
namespace kcpplain {
struct IKCPCB;
}
}  // namespace hxproxy

class p2p_resp;

class p2p_cli : public p2p_socket, public std::enable_shared_from_this<p2p_cli> {
public:
    // (data, len, member inID in wire order, address of the client's ctx slot)
    using data_cb = std::function<int(char*, int, unsigned short, void**)>;

    p2p_cli(const endpoint& local, const endpoint& server, boost::asio::io_context& io,
            const std::string& group, const std::string& inflag, const std::string& ip, data_cb cb);
    ~p2p_cli() override;

    std::shared_ptr<p2p_socket> get_self() override { return shared_from_this(); }
    int data_call(int type, p2p_buf& buf, const endpoint& from) override;

    void data_timer();
    int set_sends(int n);
    int resp_send(char* data, int len, unsigned short inID);
    void close_all();

    // Who a member is, whatever id the server gives it: its inflag and the
    // tag of its client. Empty when no peer has that id.
    std::string member_of(unsigned short inID) const;
    // The member's current id in wire order; 0 while it is not listed.
    unsigned short id_of(const std::string& member) const;
    static std::string member_key(const p2p_rec& rec);

    // The own record of the last accepted heartbeat response.
    p2p_rec self{};
    data_cb cb;
    void* ctx = nullptr;
    std::map<int, std::shared_ptr<p2p_resp>> resps;
    uint32_t sw = 0;
    uint32_t sends = 1;
    uint32_t no_hole = 0;
    uint32_t turn_on = 0;

    const p2p_req& request() const { return m_req; }

private:
    friend class p2p_resp;

    void heart_send();
    void resp_purge();
    int heart_resp(p2p_buf& buf, const endpoint& from);
    // `listed`: the indexes this response has listed so far, one bit each.
    void group_resp(const p2p_rec& rec, unsigned& listed);
    int hole_resp(p2p_buf& buf, const endpoint& from);
    int mesg_resp(p2p_buf& buf, int kind);

    // A removed member's KCP conversation, kept by who the member is until it
    // is listed again, under any id: the member keeps its side of the
    // conversation, so a fresh block would take its segments for old ones.
    // Both sides key it alike, and a side that cannot keep one makes every
    // member start afresh with it, so both go on or both start afresh.
    struct kept_kcp {
        hxproxy::kcpplain::IKCPCB* kcp = nullptr;
        uint32_t conv = 0;
        uint32_t base_ms = 0;
    };
    // As many as a group has members.
    static constexpr size_t kMaxKept = 8;
    static kept_kcp take_kcp(p2p_resp& peer);
    void keep_kcp(const std::string& member, kept_kcp conversation);
    void drop_kept(const std::string& member);
    // Conversations with an earlier run of the member, whose client had
    // another tag.
    void drop_earlier_runs(const std::string& member);
    // Every member starts afresh with this client, as after a restart.
    void new_tag();
    // Removes the peer and returns its conversation.
    kept_kcp detach_peer(std::map<int, std::shared_ptr<p2p_resp>>::iterator it);
    // Removes the peer and keeps its conversation.
    void remove_peer(std::map<int, std::shared_ptr<p2p_resp>>::iterator it);

    std::shared_ptr<hxproxy::AsioTimer> m_timer;
    bool m_timer_stop = false;
    p2p_req m_req{};
    std::map<std::string, kept_kcp> m_kept;
};

class p2p_resp : public p2p_socket, public std::enable_shared_from_this<p2p_resp> {
public:
    // The socket is opened only once the member has a usable public endpoint.
    p2p_resp(const endpoint& local, const endpoint& member, boost::asio::io_context& io,
             std::shared_ptr<p2p_cli> cli);
    ~p2p_resp() override;

    std::shared_ptr<p2p_socket> get_self() override { return shared_from_this(); }
    int data_call(int type, p2p_buf& buf, const endpoint& from) override;

    void start();
    int set_resp(const endpoint& ep, const p2p_rec& own, const p2p_rec& rec);
    void set_hole(bool on);
    void hole_check();
    // Takes the member's endpoint (reconnecting), unless it is the current one.
    void move_to(const endpoint& ep);
    // Closes the socket, stops both timers and releases the control block.
    void close_peer();

    int data_tran(int type, const char* data, int len);
    void data_recv(const p2p_mesg& head, p2p_buf& buf, int kind);
    int kcp_init(uint32_t conv);
    // Takes a kept conversation over (before the first set_resp, which starts
    // its clock), or hands its own over, detached, when the peer is removed.
    void adopt_kcp(hxproxy::kcpplain::IKCPCB* block, uint32_t id, uint32_t base);
    hxproxy::kcpplain::IKCPCB* release_kcp();
    int kcp_input(const char* data, int len);
    int kcp_send(const char* data, int len);
    static int kcp_output(const char* buf, int len, hxproxy::kcpplain::IKCPCB* kcp, void* user);
    void kcp_timer(bool immediate);

    // The member's listed public address in network order (all zero: none).
    bool from_listed(const endpoint& from) const;
    // Whether `rec` is another member's record than the one this peer was made for.
    bool names_another(const p2p_rec& rec) const;

    std::shared_ptr<p2p_cli> cli;
    p2p_rec self{};
    p2p_rec resp{};
    int32_t hole = 0;
    int32_t live = 5;
    hxproxy::kcpplain::IKCPCB* kcp = nullptr;
    uint32_t conv = 0;
    bool conv_set = false;
    uint32_t base_ms = 0;
    uint16_t tx_seq = 0;

    // Milliseconds of the engine clock.
    static uint32_t now_ms();

private:
    int mesg_resp(p2p_buf& buf, int kind);
    int hole_resp(p2p_buf& buf, const endpoint& from);
    bool usable(const endpoint& ep) const { return ep.port() != 0 && !ep.address().is_unspecified(); }

    std::shared_ptr<hxproxy::AsioTimer> m_hole_timer;
    bool m_hole_stop = false;
    std::shared_ptr<hxproxy::AsioTimer> m_kcp_timer;
    bool m_kcp_stop = false;
    bool m_kcp_armed = false;
    bool m_flush_posted = false;
    uint32_t m_kcp_due = 0;
    char m_rbuf[3200];
};
