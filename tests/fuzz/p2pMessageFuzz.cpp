// Arbitrary datagrams into the P2P client's and a peer's message handling.
// The client is registered with one member first, so that hole, data and KCP
// messages reach the peer's code; the first input byte picks the receiving
// socket, the sender and the switches, the rest is the datagram after its type.
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/p2pTunnel/p2p_cli.h"

namespace {

using udp = boost::asio::ip::udp;

struct World {
    World() {
        const udp::endpoint local(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
        client = std::make_shared<p2p_cli>(local, server, io, "grp", "self", "",
                                           [](char* data, int len, unsigned short, void**) {
                                               // The callback reads what it is given.
                                               volatile char sink = 0;
                                               for (int i = 0; i < len; ++i) sink = sink ^ data[i];
                                               return int(sink);
                                           });
        p2p_rec own{}, other{};
        std::memcpy(own.inflag, "self", 4);
        own.inID = htons(0x1001);
        std::memcpy(other.inflag, "peer", 4);
        other.inID = htons(0x1002);
        const auto bytes = member.address().to_v4().to_bytes();
        std::memcpy(other.addr, bytes.data(), 4);
        other.port = htons(member.port());
        other.ctflag[0] = 7;
        std::string m(2, '\0');
        m.append(reinterpret_cast<char*>(&own), sizeof own);
        m.append(reinterpret_cast<char*>(&other), sizeof other);
        p2p_buf buf{m.data(), int32_t(m.size()), 2};
        client->data_call(P2P_HEART_RESP, buf, server);
    }
    ~World() { client->close_all(); }

    boost::asio::io_context io;
    udp::endpoint server{boost::asio::ip::make_address_v4("127.0.0.1"), 9};
    udp::endpoint member{boost::asio::ip::make_address_v4("127.0.0.2"), 9};
    udp::endpoint other{boost::asio::ip::make_address_v4("127.0.0.3"), 9};
    std::shared_ptr<p2p_cli> client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 3) return 0;
    const uint8_t control = data[0];
    const int type = 0xF000 | (data[1] & 0x0F);
    std::string datagram(reinterpret_cast<const char*>(data + 2), size - 2);
    if (datagram.size() > P2P_BUF_SIZE) datagram.resize(P2P_BUF_SIZE);
    const udp::endpoint& from = (control & 3) == 0   ? world.server
                                : (control & 3) == 1 ? world.member
                                                     : world.other;
    world.client->sw = (control >> 3) & 1;
    world.client->no_hole = (control >> 4) & 1;
    p2p_buf buf{datagram.data(), int32_t(datagram.size()), 0};
    auto it = world.client->resps.find(1);
    if ((control & 4) && it != world.client->resps.end())
        it->second->data_call(type, buf, from);
    else
        world.client->data_call(type, buf, from);
    // Let KCP timers and re-registration settle without waiting.
    world.io.poll();
    world.io.restart();
    return 0;
}
