// The ICMP-flow tunnel transport's receive path: arbitrary datagrams from the
// relay (session replies, data, fragments, KCP segments). Input: one
// settings byte, then datagrams as [u16 length][bytes].
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/flow/optionInfo.h"
#include "engine/session/tunnelIcmpV2.h"
#include "tests/fuzz/relayDatagramFuzz.h"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hxfuzz::RelayWorld world;
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    hxproxy::OptionInfo options;
    options.addMtu(uint16_t(settings & 1 ? 1200 : 64));
    if (settings & 2) options.addIcmpKcpFlag(1);
    const bool ipv6Flow = settings & 4;
    const bool relaySelf = settings & 8;
    const auto remote =
        ipv6Flow
            ? hxproxy::EndPointAdapter(asio::ip::make_address_v6("2001:db8::1"), 0, 1, "tunnel", false, false)
            : hxproxy::EndPointAdapter(asio::ip::make_address_v4(relaySelf ? "10.10.10.1" : "192.0.2.1"), 0,
                                       1, "tunnel", false, false);
    // One transport per kind of flow the settings make, restarted per input.
    static std::shared_ptr<hxproxy::TunnelICMPV2> outputs[16];
    hxfuzz::feedRelayDatagrams(
        world, outputs[settings & 15],
        [&] {
            return std::make_shared<hxproxy::TunnelICMPV2>(options, remote, 0x01020304u,
                                                           hxfuzz::relayTokenRest());
        },
        data, size);
    return 0;
}
