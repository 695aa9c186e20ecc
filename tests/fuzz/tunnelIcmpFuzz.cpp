// The ICMP-flow tunnel transport's receive path: arbitrary datagrams from the
// relay (session replies, data, fragments, KCP segments) through a real
// loopback socket into a session. Input: one settings byte, then datagrams
// as [u16 length][bytes].
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/tunnelIcmpV2.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class CountingInput : public hxproxy::InputTransportBase {
public:
    CountingInput() : InputTransportBase("tunnel") {}
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        // Touch every delivered byte so that the sanitizers check the range.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < buffer->size(); ++i) sum = uint8_t(sum + buffer->c_data()[i]);
        return buffer->size();
    }
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "fuzz"; }
};

struct World {
    World()
        : io(boost::make_shared<asio::io_context>()), relay(*io, {asio::ip::make_address("127.0.0.1"), 0}) {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    }
    boost::shared_ptr<asio::io_context> io;
    udp::socket relay;
};

size_t pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return size_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    hxproxy::OptionInfo options;
    options.addMtu(uint16_t(settings & 1 ? 1200 : 64));
    if (settings & 2) options.addIcmpKcpFlag(1);
    const bool ipv6Flow = settings & 4;
    const bool relaySelf = settings & 8;
    const auto remote =
        ipv6Flow
            ? hxproxy::EndPointAdapter(asio::ip::make_address_v6("2001:db8::1"), 0, 1, "tunnel", false, false)
            : hxproxy::EndPointAdapter(asio::ip::make_address_v4(relaySelf ? "10.10.10.1" : "192.0.2.1"), 0,
                                       1, "tunnel", false, false);
    static const uint8_t kRest[12] = {};
    auto rest = hxproxy::BufferAllocated::create(12, 0);
    rest->write(kRest, sizeof kRest);
    auto input = std::make_shared<CountingInput>();
    auto output = std::make_shared<hxproxy::TunnelICMPV2>(options, remote, 0x01020304u, rest);
    auto session = std::make_shared<hxproxy::Session>(world.io, input, output);
    input->setSession(session);
    output->setSession(session);
    output->init(*world.io, world.relay.local_endpoint());

    // The header tells the relay socket where the client is.
    udp::endpoint client;
    uint8_t header[4096];
    world.relay.receive_from(asio::buffer(header), client);

    size_t pos = 1;
    while (size - pos >= 2) {
        const size_t length = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
        boost::system::error_code tooLong;
        world.relay.send_to(asio::buffer(data + pos + 2, length), client, 0, tooLong);
        pos += 2 + length;
    }
    const int fd = output->getNativeHandle();
    for (int round = 0; round < 1000 && fd >= 0 && output->getNativeHandle() == fd && pending(fd) > 0;
         ++round) {
        world.io->restart();
        world.io->poll();
    }
    session->release();
    world.io->restart();
    world.io->poll();
    // Whatever the transport sent back (a close signal, KCP acks) is not of interest.
    while (world.relay.available() > 0) world.relay.receive_from(asio::buffer(header), client);
    return 0;
}
