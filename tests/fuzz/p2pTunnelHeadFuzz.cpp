// Arbitrary datagrams from a P2P group member into the tunnel manager: the
// head is taken off and checked, then the datagram opens or finds a session
// towards a loopback handheld. The first input byte picks the peer id.
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/common/bufferManager.h"
#include "engine/p2pTunnel/p2pTunnelManager.h"

namespace {

struct World {
    World() {
        manager = std::make_shared<hxproxy::P2pTunnelManager>(io);
        manager->setPsportalLanIp("127.0.0.3");
    }
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<hxproxy::P2pTunnelManager> manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    const uint16_t inID = data[0] & 1 ? 0x0110 : 0;
    uint32_t sId = 0, rId = 0;
    uint16_t src = 0, dst = 0;
    hxproxy::BufferPtr copy = hxproxy::newBuffer(uint32_t(size));
    std::memcpy(copy->data(), data + 1, size - 1);
    copy->set_size(size - 1);
    world.manager->stripP2pTunnelPacketHead(copy, sId, rId, src, dst);
    // The client's data callback, as its read handler calls it.
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    world.manager->p2pRecvCallback(bytes.data(), int(bytes.size()), inID, nullptr);
    world.io->poll();
    return 0;
}
