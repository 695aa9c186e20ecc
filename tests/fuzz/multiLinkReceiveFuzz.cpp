// What the relay sends a multi-link flow: every chunk goes through a stream
// link's record reader (which hands its frames to the tunnel) and, as one
// frame, through a datagram link's frame handling and the tunnel's check,
// de-duplication, reassembly and delivery into a session. Input: one
// settings byte, then chunks as [u8 length][bytes].
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"
#include "engine/multi_hop_session/multiLinkTlsSocket.h"
#include "engine/multi_hop_session/multiLinkTunnelUdp.h"
#include "engine/multi_hop_session/multiLinkUdpSocket.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"
#include "tests/fuzz/countingInput.h"

namespace {

namespace asio = boost::asio;

using hxfuzz::CountingInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(hxproxy::NuvixLog::parseLevel("ERROR"));
        return true;
    }();
    (void)quiet;
    static auto io = boost::make_shared<asio::io_context>();
    if (size < 1) return 0;
    const bool ipv6Flow = data[0] & 1;
    const auto remote = ipv6Flow ? hxproxy::EndPointAdapter(asio::ip::make_address_v6("2001:db8::1"), 443, 17,
                                                            "tunnel", false, false)
                                 : hxproxy::EndPointAdapter(asio::ip::make_address_v4("192.0.2.1"), 443, 17,
                                                            "tunnel", false, false);
    auto input = std::make_shared<CountingInput>();
    auto tunnel = std::make_shared<hxproxy::MultiLinkTunnelUdp>(remote, 1400);
    auto session = std::make_shared<hxproxy::Session>(io, input, tunnel);
    input->setSession(session);
    tunnel->setSession(session);
    auto reader = std::make_shared<hxproxy::MultiLinkTLSSocket>();
    reader->setOnReceive([tunnel](const hxproxy::BufferPtr& frame) { tunnel->onLinkReceive(frame); });
    auto datagramLink = std::make_shared<hxproxy::MultiLinkUdpSocket>();

    size_t at = 1;
    while (at < size) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        const uint8_t* chunk = data + at + 1;
        at += 1 + n;
        reader->feed(chunk, n);
        auto frame = hxproxy::newBuffer(uint32_t(n));
        frame->write(chunk, n);
        datagramLink->handleMessage(frame);
        tunnel->onLinkReceive(frame);
    }
    tunnel->close();
    session->release();
    io->restart();
    io->poll();
    return 0;
}
