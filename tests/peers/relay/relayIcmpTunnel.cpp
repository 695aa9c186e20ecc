/*
 * Tunnels ICMP echo requests from UDP tunnel clients to real IPv4 destinations through one shared
 * raw ICMP socket, and returns the echo replies as tunnel datagrams. Session headers, data and
 * close signals reach this class first. A non-ICMP header, or any datagram from a peer without an
 * ICMP flow, falls through to the UDP data port. Flows are keyed by peer address in m_flows, while
 * pending echoes hold them only weakly, so a reply for a flow that has ended is discarded. A
 * request passes through onData, optional reassembly, onPayload checks and sendEcho, which records
 * it in m_pending for receiveReplies to match.
 */
#include "tests/peers/relay/relayIcmpTunnel.h"

#include <boost/asio/buffer.hpp>

#include <linux/icmp.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/peers/relay/relayUdpDataPort.h"

namespace hxrelay {

namespace asio = boost::asio;
using asio::ip::icmp;

namespace {

// These are the minimum IPv4 and ICMP header sizes, and 1 is the IPv4 protocol number for ICMP.
constexpr size_t kIpv4Header = 20;
constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kProtocolIcmp = 1;

std::string hex(std::span<const uint8_t> bytes) {
    return toHex(bytes.data(), bytes.size());
}

uint16_t readU16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// The Internet checksum; 0 over a message whose checksum is right.
uint16_t inetChecksum(std::span<const uint8_t> data) {
    // Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, folds the
    // carries back in, then complements. For example, the words 0x0800 and 0xF7FF sum to 0xFFFF,
    // whose complement truncates to 0.
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (i < data.size()) sum += uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The four address bytes are copied in network order without conversion, so the result compares
// equal to a source address copied the same way from a received packet.
uint32_t ipv4Of(const TunnelAddress& a) {
    uint32_t v;
    std::memcpy(&v, a.address.data(), 4);
    return v;
}

}  // namespace

// One ICMP session, owned by m_flows through shared_ptr and referenced weakly by pending echoes.
// `ended` tells late replies and outside holders that the flow is over.
struct RelayIcmpTunnel::Flow {
    std::string peer;
    std::string listener;
    DatagramReply reply;
    TunnelSessionHeader header;
    TunnelSessionId id{};
    TunnelReassembler reassembler;
    // Handed to frameTunnelPayload each time a reply is framed for this flow.
    uint8_t packetCounter = 0;
    // Holds the reassembled payload and is reused for every fragmented message of the flow.
    std::vector<uint8_t> scratch;
    uint64_t requests = 0, replies = 0, dropped = 0;
    std::set<std::string> destinations;  // "a.b.c.d:port" the flow sent echoes to
    bool ended = false;
};

RelayIcmpTunnel::RelayIcmpTunnel(asio::io_context& io, RelayShared& shared, RelayUdpDataPort& udp)
    : m_io(io), m_shared(shared), m_udp(udp) {}

RelayIcmpTunnel::~RelayIcmpTunnel() {
    stop();
}

// Data datagrams are routed by their first two bytes: each first byte from 0 to 3 paired with a
// second byte of 6 or 18, giving eight routes that all go to onData.
void RelayIcmpTunnel::registerRoutes(RelayStreamDispatcher& dispatcher) {
    dispatcher.addDatagramRoute("udp_tunnel_header", {0xAE, 0xDB, 0xCB, 0xEC},
                                [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                       const DatagramOrigin& origin) { onSessionHeader(d, reply, origin); });
    dispatcher.addDatagramRoute("udp_tunnel_close", {0x05, 0x00, 0x00, 0x08},
                                [this](std::span<const uint8_t> d, const DatagramReply&,
                                       const DatagramOrigin& origin) { onClose(d, origin); });
    for (uint8_t flags = 0; flags <= 3; ++flags) {
        for (uint8_t length : {uint8_t(6), uint8_t(18)}) {
            dispatcher.addDatagramRoute("udp_tunnel_data", {flags, length},
                                        [this](std::span<const uint8_t> d, const DatagramReply& reply,
                                               const DatagramOrigin& origin) { onData(d, reply, origin); });
        }
    }
}

void RelayIcmpTunnel::malformed(const std::string& peer, const std::string& listener,
                                const std::string& reason) {
    m_shared.log.write(
        "malformed",
        {{"transport", "icmp_tunnel"}, {"listener", listener}, {"peer", peer}, {"reason", reason}});
}

void RelayIcmpTunnel::drop(const Flow& flow, const std::string& reason) {
    m_shared.log.write("icmp_drop", {{"peer", flow.peer}, {"reason", reason}});
}

// A header that fails to parse or is not ICMP ends any ICMP flow of the same peer before the UDP
// data port sees it. As a result, a peer that switches to a UDP session loses its ICMP flow here.
void RelayIcmpTunnel::onSessionHeader(std::span<const uint8_t> datagram, const DatagramReply& reply,
                                      const DatagramOrigin& origin) {
    std::string reason;
    const auto header = parseTunnelSessionHeader(datagram, reason);
    if (header && header->icmp) {
        acceptFlow(*header, datagram, reply, origin);
        return;
    }
    // A UDP flow (or a header the UDP data port will call malformed).
    if (m_flows.count(origin.peer)) endFlow(origin.peer, "replaced");
    m_udp.onSessionHeader(datagram, reply, origin);
}

void RelayIcmpTunnel::acceptFlow(const TunnelSessionHeader& header, std::span<const uint8_t> datagram,
                                 const DatagramReply& reply, const DatagramOrigin& origin) {
    nlohmann::json fields = {{"peer", origin.peer},
                             {"mtu", header.mtu},
                             {"end_point_type", header.endPointType},
                             {"with_session_id", header.sessionId.has_value()},
                             {"header_length", datagram.size()},
                             {"header_tail", hex(datagram.subspan(datagram.size() - 2))}};
    // Logs the accumulated fields with the status, then sends a session reply. Status 0 accepts
    // with the flow's id; status 3 refuses with a default id.
    const auto answer = [&](uint8_t status, const TunnelSessionId& id) {
        fields["status"] = status;
        m_shared.log.write("icmp_session", fields);
        const auto bytes = tunnelSessionReply(status, id);
        reply({bytes.begin(), bytes.end()});
    };
    if (!m_shared.tokens.contains(header.token)) {
        fields["reason"] = "unknown token";
        answer(3, {});
        return;
    }
    std::shared_ptr<Flow> flow;
    auto it = m_flows.find(origin.peer);
    // A repeated header from the same peer with the same token keeps the flow and its id, and only
    // refreshes the reply handle. A different token ends the old flow first.
    if (it != m_flows.end() && it->second->header.token == header.token) {
        flow = it->second;
        fields["repeat"] = true;
    } else {
        if (it != m_flows.end()) endFlow(origin.peer, "replaced");
        // A header naming the id of a flow it owns moves that flow here (a
        // client that switched to a fresh socket).
        if (header.sessionId) {
            // The erase is followed at once by break, so the loop never advances the invalidated
            // iterator. A move matches only when both the id and the token agree.
            for (auto& [peer, candidate] : m_flows) {
                if (candidate->id == *header.sessionId && candidate->header.token == header.token) {
                    flow = candidate;
                    fields["moved_from"] = peer;
                    m_flows.erase(peer);
                    break;
                }
            }
        }
        if (!flow) {
            // The size limit applies only to new flows; a moved or repeated flow never grows the
            // table.
            if (m_flows.size() >= kMaxFlows) {
                fields["reason"] = "flow table full";
                answer(3, {});
                return;
            }
            flow = std::make_shared<Flow>();
            // Ids come from a counter written big-endian into four bytes. For example, counter 258
            // gives 00 00 01 02.
            const uint32_t id = m_nextSessionId++;
            flow->id = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        }
        flow->peer = origin.peer;
        flow->listener = origin.listener;
        flow->header = header;
        m_flows[origin.peer] = flow;
    }
    // Every accepted header updates the reply handle, so replies go back through the socket that
    // sent the latest header.
    flow->reply = reply;
    fields["session_id"] = hex(flow->id);
    answer(0, flow->id);
}

// Datagrams from peers without an ICMP flow belong to the UDP data port. A header that fails to
// parse is reported as malformed but leaves the flow in place.
void RelayIcmpTunnel::onData(std::span<const uint8_t> datagram, const DatagramReply& reply,
                             const DatagramOrigin& origin) {
    auto it = m_flows.find(origin.peer);
    if (it == m_flows.end()) {
        m_udp.onData(datagram, reply, origin);
        return;
    }
    std::shared_ptr<Flow> flow = it->second;
    std::string reason;
    const auto header = parseTunnelDataHeader(datagram, reason);
    if (!header) {
        malformed(origin.peer, origin.listener, reason);
        return;
    }
    const std::span<const uint8_t> payload = datagram.subspan(header->size);
    if (header->fragment()) {
        // Fragments collect in flow->scratch until the reassembler reports completion. A waiting
        // result returns silently, and a bad one is reported as malformed.
        switch (flow->reassembler.add(*header, payload, flow->scratch, reason)) {
            case TunnelReassembler::Result::waiting:
                return;
            case TunnelReassembler::Result::bad:
                malformed(origin.peer, origin.listener, reason);
                return;
            case TunnelReassembler::Result::complete:
                break;
        }
        onPayload(flow, header->address, flow->scratch);
    } else {
        onPayload(flow, header->address, payload);
    }
}

void RelayIcmpTunnel::onPayload(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                                std::span<const uint8_t> payload) {
    // IPv6 destinations are counted and logged as drops, not as malformed input.
    if (to.ipv6) {
        ++flow->dropped;
        drop(*flow, "ICMP to an IPv6 destination");
        return;
    }
    // The destination is recorded before any check, so stopSessions can match a flow even by an
    // echo that was later rejected. The set stops growing at kMaxDestinations.
    if (flow->destinations.size() < kMaxDestinations) flow->destinations.insert(to.toString());
    // The stack may hand over the whole IPv4 packet: the relay sends the
    // ICMP message it carries.
    std::span<const uint8_t> message = payload;
    // A first nibble of 4 marks a whole IPv4 packet; anything else is treated as a bare ICMP
    // message.
    if (!payload.empty() && payload[0] >> 4 == 4) {
        if (payload.size() < kIpv4Header)
            return malformed(flow->peer, flow->listener, "IPv4 packet shorter than 20 bytes");
        // For example, a first byte of 0x45 gives an IHL of 5 words, which is 20 bytes. The total
        // length in bytes 2–3 must equal the payload size exactly.
        const size_t ihl = size_t(payload[0] & 0x0F) * 4;
        const size_t total = readU16(payload.data() + 2);
        if (ihl < kIpv4Header || ihl > payload.size())
            return malformed(flow->peer, flow->listener, "IPv4 header length " + std::to_string(ihl));
        if (total != payload.size())
            return malformed(flow->peer, flow->listener,
                             "IPv4 total length " + std::to_string(total) + " of a " +
                                 std::to_string(payload.size()) + "-byte packet");
        if (payload[9] != kProtocolIcmp)
            return malformed(flow->peer, flow->listener,
                             "IPv4 packet of protocol " + std::to_string(payload[9]));
        // The mask covers the more-fragments bit and the fragment offset but not don't-fragment. A
        // packet with only 0x4000 set therefore passes.
        if (readU16(payload.data() + 6) & 0x3FFF)
            return malformed(flow->peer, flow->listener, "fragment of an IPv4 packet");
        message = payload.subspan(ihl);
    }
    if (message.size() < kIcmpHeader)
        return malformed(flow->peer, flow->listener, "ICMP message shorter than 8 bytes");
    // The checksum must verify over the whole ICMP message, which inetChecksum reports as 0.
    if (inetChecksum(message) != 0) return malformed(flow->peer, flow->listener, "ICMP checksum");
    // Only echo requests with code 0 are forwarded. Other types are counted as drops rather than
    // treated as malformed.
    if (message[0] != ICMP_ECHO || message[1] != 0) {
        ++flow->dropped;
        drop(*flow, "ICMP type " + std::to_string(message[0]) + " code " + std::to_string(message[1]));
        return;
    }
    sendEcho(flow, to, message);
}

// The socket is opened on the first echo and kept until stop. If opening fails, the failure is
// logged against the flow that needed it, and the next echo tries again.
bool RelayIcmpTunnel::openRawSocket(const std::shared_ptr<Flow>& flow) {
    if (m_raw) return true;
    boost::system::error_code error;
    icmp::socket raw(m_io);
    raw.open(icmp::v4(), error);
    if (error) {
        drop(*flow, "raw ICMP socket: " + error.message());
        return false;
    }
    // The raw socket sees every ICMP message of the namespace: only echo
    // replies are of interest.
    icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
    if (::setsockopt(raw.native_handle(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
        m_shared.log.write("icmp_filter", {{"reason", std::strerror(errno)}});
    m_raw.emplace(std::move(raw));
    receiveReplies();
    return true;
}

void RelayIcmpTunnel::sendEcho(const std::shared_ptr<Flow>& flow, const TunnelAddress& to,
                               std::span<const uint8_t> message) {
    if (!openRawSocket(flow)) return;
    asio::ip::address_v4::bytes_type bytes;
    std::copy(to.address.begin(), to.address.begin() + 4, bytes.begin());
    const asio::ip::address_v4 destination(bytes);
    // An echo held by the gate is logged with its reason and is never sent, remembered or counted.
    if (const char* why = m_shared.echoGate.hold(destination.to_string())) {
        m_shared.log.write("echo_held",
                           {{"peer", flow->peer}, {"destination", destination.to_string()}, {"why", why}});
        return;
    }
    // An echo is matched by destination, identifier (bytes 4–5) and sequence (bytes 6–7). A later
    // echo with the same key takes over the pending entry.
    const EchoKey key{ipv4Of(to), readU16(message.data() + 4), readU16(message.data() + 6)};
    // The echo is remembered before sending and forgotten again if send_to fails. Only successful
    // sends count as requests.
    remember(key, Pending{flow, to, 0});
    boost::system::error_code error;
    m_raw->send_to(asio::buffer(message.data(), message.size()), icmp::endpoint(destination, 0), 0, error);
    if (error) {
        m_pending.erase(key);
        ++flow->dropped;
        drop(*flow, "echo to " + to.toString() + ": " + error.message());
        return;
    }
    // The destination log is written only for the flow's first successful request.
    if (flow->requests++ == 0)
        m_shared.log.write("icmp_destination", {{"peer", flow->peer}, {"destination", to.toString()}});
}

// Each entry gets a serial, and m_pendingOrder keeps (key, serial) pairs in send order, including
// pairs whose entry was since answered or overwritten. Eviction pops from the front and erases a
// map entry only when the serial still matches, so a re-sent key survives its older pair. Trimming
// the queue at twice the cap also stops stale pairs from piling up.
void RelayIcmpTunnel::remember(const EchoKey& key, Pending pending) {
    pending.serial = m_nextSerial++;
    m_pendingOrder.emplace_back(key, pending.serial);
    m_pending[key] = std::move(pending);
    // Unanswered echoes are forgotten oldest first.
    while (m_pending.size() > kMaxPendingEchoes || m_pendingOrder.size() > 2 * kMaxPendingEchoes) {
        const auto [oldKey, serial] = m_pendingOrder.front();
        m_pendingOrder.pop_front();
        auto it = m_pending.find(oldKey);
        if (it != m_pending.end() && it->second.serial == serial) m_pending.erase(it);
    }
}

// Exactly one receive is outstanding, and it re-arms after every completion, errors included. It
// stops when stop closes or resets the socket, or on operation_aborted.
void RelayIcmpTunnel::receiveReplies() {
    m_raw->async_receive(asio::buffer(m_rawBuffer), [this](const boost::system::error_code& error, size_t n) {
        if (error == asio::error::operation_aborted || !m_raw || !m_raw->is_open()) return;
        if (!error) onIcmpPacket(std::span<const uint8_t>(m_rawBuffer.data(), n));
        receiveReplies();
    });
}

// Raw IPv4 sockets deliver the IP header along with the message, so the ICMP part is found through
// the IHL. The total length is clamped to the bytes actually received.
void RelayIcmpTunnel::onIcmpPacket(std::span<const uint8_t> packet) {
    // Whatever else the namespace receives is not ours: ignored quietly.
    if (packet.size() < kIpv4Header || packet[0] >> 4 != 4 || packet[9] != kProtocolIcmp) return;
    const size_t ihl = size_t(packet[0] & 0x0F) * 4;
    const size_t total = std::min<size_t>(readU16(packet.data() + 2), packet.size());
    if (ihl < kIpv4Header || total < ihl + kIcmpHeader) return;
    const std::span<const uint8_t> message = packet.subspan(ihl, total - ihl);
    if (message[0] != ICMP_ECHOREPLY) return;
    uint32_t source;
    std::memcpy(&source, packet.data() + 12, 4);
    // The key uses the reply's source address together with its identifier and sequence, mirroring
    // how sendEcho built the key from the destination.
    auto it = m_pending.find(EchoKey{source, readU16(message.data() + 4), readU16(message.data() + 6)});
    if (it == m_pending.end()) return;
    // The entry is copied before erasing, because the erase invalidates the iterator and its
    // value.
    const Pending pending = it->second;
    m_pending.erase(it);
    std::shared_ptr<Flow> flow = pending.flow.lock();
    if (!flow || flow->ended) return;
    const auto datagrams = frameTunnelPayload(pending.to, message, flow->header.mtu, flow->packetCounter);
    // An empty framing result means the reply could not be split into at most 256 fragments; it is
    // counted as a drop.
    if (datagrams.empty()) {
        ++flow->dropped;
        drop(*flow, "reply needs more than 256 fragments");
        return;
    }
    ++flow->replies;
    for (const auto& d : datagrams) flow->reply(d);
}

// A close from a peer without an ICMP flow goes to the UDP data port. A close with the wrong size
// is reported as malformed and leaves the flow open.
void RelayIcmpTunnel::onClose(std::span<const uint8_t> datagram, const DatagramOrigin& origin) {
    if (!m_flows.count(origin.peer)) {
        m_udp.onClose(datagram, origin);
        return;
    }
    if (!isTunnelCloseSignal(datagram)) {
        malformed(origin.peer, origin.listener,
                  "close signal of " + std::to_string(datagram.size()) + " bytes");
        return;
    }
    endFlow(origin.peer, "close signal");
}

// An unknown peer is ignored. Setting `ended` matters when something else still holds the flow,
// such as stopSessions' list or a moved flow's new entry.
void RelayIcmpTunnel::endFlow(const std::string& peer, const char* why) {
    auto it = m_flows.find(peer);
    if (it == m_flows.end()) return;
    std::shared_ptr<Flow> flow = it->second;
    m_flows.erase(it);
    flow->ended = true;
    m_shared.log.write("icmp_close", {{"peer", peer},
                                      {"reason", why},
                                      {"session_id", hex(flow->id)},
                                      {"requests", flow->requests},
                                      {"replies", flow->replies},
                                      {"dropped", flow->dropped}});
}

// Empty filters match every flow, so a command with neither field stops all of them. Matches are
// collected first because endFlow erases from m_flows. Each matched flow is sent status 3 with its
// own id before its end is logged.
nlohmann::json RelayIcmpTunnel::stopSessions(const nlohmann::json& command) {
    const std::string type = command.value("end_point_type", "");
    const std::string destination = command.value("destination", "");
    std::vector<std::shared_ptr<Flow>> stopped;
    for (const auto& [peer, flow] : m_flows) {
        if (!type.empty() && flow->header.endPointType != type) continue;
        if (!destination.empty() && !flow->destinations.count(destination)) continue;
        stopped.push_back(flow);
    }
    for (const auto& flow : stopped) {
        const auto answer = tunnelSessionReply(3, flow->id);
        if (flow->reply) flow->reply({answer.begin(), answer.end()});
        endFlow(flow->peer, "stopped by command");
    }
    return {{"ok", true}, {"applied", stopped.size()}};
}

// The destructor also calls this. Marking flows ended stops any flow still referenced elsewhere
// from forwarding replies. Closing the socket aborts the outstanding receive, whose handler then
// returns without re-arming.
void RelayIcmpTunnel::stop() {
    for (auto& [peer, flow] : m_flows) flow->ended = true;
    m_flows.clear();
    m_pending.clear();
    m_pendingOrder.clear();
    if (m_raw) {
        boost::system::error_code ignored;
        m_raw->close(ignored);
        m_raw.reset();
    }
}

}  // namespace hxrelay
