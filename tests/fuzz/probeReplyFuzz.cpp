// The probes' reply paths: ICMP echo replies as the one-shot ping and the
// pinger read them, and a connectivity echo reply checked against a request.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/ping/connectivityEcho.h"
#include "engine/ping/icmpPing.h"
#include "engine/ping/icmpPinger.h"
#include "platform/icmp/icmpSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        proxyPing::IcmpPing::ReplyHeader header;
        proxyPing::IcmpPing::readHeader(rest, header);
        proxyPing::IcmpPing::accepts(rest, header.sequence);
        hxproxy::IcmpPinger::accepts(rest, header.identifier, header.sequence);
        const auto inner = hxplatform::icmp::stripIpv4Header(rest);
        hxproxy::IcmpPinger::accepts(inner, 1, 1);
        return 0;
    }
    // [4 bytes time][1 byte address length][address][reply]
    if (rest.size() < 5) return 0;
    const uint32_t time =
        uint32_t(rest[0]) << 24 | uint32_t(rest[1]) << 16 | uint32_t(rest[2]) << 8 | rest[3];
    const size_t ipLength = std::min<size_t>(rest[4], rest.size() - 5);
    const std::string ip(reinterpret_cast<const char*>(rest.data() + 5), ipLength);
    const std::string request = proxyPing::connectivityEcho::requestText(time, ip);
    const auto reply = rest.subspan(5 + ipLength);
    proxyPing::connectivityEcho::check(reply, time, uint32_t(request.size()));
    return 0;
}
