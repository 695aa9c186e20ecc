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

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/session/relayDatagramTunnel.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class OptionInfo;

class TunnelICMPV2 : public RelayDatagramTunnel {
public:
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

    bool isKcpFlow() const { return m_kcpFlag.load(); }

private:
    static const Wording kWording;

    void sendSessionHeader() override;
    // Throws the socket's error.
    size_t syncSend(const BufferPtr& datagram) override;
    size_t framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void onSessionReply(const TunnelDatagram::SessionReply& reply) override;
    void deliverData(BufferPtr& buffer) override;
    void endSession(Session& session) override;
    ReadError classifyReadError(const boost::system::error_code& error) const override;
    // False when the read loop must end: the session is gone or stopped.
    bool takesDatagrams() const override;
    bool keepsReading() const override { return takesDatagrams(); }
    void writeCloseSignal(const BufferPtr& signal) override;
    void closeSignalFailed(const char* message) override;
    void beforeSwitch(const EndPointAdapter::UdpEndpoint& relay) override;
};

}  // namespace hxproxy
