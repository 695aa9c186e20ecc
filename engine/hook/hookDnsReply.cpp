/*
 * Applies a tunnel DNS reply to a flow's destination: the inputs are checked, then the bytes go
 * either to the packet filter or to a direct address update.
 */
#include "engine/hook/hookDnsReply.h"

#include <string>

#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

void HookDnsReply::reanalyze(uint8_t* reply, size_t length, const std::shared_ptr<PacketFilter>& filter,
                             const std::shared_ptr<EndPointAdapter>& destination) {
    // The filter takes a 32-bit length, so a longer buffer is left alone rather than cut short.
    if (!reply || !destination || length > UINT32_MAX) return;
    if (filter) {
        filter->filterDnsPacket(reply, static_cast<uint32_t>(length), destination);
        return;
    }
    const std::string answer = firstIpv4Answer(reply, length);
    if (!answer.empty()) destination->setAddress(answer);
}

}  // namespace hxproxy
