// Fragment reassembly over arbitrary fragment sequences: both
// families, two senders, a virtual clock. Checks that a completed packet
// holds fragments 0..lastIndex from its own sender only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/fragment/hopPacket.h"
#include "engine/fragment/packet.h"

namespace {

hxproxy::sockaddr_union sender(uint8_t which) {
    hxproxy::sockaddr_union s{};
    s.in.sin_family = hxproxy::kBsdAfInet;
    s.in.sin_addr[0] = 10;
    s.in.sin_addr[3] = which;
    return s;
}

template <typename Manager>
void check(const typename Manager::PacketPtr& packet, uint8_t from) {
    if (!packet) return;
    const int32_t count = packet->getFragmentCount();
    if (count <= 0 || packet->lastIndex() + 1 != count) std::abort();
    const auto expected = sender(from);
    if (!packet->sameSender(expected.bytes, sizeof(expected.bytes))) std::abort();
    const auto& fragments = packet->getFragments();
    for (int32_t i = 0; i < count; ++i) {
        if (!fragments.at(static_cast<size_t>(i))) std::abort();
    }
    std::vector<hxproxy::fragment::FragmentSpan> spans(static_cast<size_t>(count));
    const int rc = packet->getBuffers(spans.data(), spans.size());
    // getBuffers must return 0 exactly when the fragment list is no longer than count; gatherInto
    // must succeed in that same case and then join exactly as many bytes as the spans report.
    if ((rc == 0) != (fragments.size() == static_cast<size_t>(count))) std::abort();
    hxproxy::BufferAllocated joined(64, hxproxy::BUF_GROW);
    const bool gathered = packet->gatherInto(joined);
    if (gathered != (rc == 0)) std::abort();
    if (gathered) {
        size_t total = 0;
        for (const auto& s : spans) total += s.second;
        if (joined.size() != total) std::abort();
    }
}

template <typename Manager>
void run(const uint8_t* data, size_t size) {
    uint64_t now = 0;
    // Time comes only from this lambda, so now, advanced by the input, is the manager's whole
    // clock.
    Manager manager([&] { return now; }, 50);
    size_t at = 0;
    // Each record is a 4-byte header (control, id, index, length) and then its payload; for
    // example, 0x06, 3, 0x21, 0x45 with 10 bytes left gives sender 0, last set, now + 1, index 1
    // and length 5.
    while (at + 4 <= size) {
        const uint8_t control = data[at];
        const uint8_t id = data[at + 1];
        const uint8_t index = data[at + 2] & 0x1f;  // keeps packets small enough to complete
        // The length is clipped to the bytes left, so a payload never reads past the input.
        const size_t length = std::min<size_t>(data[at + 3] & 0x3f, size - at - 4);
        at += 4;
        const uint8_t from = control & 1;
        const bool last = control & 2;
        now += (control >> 2) & 0x1f;
        auto packet = manager.addFragment(sender(from), data + at, length, id, index, last);
        at += length;
        check<Manager>(packet, from);
        // A packet returned as complete must no longer sit in its id's slot.
        if (packet && manager.slot(id) == packet) std::abort();
    }
    // Splitting: the pieces join back to the input.
    typename Manager::Packet p(nullptr, 0);
    // The fragment size (0 to 63) comes from the first byte, and the split pieces must add up to
    // the full input size.
    const size_t fragmentSize = size ? data[0] % 64 : 0;
    p.split(data, size, fragmentSize);
    size_t total = 0;
    for (const auto& f : p.getFragments()) total += f->getLength();
    if (total != size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run<packetManager>(data, size);
    run<HopPacketManager>(data, size);
    return 0;
}
