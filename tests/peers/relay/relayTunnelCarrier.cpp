/*
 * Picks once, per stream, which handler serves a stream that opens with the tunnel session header,
 * then passes every later call to that handler. onInput holds off until the six fixed bytes are
 * buffered and, when bit 15 of the length field is set, the whole header too. Only a TLS
 * RelayConnection whose option list asks for datagrams gets a RelayTlsDatagram; every other stream
 * gets a RelayTcpData. The choice lives in m_chosen and is never made again, and onCommand and
 * onClosed do nothing until it exists.
 */
#include "tests/peers/relay/relayTunnelCarrier.h"

#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relayTcpData.h"
#include "tests/peers/relay/relayTlsDatagram.h"

namespace hxrelay {

namespace {

// Bytes before the option list: four leading bytes, then the two-byte length field read at offsets
// 4 and 5.
constexpr size_t kFixedPart = 6;
constexpr uint8_t kRecordIcmp = 6;
constexpr uint8_t kRecordUdpFlag = 15;
constexpr uint8_t kRecordIcmpFlag = 16;

}  // namespace

// Walks the records as type byte, length byte and value. For example, six fixed bytes followed by
// [15][0] give true, while a [6][0] that is followed by another record does not count.
bool asksForDatagramCarrier(std::span<const uint8_t> header) {
    size_t pos = kFixedPart;
    bool datagram = false;
    while (pos < header.size()) {
        // The first test makes sure the type and length bytes are there, and the second that the
        // value fits. An overrun returns false even if an earlier record already set `datagram`.
        if (header.size() - pos < 2 || header[pos + 1] > header.size() - pos - 2) return false;
        const uint8_t type = header[pos];
        const size_t length = header[pos + 1];
        const bool last = pos + 2 + length == header.size();
        if (type == kRecordUdpFlag || type == kRecordIcmpFlag) datagram = true;
        if (type == kRecordIcmp && length == 0 && last) datagram = true;
        pos += 2 + length;
    }
    return datagram;
}

void RelayTunnelCarrier::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    if (!m_chosen) {
        if (buffered.size() < kFixedPart) return;
        // Big-endian field whose low 15 bits count the bytes after offset 6. For example, 0x8012
        // gives total 6 + 18 = 24.
        const size_t field = size_t(buffered[4]) << 8 | buffered[5];
        const size_t total = kFixedPart + (field & 0x7FFF);
        // Without its flag bit the length means nothing: the TCP side says so.
        if ((field & 0x8000) && buffered.size() < total) return;
        auto* connection = dynamic_cast<RelayConnection*>(&peer);
        // The dynamic_cast yields null for a peer that is not a RelayConnection, and such a peer
        // falls through to the TCP handler.
        const bool datagram = (field & 0x8000) && connection && connection->isTls() &&
                              asksForDatagramCarrier(std::span<const uint8_t>(buffered.data(), total));
        if (datagram) {
            m_shared.log.write("route", {{"connection", peer.id()}, {"protocol", "tls_datagram"}});
            m_chosen =
                std::make_shared<RelayTlsDatagram>(m_shared, m_datagrams, connection->shared_from_this());
        } else {
            m_chosen = std::make_shared<RelayTcpData>(m_shared);
        }
    }
    // The first call also passes the whole buffer, so the chosen handler sees the stream from its
    // first byte.
    m_chosen->onInput(peer, buffered);
}

bool RelayTunnelCarrier::onCommand(StreamPeer& peer, const nlohmann::json& command) {
    // Returns false until a carrier has been chosen.
    return m_chosen && m_chosen->onCommand(peer, command);
}

void RelayTunnelCarrier::onClosed(StreamPeer& peer) {
    if (m_chosen) m_chosen->onClosed(peer);
}

}  // namespace hxrelay
