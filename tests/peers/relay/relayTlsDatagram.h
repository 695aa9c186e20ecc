// The relay's TLS datagram carrier: after the handshake a session header
// (not length-prefixed, no session id) asks for a UDP or ICMP-echo flow, and
// from then on every datagram travels both ways as a record: a 2-byte
// big-endian length, the data header and the payload. The header and the
// records go to the data channel's own datagram routes (so DNS masquerade,
// the resolver and ICMP echo work as on the UDP data port); their answers
// come back as records, fragments put together first, since a stream needs
// none. Strict: fragment bits, a record shorter than its data header, a
// header length that fits neither family, an empty record or data before
// the accepted reply close the connection as "malformed".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

class RelayConnection;

class RelayTlsDatagram : public StreamHandler {
public:
    RelayTlsDatagram(RelayShared& shared, const RelayStreamDispatcher& datagrams,
                     const std::shared_ptr<RelayConnection>& connection);
    ~RelayTlsDatagram() override;

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;
    void onClosed(StreamPeer& peer) override;

private:
    struct Writer;

    void onHeader(StreamPeer& peer, std::vector<uint8_t>& buffered, size_t size);
    // False when the record closed the connection.
    bool onRecord(StreamPeer& peer, std::span<const uint8_t> record);
    void dispatch(const char* route, std::span<const uint8_t> datagram);

    RelayShared& m_shared;
    const RelayStreamDispatcher& m_datagrams;
    std::shared_ptr<Writer> m_writer;
    DatagramOrigin m_origin;
    bool m_headerSeen = false;
    bool m_icmp = false;
    uint64_t m_recordsIn = 0;
};

}  // namespace hxrelay
