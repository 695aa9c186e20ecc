// Common ground of the P2P protocol: the message layouts, the read/build
// cursor and the UDP endpoint from which the rendezvous client and its peers
// derive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "engine/log/nuvixLog.h"

// Every protocol line is at debug level and names the function and line.
#define P2P_LOG(fmt, ...) HXLOG_DEBUG("[%s.%d]:" fmt "\n", __func__, __LINE__, ##__VA_ARGS__)
#define P2P_LOG_NONL(fmt, ...) HXLOG_DEBUG("[%s.%d]:" fmt, __func__, __LINE__, ##__VA_ARGS__)

enum : int {
    P2P_HEART_REQ = 0xF001,
    P2P_HEART_RESP = 0xF002,
    P2P_HOLE = 0xF003,
    P2P_MESG = 0xF005,
    P2P_KCP = 0xF006,
};

constexpr int P2P_BUF_SIZE = 6000;

// Multi-byte ids, ports and sequences are kept in wire (big-endian) order.
#pragma pack(push, 1)
struct p2p_req {
    uint8_t one;
    char group[32];
    char inflag[32];
    uint8_t addr[4];
    uint8_t ctflag[4];
    uint8_t nonce[4];
    uint8_t time[4];  // little-endian seconds
    uint8_t check[4];
};

struct p2p_rec {
    char group[32];
    char inflag[32];
    uint8_t reserved[4];
    uint8_t ctflag[4];
    uint8_t addr[4];
    uint16_t port;
    uint16_t inID;
};

struct p2p_hole {
    uint16_t src;
    uint16_t dst;
};

struct p2p_mesg {
    uint16_t src;
    uint16_t dst;
    uint16_t seq;
};
#pragma pack(pop)

static_assert(sizeof(p2p_req) == 85 && sizeof(p2p_rec) == 80 && sizeof(p2p_hole) == 4 &&
              sizeof(p2p_mesg) == 6);

// Cursor over a received datagram (len = bytes received) or a message being
// built (len = capacity).
struct p2p_buf {
    char* data = nullptr;
    int32_t len = 0;
    int32_t pos = 0;
};

// 0x1001..0x1008 (wire order) to 0..7; -1 for any other id.
int p2p_idx(uint16_t wireId);
uint16_t p2p_host(uint16_t wire);

// The heartbeat's check field: the constant XOR the nonce XOR the time, each
// as a big-endian 32-bit number, written big-endian. The rendezvous server
// computes the same.
void p2p_check(uint32_t constant, const uint8_t nonce[4], uint32_t seconds, uint8_t out[4]);

class p2p_socket {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    // Opens, configures and binds the socket; a failure throws.
    p2p_socket(const endpoint& local, const endpoint& remote, boost::asio::io_context& io);
    virtual ~p2p_socket();
    p2p_socket(const p2p_socket&) = delete;
    p2p_socket& operator=(const p2p_socket&) = delete;

    virtual std::shared_ptr<p2p_socket> get_self() = 0;
    virtual int data_call(int type, p2p_buf& buf, const endpoint& from) = 0;

    void data_wait();
    int data_read();
    int data_write(const char* data, int len, const endpoint& to);
    int data_send(const p2p_buf& buf, const endpoint& to);

    static int chk(const p2p_buf& buf, int n);
    static void szchk(const char* label);
    void dbg(const char* label) const;
    static void dbg_resp(const char* label, const p2p_rec& rec);
    // n bytes from the system CSPRNG, each 1 to 255.
    static void rand_bytes(void* dst, int n);

    const endpoint& local() const { return m_local; }
    const endpoint& remote() const { return m_remote; }
    // Where later messages go (the rendezvous server moved).
    void set_remote(const endpoint& ep) { m_remote = ep; }
    bool is_closed() const { return m_closed != 0; }
    uint32_t check_constant() const { return m_check_const; }

protected:
    // A socket that is opened later (open_socket), or never.
    p2p_socket(const endpoint& local, const endpoint& remote, boost::asio::io_context& io, bool open);
    void open_socket();
    void close_socket();
    bool has_socket() const;
    // A cursor for building a message in the message buffer.
    p2p_buf build_buf() { return p2p_buf{m_msg, P2P_BUF_SIZE, 0}; }

    boost::asio::io_context& m_io;
    char m_msg[P2P_BUF_SIZE];
    endpoint m_local;
    endpoint m_remote;
    boost::asio::ip::udp::socket m_sock;
    uint8_t m_closed = 0;
    uint32_t m_check_const;

private:
    // Set by data_read when the socket had nothing more to give.
    bool m_drained = false;
};

// Writers for building messages: each checks the room first and is skipped
// when the part does not fit; the result tells whether it was written.
bool p2p_put16(p2p_buf& buf, uint16_t hostValue);
bool p2p_put(p2p_buf& buf, const void* data, int n);
