// The HTTP-filter service's connection header over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/http/httpTcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hxproxy::HttpTcp::Header header;
    if (hxproxy::HttpTcp::parseHeader(data, size, header) &&
        header.action.size() >= hxproxy::HttpTcp::kActionSize)
        std::abort();
    return 0;
}
