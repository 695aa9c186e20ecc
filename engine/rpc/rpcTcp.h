// One TCP connection a local peer opened to the RPC listener, as the input
// of its flow. The flow's destination comes either from the 16-byte RPC
// header that starts the stream (accumulated across reads) or from a bind
// request the peer sent before over the UDP socket; the connection then
// asks its creator once whether to accept the flow (the connect callback),
// and from then on moves bytes between the socket and the session.
//
// Upstream, one read is outstanding at a time. The next one starts while
// fewer than kMaxUploadsInFlight buffers the session took wait for their
// write to be reported and nothing waits untaken, so reading overlaps the
// output's writes while a slow output (or its rate limiter) still pushes
// back on the peer through TCP; what the session did not take waits in
// order and is offered again when the output connects or finishes a write,
// and every 10 timer ticks. Downstream, buffers from the output are written whole and in
// order, one write in flight, and handed back with Session::notifyInputSent.
//
// When its creator installs the session-request callback, the first payload
// is sniffed before the session exists: an HTTP request head (its Host), a
// TLS ClientHello (its server name) or a protocol ruler's match. The session
// is requested once one is known, after 64 KiB, or just under a second after
// the last read. Until the session exists the bytes wait in order; the
// connection reads on (up to 64 KiB waiting), so that a peer that resets or
// finishes meanwhile closes it and nothing is opened for it.
//
// Seams for derived connections: the header phase (headerSize and
// rpcBindRequestProcess) and the first payload before the session is
// requested (firstProcessingCallback, with the session-request callback).
//
// Everything runs on the event loop of the socket. Create it shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/session/tcpInputBase.h"

namespace hxproxy {

class AsioTimer;
class DnsChecker;

class RpcTcp : public TcpInputBase, public std::enable_shared_from_this<RpcTcp> {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using TcpEndpoint = boost::asio::ip::tcp::endpoint;
    // The creator's accept decision: (destination, the peer's own port, game
    // id, isGame byte, this connection); true accepts the flow.
    using ConnectCallback =
        std::function<bool(const std::shared_ptr<TcpEndpoint>& destination, uint16_t peerPort,
                           uint32_t gameId, uint8_t isGame, const std::shared_ptr<RpcTcp>& connection)>;
    // Asks the creator for the session once the first payload is known:
    // (host, application protocol, this connection).
    using CreateTcpSessionCallback = std::function<void(const std::string& host, const std::string& protocol,
                                                        const std::shared_ptr<RpcTcp>&)>;
    // Ends a read: its error and the bytes put in the buffer.
    using ReadHandler = std::function<void(const boost::system::error_code&, size_t)>;
    // Fills a read's buffer in place of the socket and calls the handler
    // later, from the loop, as the socket's read would (tests feed a
    // connection from memory). Unset, the socket is read.
    using ReadSource = std::function<void(const BufferPtr& buffer, ReadHandler done)>;

    enum State : uint32_t {
        kHeaderAwaited = 0,
        kConnectedByHeader = 4,
        kConnectedByBind = 12,
        kRefused = 13,
    };

    // Just under a second of engine ticks after the last read.
    static constexpr int64_t kDetectionTicks = 1023;
    static constexpr int64_t kFlushTicks = 10;
    // Sniffing stops here and the session is requested with what was learnt;
    // no more than this waits while the session is being made.
    static constexpr size_t kMaxFirstPayload = 64 * 1024;
    // Uploads taken by the session and not yet reported written; reading
    // stops at this many.
    static constexpr size_t kMaxUploadsInFlight = 2;

    // A connection that starts with a header; initial follows.
    RpcTcp();
    // A flow announced by a bind request; setSocket follows when the peer's
    // connection arrives.
    RpcTcp(const TcpEndpoint& destination, ConnectCallback callback, uint32_t gameId, uint8_t isGame);
    ~RpcTcp() override;

    // Takes the accepted socket of a header connection and starts reading.
    // Throws boost::system::system_error when the peer cannot be read.
    virtual void initial(std::shared_ptr<Socket> socket, ConnectCallback callback);
    // Takes the peer's connection for a bind request and asks for the flow.
    // Throws boost::system::system_error when the peer cannot be read.
    void setSocket(std::shared_ptr<Socket> socket);
    void setcreateTcpSessionCallback(CreateTcpSessionCallback callback);
    // Before initial or setSocket.
    void setReadSource(ReadSource source) { m_readSource = std::move(source); }

    State getState() const { return m_state; }
    // The flow's destination; empty until the header was read.
    const std::shared_ptr<TcpEndpoint>& getDestination() const { return m_destination; }
    // The peer's address and port on the accepted connection.
    const std::shared_ptr<TcpEndpoint>& getPeerEndpoint() const { return m_peerEndpoint; }
    uint32_t getGameId() const { return m_gameId; }
    uint8_t getIsGame() const { return m_isGame; }
    bool hasSocket() const { return m_socket != nullptr; }
    bool isFirstPayloadDone() const { return m_firstPayloadDone.load(); }
    bool isSessionRequested() const { return m_sessionRequested.load(); }
    // The host the first payload named (HTTP Host or TLS server name, no
    // port); empty when none.
    const std::string& getHost() const { return m_host; }
    size_t pendingBytes() const;

    // InputTransportBase.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    void shutdown() override;
    void close() override;
    int getNativeHandle() override { return -1; }
    void cancel() override;
    std::string getName() override { return {}; }
    void onOutputConnected() override { flushRecvDataCache(); }
    void onOutputSent(size_t bytes, const BufferPtr& buffer) override;

    // Offers the waiting uploads to the session, oldest first, until it
    // stops taking; reads again once all went.
    void flushRecvDataCache();

protected:
    // Bytes of the header that starts a header connection.
    virtual size_t headerSize() const;
    // The complete header (headerSize bytes) and what followed it in the
    // same read (may be empty). State 0 only.
    virtual void rpcBindRequestProcess(const uint8_t* header, const BufferPtr& rest);
    // Payload that arrives before the first payload is done (classification
    // on): queued; the session is requested with what is known.
    virtual void firstProcessingCallback(const BufferPtr& buffer);

    // The accept decision of the creator; false when refused or unset.
    bool callConnect(const std::shared_ptr<TcpEndpoint>& destination);
    // The accepted flow: its first bytes go to the session or the first
    // payload path.
    void acceptedWith(const BufferPtr& rest);
    // Calls the session-request callback once, with this connection.
    void requestSession(const std::string& host, const std::string& protocol);
    // A flow accepted but left without a session, and nothing will make
    // one: the connection ends.
    void closeIfOrphaned();
    void postAsioReadMessageFromRpc();
    // Hands the session an upload, counting it in flight when taken.
    size_t offerUpload(Session& session, const BufferPtr& buffer);
    // Reads on while the output keeps up: nothing waits untaken and fewer
    // than kMaxUploadsInFlight writes are outstanding.
    void readAheadIfRoom();
    void releaseSession();
    void appendPending(const BufferPtr& buffer) { m_pendingData.push_back(buffer); }

    void setDestination(std::shared_ptr<TcpEndpoint> destination) { m_destination = std::move(destination); }
    void setGameId(uint32_t gameId) { m_gameId = gameId; }
    void setIsGame(uint8_t isGame) { m_isGame = isGame; }
    void setState(State state) { m_state = state; }
    void setFirstPayloadDone(bool done) { m_firstPayloadDone = done; }
    bool sessionRequested() const { return m_sessionRequested.load(); }
    bool hasCreateTcpSessionCallback() const { return static_cast<bool>(m_createTcpSessionCallback); }

    // TcpInputBase.
    Socket* clientSocket() override { return m_socket.get(); }
    std::shared_ptr<TcpInputBase> selfWhileWriting() override { return shared_from_this(); }
    void logSendWithoutSocket() override;
    const char* sendLogName() const override { return "rpc"; }
    void onSendFailed() override;
    void onSendChainEnded() override;

private:
    void takeSocket(std::shared_ptr<Socket> socket);
    void asioReadMessageFromRpcCallBack(const BufferPtr& buffer, const boost::system::error_code& error,
                                        size_t bytes);
    // Header bytes from the front of `buffer`; true once the header is whole.
    bool accumulateHeader(const BufferPtr& buffer);
    void armDetectionTimer();
    // Asked for its session, which the creator has not made yet.
    bool awaitingSession() const;
    void readWhileAwaitingSession();
    // After the accept decision: sniff the first payload when the creator
    // installed the session callback, else pass it straight on.
    void startSniffingIfAsked();
    // Classifies the bytes of the first payload seen so far; true once the
    // classification is over.
    bool classify(const BufferPtr& buffer, std::string& protocol);
    void onDetectionTimer(const boost::system::error_code& error);
    void startFlushTimer();
    void finishIfDone();
    void stopTimers();
    void closeSocket();
    BufferPtr takeReadBuffer();
    boost::asio::io_context* ioContext();

    State m_state = kHeaderAwaited;
    std::atomic<bool> m_reading{false};
    std::deque<BufferPtr> m_pendingData;
    std::shared_ptr<Socket> m_socket;
    std::shared_ptr<TcpEndpoint> m_peerEndpoint;
    std::shared_ptr<TcpEndpoint> m_destination;
    ConnectCallback m_connectCallback;
    ReadSource m_readSource;
    uint32_t m_gameId = 0;
    uint8_t m_isGame = 0;
    std::shared_ptr<AsioTimer> m_detectionTimer;
    std::shared_ptr<AsioTimer> m_flushTimer;
    bool m_flushScheduled = false;
    std::atomic<bool> m_firstPayloadDone{false};
    std::atomic<bool> m_sessionRequested{false};
    CreateTcpSessionCallback m_createTcpSessionCallback;
    // The HTTP head or ClientHello parse, kept between reads until done.
    std::unique_ptr<DnsChecker> m_sniffer;
    std::string m_host;
    size_t m_sniffedBytes = 0;
    std::vector<uint8_t> m_header;
    bool m_endOfStream = false;
    // Uploads taken whose write has not been reported yet.
    size_t m_uploadsInFlight = 0;
    // Reused for reads once the output lets go of them: one per upload in
    // flight and the one being read.
    std::array<BufferPtr, kMaxUploadsInFlight + 1> m_readBuffers;
    size_t m_nextReadBuffer = 0;
    // Shut down while a write was in flight: the socket closes once the
    // queue is written.
    bool m_closeAfterSend = false;
};

}  // namespace hxproxy
