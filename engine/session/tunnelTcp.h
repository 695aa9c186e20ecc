// Output of an accelerated TCP flow: its own TCP connection to the relay
// node's data port. The connection opens with the connect request (tunnel
// header, the flow's destination and options), the relay answers with the
// 14-byte session reply, and from then on it carries the flow's bytes
// unframed both ways, XOR-scrambled per direction when the options carry an
// 8-byte session tag.
//
// Connecting, the request and the reply are bounded by StreamTunnel's reply
// time-out. One write and one read are in flight at most (StreamTunnel's),
// outgoing bytes scrambled as send takes them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/session/handshake.h"
#include "engine/session/streamTunnel.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class GameSessionConfigVO;
class OptionInfo;

class TunnelTcp : public StreamTunnel, public std::enable_shared_from_this<TunnelTcp> {
public:
    // Close reasons.
    static constexpr uint32_t kCloseConnectFailed = 1;
    static constexpr uint32_t kCloseHandshakeFailed = 2;
    static constexpr uint32_t kCloseRemoteUnreachable = 3;

    // Create shared, then init. `tokenBytes` may hold fewer than 12 bytes;
    // the request's field is zero-filled then.
    TunnelTcp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token, BufferPtr tokenBytes);
    ~TunnelTcp() override;

    // Creates the socket, sets it up and starts connecting to `relay`. Open
    // and bind failures throw boost::system::system_error.
    virtual void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);

    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void onInputSent(size_t bytes, BufferPtr buffer) override;
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    void close() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    void onConnect(const boost::system::error_code& error);
    void parseOptions(const OptionInfo& options);
    void onRead(const BufferPtr& buffer, const boost::system::error_code& error, size_t bytes);
    // Writes the connect request with the socket's blocking write; throws
    // boost::system::system_error.
    void sendConnectRequest();
    // The reply rule over a buffer holding at least 14 bytes: on success the
    // 14 bytes are consumed and the session set up; true when nothing is left
    // in the buffer or the reply failed (the session is stopped then).
    bool parseConnectReply(const BufferPtr& buffer);

    bool isEstablished() const { return m_established.load(); }
    int32_t getSessionId() const { return m_sessionId; }
    // The connect request as sendConnectRequest writes it, for logs and tests.
    std::vector<uint8_t> buildConnectRequest() const;

protected:
    // Arms the time-out of connect, handshake and reply; makes the stack
    // input's wake-up timer.
    void armConnectTimeout(boost::asio::io_context& io);
    bool isAnswered() const override { return m_established.load(); }
    void asyncConnect(const Handshake::Endpoint& relay);
    void releaseTimers();
    // Drops the waiting buffers, stops the limiter.
    void releaseSendState();
    bool takesData() const override { return m_established.load(); }
    std::weak_ptr<StreamTunnel> weakStream() override { return weak_from_this(); }

    std::atomic<bool> m_established{false};

private:
    enum class Reply { incomplete, accepted, unreachable, failed };

    // Accumulates reply bytes from the front of `buffer`.
    Reply takeReply(const BufferPtr& buffer);
    void onReplyAccepted(const BufferPtr& buffer);
    // A reply other than success or the unreachable report.
    void onRefused();
    void onReadDone(const boost::system::error_code& error, size_t bytes) override {
        onRead(m_readBuffer, error, bytes);
    }
    std::string localText(uint16_t& port);
    std::string peerText(uint16_t& port);
    void reportFailedTlsVisit();

    int32_t m_sessionId = -1;
    std::array<uint8_t, 4> m_sessionIdBytes{};
    std::shared_ptr<GameSessionConfigVO> m_sessionConfig;
    std::array<uint8_t, 14> m_reply{};
    size_t m_replySize = 0;
};

}  // namespace hxproxy
