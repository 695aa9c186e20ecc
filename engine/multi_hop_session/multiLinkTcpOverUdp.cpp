/*
 * Supplies a plain TCP stream in place of TLS, so the connect, record framing and queueing of
 * MultiLinkTLSSocket run unchanged over TCP.
 */
#include "engine/multi_hop_session/multiLinkTcpOverUdp.h"

#include "engine/session/tcpHandshake.h"

namespace hxproxy {

MultiLinkTcpOverUdp::~MultiLinkTcpOverUdp() = default;

std::shared_ptr<Handshake> MultiLinkTcpOverUdp::createStream(boost::asio::io_context& io) {
    return std::make_shared<TCPHandshake>(io);
}

}  // namespace hxproxy
