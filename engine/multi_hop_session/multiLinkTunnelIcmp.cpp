/*
 * Sends an ICMP flow's datagrams like the UDP multi-link tunnel, but instead of the DNS-port
 * loopback rewrite it maps one fixed address to IPv4 loopback.
 */
#include "engine/multi_hop_session/multiLinkTunnelIcmp.h"

#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

size_t MultiLinkTunnelICMP::sendPacket(const BufferPtr& buffer,
                                       std::shared_ptr<EndPointAdapter>& destination) {
    if (!destination) destination = std::make_shared<EndPointAdapter>(m_remoteEndpoint);
    if (destination->getAddressString() == "10.10.10.1") destination->setAddress("127.0.0.1");
    return sendFramed(buffer, *destination);
}

}  // namespace hxproxy
