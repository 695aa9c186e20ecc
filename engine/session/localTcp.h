// Output of a "local" TCP flow: a direct connection to the flow's real
// destination, bound to the machine's own address and uplink so that it
// leaves beside the tun. One write in flight at a time; reads are paced by
// the input (the next read starts when the input delivered the last one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/outputTransportBase.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class LocalTcp : public OutputTransportBase, public std::enable_shared_from_this<LocalTcp> {
public:
    // Close reason of a connection to the remote end that failed.
    static constexpr uint32_t kCloseConnectFailed = 3;

    // Create shared, then connect.
    explicit LocalTcp(const EndPointAdapter& remote);
    ~LocalTcp() override;

    // Takes a handle to the buffer and writes it whole, in one or more
    // writes, then reports its size through Session::notifyOutputSent.
    // 0 before the connection is up, after close, or while a write is in
    // flight (the caller keeps its bytes until notifyOutputSent).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    void asyncReadMessage(BufferPtr buffer) override;
    void onInputSent(size_t bytes, BufferPtr buffer) override;
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    void close() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // Opens the socket (IPv4 or IPv6 after the destination), offers it to
    // the game's socket hook, binds it to the local bind address (IPv4, not
    // for flows diverted to the local HTTP-filter or CDN services) and to
    // the uplink, and starts connecting. Open and bind failures throw
    // boost::system::system_error; a failed connect stops the session with
    // close reason 3.
    void connect(boost::asio::io_context& io, const EndPointAdapter& remote);

    // Starts one write of the buffer's content unless one is in flight;
    // the size it returns is what the write will cover.
    size_t asyncSendMsg(const BufferPtr& buffer, size_t length);

    bool isConnected() const { return m_connected.load(); }

private:
    struct Socket;

    void onConnected(const boost::system::error_code& error);
    void onWritten(const boost::system::error_code& error, size_t written, const BufferPtr& buffer,
                   size_t length);
    void onRead(const boost::system::error_code& error, size_t bytes, const BufferPtr& buffer);
    // Stops the session after a fatal error of the connection.
    void release();
    // Withdraws the HTTP-filter registration of the local port, once.
    void releaseLocalPort();
    std::string localAddress(uint16_t& port);
    std::string peerAddress(uint16_t& port);

    std::shared_ptr<Socket> m_socket;
    uint8_t m_sendReady = 1;
    std::atomic<uint8_t> m_connected{0};
    // Local port registered for the HTTP-filter service; 0 when none.
    uint16_t m_registeredPort = 0;
};

}  // namespace hxproxy
