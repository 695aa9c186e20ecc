// Arbitrary datagrams through the bridge listener's STUN walk, and every
// XOR-PEER-ADDRESS value it finds into the manager's relay decoding (no
// relay servers listed, no event loop: every address is an unknown one).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/hotspot/hotspotManager.h"
#include "engine/hotspot/hotspotUdpListener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto manager = std::make_shared<hxproxy::HotspotManager>(nullptr, nullptr);
    hxproxy::HotspotUdpListener::parseRelayAddress(
        data, size, [](const uint8_t* value, uint32_t cookie) { manager->decodeRelayServer(value, cookie); });
    return 0;
}
