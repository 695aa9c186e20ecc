// The stream link of a multi-link flow over plain TCP: the TLS link's
// records and behaviour on a TCP stream.
#pragma once

#include "engine/multi_hop_session/multiLinkTlsSocket.h"

namespace hxproxy {

class MultiLinkTcpOverUdp : public MultiLinkTLSSocket {
public:
    MultiLinkTcpOverUdp() = default;
    ~MultiLinkTcpOverUdp() override;

protected:
    std::shared_ptr<Handshake> createStream(boost::asio::io_context& io) override;
};

}  // namespace hxproxy
