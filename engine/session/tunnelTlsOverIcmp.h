// Output of an ICMP echo flow inside a TLS connection to the relay's port
// 443: the datagram transport's reading, connection and closing, with an
// ICMP-flow session header (ending in an empty option 6), no rate limiter,
// and every message sent to the destination its sender names, else to the
// flow's own (the tun gateway 10.10.10.1 being the relay itself, 127.0.0.1).
#pragma once

#include "engine/session/tunnelTlsOverUdp.h"

namespace hxproxy {

class TunnelTLSOverICMP : public TunnelTLSOverUdp {
public:
    TunnelTLSOverICMP(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                      BufferPtr tokenBytes);
    ~TunnelTLSOverICMP() override;

    void init(boost::asio::io_context& io, const Handshake::Endpoint& relay);

    // To `remote` when given (a prober may move its flow), else to the
    // flow's destination.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    void sendConnectRequest() override;
    virtual size_t sendIcmpDatagram(const BufferPtr& buffer, const EndPointAdapter& destination);
};

}  // namespace hxproxy
