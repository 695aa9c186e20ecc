// Arbitrary bytes as runtime divert operations on a fresh configured packet
// filter, then a flow and a DNS answer through the tables they changed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "engine/divert/packetFilter.h"
#include "engine/flow/endPointAdapter.h"
#include "tests/fuzz/divertFilterFixture.h"

namespace {

std::shared_ptr<hxproxy::EndPointAdapter> endpoint(const char* address, uint16_t port, uint8_t protocol) {
    return std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(address), port,
                                                      protocol, "", false, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto filter = hxfuzz::configuredFilter(7);
    filter->processOperations(std::string(reinterpret_cast<const char*>(data), size));
    filter->lookUpRoute(endpoint("10.0.0.2", 50000, 17), endpoint("198.51.100.1", 3074, 17));
    // A response for "a" with one A record.
    uint8_t answer[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0,  0, 1, 'a', 0, 0, 1, 0,
                        1,    0xC0, 0x0C, 0,    1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    filter->filterDnsPacket(answer, sizeof answer, endpoint("10.0.0.53", 53, 17));
    return 0;
}
