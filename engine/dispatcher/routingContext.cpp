#include "engine/dispatcher/routingContext.h"

#include "engine/flow/endPointAdapter.h"

namespace dispatcher {

std::shared_ptr<RoutingContext> CreateRoutingContext(const std::shared_ptr<hxproxy::EndPointAdapter>& remote,
                                                     const std::string& domain,
                                                     const hxproxy::BufferPtr& datagram,
                                                     uint32_t packetCount) {
    if (!remote) return nullptr;
    auto context = std::make_shared<RoutingContext>();
    context->isDatagram = 1;
    context->dstAddr = remote->getAddressString();
    context->dstPort = remote->getPort();
    context->domain = domain;
    context->packet = datagram;
    if (datagram)
        context->payload.assign(reinterpret_cast<const char*>(datagram->c_data()), datagram->size());
    context->packetCount = static_cast<int32_t>(packetCount);
    return context;
}

}  // namespace dispatcher
