// Splits outgoing IPv4 packets above a threshold into two data packages and
// puts two pieces from the server back together. Runs on the engine loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/common/buffer.h"
#include "engine/vpn/vpnWire.h"

namespace hxproxy {

// One or two finished data packages, to be sent in order; none when the
// packet was dropped. Fixed size: splitting allocates only the first piece.
struct VpnPackages {
    std::array<BufferPtr, 2> packages;
    size_t count = 0;

    const BufferPtr* begin() const { return packages.data(); }
    const BufferPtr* end() const { return packages.data() + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const BufferPtr& operator[](size_t i) const { return packages[i]; }
};

class PackageFragment {
public:
    static constexpr size_t kSlots = 64;

    explicit PackageFragment(uint32_t threshold, const vpnwire::VpnKeys& keys = {});

    // The packet becomes the last package (changed in place). Packets above
    // what two pieces carry, and packets to cut without a sound IPv4 header,
    // are dropped. Every call moves the group counter on by one.
    VpnPackages split(BufferPtr packet);

    // The IPv4 packet without the data header, or null while a piece waits
    // for its partner, or when the package is unreadable or does not fit.
    BufferPtr reassemble(BufferPtr package);

    void setKey(uint32_t key) { m_key = key; }
    uint32_t key() const { return m_key; }
    uint32_t groupCounter() const { return m_groupCounter; }
    const vpnwire::VpnKeys& keys() const { return m_keys; }
    // Pieces held, for tests and statistics.
    size_t heldPieces() const;

private:
    BufferPtr combine(const BufferPtr& first, const BufferPtr& second);

    uint32_t m_threshold;
    uint32_t m_groupCounter = 0;
    uint32_t m_key = 0;
    vpnwire::VpnKeys m_keys;
    // At most one piece waits per slot: the second of a group completes it.
    std::array<BufferPtr, kSlots> m_slots;
};

}  // namespace hxproxy
