/*
 * Runs a UDP receiver on the engine's asio loop. It takes 8-byte requests from the local host and
 * turns each IPv4 address into a callback call and a blackhole route. setIoContext supplies the
 * loop, and initial stores address and port, creates the route adapter and calls open, which binds
 * a Listener and arms receive. Each completion goes to onReceive, which filters the sender, hands
 * the bytes to process and re-arms on the same Listener. Comparing against m_listener lets
 * completions of a closed or replaced socket end without effect, and stop or release clears every
 * piece of state together.
 */
#include "engine/divert/rpcDivertManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/log/nuvixLog.h"
#include "engine/netconf/routeAdapter.h"

namespace hxproxy {

using udp = boost::asio::ip::udp;

// Per-socket state, shared with every pending receive through the lambda's copy; bound is the
// address the socket was bound to, and buffer and sender are replaced by each receive.
struct RpcDivertManager::Listener {
    explicit Listener(boost::asio::io_context& io) : socket(io) {}
    udp::socket socket;
    boost::asio::ip::address bound;
    BufferPtr buffer;
    udp::endpoint sender;
};

namespace {

// Example: bytes 05 00 00 00 give 5, the request type process accepts.
uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Example: bytes C0 A8 01 02 give 0xC0A80102, so the network-order address arrives as a host-order
// value.
uint32_t readBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

RpcDivertManager::RpcDivertManager() = default;
RpcDivertManager::~RpcDivertManager() = default;

// A null loop is ignored and the previous one stays.
void RpcDivertManager::setIoContext(boost::shared_ptr<boost::asio::io_context> io) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (io) m_io = std::move(io);
}

// m_address and m_port are set before open because open reads them; m_running is set last, so a
// throw from open leaves it false after release.
void RpcDivertManager::initial(const std::string& address, uint16_t port, Callback callback,
                               const void* owner) {
    if (m_running || port == 0 || address.empty()) return;
    try {
        m_address = address;
        m_port = port;
        m_routeAdapter = std::make_shared<RouteAdapter>();
        open();
        m_callback = std::move(callback);
        m_owner = owner;
        HXLOG_DEBUG("RpcDivertManager initial:%s:%d", address.c_str(), port);
        m_running = true;
    } catch (const std::exception& e) {
        HXLOG_ERROR("initial divert rpc failed , message:%s", e.what());
        release();
    }
}

// Throws on a missing loop, an unparsable address, or a failed open or bind; initial and the
// reopen in onReceive catch these.
void RpcDivertManager::open() {
    boost::shared_ptr<boost::asio::io_context> io;
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        io = m_io;
    }
    if (!io) throw std::runtime_error("no event loop");
    const boost::asio::ip::address bound = boost::asio::ip::make_address(m_address);
    auto listener = std::make_shared<Listener>(*io);
    listener->socket.open(udp::v4());
    listener->socket.set_option(boost::asio::socket_base::reuse_address(true));
    listener->socket.bind(udp::endpoint(bound, m_port));
    listener->bound = bound;
    // Stored before the first receive so its completion compares as current.
    m_listener = listener;
    receive(listener);
}

// The lambda holds the Listener, so socket and buffer outlive a stop until the completion runs; it
// also holds this, which must outlive the loop.
void RpcDivertManager::receive(const std::shared_ptr<Listener>& listener) {
    listener->buffer = newFrameBuffer();
    BufferAllocated& buffer = *listener->buffer;
    listener->sender = udp::endpoint();
    listener->socket.async_receive_from(
        boost::asio::buffer(buffer.data_end(), buffer.max_size() - buffer.size()), listener->sender,
        [this, listener](const boost::system::error_code& error, size_t size) {
            onReceive(listener, error, size);
        });
}

void RpcDivertManager::onReceive(const std::shared_ptr<Listener>& listener,
                                 const boost::system::error_code& error, size_t size) {
    // A completion of a socket that was since closed or replaced ends here,
    // so that it can never touch the socket of a later start.
    const bool current = listener == m_listener;
    // Only the current running socket is reopened, on the same address and port; a failed reopen
    // releases everything, so isRunning turns false.
    if (error) {
        HXLOG_DEBUG("divert rpc input udp read message failed, error:%u message:%s", unsigned(error.value()),
                    error.message().c_str());
        if (!current || !m_running) return;
        try {
            boost::system::error_code ignored;
            listener->socket.close(ignored);
            m_listener.reset();
            open();
        } catch (const std::exception& e) {
            HXLOG_ERROR("reopen divert rpc socket failed, message:%s", e.what());
            release();
        }
        return;
    }
    if (!current || !m_running) return;

    const boost::asio::ip::address from = listener->sender.address();
    const bool trusted = from.is_loopback() || (from == listener->bound && !from.is_unspecified());
    if (!trusted) {
        HXLOG_DEBUG("divert rpc datagram from %s dropped", from.to_string().c_str());
    } else {
        process(listener->buffer->data(), size);
    }
    // The callback may have stopped the receiver.
    if (listener == m_listener && m_running) receive(listener);
}

// Bytes past the first 8 are ignored. Example: 05 00 00 00 C0 A8 01 02 calls the callback with
// 0xC0A80102 and "local", then asks for a blackhole route for that address.
void RpcDivertManager::process(const uint8_t* data, size_t size) {
    if (size < kMinDatagram) {
        HXLOG_ERROR("divert rpc udp buffer length wrong:%d", int(size));
        return;
    }
    const uint32_t type = readLittleEndian32(data);
    if (type != kAddBlackRoute) {
        HXLOG_ERROR("unknow rpc divert message:%d", int32_t(type));
        return;
    }
    const uint32_t address = readBigEndian32(data + 4);
    const std::string text = ipToString(address);
    // Copies: the callback may stop the receiver, which releases both.
    const Callback callback = m_callback;
    const std::shared_ptr<RouteAdapter> adapter = m_routeAdapter;
    if (callback) callback(address, "local");
    if (adapter) adapter->addBlackRoute(text);
    HXLOG_DEBUG("add black route:%s", text.c_str());
}

// Unlike release, a failed close keeps m_listener; everything else is cleared the same way.
void RpcDivertManager::stop() {
    if (m_listener) {
        boost::system::error_code error;
        m_listener->socket.close(error);
        if (error) {
            HXLOG_ERROR("stop m_divertRpcSocket failed, message:%s", error.message().c_str());
        } else {
            m_listener.reset();
        }
    }
    m_routeAdapter.reset();
    m_callback = nullptr;
    m_owner = nullptr;
    m_running = false;
}

// A null owner never matches, so a callback installed without an owner ends only through stop.
void RpcDivertManager::stopOwnedBy(const void* owner) {
    if (owner && m_running && m_owner == owner) stop();
}

void RpcDivertManager::release() {
    if (m_listener) {
        boost::system::error_code ignored;
        m_listener->socket.close(ignored);
        m_listener.reset();
    }
    m_routeAdapter.reset();
    m_callback = nullptr;
    m_owner = nullptr;
    m_running = false;
}

}  // namespace hxproxy
