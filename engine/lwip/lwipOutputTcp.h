// The far side of a TCP flow opened from the shared lwIP interface instead
// of a socket: lwIP connects from the interface and its segments leave
// through the interface's output, wherever the stack's owner sends them.
// lwIP's windows carry the back-pressure both ways: writes go only as far as
// the send buffer has room, and the receive window opens only for bytes the
// flow's input has delivered.
//
// Created shared; every call, lwIP callback, posted completion and timer
// runs on the stack's event loop. lwIP's callbacks find the output through
// the stack's client registry by pcb address, so a callback for an output
// that is gone finds nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/outputTransportBase.h"

struct netif;
struct pbuf;
struct tcp_pcb;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class LwipOutputTcp : public OutputTransportBase, public std::enable_shared_from_this<LwipOutputTcp> {
public:
    using IoContextPtr = boost::shared_ptr<boost::asio::io_context>;
    // Called with the pcb once the connection is up; its result goes back to
    // lwIP from the connected callback.
    using ConnectedCallback = std::function<int8_t(struct tcp_pcb*)>;

    // AsioClock ticks between checks whether a pending write has finished
    // before a close goes ahead.
    static constexpr int64_t kDelayCloseTicks = 15;

    // `local` gives the connection's local port (0: any). No connection yet.
    LwipOutputTcp(IoContextPtr io, const EndPointAdapter& remote, const EndPointAdapter& local,
                  ConnectedCallback connectedCallback);
    ~LwipOutputTcp() override;

    // Starts connecting from `netif` to the remote endpoint; true when lwIP
    // took the request. The remote must be IPv4. The output must be held
    // shared (std::bad_weak_ptr otherwise).
    bool netifConnect(struct netif* netif);

    // Writes what the send buffer takes and keeps the rest to write as lwIP
    // acknowledges data; the session hears of the buffer (notifyOutputSent)
    // once all of it is written. Returns the buffer's size, or 0 when not
    // connected or while an earlier buffer is still being written (the
    // caller keeps its bytes and offers them again after notifyOutputSent).
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    // Hands data lwIP received to the session; always 0.
    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr, IoHandler) override {}
    void asyncRecv(BufferPtr, IoHandler) override {}
    // Both open the receive window for what the input delivered.
    void asyncReadMessage(BufferPtr buffer) override;
    void onInputSent(size_t bytes, BufferPtr buffer) override;
    void unusedOperation() override {}
    void switchBasicFlow(bool) override {}
    void cancel() override;
    // Closes the connection; while a buffer is still being written the close
    // is retried every kDelayCloseTicks until it is.
    void close() override;
    int getNativeHandle() override { return -1; }
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool isConnected() const { return m_isConnected.load(); }
    bool isSending() const { return m_isSending; }

    // lwIP's callbacks; the argument is the pcb, the key of the registry.
    static int8_t connectedCallback(void* arg, struct tcp_pcb* pcb, int8_t err);
    static int8_t recvCallback(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t err);
    static int8_t sentCallback(void* arg, struct tcp_pcb* pcb, uint16_t len);
    static int8_t pollCallback(void* arg, struct tcp_pcb* pcb);
    static void errorCallback(void* arg, int8_t err);

private:
    int8_t netifConnected(struct tcp_pcb* pcb);
    int8_t onReceive(struct tcp_pcb* pcb, struct pbuf* p);
    void onError(int8_t err);

    // Writes up to `size` bytes into the pcb; the number written.
    size_t writeToPcb(const uint8_t* data, size_t size);
    void postResume();
    void resumeSending();
    void openWindow(size_t bytes);

    // Forgets the pcb: callbacks cleared (unless lwIP freed it already),
    // registry entry removed, closed when asked to.
    void detachPcb(bool freedByLwip, bool close);
    void postReleaseSession();
    void releaseSession();
    bool checkSendingToServer(bool releaseSession);
    void closeNow();

    ConnectedCallback m_connectedCallback;
    IoContextPtr m_ioContext;
    struct tcp_pcb* m_tcpPcb = nullptr;
    std::atomic<bool> m_isConnected{false};
    EndPointAdapter m_localEndPoint;
    bool m_isSending = false;
    std::shared_ptr<AsioTimer> m_delayCloseTimer;

    // The buffer being written and how far: the caller's bytes stay as
    // they are.
    BufferPtr m_pending;
    size_t m_pendingOffset = 0;
    bool m_resumePosted = false;
    // The pcb being connected, until lwIP reports it up or failed.
    struct tcp_pcb* m_connectingPcb = nullptr;
};

}  // namespace hxproxy
