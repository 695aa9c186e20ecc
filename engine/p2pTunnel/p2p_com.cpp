/*
 * Holds the wire helpers and the UDP socket base shared by the rendezvous client and its peers.
 * The helpers convert byte order, map member ids to slots, compute check values, and append to a
 * p2p_buf only when room remains. The socket is opened and bound non-blocking, either at
 * construction or later through open_socket. data_wait must then be called to start receiving.
 * Each wake-up reads up to 64 datagrams into the shared m_msg buffer and passes each one, by its
 * leading 16-bit type, to the subclass's data_call. Sends are synchronous, and m_closed stops both
 * reading and writing.
 */
#include "engine/p2pTunnel/p2p_com.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/common/clientConfigure.h"
#include "platform/netif/netif.h"

namespace asio = boost::asio;

uint16_t p2p_host(uint16_t wire) {
    return ntohs(wire);
}

// Maps host-order ids 0x1001..0x1008 to slots 0..7, so 0x1003 gives 2. Any other id, including 0,
// gives -1.
int p2p_idx(uint16_t wireId) {
    const uint16_t id = ntohs(wireId);
    return id >= 0x1001 && id <= 0x1008 ? id - 0x1001 : -1;
}

// The nonce is read big-endian and the result written big-endian. For example, constant 1, nonce
// bytes 00 00 00 02 and seconds 4 give 7, written as 00 00 00 07.
void p2p_check(uint32_t constant, const uint8_t nonce[4], uint32_t seconds, uint8_t out[4]) {
    uint32_t n = 0;
    std::memcpy(&n, nonce, 4);
    const uint32_t value = constant ^ ntohl(n) ^ seconds;
    const uint32_t wire = htonl(value);
    std::memcpy(out, &wire, 4);
}

// When room is short, nothing is written and pos stays unchanged.
bool p2p_put16(p2p_buf& buf, uint16_t hostValue) {
    if (p2p_socket::chk(buf, 2) != 0) return false;
    const uint16_t wire = htons(hostValue);
    std::memcpy(buf.data + buf.pos, &wire, 2);
    buf.pos += 2;
    return true;
}

// A negative n fails. An n of zero succeeds without reading data.
bool p2p_put(p2p_buf& buf, const void* data, int n) {
    if (n < 0 || p2p_socket::chk(buf, n) != 0) return false;
    if (n > 0) std::memcpy(buf.data + buf.pos, data, size_t(n));
    buf.pos += n;
    return true;
}

p2p_socket::p2p_socket(const endpoint& local, const endpoint& remote, asio::io_context& io)
    : p2p_socket(local, remote, io, true) {}

// Passing false defers the socket until open_socket is called. The check constant is read from the
// client configuration once, here.
p2p_socket::p2p_socket(const endpoint& local, const endpoint& remote, asio::io_context& io, bool open)
    : m_io(io),
      m_local(local),
      m_remote(remote),
      m_sock(io),
      m_check_const(hxproxy::Singleton<hxproxy::ClientConfigure>::instance()->m_p2pCheckConstant) {
    std::memset(m_msg, 0, sizeof m_msg);
    if (open) open_socket();
}

p2p_socket::~p2p_socket() {
    close_socket();
}

// Does nothing if the socket is already open. If any step after opening fails, the socket is
// closed again and the error rethrown, leaving m_closed untouched.
void p2p_socket::open_socket() {
    if (m_sock.is_open()) return;
    m_sock.open(m_local.protocol());
    try {
        m_sock.non_blocking(true);
        // Peers share the client's port; SO_REUSEPORT would let the kernel
        // spread the client's datagrams over them.
        m_sock.set_option(asio::socket_base::reuse_address(true));
        m_sock.set_option(asio::socket_base::receive_buffer_size(1048576));
        m_sock.set_option(asio::socket_base::send_buffer_size(524288));
        // The server and the peers are outside: off the tun's routes.
        if (!m_local.address().is_loopback()) {
            if (const int error = hxplatform::netif::bindToUplink(m_sock.native_handle()))
                throw boost::system::system_error(error, boost::system::system_category(), "bind to uplink");
        }
        m_sock.bind(m_local);
        // Rereads the endpoint, so binding to port 0 records the port the kernel chose.
        m_local = m_sock.local_endpoint();
    } catch (...) {
        boost::system::error_code ignored;
        m_sock.close(ignored);
        throw;
    }
    // Clearing m_closed only on success lets a socket closed by close_socket be opened again.
    m_closed = 0;
}

bool p2p_socket::has_socket() const {
    return m_sock.is_open();
}

// m_closed makes a second call a no-op. A pending data_wait sees it and stops rearming.
void p2p_socket::close_socket() {
    if (m_closed) return;
    m_closed = 1;
    boost::system::error_code ignored;
    if (m_sock.is_open()) m_sock.close(ignored);
}

void p2p_socket::data_wait() {
    if (m_closed || !m_sock.is_open()) return;
    // The captured pointer keeps the object alive until the wait completes.
    auto self = get_self();
    m_sock.async_wait(asio::ip::udp::socket::wait_read, [self](const boost::system::error_code& ec) {
        if (!ec && self->m_closed != 1) {
            // A burst is read in one wake-up; the bound keeps timers and other
            // sockets of the loop served.
            self->m_drained = false;
            for (int i = 0; i < 64 && !self->m_drained && self->m_closed != 1; ++i) self->data_read();
            if (self->m_closed != 1) {
                self->data_wait();
                return;
            }
        }
        P2P_LOG("closed, [%s],%d", ec.message().c_str(), int(self->m_closed));
    });
}

int p2p_socket::data_read() {
    endpoint from;
    boost::system::error_code ec;
    // A would_block or try_again error sets m_drained and ends the current burst.
    const size_t n = m_sock.receive_from(asio::buffer(m_msg, P2P_BUF_SIZE), from, 0, ec);
    if (ec) {
        m_drained = true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
        P2P_LOG("errno:%d, errinfo:[%s]", ec.value(), ec.message().c_str());
        dbg("READ ERR");
        return -1;
    }
    // An empty datagram does not set m_drained, so the burst goes on reading.
    if (n < 1) {
        P2P_LOG("recv from fail, %d", int(n));
        return -1;
    }
    // buf points into m_msg and is overwritten by the next read. Handlers start at pos 2, just
    // past the type.
    p2p_buf buf{m_msg, int32_t(n), 0};
    if (chk(buf, 2) != 0) return -2;
    uint16_t type = 0;
    std::memcpy(&type, buf.data, 2);
    buf.pos = 2;
    // Catching everything keeps one bad datagram from ending the receive chain. The caller then
    // sees -1.
    try {
        return data_call(ntohs(type), buf, from);
    } catch (...) {
        P2P_LOG("try catch other error");
        dbg("READ TRY");
        return -1;
    }
}

// Returns 0 only when the whole datagram went out, and -1 otherwise.
int p2p_socket::data_write(const char* data, int len, const endpoint& to) {
    if (m_closed || !m_sock.is_open()) return -1;
    boost::system::error_code ec;
    const size_t sent = m_sock.send_to(asio::buffer(data, size_t(len)), to, 0, ec);
    if (ec) {
        // A full send buffer drops the datagram: KCP resends, plain data is
        // as lossy as UDP itself.
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            P2P_LOG("errno:%d, errinfo:[%s]", ec.value(), ec.message().c_str());
            dbg("WRITE ERR");
        }
        return -1;
    }
    if (int(sent) != len) {
        P2P_LOG("send to fail, %d,%d", int(sent), len);
        return -1;
    }
    return 0;
}

int p2p_socket::data_send(const p2p_buf& buf, const endpoint& to) {
    const int ret = data_write(buf.data, buf.pos, to);
    if (ret != 0) {
        P2P_LOG("ret:%d, len:%d", ret, buf.pos);
        return -1;
    }
    return 0;
}

// The 64-bit sum avoids overflow. With pos 10 and len 16, n of 6 passes and 7 fails.
int p2p_socket::chk(const p2p_buf& buf, int n) {
    if (n < 0 || int64_t(buf.pos) + n > buf.len) {
        P2P_LOG("size err, %d,%d", buf.pos, buf.len);
        return -1;
    }
    return 0;
}

// Logs the actual structure sizes next to fixed figures for comparison.
void p2p_socket::szchk(const char* label) {
    P2P_LOG("[%s]: req:%d 85, resp:%d 80, mesg:%d 6, hole:%d 4", label, int(sizeof(p2p_req)),
            int(sizeof(p2p_rec)), int(sizeof(p2p_mesg)), int(sizeof(p2p_hole)));
}

void p2p_socket::dbg(const char* label) const {
    P2P_LOG("[%s]: addr: [%s:%d] --> [%s:%d]", label, m_local.address().to_string().c_str(),
            int(m_local.port()), m_remote.address().to_string().c_str(), int(m_remote.port()));
}

void p2p_socket::dbg_resp(const char* label, const p2p_rec& rec) {
    // Texts from the wire need not end in a zero.
    char group[33] = {};
    char inflag[33] = {};
    std::memcpy(group, rec.group, 32);
    std::memcpy(inflag, rec.inflag, 32);
    P2P_LOG("[%s]: group:[%s], inflag:[%s], inID:0x%X, ctflag:[%02hhX%02hhX%02hhX%02hhX]", label, group,
            inflag, unsigned(p2p_host(rec.inID)), rec.ctflag[0], rec.ctflag[1], rec.ctflag[2], rec.ctflag[3]);
}

// Draws 64 bytes per getrandom call and retries on EINTR. Throws runtime_error on any other
// failure or on a zero-byte result, and writes nothing when n is 0 or less.
void p2p_socket::rand_bytes(void* dst, int n) {
    auto* out = static_cast<uint8_t*>(dst);
    int filled = 0;
    uint8_t pool[64];
    while (filled < n) {
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        // Zero is rejected, so every byte is uniform over 1..255.
        for (ssize_t i = 0; i < got && filled < n; ++i) {
            if (pool[i] != 0) out[filled++] = pool[i];
        }
    }
}
