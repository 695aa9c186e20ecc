// Arbitrary bytes as a received tunnel datagram and as an option list.
#include <cstddef>
#include <cstdint>

#include "engine/session/tunnelDatagram.h"

using namespace hxproxy;

// Each input is read both as an IPv4 and as an IPv6 datagram. A data result must account for every
// byte, with header size plus payload equal to the input size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    for (bool ipv6 : {false, true}) {
        TunnelDatagram::DataDatagram d;
        if (TunnelDatagram::parseDatagram(in, ipv6, d) == TunnelDatagram::Kind::data) {
            if (d.headerSize + d.payload.size() != size) __builtin_trap();
        }
    }
    (void)TunnelDatagram::parseSessionReply(in);
    (void)TunnelDatagram::isCloseSignal(in);
    const auto flow = TunnelDatagram::readFlowOptions(in);
    (void)flow;
    // Inputs under 4096 bytes also go as the third argument of buildSessionHeader, which must
    // return a header exactly 26 bytes longer than the input.
    if (size < 4096) {
        const auto header =
            TunnelDatagram::buildSessionHeader({}, std::nullopt, in, TunnelDatagram::Variant::icmp);
        if (!header || header->size() != size + 26) __builtin_trap();
    }
    return 0;
}
