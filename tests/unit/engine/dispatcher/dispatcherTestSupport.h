// Endpoints, buffers and contexts for the dispatcher suites.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"

namespace hxtest {

// Copies the text into a growable buffer whose capacity exceeds the text by 64 bytes, and reserves
// 32 of those bytes as headroom in front of the copied bytes.
inline hxproxy::BufferPtr bufferOf(const std::string& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 64, hxproxy::BUF_GROW);
    buffer->init_headroom(32);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

// Chooses the IPv4 or IPv6 constructor from the parsed text; boost's make_address throws on text
// that is no address, so callers pass literal addresses.
inline std::shared_ptr<hxproxy::EndPointAdapter> endpoint(const std::string& address, uint16_t port,
                                                          uint8_t protocol) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v4())
        return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v4(), port, protocol, "tunnel", false, false);
    return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v6(), port, protocol, "tunnel", false, false);
}

// A flow context with only what a condition test sets.
inline dispatcher::RoutingContext flowTo(const std::string& dstAddr, uint16_t dstPort,
                                         uint32_t protocol = 6) {
    dispatcher::RoutingContext context;
    context.dstAddr = dstAddr;
    context.dstPort = dstPort;
    // The default of 6 is TCP in IP protocol numbers; every field not set here keeps the context's
    // default value.
    context.protocol = protocol;
    return context;
}

}  // namespace hxtest
