// What the TCP tunnel transports share (the relay's own and the hop
// chain's): one write in flight at a time, the buffers taken behind it in
// one FIFO that the rate limiter's released buffers join, so the relay sees
// the bytes in the order send took them; a non-stack input's back-pressure,
// the stack input's wake-up after the limiter refused; and one read at a
// time into a buffer the input hands back.
//
// A relay that takes the connection and never answers the request must not
// hold the flow: connecting, a TLS handshake and the reply are bounded by
// the client settings' TCP tunnel time-out (close reason 1).
//
// The transport is created shared; each pending completion holds it
// through weakStream(), locked while the completion is outstanding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "engine/session/handshake.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/streamScrambler.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class RateLimiterHandler;

class StreamTunnel : public OutputTransportBase {
public:
    // Bytes taken from a non-stack input that may wait behind a write in
    // flight; beyond it send refuses (0) and the input offers them again
    // after the next notifyOutputSent.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

    ~StreamTunnel() override;

    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr& buffer) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    void asyncReadMessage(BufferPtr buffer) override;

    // Starts the write of `buffer` or queues it behind the one in flight;
    // returns its size. The rate limiter hands its released buffers here.
    size_t asyncSendMsg(const BufferPtr& buffer);
    void enableRateLimit(boost::asio::io_context& io);
    void stopSession();

    // Close reason of a connection the relay did not take up in time.
    static constexpr uint32_t kCloseNotAnswered = 1;

    bool isScrambled() const { return m_scramble; }
    uint32_t getSendPosition() const { return m_sendScrambler.position(); }
    uint32_t getRecvPosition() const { return m_recvScrambler.position(); }

protected:
    // When outgoing bytes are scrambled: as send takes them, or as they
    // join the FIFO (each once at its true stream position either way).
    enum class ScrambleAt { take, queue };
    struct Write {
        BufferPtr buffer;
        size_t total = 0;
        bool report = true;  // a frame of the transport's own is not the session's
    };

    template <class... BaseArgs>
    StreamTunnel(const char* logName, ScrambleAt scrambleAt, BaseArgs&&... base)
        : OutputTransportBase(std::forward<BaseArgs>(base)...),
          m_logName(logName),
          m_scrambleAt(scrambleAt) {}

    // Whether send may take data now.
    virtual bool takesData() const = 0;
    // Whether the relay accepted the flow: its reply arrived.
    virtual bool isAnswered() const = 0;
    virtual std::weak_ptr<StreamTunnel> weakStream() = 0;
    // The read startRead began completed into m_readBuffer.
    virtual void onReadDone(const boost::system::error_code& error, size_t bytes) = 0;

    // One read at a time, into `buffer`, kept as m_readBuffer.
    void startRead(BufferPtr buffer);

    // Starts the time-out of connect, handshake and reply; the answer
    // cancels it (cancelReplyTimeout), close releases it.
    void armReplyTimeout(boost::asio::io_context& io);
    void cancelReplyTimeout();
    void releaseReplyTimeout();

    void enqueue(Write write);
    // Stops the limiter and drops the waiting buffers; the write in flight
    // may still point into the front one.
    void dropWaitingWrites();

    std::shared_ptr<Handshake> m_socket;
    StreamScrambler m_sendScrambler;
    StreamScrambler m_recvScrambler;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    std::shared_ptr<AsioTimer> m_wakeUpTimer;
    bool m_wakeUpArmed = false;
    BufferPtr m_readBuffer;
    bool m_reading = false;

private:
    void writeFront();
    void onSent(const boost::system::error_code& error, size_t written);
    // The stack input offers refused bytes again only on output events.
    void armStackWakeUp();
    void onReplyTimeout();

    const char* m_logName;
    ScrambleAt m_scrambleAt;
    std::deque<Write> m_sendQueue;  // front: the write in flight
    size_t m_queuedBytes = 0;
    bool m_writing = false;
    std::shared_ptr<AsioTimer> m_replyTimer;
};

}  // namespace hxproxy
