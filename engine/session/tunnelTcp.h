// Output of an accelerated TCP flow: its own TCP connection to the relay
// node's data port. The connection opens with the connect request (tunnel
// header, the flow's destination and options), the relay answers with the
// 14-byte session reply, and from then on it carries the flow's bytes
// unframed both ways, XOR-scrambled per direction when the options carry an
// 8-byte session tag.
//
// Connecting, the request and the reply are bounded by the client settings'
// TCP tunnel time-out (close reason 1). One write and one read are in flight
// at most; buffers taken while a write is in flight wait in one FIFO, which
// the rate limiter's released buffers join, so the relay sees the bytes in
// the order send took them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/session/handshake.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/streamScrambler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class GameSessionConfigVO;
class OptionInfo;
class RateLimiterHandler;

class TunnelTcp : public OutputTransportBase, public std::enable_shared_from_this<TunnelTcp> {
public:
    // Close reasons.
    static constexpr uint32_t kCloseConnectFailed = 1;
    static constexpr uint32_t kCloseHandshakeFailed = 2;
    static constexpr uint32_t kCloseRemoteUnreachable = 3;
    // Bytes taken from a non-stack input that may wait behind a write in
    // flight; beyond it send refuses (0) and the input offers them again
    // after the next notifyOutputSent.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

    // Create shared, then init. `tokenBytes` may hold fewer than 12 bytes;
    // the request's field is zero-filled then.
    TunnelTcp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token, BufferPtr tokenBytes);
    ~TunnelTcp() override;

    // Creates the socket, sets it up and starts connecting to `relay`. Open
    // and bind failures throw boost::system::system_error.
    virtual void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);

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

    void onConnect(const boost::system::error_code& error);
    void parseOptions(const OptionInfo& options);
    void stopSession();
    void onRead(const BufferPtr& buffer, const boost::system::error_code& error, size_t bytes);
    void enableRateLimit(boost::asio::io_context& io);
    // Writes the connect request with the socket's blocking write; throws
    // boost::system::system_error.
    void sendConnectRequest();
    // The reply rule over a buffer holding at least 14 bytes: on success the
    // 14 bytes are consumed and the session set up; true when nothing is left
    // in the buffer or the reply failed (the session is stopped then).
    bool parseConnectReply(const BufferPtr& buffer);

    // Starts the write of `buffer` (already scrambled) or queues it behind
    // the one in flight; returns its size.
    size_t asyncSendMsg(const BufferPtr& buffer);

    bool isEstablished() const { return m_established.load(); }
    bool isScrambled() const { return m_scramble; }
    int32_t getSessionId() const { return m_sessionId; }
    uint32_t getSendPosition() const { return m_sendScrambler.position(); }
    uint32_t getRecvPosition() const { return m_recvScrambler.position(); }
    // The connect request as sendConnectRequest writes it, for logs and tests.
    std::vector<uint8_t> buildConnectRequest() const;

protected:
    // Arms the time-out of connect, handshake and reply; makes the stack
    // input's wake-up timer.
    void armConnectTimeout(boost::asio::io_context& io);
    void asyncConnect(const Handshake::Endpoint& relay);
    void releaseTimers();
    // Drops the waiting buffers, stops the limiter.
    void releaseSendState();

    std::shared_ptr<Handshake> m_socket;
    std::atomic<bool> m_established{false};
    std::shared_ptr<AsioTimer> m_connectTimer;

private:
    enum class Reply { incomplete, accepted, unreachable, failed };

    void writeFront();
    void onSent(const boost::system::error_code& error, size_t written);
    void onConnectTimeout();
    // The stack input offers refused bytes again only on output events.
    void armStackWakeUp();
    // Accumulates reply bytes from the front of `buffer`.
    Reply takeReply(const BufferPtr& buffer);
    void onReplyAccepted(const BufferPtr& buffer);
    void startRead(BufferPtr buffer);
    std::string localText(uint16_t& port);
    std::string peerText(uint16_t& port);
    void reportFailedTlsVisit();

    int32_t m_sessionId = -1;
    std::array<uint8_t, 4> m_sessionIdBytes{};
    StreamScrambler m_sendScrambler;
    StreamScrambler m_recvScrambler;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    std::shared_ptr<GameSessionConfigVO> m_sessionConfig;
    std::shared_ptr<AsioTimer> m_wakeUpTimer;
    bool m_wakeUpArmed = false;

    // The write in flight (front) and the buffers waiting behind it.
    std::deque<BufferPtr> m_sendQueue;
    size_t m_queuedBytes = 0;
    bool m_writing = false;
    size_t m_writeTotal = 0;

    BufferPtr m_readBuffer;
    bool m_reading = false;
    std::array<uint8_t, 14> m_reply{};
    size_t m_replySize = 0;
};

}  // namespace hxproxy
