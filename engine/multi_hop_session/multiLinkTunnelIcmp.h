// Output of one ICMP flow over a multi-link path set: the UDP flow's tunnel
// with the relay's virtual ICMP address taken to its loopback instead of
// the DNS rewrite.
#pragma once

#include "engine/multi_hop_session/multiLinkTunnelUdp.h"

namespace hxproxy {

class MultiLinkTunnelICMP : public MultiLinkTunnelUdp {
public:
    MultiLinkTunnelICMP(const EndPointAdapter& remote, uint16_t mtu) : MultiLinkTunnelUdp(remote, mtu) {}

    size_t sendPacket(const BufferPtr& buffer, std::shared_ptr<EndPointAdapter>& destination) override;
};

}  // namespace hxproxy
