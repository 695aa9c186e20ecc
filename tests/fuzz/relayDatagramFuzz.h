// The receive path of a datagram tunnel transport under fuzzing: a real
// loopback socket plays the relay, arbitrary datagrams go from it into a
// session through the transport. Input after the caller's settings byte:
// datagrams as [u16 length][bytes].
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/log/nuvixLog.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "tests/fuzz/countingInput.h"

namespace hxfuzz {

struct RelayWorld {
    RelayWorld()
        : io(boost::make_shared<boost::asio::io_context>()),
          relay(*io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
    }
    boost::shared_ptr<boost::asio::io_context> io;
    boost::asio::ip::udp::socket relay;
};

// The relay token's further bytes.
inline hxproxy::BufferPtr relayTokenRest() {
    static const uint8_t kRest[12] = {};
    auto rest = hxproxy::BufferAllocated::create(12, 0);
    rest->write(kRest, sizeof kRest);
    return rest;
}

inline size_t pendingBytes(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return size_t(n);
}

// Puts `output` in a session, starts it towards the world's relay, sends it
// the datagrams of data[1..size) and runs the loop until it took them all.
template <class Output>
void feedRelayDatagrams(RelayWorld& world, const std::shared_ptr<Output>& output, const uint8_t* data,
                        size_t size) {
    namespace asio = boost::asio;
    auto input = std::make_shared<CountingInput>();
    auto session = std::make_shared<hxproxy::Session>(world.io, input, output);
    input->setSession(session);
    output->setSession(session);
    output->init(*world.io, world.relay.local_endpoint());

    // The header tells the relay socket where the client is.
    asio::ip::udp::endpoint client;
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
    for (int round = 0; round < 1000 && fd >= 0 && output->getNativeHandle() == fd && pendingBytes(fd) > 0;
         ++round) {
        world.io->restart();
        world.io->poll();
    }
    session->release();
    world.io->restart();
    world.io->poll();
    // Whatever the transport sent back (a close signal, KCP acks) is not of interest.
    while (world.relay.available() > 0) world.relay.receive_from(asio::buffer(header), client);
}

}  // namespace hxfuzz
