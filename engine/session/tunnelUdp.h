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

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/session/relayDatagramTunnel.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class OptionInfo;
class RateLimiterHandler;

class TunnelUdp : public RelayDatagramTunnel {
public:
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
    void switchBasicFlow(bool is4g) override;
    void close() override;

    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }

private:
    static const Wording kWording;

    void sendSessionHeader() override;
    size_t syncSend(const BufferPtr& datagram) override;
    size_t framedSend(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void onSessionReply(const TunnelDatagram::SessionReply& reply) override;
    // Parses, reassembles, unmasks and delivers one data datagram (or KCP
    // message) held in `buffer`.
    void deliverData(BufferPtr& buffer) override;
    void endSession(Session& session) override;
    ReadError classifyReadError(const boost::system::error_code& error) const override;
    bool takesDatagrams() const override;
    bool admitDownload(const BufferPtr& buffer) override;
    void writeCloseSignal(const BufferPtr& signal) override;
    void closeSignalFailed(const char* message) override;

    TunnelDatagram::Mask m_mask{};
    uint16_t m_dnsMasqPort = 0;
    std::shared_ptr<RateLimiterHandler> m_rateLimiter;
    // The source handed with each delivery, reused while nobody keeps it.
    std::shared_ptr<sockaddr_union> m_peer;
};

}  // namespace hxproxy
