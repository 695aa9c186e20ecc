// A relay connection over a plain TCP socket. It holds no reference to
// itself: its owner keeps it alive while operations are pending.
#pragma once

#include <memory>

#include "engine/session/handshake.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class TCPHandshake final : public Handshake {
public:
    explicit TCPHandshake(boost::asio::io_context& io);
    ~TCPHandshake();
    TCPHandshake(const TCPHandshake&) = delete;
    TCPHandshake& operator=(const TCPHandshake&) = delete;

    void asyncConnect(const Endpoint& endpoint, ConnectHandler handler) override;
    void asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) override;
    void asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    void asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    // A type other than read, write or error completes through the loop
    // with invalid_argument.
    void asyncWait(int waitType, ConnectHandler handler) override;
    // Failures of shutdown, bind, close and cancel are logged and swallowed.
    void shutdown(int direction) override;
    void bind(const Endpoint& endpoint) override;
    void close() override;
    void cancel() override;
    void open(const Protocol& protocol) override;
    bool isOpen() const override { return m_open; }
    int getNativeHandle() override;
    std::size_t write(const boost::asio::const_buffer& buffer) override;
    void setNoDelay(bool value) override;
    void connect(const Endpoint& endpoint) override;
    // Throws boost::system::system_error "receive", at end of file too.
    std::size_t receive(const boost::asio::mutable_buffer& buffer) override;
    Endpoint getRemoteEndpoint() override;
    // Throws boost::system::system_error.
    Endpoint getLocalEndpoint() override;

private:
    struct Socket;

    std::unique_ptr<Socket> m_socket;
    bool m_open = false;
};

}  // namespace hxproxy
