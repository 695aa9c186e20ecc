// Output of an ICMP echo flow that a relay node carries: the relay, not this
// side, sends the echo requests to the destination. The flow's ICMP payloads
// travel in the plain UDP data channel as UDP flows do (one connected socket
// to the relay's data port, the session header ending in option 6, the data
// header and fragments at the flow's MTU, the 14-byte reply and close
// signal), without mask, DNS rewriting or rate limiter; a status-3 reply
// stops the whole session. With option 14 the datagrams run through a
// KcpUdpClient on the same socket.
//
// Create shared, then init() on the session's loop; everything runs there.
#pragma once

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

class TunnelICMPV2 : public OutputTransportBase, public std::enable_shared_from_this<TunnelICMPV2> {
public:
    // Resend period of the session header, in engine timer ticks (1 s).
    static constexpr int64_t kHeaderResendTicks = 1024;

    // `token` holds the relay token's first four bytes as received, the
    // first 12 bytes of `tokenBytes` the further ones. A flow to 10.10.10.1
    // is the relay itself: its copy of the destination names 127.0.0.1.
    TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                 BufferPtr tokenBytes);
    ~TunnelICMPV2() override;

    // Opens the socket for the relay's family, binds it (local bind address,
    // uplink), offers it to the game's socket hook, connects, sends the
    // session header and starts reading and the header's resend timer.
    // Socket errors throw boost::system::system_error.
    void init(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);

    // One ICMP payload to `remote`, or to the flow's destination when empty,
    // framed in place. Returns the bytes written, 0 while the relay has not
    // accepted the flow or when the write failed (which stops the session).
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
    bool isKcpFlow() const { return m_kcpFlag.load(); }

private:
    void openSocket(boost::asio::io_context& io, const EndPointAdapter::UdpEndpoint& relay);
    // Throws the socket's error.
    size_t syncSend(const BufferPtr& datagram);
    void fillSessionData();
    size_t framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote);
    void startResendTimer();
    void stopResendTimer();
    void onResendTimer(const boost::system::error_code& error);

    void startRead(const std::shared_ptr<RelayDatagramSocket>& socket, BufferPtr buffer);
    void onReadable(const std::shared_ptr<RelayDatagramSocket>& socket,
                    const boost::system::error_code& error, BufferPtr buffer);
    // False when the read loop must end: the session is gone or stopped.
    bool sessionReading() const;
    bool onDatagram(BufferPtr& buffer);
    void onSessionReply(const TunnelDatagram::SessionReply& reply);
    void deliverData(BufferPtr& buffer);
    void startKcp();
    void sessionLost(bool notAccepted);

    std::optional<TunnelDatagram::SessionId> m_sessionId;
    std::atomic<bool> m_accepted{false};
    packetManager m_reassembly;
    std::atomic<uint8_t> m_packetCounter{0};
    std::mutex m_fragmentMutex;
    std::shared_ptr<RelayDatagramSocket> m_socket;
    std::shared_ptr<KcpUdpClient> m_kcp;
    std::atomic<bool> m_kcpFlag{false};
    std::shared_ptr<AsioTimer> m_resendTimer;

    TunnelDatagram::RelayToken m_relayToken;
    boost::asio::io_context* m_io = nullptr;
    // Fragments of outgoing payloads are built here, one at a time.
    BufferPtr m_fragmentScratch;
};

}  // namespace hxproxy
