// Arbitrary bytes as DNS messages through a configured packet filter: the
// header check, parsing, answer replacement in place and the learning.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/fuzz/divertFilterFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<hxproxy::PacketFilter> filter = hxfuzz::configuredFilter(7);
    // An exact copy, so that reading or writing past the message is caught.
    std::vector<uint8_t> message(data, data + size);
    auto endpoint = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4("10.0.0.53"),
                                                               53, 17, "", false, false);
    filter->filterDnsPacket(message.data(), static_cast<uint32_t>(message.size()),
                            size % 2 ? endpoint : nullptr);
    return 0;
}
