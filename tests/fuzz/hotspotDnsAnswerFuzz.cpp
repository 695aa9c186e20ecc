// Arbitrary datagrams as answers to a LAN name lookup: against a real query
// for a fixed name, and against a query taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/hotspot/hotspotDnsAnswer.h"

namespace {

std::vector<uint8_t> fixedQuery() {
    const uint8_t bytes[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 6,    's',  'e',  'r',  'v',  'e',  'r',  4,
                             't',  'e',  's',  't',  0,    0x00, 0x01, 0x00, 0x01};
    return std::vector<uint8_t>(bytes, bytes + sizeof bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> query = fixedQuery();
    hxproxy::HotspotDnsAnswer::matches(query.data(), query.size(), data, size);
    if (size == 0) return 0;
    // The first byte says how much of the rest is the query.
    const size_t split = data[0] < size - 1 ? data[0] : size - 1;
    // Copies in exact-size storage, so that a read past either end shows.
    const std::vector<uint8_t> own(data + 1, data + 1 + split);
    const std::vector<uint8_t> reply(data + 1 + split, data + size);
    hxproxy::HotspotDnsAnswer::matches(own.data(), own.size(), reply.data(), reply.size());
    hxproxy::HotspotDnsAnswer::matches(reply.data(), reply.size(), own.data(), own.size());
    return 0;
}
