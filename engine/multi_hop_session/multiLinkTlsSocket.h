// The stream link of a multi-link flow over TLS: the connect frame goes out
// bare, then every frame travels in a record with a 2-byte big-endian
// length, both ways. Frames given before the relay's reply, or while a
// write is in flight, wait in a bounded queue; one write is in flight at a
// time and one receive is outstanding.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "engine/multi_hop_session/multiLinkSocketBase.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class Handshake;

class MultiLinkTLSSocket : public MultiLinkSocketBase,
                           public std::enable_shared_from_this<MultiLinkTLSSocket> {
public:
    // Bytes asked of one receive.
    static constexpr size_t kReadChunk = 60000;
    static constexpr size_t kMaxRecord = 0xFFFF;
    // Frames waiting for the reply or for the write in flight; the oldest
    // goes when a new one finds the queue full.
    static constexpr size_t kMaxQueuedFrames = 256;

    MultiLinkTLSSocket();
    virtual ~MultiLinkTLSSocket();
    MultiLinkTLSSocket(const MultiLinkTLSSocket&) = delete;
    MultiLinkTLSSocket& operator=(const MultiLinkTLSSocket&) = delete;

    void init(boost::asio::io_context& io, const std::shared_ptr<EndPointAdapter>& remote,
              ReceiveCallback onReceive, LinkErrorCallback onLinkError, bool noOwnSocket) override;
    void close() override;
    void cancel() override;
    // Copies the frame; writes it now or queues it.
    size_t send(const BufferPtr& frame) override;
    // Kept and written when the stream is up; 0.
    size_t sendConnectMsg(const BufferPtr& frame) override;
    // Settled once accepted; gives up like a datagram link when the relay
    // refuses it or leaves it unanswered for kConnectChecks checks after the
    // connect frame went out. The TCP and TLS handshakes before that have a
    // bound of their own, handshakeChecks().
    bool checkConnect() override;
    // Checks a stream may take to come up: the time a stream tunnel to a
    // relay gets for the same handshakes, `[relay] tcp_tunnel_timeout`.
    static uint32_t handshakeChecks();
    int32_t getNativeHandle() override;
    std::string getRemoteAddress() override;
    void disable() override { m_disabled = true; }
    void enable() override { m_disabled = false; }
    bool isDisabled() override { return m_disabled; }

    size_t queuedFrames() const { return m_sendQueue.size(); }
    uint64_t droppedFrames() const { return m_droppedFrames; }

    // The record reader, for tests and fuzzing: feeds received stream bytes
    // as a read would. False when reading ends. Without init, the receive
    // callback comes from setOnReceive.
    bool feed(const uint8_t* data, size_t size);
    void setOnReceive(ReceiveCallback callback) { m_onReceive = std::move(callback); }

protected:
    // Opens the stream this link runs on, on `io`.
    virtual std::shared_ptr<Handshake> createStream(boost::asio::io_context& io);

private:
    void onConnect(const boost::system::error_code& error);
    size_t sendRecord(BufferPtr frame);
    size_t writeRecord(BufferPtr frame);
    void onWrite(BufferPtr frame, const boost::system::error_code& error, size_t written);
    void drainQueue();
    void queue(BufferPtr frame);
    void startRead();
    void onRead(const boost::system::error_code& error, size_t received);
    // First record while unconnected: the connect reply. False ends reading.
    bool handleConnectReply(std::span<uint8_t> frame);
    // A later record. False ends reading.
    bool handleMessage(std::span<uint8_t> frame);
    void reportError();

    std::shared_ptr<EndPointAdapter> m_remote;
    std::shared_ptr<Handshake> m_stream;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_writeIdle{true};
    BufferPtr m_connectMsg;
    bool m_disabled = false;
    uint8_t m_connectAttempts = 0;
    // The connect frame is written: from here on the relay can answer.
    bool m_streamUp = false;
    uint32_t m_handshakeChecks = 0;
    std::deque<BufferPtr> m_sendQueue;
    ReceiveCallback m_onReceive;
    LinkErrorCallback m_onLinkError;
    // Received bytes not yet handled (at most one unfinished record) and
    // room for the next read; allocated once.
    BufferPtr m_input;
    // The record handed to onReceive, reused for every record.
    BufferPtr m_record;
    size_t m_recordHeadroom = 0;
    bool m_readEnded = false;
    bool m_closed = false;
    uint64_t m_droppedFrames = 0;
};

}  // namespace hxproxy
