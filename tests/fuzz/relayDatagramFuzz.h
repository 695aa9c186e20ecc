// The receive path of a datagram tunnel transport under fuzzing: one
// transport per kind of flow, made once with its socket connected to a
// loopback relay and restarted for each input, takes arbitrary datagrams in
// a fresh session, the first through the socket so that its read loop is
// reached too, the others handed to it in memory as that loop does. Input
// after the caller's settings byte: datagrams as [u16 length][bytes].
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/log/nuvixLog.h"
#include "engine/session/session.h"
#include "engine/session/tunnelDatagramReceive.h"
#include "tests/fuzz/countingInput.h"
#include "tests/fuzz/pollLoop.h"

namespace hxfuzz {

struct RelayWorld {
    RelayWorld()
        : io(boost::make_shared<boost::asio::io_context>()),
          relay(*io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
        relay.non_blocking(true);
    }
    // Takes what the transports sent (headers, KCP acks); the sender of the
    // last datagram, if any.
    std::optional<boost::asio::ip::udp::endpoint> drain() {
        std::optional<boost::asio::ip::udp::endpoint> last;
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code error;
        while (!error) {
            relay.receive_from(boost::asio::buffer(scratch, sizeof scratch), from, 0, error);
            if (!error) last = from;
        }
        return last;
    }

    boost::shared_ptr<boost::asio::io_context> io;
    boost::asio::ip::udp::socket relay;
    uint8_t scratch[65536];
    // Each datagram handed on in memory goes into it, as the read loop's
    // reads go into its buffer.
    hxproxy::BufferPtr buffer;
};

// The relay token's further bytes.
inline hxproxy::BufferPtr relayTokenRest() {
    static const uint8_t kRest[12] = {};
    auto rest = hxproxy::BufferAllocated::create(12, 0);
    rest->write(kRest, sizeof kRest);
    return rest;
}

// Puts `output` (made by `make()` and initialised when empty or closed,
// restarted otherwise) in a fresh session and feeds it the datagrams of
// data[1..size); the session is stopped after, which cancels the output.
template <class Output, class Make>
void feedRelayDatagrams(RelayWorld& world, std::shared_ptr<Output>& output, Make make, const uint8_t* data,
                        size_t size) {
    namespace asio = boost::asio;
    if (output && output->getNativeHandle() < 0) output.reset();
    const bool fresh = !output;
    if (fresh) output = make();
    auto input = std::make_shared<CountingInput>();
    auto session = std::make_shared<hxproxy::Session>(world.io, input, output);
    input->setSession(session);
    output->setSession(session);
    if (fresh) {
        output->init(*world.io, world.relay.local_endpoint());
    } else {
        output->restart();
    }
    settle(*world.io);
    // The session header tells where the transport's socket is.
    const std::optional<asio::ip::udp::endpoint> client = world.drain();

    hxproxy::BufferPtr& buffer = world.buffer;
    bool first = true;
    size_t pos = 1;
    while (size - pos >= 2) {
        const size_t length = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
        const uint8_t* bytes = data + pos + 2;
        pos += 2 + length;
        if (first && client) {
            first = false;
            boost::system::error_code tooLong;
            world.relay.send_to(asio::buffer(bytes, length), *client, 0, tooLong);
            if (!tooLong) settleAfterSend(*world.io);
            continue;
        }
        first = false;
        hxproxy::prepareTunnelReadBuffer(buffer, output->getMtu());
        // The socket would have cut it: dropped.
        if (length > buffer->max_size()) continue;
        if (length != 0) std::memcpy(buffer->data(), bytes, length);
        buffer->set_size(length);
        const bool more = output->onDatagram(buffer);
        settle(*world.io);
        if (!more) break;
    }
    session->stop();
    settle(*world.io);
    world.drain();
}

}  // namespace hxfuzz
