// Output of a datagram flow that a relay node carries over its plain UDP
// data channel: one connected UDP socket to the relay's data port. The flow
// is announced with the session header (repeated every second until the
// relay answers), every payload travels behind the data header, split at
// the flow's MTU and masked with the flow's UDP session tag when the option
// list carries one; DNS goes to the relay's resolver. With the KCP option
// the datagrams run through a KcpUdpClient on the same socket instead.
//
// Create shared, then init() on the session's loop; everything runs there.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/fragment/packet.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/tunnelDatagram.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;
class KcpUdpClient;
class OptionInfo;
class RelayDatagramSocket;
class RateLimiterHandler;

class TunnelUdp : public OutputTransportBase, public std::enable_shared_from_this<TunnelUdp> {
public:
    // Resend period of the session header, in engine timer ticks (1 s).
    static constexpr int64_t kHeaderResendTicks = 1024;

    // `token` holds the relay token's first four bytes as received, the
    // first 12 bytes of `tokenBytes` the further ones; `dnsMasqPort` is the
    // relay's DNS masquerade port, 0 for none.
    TunnelUdp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token, BufferPtr tokenBytes,
              uint16_t dnsMasqPort);
    ~TunnelUdp() override;

    // Opens the socket for the relay's family, binds it (local bind address,
    // uplink), offers it to the game's socket hook, connects, sends the
    // session header and starts reading and the header's resend timer.
    // Socket errors throw boost::system::system_error.
    void init(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);
    // (Re)creates the rate limiter of a tunnel-type flow; none otherwise.
    void enableRateLimit(boost::asio::io_context& io);

    // One payload to `remote`, or to the flow's destination when empty.
    // The payload is framed in place: its bytes are masked when the flow
    // masks, the header and any DNS tag go into its head room for the write
    // and are taken off again. Returns the bytes written, 0 while the relay
    // has not accepted the flow or when the write failed.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t recv(const BufferPtr& buffer) override;
    void asyncSend(BufferPtr buffer, IoHandler handler) override;
    void asyncRecv(BufferPtr buffer, IoHandler handler) override;
    void asyncReadMessage(BufferPtr buffer) override;
    void onInputSent(size_t, BufferPtr) override {}
    void unusedOperation() override {}
    // Moves the flow to a fresh socket towards the same relay endpoint; the
    // session header goes out once when it is connected.
    void switchBasicFlow(bool is4g) override;
    void cancel() override;
    // Sends the close signal once when the relay accepted the flow.
    void close() override;
    int getNativeHandle() override;
    std::string toString() override;
    EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    bool isAccepted() const { return m_accepted.load(); }
    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }

private:
    void openSocket(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);
    void sendSessionHeader();
    size_t syncSend(const BufferPtr& datagram);
    size_t framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);
    void startResendTimer();
    void stopResendTimer();
    void onResendTimer(const boost::system::error_code& error);

    void startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer);
    void onReadable(const std::shared_ptr<RelayDatagramSocket>& socket,
                    const boost::system::error_code& error, BufferPtr buffer);
    // Prepares `buffer` for the next datagram: frame geometry, room for the
    // largest datagram the relay sends at this flow's MTU.
    void prepareReadBuffer(BufferPtr& buffer) const;
    void onDatagram(BufferPtr& buffer);
    void onSessionReply(const TunnelDatagram::SessionReply& reply);
    // Parses, reassembles, unmasks and delivers one data datagram (or KCP
    // message) held in `buffer`.
    void deliverData(BufferPtr& buffer);
    void startKcp();
    void sessionLost(bool notAccepted);

    std::optional<TunnelDatagram::SessionId> m_sessionId;
    std::atomic<bool> m_accepted{false};
    std::atomic<bool> m_closedList{false};
    std::atomic<bool> m_kcpFlag{false};
    packetManager m_reassembly;
    std::atomic<uint8_t> m_packetCounter{0};
    std::mutex m_fragmentMutex;
    TunnelDatagram::Mask m_mask{};
    std::shared_ptr<RelayDatagramSocket> m_socket;
    std::shared_ptr<KcpUdpClient> m_kcp;
    uint16_t m_dnsMasqPort = 0;
    std::shared_ptr<AsioTimer> m_resendTimer;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;

    TunnelDatagram::RelayToken m_relayToken;
    boost::asio::io_context* m_io = nullptr;
    // Fragments of outgoing payloads are built here, one at a time.
    BufferPtr m_fragmentScratch;
    // The source handed with each delivery, reused while nobody keeps it.
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
