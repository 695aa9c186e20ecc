// Sequences of datagrams from three fuzzed local peers through the RPC
// manager's real UDP socket (UDP and ICMP relays, header and header-less
// mode, DNS caching, short datagrams) interleaved with fuzzed replies from
// the flows' outputs, from fuzzed senders, and aging ticks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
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
#include "tests/support/startDocument.h"
#include "tests/unit/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class Hub : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr&, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        auto output = std::make_shared<hxtest::FakeOutput>(endpoint, -1);
        if (outputs.size() >= 64) outputs.erase(outputs.begin());
        outputs.push_back(output);
        return output;
    }
    std::vector<std::weak_ptr<hxtest::FakeOutput>> outputs;
};

struct World {
    World() : io(boost::make_shared<asio::io_context>()), hub(std::make_shared<Hub>()) {
        hxtest::StartDocument document;
        document.mode = 13;
        hxproxy::ConfigManagerAgg::instance()->parse(document.text());
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = document.gameId;
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = 0;
        manager = std::make_shared<hxproxy::RpcManager>(io, document.gameId);
        manager->setIntermediary(hub);
        manager->initial(document.gameId);
        target = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), manager->udpPort());
        for (auto& peer : peers) {
            peer = std::make_unique<udp::socket>(client, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            peer->non_blocking(true);
        }
    }
    void poll() {
        io->restart();
        io->run_for(std::chrono::milliseconds(1));
    }
    void drain() {
        char data[70000];
        for (auto& peer : peers) {
            boost::system::error_code error;
            while (!error) peer->receive(asio::buffer(data), 0, error);
        }
    }

    boost::shared_ptr<asio::io_context> io;
    asio::io_context client;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<hxproxy::RpcManager> manager;
    udp::endpoint target;
    std::unique_ptr<udp::socket> peers[3];
};

World& world() {
    static World* w = new World;
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (w.manager->udpPort() == 0) return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>(data[at + 1] * 4u, size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        boost::system::error_code error;
        switch (op % 4) {
        case 0:
        case 1:
        case 2:
            w.peers[op % 3]->send_to(asio::buffer(bytes, length), w.target, 0, error);
            w.poll();
            break;
        default: {
            if (w.hub->outputs.empty()) break;
            auto output = w.hub->outputs[(op >> 2) % w.hub->outputs.size()].lock();
            if (!output) break;
            std::shared_ptr<hxproxy::sockaddr_union> from;
            if (length >= sizeof(hxproxy::sockaddr_union) && (op & 0x40)) {
                from = std::make_shared<hxproxy::sockaddr_union>();
                std::memcpy(from.get(), bytes, sizeof(hxproxy::sockaddr_union));
            }
            output->deliver(std::string(reinterpret_cast<const char*>(bytes), length), from);
            break;
        }
        }
        if (op == 0xFF) w.manager->onAgingTick();
    }
    for (int i = 0; i < 3; ++i) w.poll();
    w.drain();
    w.manager->onAgingTick();
    return 0;
}
