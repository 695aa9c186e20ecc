// The input side of a TCP connection that the engine accepted on a listener
// of the system's own stack: it may first read the opening bytes to learn the
// host and the kind of traffic, asks its creator once for a session, then
// moves data between the socket and the session with flow control.
//
// Upstream, a read is outstanding only once the previous data was handed on;
// what the session does not take waits in a queue, in order, and is offered
// again when the output connects or finishes a write, when more data arrives,
// and every 10 timer ticks (the timer is made on first need). Between the
// session request and the session (the creator resolving the host) the
// connection reads on into the queue, so that a peer that resets or finishes
// meanwhile closes it and nothing is opened for it. Downstream,
// buffers from the output are written whole and in order (one write chain)
// and handed back with Session::notifyInputSent.
//
// Everything runs on the event loop of the accepted socket. Create it shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/session/tcpInputBase.h"

namespace hxproxy {

class AsioTimer;
class DnsChecker;

class AcceptedTcpInput : public TcpInputBase, public std::enable_shared_from_this<AcceptedTcpInput> {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using TcpEndpoint = boost::asio::ip::tcp::endpoint;
    // (host or target, kind or protocol-rule name, this connection).
    using CreateTcpSessionCallback = std::function<void(const std::string&, const std::string&,
                                                        const std::shared_ptr<InputTransportBase>&)>;

    // Deadline of the sniff phase: just under a second of engine ticks.
    static constexpr int64_t kHostTimeoutTicks = 1023;
    static constexpr int64_t kRetryTicks = 10;
    // No more than this is read before the session exists.
    static constexpr size_t kSniffLimit = 64 * 1024;

    ~AcceptedTcpInput() override;

    // Takes the accepted socket: non-blocking, no delay, its peer recorded.
    // Throws boost::system::system_error when an option or the peer cannot
    // be read.
    void initial(std::shared_ptr<Socket> socket);

    // Sniffing creators: the callback asks for a session once; then
    // asioReadResolve starts reading the first bytes.
    void setCreateTcpSessionCallback(CreateTcpSessionCallback callback);
    void asioReadResolve();

    // Creators that made the session themselves (or that were told to start
    // the transfer): flushes what was read so far, then reads when the queue
    // is empty.
    void startTransfer();

    // Offers the queue to the session, oldest first, until it stops taking.
    void flushRecvDataCache();

    // The peer as accepted (for a tun redirect, the gateway and the
    // application's source port); empty before initial.
    const std::shared_ptr<TcpEndpoint>& getPeerEndpoint() const { return m_peerEndpoint; }
    size_t pendingBytes() const;
    bool isRetryArmed() const { return m_retryArmed; }
    bool isReading() const { return m_reading.load(); }

    // InputTransportBase.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    void shutdown() override;
    int getNativeHandle() override;
    void close() override;
    void cancel() override;
    std::string getName() override;
    void onOutputConnected() override { flushRecvDataCache(); }
    void onOutputSent(size_t bytes, const BufferPtr& buffer) override;

protected:
    explicit AcceptedTcpInput(std::string outTag);

    // What a subclass changes of the sniff phase and the upload slot.
    // The name a protocol rule gives the first bytes; empty when none does.
    virtual std::string protocolRuleName(const BufferPtr& buffer);
    // The sniffer finished: true when the subclass took the connection over
    // (it then requests the session itself).
    virtual bool onSniffComplete() { return false; }
    // After the session request: false when the creator starts the transfer.
    virtual bool startsTransferAfterRequest() const { return true; }
    // Where an upload enters the session.
    virtual size_t uploadToSession(const std::shared_ptr<Session>& session, const BufferPtr& buffer);
    // Prefix of this kind's log lines.
    virtual const char* logName() const { return "redirect tcp"; }

    void createTcpSession(const std::string& first, const std::string& second);
    // Drops `bytes` from the front of the queue (bounded by what it holds).
    void dropPending(size_t bytes);
    // Stops the session after a failure of the connection.
    void releaseSession();
    boost::asio::io_context& ioContext();

    const std::shared_ptr<DnsChecker>& dnsChecker() const { return m_dnsChecker; }
    const std::deque<BufferPtr>& pendingData() const { return m_pendingData; }
    const std::shared_ptr<Socket>& socket() const { return m_socket; }
    bool sessionRequested() const { return !m_createTcpSessionCallback; }

    // TcpInputBase.
    Socket* clientSocket() override { return m_socket.get(); }
    std::shared_ptr<TcpInputBase> selfWhileWriting() override { return shared_from_this(); }
    void logSendWithoutSocket() override;
    const char* sendLogName() const override { return "redirect"; }
    void onSendFailed() override { releaseSession(); }
    void onSendChainEnded() override;

private:
    void firstProcessingCallback(const BufferPtr& buffer, const boost::system::error_code& error,
                                 size_t bytes);
    void onHostTimeout(const boost::system::error_code& error);
    void requestSessionWithSniffed();
    // Asked for its session, which its creator has not made yet.
    bool awaitingSession() const;
    void readWhileAwaitingSession();
    void onReadWhileAwaitingSession(const BufferPtr& buffer, const boost::system::error_code& error,
                                    size_t bytes);
    void postAsioReadFromClient();
    void asioReadMessageCallBack(const BufferPtr& buffer, const boost::system::error_code& error,
                                 size_t bytes);
    // uploadToSession, noting that a write was taken.
    size_t offer(const std::shared_ptr<Session>& session, const BufferPtr& buffer);
    void finishIfDone();
    void startTimer();
    void onRetry(const boost::system::error_code& error);
    void stopTimer();
    BufferPtr takeReadBuffer();

    std::atomic<bool> m_reading{false};
    std::deque<BufferPtr> m_pendingData;
    std::shared_ptr<Socket> m_socket;
    std::shared_ptr<TcpEndpoint> m_peerEndpoint;
    std::shared_ptr<AsioTimer> m_timer;
    bool m_retryArmed = false;
    bool m_hostTimeoutArmed = false;
    std::shared_ptr<DnsChecker> m_dnsChecker;
    CreateTcpSessionCallback m_createTcpSessionCallback;
    size_t m_sniffedBytes = 0;
    bool m_endOfStream = false;
    // Stopped while writing: the socket ends once the queue went out.
    bool m_shutdownAfterSend = false;
    // An upload was taken and its write has not been reported yet.
    bool m_awaitingSent = false;
    // Inside uploadToSession.
    bool m_offering = false;
    // Reused for the next read while nobody else holds it.
    BufferPtr m_readBuffer;
};

}  // namespace hxproxy
