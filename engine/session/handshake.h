// The stream under every TCP-based connection to a relay node: a plain TCP
// socket (TCPHandshake) or a verified TLS 1.2 client (TLSHandshake). Owners
// pick the class and then drive the connection only through this interface.
//
// Threads: every operation and completion runs on the event loop the stream
// was created with; nothing here takes a lock.
//
// Ownership: streams are created with make_shared of the concrete class and
// destroyed through that ownership, never through this interface.
#pragma once

#include <cstddef>
#include <functional>

// Asio stays out of this header; owners include what they use.
namespace boost::asio {
class const_buffer;
class mutable_buffer;
namespace ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace boost::asio

namespace boost::system {
class error_code;
}

namespace hxproxy {

class Handshake {
public:
    using Protocol = boost::asio::ip::tcp;
    using Endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;
    // Connects and waits: (error).
    using ConnectHandler = std::function<void(const boost::system::error_code&)>;
    // Reads and writes: (error, bytes transferred).
    using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    // asyncWait: readable, writable, error condition.
    enum WaitType { kWaitRead = 0, kWaitWrite = 1, kWaitError = 2 };
    // shutdown: the directions of shutdown(2).
    enum ShutdownType { kShutdownReceive = 0, kShutdownSend = 1, kShutdownBoth = 2 };

    // Opens a closed socket for the endpoint's family by itself (isOpen
    // stays false then) and connects; a TLS stream also runs its handshake.
    virtual void asyncConnect(const Endpoint& endpoint, ConnectHandler handler) = 0;
    // The buffers' memory must stay valid until the handler runs.
    virtual void asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) = 0;
    virtual void asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) = 0;
    virtual void asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) = 0;
    virtual void asyncWait(int waitType, ConnectHandler handler) = 0;
    virtual void shutdown(int direction) = 0;
    virtual void bind(const Endpoint& endpoint) = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    // Throws boost::system::system_error "open".
    virtual void open(const Protocol& protocol) = 0;
    // Whether open() was called since the last close(), not the socket's state.
    virtual bool isOpen() const = 0;
    // -1 when the socket is closed.
    virtual int getNativeHandle() = 0;
    // Blocking; throws boost::system::system_error "write".
    virtual std::size_t write(const boost::asio::const_buffer& buffer) = 0;
    // Throws boost::system::system_error "set_option".
    virtual void setNoDelay(bool value) = 0;
    // Blocking TCP connect (no TLS handshake); throws "connect".
    virtual void connect(const Endpoint& endpoint) = 0;
    // Blocking read of what is available.
    virtual std::size_t receive(const boost::asio::mutable_buffer& buffer) = 0;
    // 0.0.0.0:0 when the socket has no peer.
    virtual Endpoint getRemoteEndpoint() = 0;
    virtual Endpoint getLocalEndpoint() = 0;

protected:
    Handshake() = default;
    ~Handshake() = default;
};

}  // namespace hxproxy
