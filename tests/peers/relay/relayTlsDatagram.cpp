/*
 * Serves the TLS datagram carrier on one stream. onInput waits for the whole session header, whose
 * 15-bit length sits in bytes 4 and 5, and hands it to onHeader. After that it cuts the buffer
 * into length-prefixed records for onRecord, which checks each one and dispatches it to the route
 * named udp_tunnel_data. Answers come back through a Writer shared with the route handlers; it
 * notes acceptance, joins fragments and frames each datagram as a record. Its accepted flag gates
 * onRecord, and its ended flag, set on close and on destruction, silences late answers.
 */
#include "tests/peers/relay/relayTlsDatagram.h"

#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayConnection.h"
#include "tests/peers/relay/relayTunnelFraming.h"

namespace hxrelay {

namespace {

constexpr size_t kFixedPart = 6;
constexpr size_t kPrefix = 2;
constexpr size_t kMaxRecord = 0xFFFF;
// Records shorter than this are refused before their data header is parsed.
constexpr size_t kMinRecord = 10;

}  // namespace

// What the data channel's answers reach the stream through; it outlives the
// handler in the flows of the UDP and ICMP sides, so it holds the stream
// weakly and stops once the stream has closed.
struct RelayTlsDatagram::Writer {
    Writer(RelayShared& s, const std::shared_ptr<RelayConnection>& c)
        : shared(s), connection(c), id(c->id()), byteRecords(s.config.tlsDatagramByteRecords) {}

    RelayShared& shared;
    std::weak_ptr<RelayConnection> connection;
    uint64_t id = 0;
    bool byteRecords = false;
    bool accepted = false;
    bool ended = false;
    uint64_t recordsOut = 0;
    TunnelReassembler reassembler;
    std::vector<uint8_t> whole;

    void write(std::vector<uint8_t> datagram) {
        if (ended) return;
        // A 14-byte datagram starting with 5 is taken as a session reply and passed on unchanged;
        // a second byte of 0 marks the session accepted, which onRecord needs before any record.
        if (datagram.size() == 14 && datagram[0] == 5) {
            if (datagram[1] == 0) accepted = true;
            return emit(datagram);
        }
        std::string reason;
        const auto header = parseTunnelDataHeader(datagram, reason);
        // Whole datagrams, and anything whose data header does not parse, go out as they are.
        if (!header || !header->fragment()) return emit(datagram);
        // A stream carries the datagram whole: fragments made for the UDP
        // data port's MTU are put back together.
        const std::span<const uint8_t> payload(datagram.data() + header->size,
                                               datagram.size() - header->size);
        switch (reassembler.add(*header, payload, whole, reason)) {
            case TunnelReassembler::Result::waiting:
                return;
            case TunnelReassembler::Result::bad:
                shared.log.write("tls_datagram_drop", {{"connection", id}, {"reason", reason}});
                return;
            case TunnelReassembler::Result::complete:
                break;
        }
        // The joined datagram reuses the header of the fragment that completed it, with bytes 0, 2
        // and 3 cleared, followed by the reassembled payload.
        std::vector<uint8_t> joined(datagram.begin(), datagram.begin() + long(header->size));
        joined[0] = 0;
        joined[2] = 0;
        joined[3] = 0;
        joined.insert(joined.end(), whole.begin(), whole.end());
        emit(joined);
    }

    void emit(const std::vector<uint8_t>& datagram) {
        auto stream = connection.lock();
        if (!stream) return;
        // The 2-byte length prefix cannot describe more than 0xFFFF bytes, so a longer datagram is
        // logged and dropped.
        if (datagram.size() > kMaxRecord) {
            shared.log.write("tls_datagram_drop",
                             {{"connection", id}, {"reason", "datagram longer than a record"}});
            return;
        }
        std::vector<uint8_t> record;
        record.reserve(kPrefix + datagram.size());
        // Big-endian length: a 300-byte datagram gets the prefix 01 2C.
        record.push_back(uint8_t(datagram.size() >> 8));
        record.push_back(uint8_t(datagram.size()));
        record.insert(record.end(), datagram.begin(), datagram.end());
        ++recordsOut;
        if (!byteRecords) return stream->send(std::move(record));
        // One write per byte: each becomes a TLS record of its own.
        for (uint8_t byte : record) stream->send({byte});
    }
};

RelayTlsDatagram::RelayTlsDatagram(RelayShared& shared, const RelayStreamDispatcher& datagrams,
                                   const std::shared_ptr<RelayConnection>& connection)
    : m_shared(shared),
      m_datagrams(datagrams),
      m_writer(std::make_shared<Writer>(shared, connection)),
      m_origin{"tls datagram", "tls#" + std::to_string(connection->id())} {}

RelayTlsDatagram::~RelayTlsDatagram() {
    // Route handlers may still hold the writer after this handler is gone; ended turns their later
    // answers into no-ops.
    m_writer->ended = true;
}

void RelayTlsDatagram::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    if (!m_headerSeen) {
        if (buffered.size() < kFixedPart) return;
        // Same length field as in the session header: the flag bit is masked off, so 0x8010 means
        // a 22-byte header.
        const size_t total = kFixedPart + ((size_t(buffered[4]) << 8 | buffered[5]) & 0x7FFF);
        if (buffered.size() < total) return;
        onHeader(peer, buffered, total);
        // onHeader closed the connection as malformed.
        if (!m_headerSeen) return;
    }
    size_t used = 0;
    // Handles complete records in turn; a partial one breaks out to wait for more and only the
    // handled records are erased, while an empty or failed record returns at once because the
    // connection is closing.
    while (buffered.size() - used >= kPrefix) {
        const size_t length = size_t(buffered[used]) << 8 | buffered[used + 1];
        if (length == 0) return peer.malformed("empty record");
        if (buffered.size() - used - kPrefix < length) break;
        if (!onRecord(peer, std::span<const uint8_t>(buffered.data() + used + kPrefix, length))) return;
        used += kPrefix + length;
    }
    buffered.erase(buffered.begin(), buffered.begin() + long(used));
}

void RelayTlsDatagram::onHeader(StreamPeer& peer, std::vector<uint8_t>& buffered, size_t size) {
    const std::span<const uint8_t> bytes(buffered.data(), size);
    std::string reason;
    const auto header = parseTunnelSessionHeader(bytes, reason);
    if (!header) return peer.malformed(reason);
    // The carrier keeps no session id: it never moves to another stream.
    if (header->sessionId) return peer.malformed("session id on the TLS datagram carrier");
    m_icmp = header->icmp;
    m_headerSeen = true;
    // With an answer configured the relay replies itself through the writer instead of dispatching
    // the header, and acceptance is then decided by the writer's check of that reply.
    const auto& answer = m_shared.config.tlsDatagramAnswer;
    m_shared.log.write("tls_datagram_session", {{"connection", peer.id()},
                                                {"carrier", m_icmp ? "icmp" : "udp"},
                                                {"header_length", size},
                                                {"mtu", header->mtu},
                                                {"end_point_type", header->endPointType},
                                                {"answer", answer ? int(*answer) : 0}});
    if (answer) {
        auto reply = tunnelSessionReply(*answer, {});
        m_writer->write({reply.begin(), reply.end()});
    } else {
        dispatch("udp_tunnel_header", bytes);
    }
    // Erased only after a good header; a malformed one returns earlier.
    buffered.erase(buffered.begin(), buffered.begin() + long(size));
}

bool RelayTlsDatagram::onRecord(StreamPeer& peer, std::span<const uint8_t> record) {
    if (!m_writer->accepted) {
        peer.malformed("record before the session was accepted");
        return false;
    }
    if (record.size() < kMinRecord) {
        peer.malformed("record of " + std::to_string(record.size()) + " bytes, shorter than its data header");
        return false;
    }
    std::string reason;
    const auto header = parseTunnelDataHeader(record, reason);
    if (!header) {
        peer.malformed(reason);
        return false;
    }
    // Records arrive whole on a stream, so any flag bit is refused.
    if (header->flags != 0) {
        peer.malformed("fragment bits on the TLS datagram carrier");
        return false;
    }
    ++m_recordsIn;
    dispatch("udp_tunnel_data", record);
    return true;
}

void RelayTlsDatagram::dispatch(const char* route, std::span<const uint8_t> datagram) {
    const auto* chosen = m_datagrams.chooseDatagram(datagram);
    // The datagram must land on the route chooseDatagram picks by prefix, and that route must
    // carry the expected name; otherwise it is logged and dropped.
    if (!chosen || chosen->name != route) {
        m_shared.log.write("tls_datagram_drop", {{"connection", m_origin.peer}, {"reason", "no route"}});
        return;
    }
    // The reply callback holds the writer by shared pointer, so it stays valid for handlers that
    // answer later.
    std::shared_ptr<Writer> writer = m_writer;
    chosen->handler(
        datagram, [writer](std::vector<uint8_t> answer) { writer->write(std::move(answer)); }, m_origin);
}

void RelayTlsDatagram::onClosed(StreamPeer& peer) {
    // The flow on the data channel's side ends with the stream.
    if (m_writer->accepted) {
        std::array<uint8_t, 14> signal{5, 0, 0, 8};
        dispatch("udp_tunnel_close", signal);
    }
    m_writer->ended = true;
    m_shared.log.write("tls_datagram_closed", {{"connection", peer.id()},
                                               {"carrier", m_icmp ? "icmp" : "udp"},
                                               {"records_in", m_recordsIn},
                                               {"records_out", m_writer->recordsOut}});
}

}  // namespace hxrelay
