// What a diverter keeps of a flow's destination before it rewrites it.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <memory>

#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

// The destination's address, port and tag as a new TCP endpoint.
inline std::shared_ptr<EndPointAdapter> diverterOrigin(const EndPointAdapter& destination) {
    constexpr uint8_t kTcp = EndPointAdapter::kProtocolTcp;
    if (destination.isIpv6() && destination.addressV6()) {
        return std::make_shared<EndPointAdapter>(*destination.addressV6(), destination.getPort(), kTcp,
                                                 destination.getEndPointType(), destination.getIs4g(), false);
    }
    const boost::asio::ip::address_v4 address(destination.getIpv4());
    return std::make_shared<EndPointAdapter>(address, destination.getPort(), kTcp,
                                             destination.getEndPointType(), destination.getIs4g(), false);
}

}  // namespace hxproxy
