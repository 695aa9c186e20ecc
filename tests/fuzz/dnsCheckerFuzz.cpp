// The first-packet sniffer over any bytes fed in chunks whose sizes the input
// picks: it must never fail, must agree with the same bytes fed whole, and
// must not change its mind once it answered true.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/common/buffer.h"
#include "engine/tlsparse/dnsChecker.h"

using namespace hxproxy;

namespace {

BufferPtr bufferOf(const uint8_t* data, size_t size) {
    BufferPtr buffer = BufferAllocated::create(size + 16, 0);
    buffer->init_headroom(16);
    buffer->write(data, size);
    return buffer;
}

bool sameResult(const DnsChecker& a, const DnsChecker& b) {
    return a.isResolved() == b.isResolved() && a.getHost() == b.getHost() && a.getPort() == b.getPort() &&
           a.getUserAgent() == b.getUserAgent() && a.getAppProtocol() == b.getAppProtocol() &&
           a.isConnect() == b.isConnect();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the chunk sizes: 1 to 64 bytes, varying per chunk.
    uint32_t seed = data[0];
    ++data;
    --size;

    DnsChecker whole;
    const bool wholeResult = whole.check(bufferOf(data, size));
    if (wholeResult != whole.isResolved()) abort();

    DnsChecker chunked;
    bool resolved = false;
    std::string host;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t want = 1 + (seed >> 16) % 64;
        const size_t take = want < size - at ? want : size - at;
        const bool result = chunked.check(bufferOf(data + at, take));
        at += take;
        if (resolved && (!result || chunked.getHost() != host)) abort();
        if (result && !resolved) {
            resolved = true;
            host = chunked.getHost();
        }
        if (result == chunked.getAppProtocol().empty()) abort();
    }
    if (size != 0 && !sameResult(whole, chunked)) abort();
    return 0;
}
