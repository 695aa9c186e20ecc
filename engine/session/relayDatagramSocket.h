// The connected UDP socket of a datagram tunnel towards a relay's data port,
// with the steps the plain UDP and the ICMP-flow tunnels take on it alike:
// opening it off the tun's routes, draining it with recvmsg, the plain
// async reads and writes and its description. The flow's name ("udp",
// "icmp") and the owner's class name only tell them apart in the log.
//
// Create shared with open(); it lives on the tunnel's loop.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/tunnelDatagram.h"

namespace hxproxy {

class RelayDatagramSocket {
public:
    using IoHandler = OutputTransportBase::IoHandler;
    enum class Read { datagram, truncated, failed };

    // Opens the socket for the relay's family, binds it (local bind address,
    // uplink) and offers it to the game's socket hook; not connected yet.
    // Socket errors throw boost::system::system_error.
    static std::shared_ptr<RelayDatagramSocket> open(boost::asio::io_context& io,
                                                     const EndPointAdapter::UdpEndpoint& relay,
                                                     uint32_t gameId, bool is4g, const char* name,
                                                     const char* owner);

    RelayDatagramSocket(boost::asio::io_context& io, const char* name, const char* owner);

    // Takes one datagram without blocking into `buffer`, already prepared:
    // `failed` sets `error`; a cut datagram is dropped and logged.
    Read readOne(BufferPtr& buffer, boost::system::error_code& error);
    // Plain reads and writes; `owner` is kept while one is pending.
    void asyncSend(BufferPtr buffer, IoHandler handler, std::shared_ptr<void> owner);
    void asyncRecv(BufferPtr buffer, IoHandler handler, std::shared_ptr<void> owner);
    // "udp:local|port|peer|port".
    std::string describe() const;
    int nativeHandle() const;
    void close();

    // Shared with a KCP conversation on the same socket.
    const std::shared_ptr<boost::asio::ip::udp::socket> socket;

private:
    const char* const m_name;
    const char* const m_owner;
};

// The relay token from its first four bytes as received and the further
// ones in the first 12 bytes of `tokenBytes`.
TunnelDatagram::RelayToken relayTokenOf(uint32_t token, const BufferPtr& tokenBytes);

}  // namespace hxproxy
