// What the RPC fuzz targets do to the manager under test: a local peer's
// datagram, and aging ticks without one.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/common/bufferManager.h"
#include "engine/common/tickTock.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/frameBufferReuse.h"
#include "tests/fuzz/pollLoop.h"

namespace hxfuzz {

// A datagram from `peer`, bound to `sender` (a loopback address): in memory,
// in a buffer as the UDP socket's read makes it, or through the real socket
// so that the read loop is fuzzed too. Either way the loop is settled after.
inline void sendRpcDatagram(hxproxy::RpcManager& manager, boost::asio::io_context& io,
                            boost::asio::ip::udp::socket& peer, const boost::asio::ip::udp::endpoint& sender,
                            const uint8_t* data, size_t size, bool throughSocket) {
    if (throughSocket) {
        boost::system::error_code error;
        peer.send_to(boost::asio::buffer(data, size), {sender.address(), manager.udpPort()}, 0, error);
        if (!error) settleAfterSend(io);
        return;
    }
    // Reused while no flow keeps what was put in it, as the read loop does.
    static hxproxy::BufferPtr frame;
    if (frame && frame.use_count() == 1) {
        hxproxy::resetFrameBuffer(*frame);
    } else {
        frame = hxproxy::newFrameBuffer();
    }
    hxproxy::BufferPtr buffer = frame;
    if (size > buffer->max_size()) buffer = hxproxy::newBuffer(static_cast<uint32_t>(size));
    if (size != 0) std::memcpy(buffer->data(), data, size);
    manager.handleDatagram(buffer, std::make_shared<boost::asio::ip::udp::endpoint>(sender), size);
    settle(io);
}

// `ticks` of the engine's aging clock without a datagram: the last one's
// aging pass runs.
inline void passQuietTicks(hxproxy::RpcManager& manager, boost::asio::io_context& io, uint64_t ticks) {
    hxproxy::tickTockCounts += ticks - 1;
    manager.onAgingTick();
    settle(io);
}

}  // namespace hxfuzz
