#include "engine/vpn/packageFragment.h"

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/vpn/vpnAction.h"

namespace hxproxy {

using namespace vpnwire;

namespace {

constexpr size_t kMinIpv4Header = 20;

// The IPv4 header length a piece starting at `ip` declares, or 0 when it is
// not a sound header lying inside the `length` bytes.
size_t ipv4HeaderLength(const uint8_t* ip, size_t length) {
    if (length < kMinIpv4Header) return 0;
    const size_t ihl = (ip[0] & 0x0f) * 4u;
    return ihl >= kMinIpv4Header && ihl <= length ? ihl : 0;
}

}  // namespace

PackageFragment::PackageFragment(uint32_t threshold, const VpnKeys& keys)
    : m_threshold(threshold), m_keys(keys) {}

size_t PackageFragment::heldPieces() const {
    size_t n = 0;
    for (const auto& slot : m_slots) n += slot ? 1 : 0;
    return n;
}

VpnPackages PackageFragment::split(BufferPtr packet) {
    VpnPackages out;
    const uint32_t group = m_groupCounter++;
    const size_t n = packet ? packet->size() : 0;
    if (n == 0) return out;
    if (n <= m_threshold) {
        VpnAction::writeDataHeader(packet, m_keys.controlKey, m_key, group, 0, false);
        out.packages[out.count++] = std::move(packet);
        return out;
    }
    // Two pieces carry at most this much; a larger packet would leave with
    // its tail cut off, so it does not leave at all.
    const size_t units = n / (2 * kFragmentUnit) + 1;
    const size_t pieceLength = units * kFragmentUnit - kDataHeaderSize;
    const size_t ihl = ipv4HeaderLength(packet->c_data(), n);
    if (n > kMaxSplitPacket || units > 0x7f || n - pieceLength > m_threshold || ihl == 0 ||
        pieceLength < ihl || pieceLength >= n) {
        HXLOG_DEBUG("vpn packet of %zu bytes dropped: it cannot travel in two pieces", n);
        return out;
    }

    BufferPtr first = newFrameBuffer();
    first->write(packet->c_data(), pieceLength);
    packet->advance(pieceLength);
    // The second piece carries a copy of the header in front of the rest.
    packet->prepend(first->c_data(), ihl);

    VpnAction::writeDataHeader(first, m_keys.controlKey, m_key, group, 0, true);
    VpnAction::writeDataHeader(packet, m_keys.controlKey, m_key, group, static_cast<uint8_t>(units), true);
    out.packages[out.count++] = std::move(first);
    out.packages[out.count++] = std::move(packet);
    return out;
}

BufferPtr PackageFragment::reassemble(BufferPtr package) {
    const auto header = VpnAction::getDataHeader(package);
    if (!header) {
        HXLOG_ERROR("get data buffer controller header failed");
        return nullptr;
    }
    if (!header->fragmented()) {
        package->advance(kDataHeaderSize);
        return package;
    }
    // A piece whose length field disagrees with what arrived, or without a
    // sound IPv4 header behind its data header, can never be combined.
    if (header->packageLength != package->size() ||
        !ipv4HeaderLength(package->c_data() + kDataHeaderSize, package->size() - kDataHeaderSize))
        return nullptr;

    BufferPtr& slot = m_slots[header->groupId % kSlots];
    if (!slot) {
        slot = std::move(package);
        return nullptr;
    }
    if (VpnAction::getDataHeader(slot)->groupId != header->groupId) {
        slot = std::move(package);
        return nullptr;
    }
    BufferPtr held = std::move(slot);
    slot.reset();
    return combine(held, package);
}

BufferPtr PackageFragment::combine(const BufferPtr& a, const BufferPtr& b) {
    const auto ha = VpnAction::getDataHeader(a);
    const auto hb = VpnAction::getDataHeader(b);
    const BufferPtr* front = nullptr;
    const BufferPtr* rest = nullptr;
    if (hb->fragmentByte <= 1 && ha->offsetUnits() != 0 && ha->offsetUnits() * kFragmentUnit == b->size()) {
        front = &b;
        rest = &a;
    } else if (ha->fragmentByte <= 1 && hb->offsetUnits() != 0 &&
               hb->offsetUnits() * kFragmentUnit == a->size()) {
        front = &a;
        rest = &b;
    } else {
        return nullptr;
    }
    const BufferPtr& second = *rest;
    const size_t copiedHeader =
        ipv4HeaderLength(second->c_data() + kDataHeaderSize, second->size() - kDataHeaderSize);
    const size_t skip = kDataHeaderSize + copiedHeader;
    const uint8_t* tail = second->c_data() + skip;
    const size_t tailLength = second->size() - skip;

    BufferPtr result = *front;
    if (result->max_size() - result->size() < tailLength) {
        BufferPtr larger = newBuffer(uint32_t(result->size() + tailLength));
        larger->write(result->c_data(), result->size());
        result = std::move(larger);
    }
    result->write(tail, tailLength);
    result->advance(kDataHeaderSize);
    return result;
}

}  // namespace hxproxy
