// Output of a TCP flow that a hop session sends to the first relay of its
// chain: its own TCP or TLS connection to the relay's data port, opened with
// a connect frame (the hop frame around the flow's DataOption) and answered
// with a DataAck frame; from then on the flow's bytes pass unframed both
// ways, XOR-scrambled by stream position with the option's session tag.
//
// One write is in flight at a time: the connect frame first, then data in
// the order send took it; buffers behind the write in flight wait in a FIFO,
// which the rate limiter's released buffers join. Bytes are scrambled when
// they join that FIFO, so each is scrambled once at its true position. One
// read is outstanding at a time; after the reply the input drives reading by
// handing buffers back through onInputSent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/multi_hop_session/pbOptionInfo.h"
#include "engine/session/handshake.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/streamScrambler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class GameSessionConfigVO;
class RateLimiterHandler;

class HopTunnelTcp : public OutputTransportBase, public std::enable_shared_from_this<HopTunnelTcp> {
public:
    // End reasons.
    static constexpr uint32_t kEndConnectFailed = 1;
    static constexpr uint32_t kEndHandshakeFailed = 2;
    static constexpr uint32_t kEndDestinationFailed = 3;
    // Bytes a non-stack input may leave waiting behind the write in flight;
    // beyond it send refuses (0) until the next notifyOutputSent.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

    // Create shared, then init or initTls.
    HopTunnelTcp(const PbOptionInfo& option, const EndPointAdapter& remote);
    ~HopTunnelTcp() override;

    // Plain TCP or TLS to the relay's data port. Open and bind failures
    // throw boost::system::system_error.
    void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);
    void initTls(boost::asio::io_context& io, const Handshake::Endpoint& relay);

    // Thin wrappers of the stream's own operations; not used by the flow path.
    void open(const Handshake::Endpoint& endpoint);
    void bind(const Handshake::Endpoint& endpoint);
    void connect(const Handshake::Endpoint& endpoint);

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

    bool isAcked() const { return m_acked.load(); }
    bool isTlsMode() const { return m_tlsMode; }
    bool isScrambled() const { return m_scramble; }
    uint32_t getSendPosition() const { return m_sendScrambler.position(); }
    uint32_t getRecvPosition() const { return m_recvScrambler.position(); }
    const PbOptionInfo& getOptionInfo() const { return m_optionInfo; }

private:
    struct Write {
        BufferPtr buffer;
        size_t total = 0;
        bool report = true;  // the connect frame is not the session's
    };
    enum class Reply { incomplete, accepted, refused, destinationFailed, invalid };

    void setUpRateLimiter(boost::asio::io_context& io);
    void setUpStream(boost::asio::io_context& io, const Handshake::Endpoint& relay, bool tls);
    void onConnect(const boost::system::error_code& error);
    void sendConnectRequest();
    // Scrambles the buffer's bytes at the stream's send position and starts
    // or queues its write; returns its size.
    size_t doAsyncSend(const BufferPtr& buffer);
    void enqueue(Write write);
    void writeFront();
    void onAsyncSent(const boost::system::error_code& error, size_t written);
    void armStackWakeUp();
    void startRead(BufferPtr buffer);
    void onRead(const boost::system::error_code& error, size_t count);
    // Moves reply bytes from the front of `buffer` into m_reply.
    Reply takeReply(const BufferPtr& buffer);
    void deliver(const BufferPtr& buffer);
    void endFlow(uint32_t reason);
    void stopSession();
    Handshake::Endpoint localEndpoint();
    Handshake::Endpoint remoteEndpoint();
    std::string remoteText() const;

    std::atomic<bool> m_acked{false};
    StreamScrambler m_sendScrambler;
    StreamScrambler m_recvScrambler;
    PbOptionInfo m_optionInfo;
    std::shared_ptr<Handshake> m_socket;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    std::shared_ptr<GameSessionConfigVO> m_sessionConfig;
    std::shared_ptr<AsioTimer> m_wakeUpTimer;
    bool m_wakeUpArmed = false;
    bool m_tlsMode = false;

    std::deque<Write> m_sendQueue;  // front: the write in flight
    size_t m_queuedBytes = 0;
    bool m_writing = false;

    BufferPtr m_readBuffer;
    bool m_reading = false;
    bool m_firstRead = true;
    std::vector<uint8_t> m_reply;
};

}  // namespace hxproxy
