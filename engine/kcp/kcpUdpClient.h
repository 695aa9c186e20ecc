// One KCP conversation over one connected UDP socket: the plain engine, or in
// proxy mode a stream container of the extended engine with sends per stream
// id. The client clocks its engine with a timer on the socket's event loop,
// writes the engine's datagrams to the socket and hands each complete
// received message to its owner as a buffer. All calls on that event loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/buffer.h"

namespace hxproxy {

class AsioTimer;
class KcpVO;

namespace kcpplain {
struct IKCPCB;
}
namespace kcpext {
struct ikcp_proxy;
}

using KcpUdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

class KcpClientBase {
public:
    using ReceiveCallback = std::function<void(BufferPtr)>;

    // True when the engine state exists.
    virtual bool create(uint32_t conv, uint32_t gameId, KcpUdpSocketPtr socket, uint32_t mtu,
                        ReceiveCallback callback) = 0;
    // Stops the timer, releases the engine and drops the socket; for good.
    virtual void close() = 0;
    // Stops the update timer only; a cancellation error reaches the caller.
    virtual void stop() = 0;
    // The buffer's size when the message was handed to the engine, else 0
    // (closed, no engine, a dead stream in proxy mode, a plain refusal). A
    // message the proxy engine refuses is lost and logged, and still counts
    // its size: it says nothing of the conversation.
    virtual size_t send(const BufferPtr& buffer, uint32_t streamId) = 0;
    // One received datagram; complete messages reach the callback before it returns.
    virtual void input(const BufferPtr& buffer) = 0;
    virtual void setDup(uint32_t /*level*/) {}
    virtual uint32_t getDup() { return 1; }

protected:
    // Held through pointers to the derived class only.
    ~KcpClientBase() = default;

    std::shared_ptr<AsioTimer> m_timer;
    KcpUdpSocketPtr m_socket;
    ReceiveCallback m_receiveCallback;
};

class KcpUdpClient final : public KcpClientBase, public std::enable_shared_from_this<KcpUdpClient> {
public:
    // Create shared; set the mode, then create.
    KcpUdpClient();
    ~KcpUdpClient();
    KcpUdpClient(const KcpUdpClient&) = delete;
    KcpUdpClient& operator=(const KcpUdpClient&) = delete;

    void setProxyMode(bool proxy) { m_proxyMode = proxy; }
    bool isProxyMode() const { return m_proxyMode; }
    bool isClosed() const { return m_closed.load(); }

    bool create(uint32_t conv, uint32_t gameId, KcpUdpSocketPtr socket, uint32_t mtu,
                ReceiveCallback callback) override;
    void close() override;
    void stop() override;
    size_t send(const BufferPtr& buffer, uint32_t streamId) override;
    void input(const BufferPtr& buffer) override;
    // Plain mode: copies of every datagram, 1 to 5.
    void setDup(uint32_t level) override;
    uint32_t getDup() override;

    void resetMtu(uint32_t mtu);
    // Proxy mode: forgets a stream (0: every stream).
    void releaseStream(uint32_t streamId);
    // Proxy mode: the container holds a stream of that id.
    bool hasStream(uint32_t streamId) const;

    // A stream nobody sends on (its link released it, or the peer alone made
    // it, say by a late segment) is forgotten after this long without traffic.
    static constexpr uint32_t kUnboundStreamTimeoutMs = 30000;
    // Writes an engine log line; no engine is given it as its log callback.
    void logInfo(const char* line);

    // Datagrams the socket could not take at once and that were dropped for
    // the engine to retransmit.
    uint64_t droppedDatagrams() const { return m_droppedDatagrams; }

private:
    static int plainOutput(const char* data, int len, kcpplain::IKCPCB* kcp, void* user);
    static int proxyOutput(const char* data, int len, uint32_t conv, void* user);
    // The proxy container's log lines, as warnings.
    static void proxyLog(const char* line, uint16_t streamId, void* user);

    bool createPlain(uint32_t conv, uint32_t mtu);
    bool createProxy(uint32_t conv, uint32_t mtu);
    size_t sendPlain(const BufferPtr& buffer);
    size_t sendProxy(const BufferPtr& buffer, uint32_t streamId);
    void inputPlain(const BufferPtr& buffer);
    void inputProxy(const BufferPtr& buffer);
    void switchStreamDupOn(uint32_t streamId);
    uint32_t dupFactor() const;
    bool hasEngine() const { return m_plain != nullptr || m_proxy != nullptr; }
    void setReceiveRoom(uint32_t mtu);

    // Once a second: streams without a bound link that timed out go.
    void expireUnboundStreams(uint32_t now);
    static bool isBound(uint32_t streamId, void* user);

    void startTimer();
    void armTimer(uint32_t delayMs);
    void onTimer();
    int sendUdp(const char* data, int len);
    static uint32_t kcpNow();

    kcpplain::IKCPCB* m_plain = nullptr;
    kcpext::ikcp_proxy* m_proxy = nullptr;
    uint32_t m_conv = 0;
    std::atomic<bool> m_closed{true};
    bool m_released = false;  // closed for good
    std::shared_ptr<KcpVO> m_kcpVO;
    bool m_proxyMode = false;
    uint32_t m_sendFailures = 0;
    std::unordered_map<uint32_t, bool> m_dupMarks;
    // Streams sent on and not released since: their links are bound.
    std::unordered_set<uint32_t> m_boundStreams;
    uint32_t m_lastStreamSweep = 0;
    // Largest message a proxy-mode receive takes without a second try.
    uint32_t m_receiveRoom = 0;
    uint64_t m_droppedDatagrams = 0;
};

}  // namespace hxproxy
