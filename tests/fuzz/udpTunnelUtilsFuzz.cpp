// Arbitrary datagrams through every entry of the UDP tunnel codec. The first
// two bytes are the tunnel id to write; the rest is the packet, given to each
// entry in a fresh buffer since several of them change the packet in place.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/bufferManager.h"
#include "engine/udptunnel/udpTunnelUtils.h"

namespace {

hxproxy::BufferPtr packetOf(const uint8_t* data, size_t size) {
    hxproxy::BufferPtr b = hxproxy::newBuffer(static_cast<uint32_t>(size));
    b->write(data, size);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace utu = hxproxy::udpTunnelUtils;
    if (size < 2) return 0;
    const auto id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    data += 2;
    size -= 2;

    hxproxy::BufferPtr p = packetOf(data, size);
    uint16_t readId = 0;
    bool control = false;
    hxproxy::BufferPtr got = utu::getID(p, readId, control);
    if (got && !control && got->size() != size) __builtin_trap();

    p = packetOf(data, size);
    hxproxy::BufferPtr tagged = utu::setID(p, id);
    if (tagged) {
        if (tagged->size() < size) __builtin_trap();
        got = utu::getID(tagged, readId, control);
        if (!got) __builtin_trap();  // whatever setID writes carries an id
    }

    p = packetOf(data, size);
    (void)utu::isConnectAccepted(p);
    p = packetOf(data, size);
    (void)utu::isCloseRequest(p);
    uint32_t sent = 0;
    (void)utu::parsePingEcho(packetOf(data, size), sent);
    (void)utu::copyPacket(packetOf(data, size));
    if (size <= 0xFFFF) (void)utu::buildControlPacket(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
