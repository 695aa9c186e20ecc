#include "engine/multi_hop_session/multiLinkTunnelIcmp.h"

#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

size_t MultiLinkTunnelICMP::sendPacket(const BufferPtr& buffer,
                                       std::shared_ptr<EndPointAdapter>& destination) {
    const size_t size = buffer->size();
    if (!destination) destination = std::make_shared<EndPointAdapter>(m_remoteEndpoint);
    if (destination->getAddressString() == "10.10.10.1") destination->setAddress("127.0.0.1");
    sendFramed(buffer, *destination);
    return size;
}

}  // namespace hxproxy
