// A relay connection over TLS 1.2: the process-wide client context, the
// configured server name sent as SNI and checked against the certificate
// (the node's address when no name is configured), and the failure reports
// (REPORT_USE_TLS_FAILED) with server-name rotation after a failed
// handshake.
//
// Ownership: must be owned by a shared_ptr; pending operations hold a
// reference to the stream, so it lives until they complete.
#pragma once

#include <memory>
#include <string>

#include "engine/session/handshake.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class TLSHandshake : public Handshake, public std::enable_shared_from_this<TLSHandshake> {
public:
    static constexpr int kConnectFailedCode = 302016;
    static constexpr int kHandshakeFailedCode = 302017;

    explicit TLSHandshake(boost::asio::io_context& io);
    TLSHandshake(const TLSHandshake&) = delete;
    TLSHandshake& operator=(const TLSHandshake&) = delete;

    // A failed TCP connect is reported (302016) before the handler runs; a
    // failed handshake after it (302017), and the name it sent is dropped
    // from the configured set unless it is the last one. Cancellation
    // reports nothing.
    void asyncConnect(const Endpoint& endpoint, ConnectHandler handler) override;
    void asyncWriteSome(const boost::asio::const_buffer& buffer, IoHandler handler) override;
    void asyncReadSome(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    void asyncReceive(const boost::asio::mutable_buffer& buffer, IoHandler handler) override;
    // Not supported on TLS: the handler is dropped and never called.
    void asyncWait(int waitType, ConnectHandler handler) override;
    // Sends close-notify, then shuts the socket down; once only.
    void shutdown(int direction) override;
    // Throws boost::system::system_error.
    void bind(const Endpoint& endpoint) override;
    void close() override;
    // Throws boost::system::system_error.
    void cancel() override;
    void open(const Protocol& protocol) override;
    bool isOpen() const override { return m_open; }
    int getNativeHandle() override;
    std::size_t write(const boost::asio::const_buffer& buffer) override;
    void setNoDelay(bool value) override;
    void connect(const Endpoint& endpoint) override;
    // 0 at the peer's close and on any failure.
    std::size_t receive(const boost::asio::mutable_buffer& buffer) override;
    Endpoint getRemoteEndpoint() override;
    Endpoint getLocalEndpoint() override;

    virtual ~TLSHandshake();

    // The server name this stream sent, empty before its handshake or when
    // none was configured.
    const std::string& sentServerName() const { return m_serverName; }

private:
    struct Stream;

    void onConnected(const boost::system::error_code& ec, const Endpoint& endpoint,
                     const ConnectHandler& handler);
    void onHandshake(const boost::system::error_code& ec, const ConnectHandler& handler);
    // Names the peer must prove: the SNI name, else the node's address.
    bool prepareVerification(const Endpoint& endpoint);

    std::unique_ptr<Stream> m_stream;
    bool m_open = false;
    bool m_shutDown = false;
    // A close-notify exchange is under way; a second one would overlap it.
    bool m_shuttingDown = false;
    std::string m_serverName;
};

}  // namespace hxproxy
