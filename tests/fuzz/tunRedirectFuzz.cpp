// The tun redirect's packet rewrite over arbitrary packet sequences, a part
// of them steered into the listener's and the programs' addresses so that
// both directions and the port table are reached. Checks: a packet not taken
// is untouched; a taken one keeps its length or is emptied; one whose
// checksums held before still holds them after the rewrite; every recorded
// destination stays readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/common/ipChecksum.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/redirect/tunRedirectManager.h"

namespace {

constexpr uint16_t kListenPort = 40000;
uint32_t s_now = 0;

uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

bool checksumsHold(const uint8_t* p, size_t size) {
    if (size < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
    const size_t headerLength = (p[0] & 0x0f) * 4u;
    const size_t total = get16(p + 2);
    if (headerLength < 20 || headerLength + 20 > total || total > size) return false;
    if (hxproxy::internetChecksum(p, headerLength) != 0) return false;
    uint32_t pseudo = 0;
    for (size_t i = 12; i < 20; i += 2) pseudo += get16(p + i);
    pseudo += 6 + static_cast<uint32_t>(total - headerLength);
    return hxproxy::internetChecksum(p + headerLength, total - headerLength, pseudo) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hxproxy::TunRedirectManager* manager = [] {
        auto* m = new hxproxy::TunRedirectManager();
        m->setClock([] { return s_now; });
        return m;
    }();
    s_now = 0;
    manager->initial(7, kListenPort, "10.10.10.2", "10.10.10.1");

    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t steer = data[at];
        const size_t length = std::min<size_t>(get16(data + at + 1) % 1600, size - at - 3);
        at += 3;
        std::vector<uint8_t> packet(data + at, data + at + length);
        at += length;
        s_now += steer >> 4;
        if ((steer & 1) && packet.size() >= 20) {
            // From the listener's address; half of them as the listener's answers.
            const uint8_t program[4] = {10, 10, 10, 2}, gateway[4] = {10, 10, 10, 1};
            packet[0] = static_cast<uint8_t>(0x40 | (packet[0] & 0x0f));
            packet[9] = 6;
            std::memcpy(&packet[12], program, 4);
            const size_t headerLength = (packet[0] & 0x0f) * 4u;
            if ((steer & 2) && packet.size() >= headerLength + 20) {
                std::memcpy(&packet[16], gateway, 4);
                packet[headerLength] = uint8_t(kListenPort >> 8);
                packet[headerLength + 1] = uint8_t(kListenPort);
            }
            if (steer & 4) {
                packet[2] = uint8_t(packet.size() >> 8);
                packet[3] = uint8_t(packet.size());
                packet[6] &= 0x40;
                packet[7] = 0;
            }
            hxproxy::updateIpv4Checksums(packet.data(), packet.size());
        }
        const bool heldBefore = checksumsHold(packet.data(), packet.size());
        hxproxy::BufferPtr buffer = hxproxy::newFrameBuffer();
        if (!packet.empty()) buffer->write(packet.data(), packet.size());
        const bool taken = manager->handleInput(buffer);
        if (!taken) {
            if (buffer->size() != packet.size() ||
                (!packet.empty() && std::memcmp(buffer->c_data(), packet.data(), packet.size()) != 0))
                std::abort();
            continue;
        }
        if (buffer->size() != 0 && buffer->size() != packet.size()) std::abort();
        if (buffer->size() != 0 && heldBefore && !checksumsHold(buffer->c_data(), buffer->size()))
            std::abort();
        if (buffer->size() >= 40) {
            const size_t headerLength = (buffer->c_data()[0] & 0x0f) * 4u;
            const auto endpoint = manager->getEndPointBySport(get16(buffer->c_data() + headerLength));
            if (endpoint && endpoint->getProtocol() != 6) std::abort();
        }
    }
    manager->deInitial();
    return 0;
}
