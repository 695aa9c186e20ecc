// The local side of one TCP connection the userspace stack accepted: owns the
// lwIP pcb, passes what the application sends to the flow's session and
// writes what the session returns into the stack. lwIP's own buffers carry
// the back-pressure both ways: the receive window opens only for bytes the
// session took or queued, and a write that does not fit waits for the
// application to acknowledge data. Optionally it holds the first segments
// back to learn the host and protocol before the session is created, or
// rewrites every HTTP request's Host.
//
// Created shared; every call, lwIP callback and posted handler runs on the
// engine's event loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/lwip/tcpSessionCallback.h"
#include "engine/session/inputTransportBase.h"

struct tcp_pcb;
struct pbuf;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class DnsChecker;
class HttpHostRewriter;

class LwipTcp : public InputTransportBase, public std::enable_shared_from_this<LwipTcp> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;

    // Ticks of AsioClock (1/1024 s).
    static constexpr int64_t kResolveTimeoutTicks = 1023;
    static constexpr int64_t kStallLimitTicks = 61 * 1024;
    static constexpr int32_t kMaxPending = 5;

    // `type` is the flow's divert tag; a non-empty `cdnHost` selects
    // Host-rewrite mode. Registers the callbacks on `pcb`.
    LwipTcp(IoContextPtr io, struct tcp_pcb* pcb, const std::string& type, const std::string& cdnHost);
    ~LwipTcp() override;

    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    void shutdown() override;
    void close() override;
    std::string getName() override { return {}; }
    void onOutputConnected() override;
    void onOutputSent(size_t bytes, const BufferPtr& buffer) override;

    // Arms the resolution time-out whatever `on` is; must be held shared.
    void setShouldResolveFirst(bool on);
    void setCreateSessionCallback(TcpSessionCallback callback) {
        m_createSessionCallback = std::move(callback);
    }

    const std::string& getHost() const { return m_host; }
    // Received bytes waiting for the session, and bytes from the far side
    // waiting for the application's window.
    size_t pendingUploadBytes() const;
    size_t pendingWriteBytes() const;

    // lwIP's callbacks; the argument is the object.
    static int8_t recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t err);
    static int8_t sentCallback(void* arg, struct tcp_pcb* pcb, uint16_t len);
    static void errorCallback(void* arg, int8_t err);

private:
    // A buffer from the far side being written; `total` is its length when
    // the session handed it over, reported back once all of it is written.
    struct PendingWrite {
        BufferPtr buffer;
        size_t total = 0;
    };

    int8_t onReceive(struct pbuf* p);
    // The application sent its FIN.
    void onPeerFinished();
    size_t upload(const BufferPtr& buffer);
    size_t receiveRewritten(const BufferPtr& segment);
    bool canQueueUpload() const;
    void acknowledge(size_t bytes);
    // Opens the window for bytes the session took, less what rewritten
    // heads added to the stream.
    void acknowledgeTaken(size_t bytes);

    void resolveSegment(const BufferPtr& buffer);
    void onResolveTimeout();
    void flushHeldLater();

    size_t writeOnce(const BufferPtr& buffer);
    void noteStall();
    void armStallTimer(int64_t ticks);
    void onStallTimer();
    void resumeWrites();
    void postResume();

    void closePcb(bool graceful);
    void unregisterCallbacks();
    void stopTimers();
    void postCloseAndStop();
    void postSessionStop();
    void stopSession();

    struct tcp_pcb* m_pcb = nullptr;
    std::deque<BufferPtr> m_pendingBuffers;
    IoContextPtr m_ioContext;
    std::string m_cdnHost;
    std::unique_ptr<HttpHostRewriter> m_rewriter;
    // Bytes the rewritten heads passed on beyond what the application sent,
    // not yet set against an acknowledgement.
    size_t m_rewriteGrowth = 0;

    std::atomic<bool> m_shouldResolveFirst{false};
    std::string m_host;
    // The HTTP head or ClientHello parse, kept between segments until done.
    std::unique_ptr<DnsChecker> m_sniffer;
    std::shared_ptr<AsioTimer> m_resolveTimer;
    std::atomic<bool> m_resolved{false};
    std::atomic<bool> m_sessionRequested{false};
    TcpSessionCallback m_createSessionCallback;

    std::deque<PendingWrite> m_writes;
    bool m_resumePosted = false;
    // Steady-clock time at which a write first found no room; empty while
    // writes progress.
    std::optional<int64_t> m_stallSince;
    std::shared_ptr<AsioTimer> m_stallTimer;
    bool m_stallTimerArmed = false;

    // lwIP frees a pcb aborted inside one of its callbacks only when the
    // callback says so, and may free one closed there before it returns.
    int m_callbackDepth = 0;
    bool m_abortedInCallback = false;
};

}  // namespace hxproxy
