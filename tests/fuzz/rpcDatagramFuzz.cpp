// Sequences of datagrams from three fuzzed local peers into the RPC manager
// (UDP and ICMP relays, header and header-less mode, DNS caching, short
// datagrams), handed on in memory as its UDP socket's read does, a few
// through the real socket, interleaved with fuzzed replies from the flows'
// outputs, from fuzzed senders, aging ticks and quiet spells. The relays
// answer the peers over the real socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "tests/fuzz/pollLoop.h"
#include "tests/fuzz/rpcInput.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class Hub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        auto output = std::make_shared<hxtest::FakeOutput>(endpoint, -1);
        if (outputs.size() >= 64) outputs.erase(outputs.begin());
        outputs.push_back(output);
        return output;
    }
    std::vector<std::weak_ptr<hxtest::FakeOutput>> outputs;
};

// Made once: the loop, the settings, the peers and the manager with its
// sockets. Each input starts from the manager's flows reset, so that no input
// sees what another left behind.
struct World {
    World() : io(boost::make_shared<asio::io_context>()), hub(std::make_shared<Hub>()) {
        hxtest::StartDocument document;
        document.mode = 13;
        gameId = document.gameId;
        hxproxy::ConfigManagerAgg::instance()->parse(document.text());
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = document.gameId;
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = 0;
        for (auto& peer : peers) {
            peer = std::make_unique<udp::socket>(client,
                                                 udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            peer->non_blocking(true);
        }
        for (int i = 0; i < 3; ++i) peerEndpoints[i] = peers[i]->local_endpoint();
        manager = std::make_shared<hxproxy::RpcManager>(io, gameId);
        manager->setIntermediary(hub);
        manager->initial(gameId);
    }
    // What the relays sent the peers.
    void drain() {
        char data[70000];
        for (auto& peer : peers) {
            boost::system::error_code error;
            while (!error) peer->receive(asio::buffer(data), 0, error);
        }
    }

    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<Hub> hub;
    uint32_t gameId = 0;
    asio::io_context client;
    std::unique_ptr<udp::socket> peers[3];
    udp::endpoint peerEndpoints[3];
    std::shared_ptr<hxproxy::RpcManager> manager;
};

// [kQuiet][n]: 4n + 1 aging ticks without a datagram.
constexpr uint8_t kQuiet = 0xFB;

World& world() {
    static World* w = new World;
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    Hub* hub = w.hub.get();
    hxproxy::RpcManager* manager = w.manager.get();
    size_t at = manager->udpPort() != 0 ? 0 : size;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        if (op == kQuiet) {
            // Idle sessions and relays age out.
            hxfuzz::passQuietTicks(*manager, *w.io, 1 + data[at + 1] * 4u);
            at += 2;
            continue;
        }
        const size_t length = std::min<size_t>(data[at + 1] * 4u, size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        switch (op % 4) {
        case 0:
        case 1:
        case 2:
            // A few through the socket, so that its read loop is reached too.
            hxfuzz::sendRpcDatagram(*manager, *w.io, *w.peers[op % 3], w.peerEndpoints[op % 3], bytes, length,
                                    (op & 0xFC) == 0xFC);
            break;
        default: {
            if (hub->outputs.empty()) break;
            auto output = hub->outputs[(op >> 2) % hub->outputs.size()].lock();
            if (!output) break;
            std::shared_ptr<hxproxy::sockaddr_union> from;
            if (length >= sizeof(hxproxy::sockaddr_union) && (op & 0x40)) {
                from = std::make_shared<hxproxy::sockaddr_union>();
                std::memcpy(from.get(), bytes, sizeof(hxproxy::sockaddr_union));
            }
            output->deliver(std::string(reinterpret_cast<const char*>(bytes), length), from);
            hxfuzz::settle(*w.io);
            break;
        }
        }
        if (op == 0xFF) manager->onAgingTick();
    }
    hxfuzz::settle(*w.io);
    manager->onAgingTick();
    manager->resetFlows();
    hxfuzz::settle(*w.io);
    hub->outputs.clear();
    w.drain();
    return 0;
}
