// The TLS datagram transports' record reader: an arbitrary relay byte
// stream (length prefixes, replies, data headers, empty and short records)
// cut into reads of varying size, into a session. Input: one settings byte,
// one byte of read sizes, then the stream.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/flow/optionInfo.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "engine/session/tunnelTlsOverIcmp.h"
#include "engine/session/tunnelTlsOverUdp.h"
#include "tests/fuzz/countingInput.h"
#include "tests/fuzz/pollLoop.h"
#include "tests/unit/engine/session/scriptedHandshake.h"

namespace {

namespace asio = boost::asio;

using hxfuzz::CountingInput;
// Re-exports the transport's connectOver so the harness can attach it to a scripted handshake
// stream; the constructors are inherited unchanged.
template <typename Transport>
struct Scripted : Transport {
    using Transport::connectOver;
    using Transport::Transport;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Once per process the log level is raised to ERROR, so per-input logging stays out of the
    // run.
    static const bool quiet = [] {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
        return true;
    }();
    (void)quiet;
    // Two header bytes are needed, and shorter inputs return before any object is built.
    if (size < 2) return 0;
    const uint8_t settings = data[0];
    // The piece size is 0 when the second byte is 0 and otherwise that byte modulo 17, so 40 gives
    // 6. It goes to feed to cut the stream into reads.
    const size_t piece = data[1] == 0 ? 0 : size_t(data[1] % 17);
    auto io = boost::make_shared<asio::io_context>();
    const bool ipv6Flow = settings & 1;
    const bool icmp = settings & 2;
    // Bit 0 picks the IPv6 address, bit 1 the ICMP transport and bit 2 the value 5353, which only
    // the UDP transport receives. Protocol number 1 goes with ICMP and 17 with UDP.
    const uint16_t masq = settings & 4 ? 5353 : 0;
    const auto remote = ipv6Flow ? hxproxy::EndPointAdapter(asio::ip::make_address_v6("2001:db8::1"), 9000,
                                                            icmp ? 1 : 17, "tunnel", false, false)
                                 : hxproxy::EndPointAdapter(asio::ip::make_address_v4("192.0.2.1"), 9000,
                                                            icmp ? 1 : 17, "tunnel", false, false);
    auto stream = std::make_shared<hxtest::ScriptedHandshake>(*io);
    const hxproxy::OptionInfo options;
    const hxproxy::Handshake::Endpoint relay(asio::ip::make_address("127.0.0.1"), 443);
    // Both transports are held through the TunnelTLSOverUdp pointer, which the ICMP one converts
    // to. The connect lambda keeps the concrete Scripted type because connectOver is reached
    // through it.
    std::shared_ptr<hxproxy::TunnelTLSOverUdp> output;
    std::function<void()> connect;
    if (icmp) {
        auto t =
            std::make_shared<Scripted<hxproxy::TunnelTLSOverICMP>>(options, remote, 1u, hxproxy::BufferPtr());
        connect = [t, stream, relay] { t->connectOver(stream, relay); };
        output = t;
    } else {
        auto t = std::make_shared<Scripted<hxproxy::TunnelTLSOverUdp>>(options, remote, 1u,
                                                                       hxproxy::BufferPtr(), masq);
        connect = [t, stream, relay] { t->connectOver(stream, relay); };
        output = t;
    }
    auto input = std::make_shared<CountingInput>();
    auto session = std::make_shared<hxproxy::Session>(io, input, output);
    input->setSession(session);
    output->setSession(session);
    // Connecting waits until both the input and the output hold the session. Clearing connect
    // afterwards drops the lambda's copies of the transport and the stream.
    connect();
    connect = nullptr;
    // Each stage is settled before the next: handshake, then the fed stream, then end of file,
    // then release. Handlers queued by one stage therefore run before the next stage begins.
    hxfuzz::settle(*io);
    stream->feed(hxtest::ScriptedHandshake::Bytes(data + 2, data + size), piece);
    hxfuzz::settle(*io);
    stream->fail(asio::error::eof);
    hxfuzz::settle(*io);
    session->release();
    hxfuzz::settle(*io);
    return 0;
}
