#include "engine/session/tunnelDatagramReceive.h"

#include <array>

#include "engine/common/bufferManager.h"
#include "engine/session/frameBufferReuse.h"

namespace hxproxy {

namespace {

void ensureRoom(BufferAllocated& buffer, size_t bytes) {
    if (buffer.max_size() >= bytes) return;
    const size_t headroom = buffer.offset();
    buffer.reset(headroom + bytes, 0);
    buffer.init_headroom(headroom);
}

}  // namespace

void prepareTunnelReadBuffer(BufferPtr& buffer, uint16_t mtu) {
    if (!buffer) {
        buffer = newFrameBuffer();
    } else {
        resetFrameBuffer(*buffer);
    }
    // The relay frames its replies at this flow's MTU: a datagram of the
    // largest size must fit whole, or the socket would cut it.
    ensureRoom(*buffer, size_t(mtu) + TunnelDatagram::kIpv6DataHeader);
}

TunnelReassembly reassembleTunnelFragment(packetManager& table, const sockaddr_union& sender,
                                          const TunnelDatagram::DataDatagram& data, BufferAllocated& buffer) {
    const packetManager::PacketPtr packet = table.addFragment(
        sender, data.payload.data(), data.payload.size(), data.packetId, data.index, data.last);
    if (!packet) return TunnelReassembly::waiting;
    const int32_t count = packet->getFragmentCount();
    if (count < 1) return TunnelReassembly::dropped;
    // Fragment indexes are one byte: at most 256 parts.
    std::array<fragment::FragmentSpan, 256> parts;
    const size_t n = static_cast<size_t>(count);
    if (n > parts.size() || packet->getBuffers(parts.data(), n) != 0) return TunnelReassembly::dropped;
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!parts[i].first && parts[i].second) return TunnelReassembly::dropped;
        total += parts[i].second;
    }
    // The parts live in the table's packet, not in `buffer`: it can be reset.
    resetFrameBuffer(buffer);
    ensureRoom(buffer, total);
    for (size_t i = 0; i < n; ++i) buffer.write(parts[i].first, parts[i].second);
    return TunnelReassembly::complete;
}

}  // namespace hxproxy
