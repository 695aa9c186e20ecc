// The TCP tunnel over a verified TLS 1.2 stream to the relay's port 443: the
// same request, reply and data phase as TunnelTcp, carried as TLS
// application data and never XOR-scrambled (the session tag still travels
// in the request's options). No-delay is always on; the socket hook is the
// default client record's.
#pragma once

#include "engine/session/tunnelTcp.h"

namespace hxproxy {

class TunnelTLSOverTcp : public TunnelTcp {
public:
    TunnelTLSOverTcp(const OptionInfo& options, const EndPointAdapter& remote, uint32_t token,
                     BufferPtr tokenBytes);
    // The TLS socket goes before the rest of the transport.
    ~TunnelTLSOverTcp() override;

    // The connect handler runs once TCP and the TLS handshake (with the
    // certificate checked against the trust anchor and the server name) are
    // through; a failure of either is close reason 1.
    void init(boost::asio::io_context& io, const Handshake::Endpoint& relay) override;
    // Shuts the stream down (close-notify) and lets go of it.
    void cancel() override;
    // Closes the stream but keeps the object until destruction.
    void close() override;
};

}  // namespace hxproxy
